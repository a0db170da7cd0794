/*
 * Checks both directions between a signed 64-bit nanosecond count and its text, such as 1m30s.
 * Tables fix the exact printed form, the accepted spellings and the wording of the errors, and a
 * last test feeds printed values back to the parser. The edges get the most care: unit boundaries,
 * the largest and smallest counts, and fractions finer than a nanosecond.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quor {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so code that negates it first and works on the positive
// value would overflow.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// From a second upwards the text is split into h, m and s, and zero parts after the first are
// kept, so an hour is 1h0m0s. Below a second a single unit with a fraction is used, and trailing
// zeros are dropped: 1500ns prints as 1.5 with the micro sign.
TEST(Duration, FormatsAroundUnitBoundaries) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1001us, "1.001ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {59999ms, "59.999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {3599s, "59m59s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 500ms, "1h0m0.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-2min, "-2m0s"},
      {-1500ns, "-1.5\u00b5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << "ns";
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  // A floating-point duration does not convert implicitly to an integer one, so this also shows
  // that formatDuration does the conversion itself.
  EXPECT_EQ(formatDuration(std::chrono::duration<double>(0.25)), "250ms");
}

// Terms add up in any order, a leading sign covers the whole sum, and a plain 0 needs no unit.
// 9007199254740993 is 2^53+1, which a double cannot hold, so whole numbers must stay in integer
// arithmetic. The long 0.333...h is about 0.0000001 ns short of 20 minutes yet must read as 20min,
// so cutting off an exact product would fail.
TEST(Duration, Parses) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // Fractions below a nanosecond are cut off, not rounded.
      {"1.5ns", 1ns},
      {"1.9999999999s", 1999999999ns},
      {"0.0000000001s", 0ns},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// A unit runs up to the next digit or dot, which is why 1h-2m complains about "h-". Overflow
// counts for the sum as well: 9223372036854ms775us808ns is one nanosecond too many. The "\xff"
// "ff" literal is split because a hex escape would otherwise swallow the letters after it.
TEST(Duration, ParseErrorsQuoteTheInput) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Bytes outside printable ASCII are shown as \x escapes, one per byte.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    // The streamed count is evaluated just when the assertion fails, which is when got does hold a
    // value.
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Formatting must lose nothing, down to the last nanosecond: 3723004005006 prints as
// 1h2m3.004005006s and has to come back the same. For kMin the parser must accept a magnitude that
// has no positive counterpart before it applies the sign.
TEST(Duration, PrintedFormParsesBack) {
  const int64_t values[] = {0,          1,          999,           1000,         1500,
                            999999,     1000000,    250000000,     999999999,    1000000000,
                            59999000000, 60000000000, 3600000000000, 3723004005006, 360000000000000,
                            -1,         -1500,      -90000000000,  kMax,         kMin,
                            kMax - 1,   kMin + 1,   123456789012345};
  for (int64_t v : values) {
    std::string text = formatDuration(Duration(v));
    auto back = parseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace quor
