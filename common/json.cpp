/*
 * Parses JSON into the library's value type and writes such values back as text in two forms. One
 * recursive writer serves both: write switches on the value's type, and objects and arrays call it
 * again for their members one level deeper. The indent flag alone decides on line breaks and
 * blanks. All pieces are appended to one string passed by reference, so the order of the calls is
 * the order of the output. Parse exceptions are turned into a failed Result.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace quor {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// A string with the escapes the system's files use: quotes, backslashes and control
// bytes; <, > and & as \u escapes so the text is safe inside HTML; U+2028 and U+2029;
// every byte that is not UTF-8 as \ufffd.
void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Read as unsigned, since with a signed char the bytes from 0x80 up would pass the ASCII test
    // as negative numbers.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      i++;
      continue;
    }
    size_t len = 0;
    char32_t r = utf8Decode(s.substr(i), len);
    if (r == kUtf8Invalid) out += "\\ufffd";
    else if (r == 0x2028 || r == 0x2029) out += r == 0x2028 ? "\\u2028" : "\\u2029";
    else out.append(s.substr(i, len));
    // The decoder's length moves past the whole sequence, so its later bytes are not looked at on
    // their own.
    i += len;
  }
  out += '"';
}

// A number as the system writes it: the shortest text that reads back, in plain
// decimals from 1e-6 up to 1e21 and with an exponent ("1e-7", "1e+21") outside.
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no such numbers
    return;
  }
  double a = std::fabs(f);
  // Zero lies below 1e-6 but must print as "0", so it is kept out of the exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  size_t n = s.size();
  // to_chars writes at least two exponent digits. 1e-10 has no leading zero to drop, and positive
  // exponents start at 21 here.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);  // e-07 -> e-7
  out += s;
}

// Bytes are written as a base64 string (standard alphabet, padded).
void writeBase64(std::string& out, const std::vector<uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  // Three bytes make 24 bits, read as four groups of 6. A last group with fewer bytes is filled
  // with zero bits and '=': the single byte 0x4D gives the indexes 19 and 16, so "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  out += '"';
}

// Declared ahead because it and the object and array writers call each other.
void write(std::string& out, const Json& v, int depth, bool indent);

void newline(std::string& out, int depth, bool indent) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<size_t>(depth), ' ');
}

void writeObject(std::string& out, const Json& v, int depth, bool indent) {
  // Returning here keeps an empty object on one line; the code below would break the line between
  // the braces.
  if (v.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v.items()) {  // std::map: keys in byte order
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1, indent);
    writeString(out, key);
    out += indent ? ": " : ":";
    write(out, value, depth + 1, indent);
  }
  // Back at the object's own depth, so the closing brace lines up with the line that opened it.
  newline(out, depth, indent);
  out += '}';
}

void writeArray(std::string& out, const Json& v, int depth, bool indent) {
  if (v.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& value : v) {
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1, indent);
    write(out, value, depth + 1, indent);
  }
  newline(out, depth, indent);
  out += ']';
}

void write(std::string& out, const Json& v, int depth, bool indent) {
  switch (v.type()) {
    case Json::value_t::object: writeObject(out, v, depth, indent); break;
    case Json::value_t::array: writeArray(out, v, depth, indent); break;
    // Taken by reference, so a long string is not copied just to be written.
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Kept apart from the signed case, as values above the int64 maximum would come out wrong
    // there.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: writeFloat(out, v.get<double>()); break;
    // Only the bytes are written; a binary subtype is not recorded.
    case Json::value_t::binary: writeBase64(out, v.get_binary()); break;
    default: out += "null"; break;
  }
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t close = msg.find("] ");
      // Without a closing "] " the message is kept whole.
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return fail(std::move(msg));
  }
}

std::string jsonIndent(const Json& v) {
  std::string out;
  write(out, v, 0, true);
  return out;
}

std::string jsonCompact(const Json& v) {
  std::string out;
  write(out, v, 0, false);
  return out;
}

std::string_view skipBOM(std::string_view text) {
  // The result views the caller's text, which must outlive it. Only one mark is removed, and texts
  // under three bytes are returned unchanged.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The library's three number types share one name; binary values fall to "value".
std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    default: return "value";
  }
}

}  // namespace quor
