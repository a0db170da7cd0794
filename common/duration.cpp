#include "common/duration.h"

#include <cstdint>

namespace quor {
namespace {

// Writes v / 10^prec with its fraction (trailing zeros and a bare point dropped).
std::string fracForm(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    if (u < kMicro) {
      out = std::to_string(u) + "ns";
    } else if (u < kMilli) {
      out = fracForm(u, 3) + "\u00b5s";
    } else {
      out = fracForm(u, 6) + "ms";
    }
  } else {
    std::string secs = fracForm(u % (60 * kSecond), 9);
    uint64_t mins = u / kSecond / 60;
    out = secs + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// The quoted input of a duration error: printable ASCII as itself (quotes and
// backslashes escaped), every other byte as \x escapes, one per byte.
std::string quoteInput(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

constexpr uint64_t kTop = uint64_t{1} << 63;  // one past the largest duration, the magnitude of the smallest

// Reads [0-9]* from the front of s; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > kTop / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTop) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point: their value and 10^count (digits beyond what
// fits are read and ignored).
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (overflow) continue;
    if (x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

}  // namespace

// Grammar: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ with the units ns, us (µs, μs), ms, s, m, h.
Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return fail("time: invalid duration " + quoteInput(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return invalid();
    bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) i++;
    if (i == 0) return fail("time: missing unit in duration " + quoteInput(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) return fail("time: unknown unit " + quoteInput(u) + " in duration " + quoteInput(orig));
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough for fractions of an hour; what is below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    d += v;
    if (d > kTop) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t(0) - d));
  if (d > kTop - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace quor
