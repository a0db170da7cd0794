#include "common/url.h"

#include <cctype>

#include "common/gofmt.h"

namespace quor {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hostCharOK(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

std::string escape(std::string_view s, bool spacePlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && spacePlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<void> checkEscapes(std::string_view s, std::string_view whole) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return failf("parse %s: invalid URL escape %s", quote(whole), quote(s.substr(i, 3)));
    }
  }
  return {};
}

Result<void> parseAuthority(std::string_view auth, std::string_view whole, Url& u) {
  size_t at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    host = auth.substr(at + 1);
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return failf("parse %s: missing ']' in host", quote(whole));
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return failf("parse %s: invalid port %s after host", quote(whole), quote(rest));
      for (char c : rest.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return failf("parse %s: invalid port %s after host", quote(whole), quote(rest));
        }
      }
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      for (char c : port.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return failf("parse %s: invalid port %s after host", quote(whole), quote(port));
        }
      }
    }
  }
  for (char c : host) {
    if (!hostCharOK(c)) {
      return failf("parse %s: invalid character %s in host name", quote(whole), quote(std::string(1, c)));
    }
  }
  if (auto e = checkEscapes(host, whole); !e) return fail(e.error());
  u.host = std::string(host);
  return {};
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::str() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty() || userinfo) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += host;
  }
  if (!path.empty() && path[0] != '/' && (hasAuthority || !host.empty())) out += '/';
  out += path;
  if (rawQuery) out += "?" + *rawQuery;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parseUrl(std::string_view whole) {
  for (unsigned char c : whole) {
    if (c < 0x20 || c == 0x7f) return failf("parse %s: net/url: invalid control character in URL", quote(whole));
  }
  Url u;
  std::string_view rest = whole;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (whole.empty()) return failf("parse %s: empty url", quote(whole));
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t i = 0;
  for (; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return failf("parse %s: missing protocol scheme", quote(whole));
    for (size_t k = 0; k < i; k++) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return failf("parse %s: missing protocol scheme", quote(whole));
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    if (auto a = parseAuthority(auth, whole, u); !a) return fail(a.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto e = checkEscapes(rest, whole); !e) return fail(e.error());
  u.path = std::string(rest);
  return u;
}

std::string queryEscape(std::string_view s) { return escape(s, true); }
std::string pathEscape(std::string_view s) { return escape(s, false); }

}  // namespace quor
