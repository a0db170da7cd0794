// Small UTF-8 helpers: decode one character, encode, count, cut by characters.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quor {

inline constexpr char32_t kUtf8Invalid = 0xFFFFFFFF;

// Decodes the character at the start of s and sets len to its byte length; returns
// kUtf8Invalid (len 1) for a byte that does not start a valid, shortest-form character.
char32_t utf8Decode(std::string_view s, size_t& len);
std::string utf8Encode(char32_t r);
size_t utf8Count(std::string_view s);
// The first n characters of s (invalid bytes count as one character each).
std::string utf8Prefix(std::string_view s, size_t n);
// Whether a character prints as itself in quoted text: letters, marks, numbers,
// punctuation and symbols of Unicode 15.0, and the ASCII blank.
bool utf8Printable(char32_t r);
// Replaces every invalid byte with U+FFFD.
std::string utf8Valid(std::string_view s);
// A path's name in UTF-8, for libraries that take file names as char strings in UTF-8 on
// every system (on Windows a path's native form is UTF-16).
inline std::string utf8Path(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace quor
