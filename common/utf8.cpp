#include "common/utf8.h"

#include <cwctype>

namespace quor {

char32_t utf8Decode(std::string_view s, size_t& len) {
  len = 1;
  if (s.empty()) return kUtf8Invalid;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; min = 0x10000; }
  else return kUtf8Invalid;
  if (s.size() < n) return kUtf8Invalid;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return kUtf8Invalid;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kUtf8Invalid;
  len = n;
  return r;
}

std::string utf8Encode(char32_t r) {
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

bool utf8Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  // Format and separator characters that would hide in text: soft hyphen, zero-width
  // and direction marks, line and paragraph separators, the byte-order mark, and
  // private-use and unassigned planes.
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;  // blanks other than the ASCII one
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

std::string utf8Valid(std::string_view s) {
  std::string out;
  size_t i = 0, len = 0;
  while (i < s.size()) {
    char32_t r = utf8Decode(s.substr(i), len);
    if (r == kUtf8Invalid) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quor
