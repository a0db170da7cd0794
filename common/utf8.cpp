/*
 * Decodes and encodes UTF-8 one character at a time. Counting, cutting and repairing text all step
 * through utf8Decode, which sets a length of 1 for a bad byte, so their loops keep moving and
 * reach the end. The printable test instead searches a table of code point ranges.
 */
#include "common/utf8.h"

#include <algorithm>
#include <iterator>

namespace quor {

char32_t utf8Decode(std::string_view s, size_t& len) {
  len = 1;
  if (s.empty()) return kUtf8Invalid;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  // C0 and C1 could start nothing but overlong forms, and F5 upwards would pass U+10FFFF, so
  // neither is taken as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; min = 0x10000; }
  else return kUtf8Invalid;
  if (s.size() < n) return kUtf8Invalid;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return kUtf8Invalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule out E0 80 80, which decodes to 0 and fails against min
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kUtf8Invalid;
  len = n;
  return r;
}

std::string utf8Encode(char32_t r) {
  // Surrogates and values past the last code point, kUtf8Invalid among them, are written as
  // U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

size_t utf8Count(std::string_view s) {
  size_t n = 0, i = 0, len = 0;
  while (i < s.size()) {
    utf8Decode(s.substr(i), len);
    i += len;
    n++;
  }
  return n;
}

std::string utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0, len = 0;
  while (i < s.size() && n > 0) {
    utf8Decode(s.substr(i), len);
    i += len;
    n--;
  }
  return std::string(s.substr(0, i));
}

namespace {

struct RuneRange {
  char32_t first, last;
};

constexpr RuneRange kPrintable[] = {
#include "common/printable.inc"
};

}  // namespace

bool utf8Printable(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // DEL, the C1 controls and the no-break space
  // Finds the first range starting after r, so the one before it is the sole candidate. This needs
  // the table sorted and free of overlaps.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& g) { return v < g.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

std::string utf8Valid(std::string_view s) {
  std::string out;
  size_t i = 0, len = 0;
  while (i < s.size()) {
    char32_t r = utf8Decode(s.substr(i), len);
    // A cut-off character yields one replacement per byte: E2 82 at the end gives two.
    if (r == kUtf8Invalid) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quor
