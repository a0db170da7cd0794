// The clipboard's text conversions, the same for every backend.
#include "common/utf8.h"
#include "platform/clipboard.h"

namespace quor::platform {
namespace {

// Converts clipboard text between UTF-8 and UTF-16, replacing malformed input rather than failing
// on it. Text being read ends at its first NUL, while text to be written is refused if it holds
// one. clipUtf16Bytes repeats the decoding loop of clipTextToUtf16 without building the string, so
// a change to one must be made in the other.
constexpr char32_t kReplacement = 0xFFFD;
bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string clipTextFromUtf8(std::string_view bytes) {
  size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return utf8Valid(bytes);
}

std::string clipTextFromUtf16(const char16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char16_t u = units[i];
    if (u == 0) break;
    char32_t c = u;
    if (isHigh(u) && i + 1 < count && isLow(units[i + 1])) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      // Only this unit is replaced; the one after it is still examined on its own.
      c = kReplacement;
    }
    out += utf8Encode(c);
  }
  return out;
}

Result<std::u16string> clipTextToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size() + 1);
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 1;
    char32_t c = utf8Decode(utf8.substr(i), len);
    i += len;
    if (c == 0) return fail("text contains a NUL character");
    if (c == kUtf8Invalid) c = kReplacement;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  out.push_back(u'\0');
  return out;
}

size_t clipUtf16Bytes(std::string_view utf8) {
  size_t units = 1;  // the terminating NUL
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 1;
    char32_t c = utf8Decode(utf8.substr(i), len);
    i += len;
    // An invalid sequence counts as one unit because it becomes U+FFFD. Empty text takes 2 bytes,
    // "a" takes 4 and U+1F600 takes 6.
    units += (c != kUtf8Invalid && c >= 0x10000) ? 2 : 1;
  }
  return units * 2;
}

}  // namespace quor::platform
