/*
 * Turns a printf-style format and a list of typed arguments into text. The loop in gofmtArgs
 * copies the literal text and has parseSpec read each directive into a Spec; formatOne then picks
 * a formatter by the argument's kind. A formatter answers nullopt for a verb it does not support,
 * and the caller writes an error text into the output instead, so a wrong verb does not stop the
 * rest. The argument index is shared by reference with the parser, because * widths and precisions
 * use up arguments ahead of the value.
 */
#include "common/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/quote_detail.h"
#include "common/utf8.h"

namespace quor {
namespace {

// Index 16 holds the letter of the 0x prefix, so the prefix gets the same case as the digits.
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";
// Widths and precisions beyond this are taken as a malformed format.
constexpr int64_t kMaxWidth = 1000000;

// The settings of one directive. For the verbs v and w gofmtArgs moves sharp into sharpV and
// clears plus, so %+v of 5 prints "5" and not "+5".
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plusV = false, sharpV = false;  // %+v and %#v
  int width = -1;                      // -1: none
  int prec = -1;                       // -1: none
  char32_t verb = 'v';
};

std::string verbText(char32_t v) { return utf8Encode(v); }

// Pads to the width in characters, on the left unless '-'; zeros only on the left and
// only where the caller allows them.
std::string padTo(std::string s, const Spec& sp, bool zeroOK) {
  // Both "no width" (-1) and a width of 0 leave the text as it is.
  if (sp.width <= 0) return s;
  size_t n = utf8Count(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  return std::string(fill, zeroOK && sp.zero ? '0' : ' ') + s;
}

// An integer in base 2, 8, 10 or 16 with the sign, prefix, precision and zero-padding rules.
std::string fmtInteger(uint64_t u, bool neg, int base, bool upper, const Spec& sp) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int prec = 0;
  if (sp.prec >= 0) {
    prec = sp.prec;
    // An explicit precision of 0 prints the value 0 as blanks only: %.0d gives nothing, %5.0d five
    // blanks.
    if (prec == 0 && u == 0) return std::string(static_cast<size_t>(std::max(sp.width, 0)), ' ');
  } else if (sp.zero && !sp.minus && sp.width >= 0) {
    prec = sp.width;  // zero padding counts digits only
    // One column is kept for the sign: %06d of -42 asks for 5 digits and gives "-00042". A prefix
    // is not deducted, so %#06x of 255 gives "0x0000ff", eight characters.
    if (neg || sp.plus || sp.space) prec--;
  }
  std::string body;
  // The body runs at least once, so that 0 still yields a digit.
  do {
    body.insert(body.begin(), digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u > 0);
  if (static_cast<int>(body.size()) < prec) body.insert(0, static_cast<size_t>(prec) - body.size(), '0');
  // The prefix goes on after the zeros and before the sign. Octal gets its 0 only when the digits
  // do not already start with one: %#o of 0 stays "0", and %#.3o of 8 stays "010".
  if (sp.sharp) {
    if (base == 2) body.insert(0, "0b");
    else if (base == 8 && body[0] != '0') body.insert(0, "0");
    else if (base == 16) body.insert(0, std::string("0") + digits[16]);
  }
  if (sp.verb == 'O') body.insert(0, "0o");
  if (neg) body.insert(0, "-");
  else if (sp.plus) body.insert(0, "+");
  else if (sp.space) body.insert(0, " ");
  // Zeros were already added as digits above, so only blanks remain here: %08.3d of 5 gives five
  // blanks and "005".
  return padTo(std::move(body), sp, false);
}

// %U: "U+0041", with %#U also the character when it prints.
std::string fmtUnicode(uint64_t u, const Spec& sp) {
  std::string hex;
  uint64_t v = u;
  do {
    hex.insert(hex.begin(), kUpperDigits[v & 15]);
    v >>= 4;
  } while (v > 0);
  // A precision below 4 is ignored: 65 has the digits "41" and prints as U+0041.
  size_t prec = sp.prec > 4 ? static_cast<size_t>(sp.prec) : 4;
  if (hex.size() < prec) hex.insert(0, prec - hex.size(), '0');
  std::string out = "U+" + hex;
  // The range is tested before the cast, which would otherwise cut a large value down to some
  // other character.
  if (sp.sharp && u <= 0x10FFFF && utf8Printable(static_cast<char32_t>(u))) {
    out += " '" + utf8Encode(static_cast<char32_t>(u)) + "'";
  }
  return padTo(out, sp, false);
}

// The comparison is made in 64 bits, before narrowing, so an oversized value becomes U+FFFD and
// not an unrelated character.
char32_t runeOf(uint64_t u) { return u > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(u); }

// Takes sign and magnitude apart, so the lowest int64 needs no special case. The result is nullopt
// for a verb that does not fit integers.
std::optional<std::string> formatInt(uint64_t mag, bool neg, bool isSigned, const Spec& sp) {
  uint64_t raw = neg ? uint64_t(0) - mag : mag;  // the two's-complement bits, for %c %q %U
  switch (sp.verb) {
    case 'v':
      if (sp.sharpV && !isSigned) {
        Spec hex = sp;
        // The main loop cleared sharp for v, so it is set again here to get the prefix: an
        // unsigned 255 with %#v prints as 0xff, while signed values stay decimal.
        hex.sharp = true;
        return fmtInteger(mag, false, 16, false, hex);
      }
      return fmtInteger(mag, neg, 10, false, sp);
    case 'd': return fmtInteger(mag, neg, 10, false, sp);
    case 'b': return fmtInteger(mag, neg, 2, false, sp);
    case 'o': case 'O': return fmtInteger(mag, neg, 8, false, sp);
    case 'x': return fmtInteger(mag, neg, 16, false, sp);
    case 'X': return fmtInteger(mag, neg, 16, true, sp);
    case 'c': return padTo(utf8Encode(runeOf(raw)), sp, true);
    case 'q': return padTo(quoteRuneWith(runeOf(raw), sp.plus), sp, true);
    case 'U': return fmtUnicode(raw, sp);
    default: return std::nullopt;
  }
}

// Mantissa digits and decimal exponent of the shortest text that reads back as v (v finite, non-zero).
void shortestDigits(double v, bool f32, std::string& digits, int& exp) {
  char buf[64];
  // A single-precision value is narrowed first; otherwise 0.1f would show the many digits of its
  // double neighbour. 1234.5 becomes "1.2345e+03", which leaves the digits 12345 and the exponent
  // 3.
  auto res = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t e = s.find('e');
  exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
}

std::string expSuffix(int exp, char e) {
  std::string out(1, e);
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  return out + std::to_string(a);
}

// The shortest form in %g style: an exponent below 1e-4 and from 1e+06 on.
std::string formatShortest(double v, bool f32, char e) {
  // Zero is handled apart because shortestDigits excludes it; signbit is needed since -0.0 < 0 is
  // false.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp;
  shortestDigits(v, f32, digits, exp);
  std::string sign = v < 0 ? "-" : "";
  // 1500000 has the digits 15 and the exponent 6, so it prints as 1.5e+06.
  if (exp < -4 || exp >= 6) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return sign + m + expSuffix(exp, e);
  }
  // 0.00012 has the digits 12 and the exponent -4: three zeros follow the point.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // The number of digits before the decimal point. 1234.5 has 4 of its 5 digits there; 1200 has
  // only the digits 12 and is filled up with two zeros.
  auto point = static_cast<size_t>(exp) + 1;
  if (point >= digits.size()) return sign + digits + std::string(point - digits.size(), '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

// C's printing of a fixed precision is exact, as the system's is.
int printFloat(char* buf, size_t n, char verb, int prec, double v) {
  switch (verb) {
    case 'e': return std::snprintf(buf, n, "%.*e", prec, v);
    case 'E': return std::snprintf(buf, n, "%.*E", prec, v);
    case 'g': return std::snprintf(buf, n, "%.*g", prec, v);
    case 'G': return std::snprintf(buf, n, "%.*G", prec, v);
    default: return std::snprintf(buf, n, "%.*f", prec, v);
  }
}

// The number's text with its own '-' (and no '+'): verb is one of e E f g G.
std::string floatText(double v, bool f32, char verb, int prec) {
  // A negative precision asks for the shortest text that reads back.
  if (prec < 0) {
    if (verb == 'g' || verb == 'G') return formatShortest(v, f32, verb == 'G' ? 'E' : 'e');
    char buf[512];
    auto fmt = verb == 'f' ? std::chars_format::fixed : std::chars_format::scientific;
    auto res = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                   : std::to_chars(buf, buf + sizeof buf, v, fmt);
    std::string s(buf, res.ptr);
    if (verb == 'E') {
      for (auto& c : s) if (c == 'e') c = 'E';
    }
    return s;
  }
  // The first call only measures: with size 0 snprintf writes nothing and returns the length
  // needed.
  int n = printFloat(nullptr, 0, verb, prec, v);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  // The extra byte is for the terminating zero, which lands on the string's own terminator.
  // Without it the last character would be cut off.
  printFloat(s.data(), s.size() + 1, verb, prec, v);
  return s;
}

std::optional<std::string> formatFloat(double v, bool f32, const Spec& sp) {
  char verb;
  // -1 stands for the shortest form, used by v, g and G; the e and f verbs fall back to 6
  // decimals. So 1.5 prints as "1.5" with %g and as "1.500000" with %f.
  int defPrec = -1;
  switch (sp.verb) {
    case 'v': verb = 'g'; break;
    case 'g': case 'G': verb = static_cast<char>(sp.verb); break;
    case 'f': case 'F': verb = 'f'; defPrec = 6; break;
    case 'e': case 'E': verb = static_cast<char>(sp.verb); defPrec = 6; break;
    default: return std::nullopt;
  }
  int prec = sp.prec >= 0 ? sp.prec : defPrec;
  std::string body;
  char sign = '+';
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = "Inf";
    if (v < 0) sign = '-';
  } else {
    body = floatText(v, f32, verb, prec);
    // The sign is split off so that padding zeros can go between it and the digits. Testing the
    // text and not the value also keeps the minus of -0.
    if (!body.empty() && body[0] == '-') {
      sign = '-';
      body.erase(0, 1);
    }
  }
  // The blank flag reserves a column for the sign of a positive number; an explicit + wins over
  // it.
  if (sp.space && sign == '+' && !sp.plus) sign = ' ';
  if (std::isnan(v) || std::isinf(v)) {
    // Not numbers: never zero-padded; NaN shows a sign only when asked for.
    bool showSign = !std::isnan(v) || sp.space || sp.plus;
    // Infinity carries its sign even without a flag: "+Inf".
    return padTo(showSign ? sign + body : body, sp, false);
  }
  if (sp.plus || sign != '+') {
    // Zeros go after the sign: %08.2f of -3.14159 has the body "3.14", which is padded to 7 and
    // then gets the minus, giving "-0003.14".
    if (sp.zero && !sp.minus && sp.width > static_cast<int>(body.size()) + 1) {
      Spec rest = sp;
      rest.width--;
      return std::string(1, sign) + padTo(body, rest, true);
    }
    return padTo(sign + body, sp, false);
  }
  return padTo(body, sp, true);
}

// Up to prec characters of s.
std::string truncated(const std::string& s, const Spec& sp) {
  return sp.prec >= 0 ? utf8Prefix(s, static_cast<size_t>(sp.prec)) : s;
}

// %x and %X of a text: two digits per byte; "% x" separates bytes, "%#x" adds 0x.
std::string fmtSbx(const std::string& s, bool upper, const Spec& sp) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  size_t length = s.size();
  // The precision counts bytes here, not characters as in truncated.
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < length) length = static_cast<size_t>(sp.prec);
  std::string out;
  for (size_t i = 0; i < length; i++) {
    if (sp.space && i > 0) out += ' ';
    // With the blank flag each byte gets its own prefix, otherwise only the first: "hi" prints as
    // "0x68 0x69" with %# x and as "0x6869" with %#x.
    if (sp.sharp && (sp.space || i == 0)) {
      out += '0';
      out += digits[16];
    }
    // Where char is signed, a byte from 0x80 up would be negative and index before the digits.
    auto c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  Spec p = sp;
  p.zero = false;
  return padTo(out, p, false);
}

std::string fmtQ(const std::string& s, const Spec& sp) {
  // Cutting comes before quoting, so the precision counts characters of the raw text and the
  // closing quote is never lost.
  std::string t = truncated(s, sp);
  if (sp.sharp && canBackquote(t)) return padTo("`" + t + "`", sp, false);
  return padTo(quoteWith(t, sp.plus), sp, false);
}

// A text with a text verb; the zero flag does not apply to texts.
std::optional<std::string> formatString(const std::string& s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
      // sharp is off whenever sharpV is set, so %#v goes through quoteWith and not to the
      // backquoted form.
      if (sp.sharpV) return fmtQ(s, sp);
      return padTo(truncated(s, sp), sp, false);
    case 's': return padTo(truncated(s, sp), sp, false);
    case 'x': return fmtSbx(s, false, sp);
    case 'X': return fmtSbx(s, true, sp);
    case 'q': return fmtQ(s, sp);
    default: return std::nullopt;
  }
}

// FmtArg widens integers to 64 bits and does not keep their original width, so an int8 also shows
// as "int"; for floats the f32 mark keeps the two sizes apart.
std::string typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return a.f32() ? "float32" : "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Dur: return "time.Duration";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::StrList: return "[]string";
    case FmtArg::Kind::IntList: return "[]int";
  }
  return "?";
}

// The verbs that print a duration as text; with others, such as %d, its count is formatted as an
// integer.
bool hasTextForm(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

// Declared ahead because badVerb and formatList call it and it calls formatList in turn. A nullopt
// means that the verb does not fit the value; erroring matters only for durations.
std::optional<std::string> formatOne(const FmtArg& a, const Spec& sp, bool erroring = false);

// "%!d(string=x)": the value printed with %v and the flags of the failed verb. While
// reporting, a value's text form is not used (a duration shows its nanoseconds).
std::string badVerb(const FmtArg& a, const Spec& sp) {
  if (a.kind() == FmtArg::Kind::Nil) return "%!" + verbText(sp.verb) + "(<nil>)";
  Spec v = sp;
  // v fits each kind of argument, so this second attempt cannot fail and lead back here.
  v.verb = 'v';
  return "%!" + verbText(sp.verb) + "(" + typeName(a) + "=" + formatOne(a, v, true).value_or("?") + ")";
}

// Flags, width and precision apply to each element, not to the list: %3d of 1 and 2 gives "[  1
// 2]". With %#v the same list prints as "[]int{1, 2}".
std::string formatList(const FmtArg& a, const Spec& sp) {
  bool strs = a.kind() == FmtArg::Kind::StrList;
  size_t n = strs ? a.list().size() : a.ints().size();
  std::string out = sp.sharpV ? typeName(a) + "{" : "[";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += sp.sharpV ? ", " : " ";
    FmtArg one = strs ? FmtArg(a.list()[i]) : FmtArg(a.ints()[i]);
    // A wrong verb is reported per element: %d of the texts a and b gives "[%!d(string=a)
    // %!d(string=b)]".
    out += formatOne(one, sp).value_or(badVerb(one, sp));
  }
  return out + (sp.sharpV ? "}" : "]");
}

std::optional<std::string> formatDurationArg(const FmtArg& a, const Spec& sp, bool erroring) {
  if (!erroring && !sp.sharpV && hasTextForm(sp.verb)) return formatString(formatDuration(Duration(a.i())), sp);
  int64_t i = a.i();
  uint64_t mag = i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  return formatInt(mag, i < 0, true, sp);
}

std::optional<std::string> formatOne(const FmtArg& a, const Spec& sp, bool erroring) {
  // T is answered before the switch because it fits every kind, a nil included.
  if (sp.verb == 'T') return padTo(typeName(a), sp, false);
  switch (a.kind()) {
    case FmtArg::Kind::Int: {
      int64_t i = a.i();
      // Negating in unsigned arithmetic is defined for the lowest int64 too, where -i would
      // overflow; its magnitude, 2 to the power of 63, fits a uint64.
      uint64_t mag = i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return formatInt(mag, i < 0, true, sp);
    }
    case FmtArg::Kind::Uint: return formatInt(a.u(), false, false, sp);
    case FmtArg::Kind::Float: return formatFloat(a.f(), a.f32(), sp);
    case FmtArg::Kind::Bool:
      if (sp.verb == 't' || sp.verb == 'v') return padTo(a.b() ? "true" : "false", sp, true);
      return std::nullopt;
    case FmtArg::Kind::Str: return formatString(a.s(), sp);
    case FmtArg::Kind::Dur: return formatDurationArg(a, sp, erroring);
    case FmtArg::Kind::Err: {
      Spec s2 = sp;
      // Only errors accept w. Other kinds answer nullopt for it, so %w of the integer 1 prints
      // "%!w(int=1)".
      if (s2.verb == 'w') s2.verb = 'v';
      return formatString(a.s(), s2);
    }
    case FmtArg::Kind::Nil:
      if (sp.verb == 'v') return padTo("<nil>", sp, true);
      return std::nullopt;
    case FmtArg::Kind::StrList:
    case FmtArg::Kind::IntList: return formatList(a, sp);
  }
  return std::nullopt;
}

// The value of a * width or precision; nullopt when it is not a usable integer.
std::optional<int> intArg(const std::vector<FmtArg>& args, size_t& argi) {
  if (argi >= args.size()) return std::nullopt;
  // The argument is used up even when its kind is wrong, so it is not printed afterwards as the
  // directive's value.
  const FmtArg& a = args[argi++];
  int64_t v;
  if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Dur) v = a.i();
  else if (a.kind() == FmtArg::Kind::Uint && a.u() <= static_cast<uint64_t>(kMaxWidth)) v = static_cast<int64_t>(a.u());
  else return std::nullopt;
  if (v > kMaxWidth || v < -kMaxWidth) return std::nullopt;
  return static_cast<int>(v);
}

// Reads digits at f[i...]; false when there are none or too many.
bool parseNum(std::string_view f, size_t& i, int& out) {
  int64_t n = 0;
  bool any = false;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Tested before each further digit, so n reaches at most 10000009 and the cast to int below
    // cannot overflow. Moving i to the end makes parseSpec report a missing verb.
    if (n > kMaxWidth) {
      i = f.size();  // a crazy long number: the format ends here
      return false;
    }
    n = n * 10 + (f[i] - '0');
    any = true;
    i++;
  }
  out = static_cast<int>(n);
  return any;
}

// Parses flags, width and precision after a '%'; false when the format ended without a verb.
bool parseSpec(std::string_view f, size_t& i, const std::vector<FmtArg>& args, size_t& argi, Spec& sp,
               std::string& out) {
  // A 0 at this point is a flag and not part of the width: %06d sets zero and then reads the width
  // 6.
  for (; i < f.size(); i++) {
    char c = f[i];
    if (c == '#') sp.sharp = true;
    else if (c == '0') sp.zero = true;
    else if (c == '+') sp.plus = true;
    else if (c == '-') sp.minus = true;
    else if (c == ' ') sp.space = true;
    else break;
  }
  if (i < f.size() && f[i] == '*') {
    i++;
    auto w = intArg(args, argi);
    // The error text goes out ahead of the value, which is still formatted, without a width.
    if (!w) out += "%!(BADWIDTH)";
    sp.width = w.value_or(-1);
    // A negative * width means left alignment: -5 acts like the flag - with width 5.
    if (w && *w < 0) {
      sp.width = -*w;
      sp.minus = true;
    }
  } else if (int w; parseNum(f, i, w)) {
    sp.width = w;
  }
  // A '.' that ends the format is not taken as a precision and is left to become the verb. The
  // test also makes reading the character after the '.' valid.
  if (i + 1 < f.size() && f[i] == '.') {
    i++;
    if (f[i] == '*') {
      i++;
      auto p = intArg(args, argi);
      if (!p || *p < 0) out += "%!(BADPREC)";
      sp.prec = p && *p >= 0 ? *p : -1;
    } else {
      // A '.' without digits means precision 0: %.f of 3.7 prints "4".
      int p = 0;
      parseNum(f, i, p);
      sp.prec = p;
    }
  }
  return i < f.size();
}

}  // namespace

// Needs a finite v, since shortestDigits relies on finding an exponent in the printed number.
std::string formatFloatShortest(double v) { return formatShortest(v, false, 'e'); }

std::string gofmtArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argi = 0, i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    out.append(f.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    Spec sp;
    // This break leaves only the loop; arguments not yet used are still reported as extra below.
    if (!parseSpec(f, i, args, argi, sp, out)) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vlen = 0;
    // The verb is decoded as a whole character, so an unsupported non-ASCII one appears intact in
    // the error text.
    char32_t verb = utf8Decode(f.substr(i), vlen);
    if (verb == kUtf8Invalid) verb = 0xFFFD;
    i += vlen;
    sp.verb = verb;
    // %% takes no value and ignores flags and width: %5% prints a single "%".
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verbText(verb) + "(MISSING)";
      continue;
    }
    // Must happen before formatOne: the formatters would otherwise apply # and + as they do for
    // other verbs.
    if (verb == 'v' || verb == 'w') {
      sp.sharpV = sp.sharp;
      sp.sharp = false;
      sp.plusV = sp.plus;
      sp.plus = false;
    }
    const FmtArg& a = args[argi++];
    auto s = formatOne(a, sp);
    out += s ? *s : badVerb(a, sp);
  }
  // Values left over are listed with their types: the format "%d" with 1 and 2 gives "1%!(EXTRA
  // int=2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out += "<nil>";
      } else {
        out += typeName(args[k]) + "=" + formatOne(args[k], Spec{}).value_or("?");
      }
    }
    out += ")";
  }
  return out;
}

}  // namespace quor
