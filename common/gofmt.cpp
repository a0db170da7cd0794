#include "common/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace quor {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

std::string verbText(char32_t v) { return utf8Encode(v); }

// Pads to the width in characters; zeros go after a leading sign or 0x prefix.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = utf8Count(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) at = 1;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    s.insert(at, fill, '0');
    return s;
  }
  if (sp.zero) return std::string(fill, '0') + s;
  return std::string(fill, ' ') + s;
}

std::string digitsOf(uint64_t u, int base, bool upper) {
  if (u == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), d[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  return out;
}

std::string quoteRune(char32_t r) {
  if (r == '\'') return "'\\''";
  std::string q = quote(utf8Encode(r));
  if (q == "\"\\\"\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Formats an integer (negative when neg) with an integer verb; empty when the verb does not apply.
std::optional<std::string> formatInt(uint64_t mag, bool neg, const Spec& sp) {
  std::string body, prefix;
  switch (sp.verb) {
    case 'd': case 'v': body = digitsOf(mag, 10, false); break;
    case 'x': body = digitsOf(mag, 16, false); if (sp.sharp) prefix = "0x"; break;
    case 'X': body = digitsOf(mag, 16, true); if (sp.sharp) prefix = "0X"; break;
    case 'o': body = digitsOf(mag, 8, false); if (sp.sharp) prefix = "0"; break;
    case 'O': body = digitsOf(mag, 8, false); prefix = "0o"; break;
    case 'b': body = digitsOf(mag, 2, false); break;
    case 'c': return pad(utf8Encode(neg ? 0xFFFD : static_cast<char32_t>(mag)), sp, false);
    case 'q': return pad(quoteRune(neg ? 0xFFFD : static_cast<char32_t>(mag)), sp, false);
    case 'U': {
      std::string h = digitsOf(mag, 16, true);
      if (h.size() < 4) h.insert(0, 4 - h.size(), '0');
      return pad("U+" + h, sp, false);
    }
    default: return std::nullopt;
  }
  if (sp.prec >= 0 && body.size() < static_cast<size_t>(sp.prec)) {
    body.insert(0, static_cast<size_t>(sp.prec) - body.size(), '0');
  }
  if (sp.prec == 0 && mag == 0) body.clear();
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  Spec p = sp;
  if (sp.prec >= 0) p.zero = false;
  return pad(sign + prefix + body, p, true);
}

// Mantissa digits and decimal exponent of the shortest form of |v| (v finite, non-zero).
void shortestDigits(double v, std::string& digits, int& exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant) if (c != '.') digits += c;
}

std::string expSuffix(int exp, char e) {
  std::string out(1, e);
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string formatShortest(double v, char e) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp;
  shortestDigits(v, digits, exp);
  std::string sign = v < 0 ? "-" : "";
  // The shortest form switches to an exponent below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return sign + m + expSuffix(exp, e);
  }
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return sign + out;
}

std::optional<std::string> formatFloat(double v, const Spec& sp) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v < 0 ? "-Inf" : "+Inf";
    if (v > 0 && !sp.plus) body = sp.space ? " Inf" : "+Inf";
  } else {
    char fmtc;
    switch (sp.verb) {
      case 'v': case 'g': case 'G':
        if (sp.prec < 0) {
          body = formatShortest(v, sp.verb == 'G' ? 'E' : 'e');
          fmtc = 0;
        } else {
          fmtc = sp.verb == 'G' ? 'G' : 'g';
        }
        break;
      case 'f': case 'F': fmtc = 'f'; break;
      case 'e': fmtc = 'e'; break;
      case 'E': fmtc = 'E'; break;
      default: return std::nullopt;
    }
    if (fmtc != 0) {
      int prec = sp.prec < 0 ? 6 : sp.prec;
      char buf[512];
      int n;
      switch (fmtc) {
        case 'g': n = std::snprintf(buf, sizeof buf, "%.*g", prec, v); break;
        case 'G': n = std::snprintf(buf, sizeof buf, "%.*G", prec, v); break;
        case 'e': n = std::snprintf(buf, sizeof buf, "%.*e", prec, v); break;
        case 'E': n = std::snprintf(buf, sizeof buf, "%.*E", prec, v); break;
        default: n = std::snprintf(buf, sizeof buf, "%.*f", prec, v); break;
      }
      if (n >= static_cast<int>(sizeof buf)) n = static_cast<int>(sizeof buf) - 1;
      body.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!body.empty() && body[0] != '-') {
      if (sp.plus) body = "+" + body;
      else if (sp.space) body = " " + body;
    }
  }
  Spec p = sp;
  if (std::isnan(v) || std::isinf(v)) p.zero = false;
  return pad(body, p, true);
}

std::string formatString(const std::string& s, const Spec& sp) {
  std::string t = s;
  if (sp.prec >= 0) t = utf8Prefix(t, static_cast<size_t>(sp.prec));
  switch (sp.verb) {
    case 's': case 'v': return pad(t, sp, false);
    case 'q': return pad(quote(t), sp, false);
    case 'x': case 'X': {
      std::string out;
      const char* d = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (unsigned char c : t) {
        out += d[c >> 4];
        out += d[c & 15];
      }
      return pad(out, sp, false);
    }
    default: return {};
  }
}

std::string typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Dur: return "duration";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Nil: return "nil";
    case FmtArg::Kind::StrList: return "[]string";
    case FmtArg::Kind::IntList: return "[]int";
  }
  return "?";
}

std::optional<std::string> formatOne(const FmtArg& a, const Spec& sp);

std::string plainValue(const FmtArg& a) {
  Spec v;
  return formatOne(a, v).value_or("?");
}

std::string badVerb(const FmtArg& a, const Spec& sp) {
  if (a.kind() == FmtArg::Kind::Nil) return "%!" + verbText(sp.verb) + "(<nil>)";
  return "%!" + verbText(sp.verb) + "(" + typeName(a) + "=" + plainValue(a) + ")";
}

std::optional<std::string> formatOne(const FmtArg& a, const Spec& sp) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: {
      int64_t i = a.i();
      uint64_t mag = i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return formatInt(mag, i < 0, sp);
    }
    case FmtArg::Kind::Uint: return formatInt(a.u(), false, sp);
    case FmtArg::Kind::Float: return formatFloat(a.f(), sp);
    case FmtArg::Kind::Bool:
      if (sp.verb == 't' || sp.verb == 'v') return pad(a.b() ? "true" : "false", sp, false);
      return std::nullopt;
    case FmtArg::Kind::Str: {
      std::string r = formatString(a.s(), sp);
      if (r.empty() && !(sp.verb == 's' || sp.verb == 'v' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X')) {
        return std::nullopt;
      }
      return r;
    }
    case FmtArg::Kind::Dur: {
      if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'q') {
        return formatString(formatDuration(Duration(a.i())), sp);
      }
      int64_t i = a.i();
      uint64_t mag = i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return formatInt(mag, i < 0, sp);
    }
    case FmtArg::Kind::Err:
      if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'w' || sp.verb == 'q' || sp.verb == 'x' ||
          sp.verb == 'X') {
        Spec s2 = sp;
        if (s2.verb == 'w') s2.verb = 'v';
        return formatString(a.s(), s2);
      }
      return std::nullopt;
    case FmtArg::Kind::Nil:
      if (sp.verb == 'v') return pad("<nil>", sp, false);
      return std::nullopt;
    case FmtArg::Kind::StrList: {
      std::string out = "[";
      for (size_t i = 0; i < a.list().size(); i++) {
        if (i) out += ' ';
        auto one = formatOne(FmtArg(a.list()[i]), sp);
        if (!one) return std::nullopt;
        out += *one;
      }
      return out + "]";
    }
    case FmtArg::Kind::IntList: {
      std::string out = "[";
      for (size_t i = 0; i < a.ints().size(); i++) {
        if (i) out += ' ';
        auto one = formatOne(FmtArg(a.ints()[i]), sp);
        if (!one) return std::nullopt;
        out += *one;
      }
      return out + "]";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string formatFloatShortest(double v) { return formatShortest(v, 'e'); }

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8Decode(s.substr(i), len);
    if (r == kUtf8Invalid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out += hex[(r >> 4) & 15];
      out += hex[r & 15];
    } else if (!utf8Printable(r)) {
      std::string h = digitsOf(r, 16, false);
      if (r < 0x10000) {
        out += "\\u" + std::string(4 - h.size(), '0') + h;
      } else {
        out += "\\U" + std::string(8 - h.size(), '0') + h;
      }
    } else {
      out += utf8Encode(r);
    }
  }
  return out + "\"";
}

std::string gofmtArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    if (i < f.size() && f[i] == '*') {
      i++;
      if (argi < args.size() && args[argi].kind() == FmtArg::Kind::Int) {
        sp.width = static_cast<int>(args[argi].i());
        if (sp.width < 0) { sp.minus = true; sp.width = -sp.width; }
      } else {
        out += "%!(BADWIDTH)";
      }
      argi++;
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        i++;
      }
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::Int && args[argi].i() >= 0) {
          sp.prec = static_cast<int>(args[argi].i());
        } else {
          out += "%!(BADPREC)";
          sp.prec = -1;
        }
        argi++;
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          sp.prec = sp.prec * 10 + (f[i] - '0');
          i++;
        }
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vlen = 0;
    char32_t verb = utf8Decode(f.substr(i), vlen);
    if (verb == kUtf8Invalid) { verb = 0xFFFD; vlen = 1; }
    i += vlen;
    sp.verb = verb;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verbText(verb) + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    auto s = formatOne(a, sp);
    out += s ? *s : badVerb(a, sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].kind() == FmtArg::Kind::Nil ? "<nil>" : typeName(args[k]) + "=" + plainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace quor
