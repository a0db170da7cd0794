// Quoted text as the system writes it: double-quoted strings, single-quoted characters
// and back-quoted raw strings, with the same escapes everywhere.
#include "common/quote_detail.h"

#include "common/gofmt.h"
#include "common/utf8.h"

namespace quor {
namespace {

constexpr const char* kLowerHex = "0123456789abcdef";

bool validRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends one character with the escape it needs inside `q` quotes.
void appendEscapedRune(std::string& out, char32_t r, char q, bool asciiOnly) {
  if (r == static_cast<char32_t>(q) || r == '\\') {  // always backslashed
    out += '\\';
    out += utf8Encode(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && utf8Printable(r)) : utf8Printable(r)) {
    out += utf8Encode(r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 15];
    out += kLowerHex[r & 15];
    return;
  }
  if (!validRune(r)) r = 0xFFFD;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
}

}  // namespace

std::string quoteWith(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8Decode(s.substr(i), len);
    if (r == kUtf8Invalid) {  // a byte that is not UTF-8 is shown as itself
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 15];
      i++;
      continue;
    }
    appendEscapedRune(out, r, '"', asciiOnly);
    i += len;
  }
  return out + "\"";
}

std::string quoteRuneWith(char32_t r, bool asciiOnly) {
  if (!validRune(r)) r = 0xFFFD;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  return out + "'";
}

bool canBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8Decode(s.substr(i), len);
    i += len;
    if (len > 1) {
      if (r == 0xFEFF) return false;  // an invisible byte-order mark
      continue;
    }
    if (r == kUtf8Invalid) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7f) return false;
  }
  return true;
}

std::string quote(std::string_view s) { return quoteWith(s, false); }

}  // namespace quor
