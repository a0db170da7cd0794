#include "common/duration.h"

#include <cstdint>
#include <limits>

#include "common/gofmt.h"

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

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return failf("time: invalid duration %s", quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Sum in nanoseconds as a long double to keep fractions; range checked at the end.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool digits = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
      i++;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += static_cast<long double>(s[i] - '0') * scale;
        digits = true;
        i++;
      }
    }
    if (!digits || overflow) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return failf("time: missing unit in duration %s", quote(orig));
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return failf("time: unknown unit %s in duration %s", quote(unit), quote(orig));
    total += (static_cast<long double>(whole) + frac) * mult;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

}  // namespace quor
