/*
 * Exercises gofmt, which fills in %-verbs by the rules of Go's fmt package and reports mistakes
 * inside the text, as in "%!d(string=x)". The error builders, quote and the UTF-8 functions are
 * checked with it. The formatting tests list pairs of result and literal expected text and hand
 * the table to expectAll. The gofmt calls run while a table is being built, so its rows are
 * formatted before the first comparison. The UTF-8 test and the wrapped-error steps compare
 * directly.
 */
#include "common/gofmt.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace quor {
namespace {

using namespace std::chrono_literals;

// One formatted result and the text the system prints for the same format and values.
struct Case {
  // The default argument is evaluated where the row is written, so the stored line is the row's
  // own and not this constructor's. The constructor must stay non-explicit, because the tables
  // build their rows from plain braces.
  Case(std::string g, std::string w, std::source_location l = std::source_location::current())
      : got(std::move(g)), want(std::move(w)), line(l.line()) {}
  std::string got, want;
  unsigned line;
};

// EXPECT_EQ does not stop the loop, so one run shows each failing row with its line.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

// The width counts the sign but not a 0x prefix: -42 under %05d is "-0042", while 255 under %#08x
// gets eight digits after the prefix. A precision switches zero padding off, so %06.3d of 7 is "
// 007". Precision 0 prints a zero as nothing, leaving just the padding. Negative hex is a sign and
// a magnitude, not two's complement.
TEST(Gofmt, Integers) {
  expectAll({
      {gofmt("%v", 42), "42"},
      {gofmt("%d", -7), "-7"},
      {gofmt("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {gofmt("%2d|%2d", 7, 123), " 7|123"},
      {gofmt("%05d", -42), "-0042"},
      {gofmt("%-05d|", 42), "42   |"},
      {gofmt("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5"},
      {gofmt("%+v|%+v", 5, -5), "5|-5"},
      {gofmt("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {gofmt("%#x", -255), "-0xff"},
      {gofmt("%#08x", 255), "0x000000ff"},
      {gofmt("%08x", -255), "-00000ff"},
      {gofmt("%o %#o %#o %O", 8, 8, 0, 8), "10 010 0 0o10"},
      {gofmt("%b %#b", 5, 5), "101 0b101"},
      {gofmt("%.3d|%6.3d|%06.3d", 7, 7, 7), "007|   007|   007"},
      {gofmt("%.0d|%3.0d|%+.0d|", 0, 0, 0), "|   ||"},
      {gofmt("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {gofmt("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {gofmt("%x", uint8_t{200}), "c8"},
      {gofmt("%c|%c|%c", 65, 0x1F600, -1), "A|\U0001F600|\uFFFD"},
      {gofmt("%q %q %q", 97, 39, 10), "'a' '\\'' '\\n'"},
      {gofmt("%U %#U", 0x1F600, 65), "U+1F600 U+0041 'A'"},
      {gofmt("%t", 1), "%!t(int=1)"},
      {gofmt("%s", 5u), "%!s(uint=5)"},
  });
}

// A float must be shortened as a float: widened to double first, 0.1f would print as
// 0.10000000149011612. Rounding works on the exact binary value, so the true tie 2.25 goes to the
// even 2.2, while 0.05, stored slightly above its decimal value, gives 0.1. The zero flag pads
// infinities with spaces. For 1e300 the length is 301 digits, a point and two decimals, 304 in
// all, and the digits are the exact ones, not zeros.
TEST(Gofmt, Floats) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  expectAll({
      // %v is the shortest form, with an exponent below 1e-4 and from 1e+06 on.
      {gofmt("%v", 1e6), "1e+06"},
      {gofmt("%v", 123456.0), "123456"},
      {gofmt("%v", 1234567.0), "1.234567e+06"},
      {gofmt("%v", 0.0001), "0.0001"},
      {gofmt("%v", 1e-05), "1e-05"},
      {gofmt("%v", 2.5), "2.5"},
      {gofmt("%v", 3.0), "3"},
      {gofmt("%v", 0.1 + 0.2), "0.30000000000000004"},
      {gofmt("%v", -0.0), "-0"},
      {gofmt("%v", 1e21), "1e+21"},
      {gofmt("%v", 0.1f), "0.1"},
      {gofmt("%v", 16777216.0f), "1.6777216e+07"},
      {gofmt("%v %v %v", nan, inf, -inf), "NaN +Inf -Inf"},
      {gofmt("%+f|% f|%5.1f|%06.1f", nan, inf, nan, inf), "+NaN| Inf|  NaN|  +Inf"},
      {gofmt("%+v", 2.5), "2.5"},
      {gofmt("%f", 3.14159), "3.141590"},
      {gofmt("%.1f", 2.25), "2.2"},
      {gofmt("%.1f", 0.05), "0.1"},
      {gofmt("%.0f|%.0f", 2.5, 3.5), "2|4"},
      {gofmt("%4.1f", 3.14159), " 3.1"},
      {gofmt("%4.1f", 123.45), "123.5"},
      {gofmt("%-6.1f|", 2.5), "2.5   |"},
      {gofmt("%06.2f", -1.5), "-01.50"},
      {gofmt("%+.1f", 2.0), "+2.0"},
      {gofmt("%.2f", 1e300).substr(0, 20), "10000000000000000525"},
      {std::to_string(gofmt("%.2f", 1e300).size()), "304"},
      {gofmt("%e", 1234.5678), "1.234568e+03"},
      {gofmt("%.2e", 0.000123), "1.23e-04"},
      {gofmt("%E", 1e6), "1.000000E+06"},
      {gofmt("%g", 1e6), "1e+06"},
      {gofmt("%g", 100000.0), "100000"},
      {gofmt("%.3g", 1234.5678), "1.23e+03"},
      {gofmt("%.3g", 0.0001234), "0.000123"},
      {gofmt("%G", 1e-7), "1E-07"},
      {gofmt("%d", 2.5), "%!d(float64=2.5)"},
      {gofmt("%d", 2.5f), "%!d(float32=2.5)"},
  });
}

// Width and the precision of %s count code points, not bytes: two Japanese characters take six
// bytes, yet %6s still adds four spaces. Under a wrong verb the width applies to the value inside
// the message, as in "%!d(string=    x)".
TEST(Gofmt, Strings) {
  expectAll({
      {gofmt("%s", "h\u00e9llo"), "h\u00e9llo"},
      {gofmt("%-6s|", "h\u00e9llo"), "h\u00e9llo |"},
      {gofmt("%6s|%-6s|", "\u65e5\u672c", "\u65e5\u672c"), "    \u65e5\u672c|\u65e5\u672c    |"},
      {gofmt("%.2s", "\u65e5\u672c\u8a9e"), "\u65e5\u672c"},
      {gofmt("%5.1s|", "abc"), "    a|"},
      {gofmt("%05s", "ab"), "   ab"},  // the zero flag is ignored for strings
      {gofmt("%x|%X", "hi", "hi\xff"), "6869|6869FF"},
      {gofmt("% x|%#x|%# x", "hi", "hi", "hi"), "68 69|0x6869|0x68 0x69"},
      {gofmt("%.1x", "\u65e5"), "e6"},  // the precision of %x counts bytes
      {gofmt("%6x|%-6x|", "hi", "hi"), "  6869|6869  |"},
      {gofmt("%x|%3x|", "", ""), "|   |"},
      {gofmt("%d", "x"), "%!d(string=x)"},
      {gofmt("%5d", "x"), "%!d(string=    x)"},
      {gofmt("%t", "x"), "%!t(string=x)"},
      {gofmt("%#v", "x"), "\"x\""},
  });
}

TEST(Gofmt, Quoted) {
  expectAll({
      {gofmt("%q", "hi"), R"("hi")"},
      {gofmt("%q", R"(say "hi")"), R"("say \"hi\"")"},
      {gofmt("%q", "a\nb\tc\\d"), R"("a\nb\tc\\d")"},
      {gofmt("%q", "\a\b\f\r\v"), R"("\a\b\f\r\v")"},
      {gofmt("%q", std::string("\x00\x1f\x7f", 3)), R"("\x00\x1f\x7f")"},
      {gofmt("%q", "\xff\xfe"), R"("\xff\xfe")"},
      {gofmt("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // an encoded surrogate
      {gofmt("%q", "\xe2\x82"), R"("\xe2\x82")"},          // cut short
      {gofmt("%q", "\xc0\x80"), R"("\xc0\x80")"},          // overlong
      {gofmt("%q", "\u00e9\U0001F600"), "\"\u00e9\U0001F600\""},
      {gofmt("%q", "e\u0301"), "\"e\u0301\""},  // a combining mark prints
      {gofmt("%q", "\uFFFD"), "\"\uFFFD\""},
      {gofmt("%q", "'"), R"("'")"},
      {gofmt("%q", "\u00a0"), R"("\u00a0")"},
      {gofmt("%q", "\u00ad"), R"("\u00ad")"},
      {gofmt("%q", "\u0085"), R"("\u0085")"},
      {gofmt("%q", "\u200b"), R"("\u200b")"},
      {gofmt("%q", "\U0001F468\u200d\U0001F469"), "\"\U0001F468\\u200d\U0001F469\""},
      {gofmt("%q", "\u2028"), R"("\u2028")"},
      {gofmt("%q", "\ufeff"), R"("\ufeff")"},
      {gofmt("%q", "\ue000"), R"("\ue000")"},
      {gofmt("%q", "\u0378"), R"("\u0378")"},  // unassigned
      {gofmt("%q", "\U000e0001"), R"("\U000e0001")"},
      {gofmt("%q", "\U0010ffff"), R"("\U0010ffff")"},
      {gofmt("%+q", "\u00e9\U0001F600"), R"("\u00e9\U0001f600")"},
      {gofmt("%#q|%#q|%#q", "hi", "a`b", "a\nb"), "`hi`|\"a`b\"|\"a\\nb\""},
      {gofmt("%8q|", "\u00e9"), "     \"\u00e9\"|"},
      {quote("tab\there"), R"("tab\there")"},
  });
}

// The verb, its width and its error text apply to each element, never to the list as a whole: %3v
// of a and b is "[  a   b]". A nil has no type to name, so a wrong verb gives "%!s(<nil>)" without
// the usual type=value.
TEST(Gofmt, BoolsListsNil) {
  const std::vector<std::string> encoders{"nvenc", "qsv", "mf", "x264", "mfhw"};
  expectAll({
      {gofmt("%t %v", true, false), "true false"},
      {gofmt("%6t|", true), "  true|"},
      {gofmt("%d", true), "%!d(bool=true)"},
      {gofmt("%v", encoders), "[nvenc qsv mf x264 mfhw]"},
      {gofmt("%s", std::vector<std::string>{}), "[]"},
      {gofmt("%q", std::vector<std::string>{"a", "b c"}), R"(["a" "b c"])"},
      {gofmt("%3v", std::vector<std::string>{"a", "b"}), "[  a   b]"},
      {gofmt("%d", std::vector<std::string>{"a", "b"}), "[%!d(string=a) %!d(string=b)]"},
      {gofmt("%v|%x", std::vector<int>{1, 2}, std::vector<int>{10, 255}), "[1 2]|[a ff]"},
      {gofmt("%s", std::vector<int>{1}), "[%!s(int=1)]"},
      {gofmt("%v", fmtNil), "<nil>"},
      {gofmt("%6v|", fmtNil), " <nil>|"},
      {gofmt("%s|%d", fmtNil, fmtNil), "%!s(<nil>)|%!d(<nil>)"},
  });
}

// An error formats as its text, so %x gives the bytes of "boom", and an empty optional counts as
// nil. %w accepts an error and nothing else; a string or nil under it is reported like a wrong
// verb.
TEST(Gofmt, ErrorsAndWrapping) {
  const Error boom("boom");
  expectAll({
      {gofmt("%v", boom), "boom"},
      {gofmt("%s|%q|%x", boom, boom, boom), "boom|\"boom\"|626f6f6d"},
      {gofmt("%-6v|", boom), "boom  |"},
      {gofmt("%v", std::optional<Error>{}), "<nil>"},
      {gofmt("%v", std::optional<Error>{Error("x")}), "x"},
      {errorf("%w", "plain").text(), "%!w(string=plain)"},
      {errorf("%w", fmtNil).text(), "%!w(<nil>)"},
  });
  // %w prints like %v but also passes on the system error number, which is what lets notExist()
  // answer through the added context.
  Error e = errorf("read %s: %w", "quor-host.json", Error("no such file or directory", ENOENT));
  EXPECT_EQ(e.text(), "read quor-host.json: no such file or directory");
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_TRUE(e.notExist());
  auto f = failf("config: %v", e);
  EXPECT_EQ(f.error().text(), "config: read quor-host.json: no such file or directory");
}

// Text verbs print the duration's text form, whatever chrono unit it came in, while %d prints
// nanoseconds. A wrong verb such as %t also shows the nanosecond count, unlike the EXTRA report of
// an unused duration, which shows "1s".
TEST(Gofmt, Durations) {
  expectAll({
      {gofmt("%v", 1500ms), "1.5s"},
      {gofmt("%s", 250ms), "250ms"},
      {gofmt("%v", 0s), "0s"},
      {gofmt("%d", 1s), "1000000000"},
      {gofmt("%q", 2min), "\"2m0s\""},
      {gofmt("%x", 1s), "3173"},  // hex of the text, as for any value with a text form
      {gofmt("%8v|%-8v|", 1s, 90s), "      1s|1m30s   |"},
      {gofmt("%t", 1s), "%!t(time.Duration=1000000000)"},
  });
}

// A negative * width means left alignment, so -4 pads 7 to "7   ". A bad * argument is still used
// up: the report is printed and the next argument is formatted without that width or precision. A
// dot at the very end is taken as the verb itself, and an unknown verb is read as a whole code
// point, not one byte.
TEST(Gofmt, MissingExtraAndMalformed) {
  expectAll({
      {gofmt("%v %v", 1), "1 %!v(MISSING)"},
      {gofmt("%d", 1, 2), "1%!(EXTRA int=2)"},
      {gofmt("x", "a", 1), "x%!(EXTRA string=a, int=1)"},
      {gofmt("x", fmtNil), "x%!(EXTRA <nil>)"},
      {gofmt("x", 1s), "x%!(EXTRA time.Duration=1s)"},
      {gofmt("%d%%", 5), "5%"},
      {gofmt("100%"), "100%!(NOVERB)"},
      {gofmt("%-"), "%!(NOVERB)"},
      {gofmt("%z", 1), "%!z(int=1)"},
      {gofmt("%\u00e9", 1), "%!\u00e9(int=1)"},
      {gofmt("%.", 1), "%!.(int=1)"},
      {gofmt("%*d|%-*d|", 4, 7, 4, 7), "   7|7   |"},
      {gofmt("%*d|", -4, 7), "7   |"},
      {gofmt("%*d", size_t{3}, 7), "  7"},
      {gofmt("%.*f", 2, 3.14159), "3.14"},
      {gofmt("%*d", "x", 1), "%!(BADWIDTH)1"},
      {gofmt("%.*d", -1, 5), "%!(BADPREC)5"},
      {gofmt("no verbs"), "no verbs"},
  });
}

TEST(Utf8, CountCutAndRepair) {
  size_t len = 0;
  EXPECT_EQ(utf8Decode("\u00e9x", len), U'\u00e9');
  EXPECT_EQ(len, 2u);
  // A failed decode reports a length of 1 even when two bytes of a sequence are there, so a caller
  // stepping by len always moves on and meets each bad byte separately.
  EXPECT_EQ(utf8Decode("\xe2\x82", len), kUtf8Invalid);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(utf8Decode("", len), kUtf8Invalid);
  EXPECT_EQ(utf8Count("a\u00e9\U0001F600\xff"), 4u);
  EXPECT_EQ(utf8Prefix("\u65e5\u672c\u8a9e", 2), "\u65e5\u672c");
  EXPECT_EQ(utf8Prefix("ab", 5), "ab");
  // The literal is split because b is a hex digit and would otherwise be read as part of \xfe.
  EXPECT_EQ(utf8Valid("a\xff\xfe" "b"), "a\uFFFD\uFFFD" "b");
  // Surrogates and values past U+10FFFF have no UTF-8 form and are encoded as U+FFFD.
  EXPECT_EQ(utf8Encode(0xD800), "\uFFFD");
  EXPECT_EQ(utf8Encode(0x110000), "\uFFFD");
  EXPECT_EQ(utf8Encode(U'\U0010FFFF'), "\U0010FFFF");
}

}  // namespace
}  // namespace quor
