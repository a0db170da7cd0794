/*
 * Parses web addresses into their parts and writes them back, with shouldEscape as the one table
 * of what each part may hold unescaped. parseUrl cuts off the fragment, then parseMain takes
 * scheme, query, authority and path from the rest in that order. The host is stored unescaped;
 * path, userinfo and fragment are checked but stored as written, and the query is stored without a
 * check of its escapes. Url::str therefore decides on output whether the raw text can stay or has
 * to be escaped afresh.
 */
#include "common/url.h"

#include "common/gofmt.h"

namespace quor {
namespace {

// Which part of an address a text belongs to: each allows its own unescaped characters.
enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that isHex accepts; there is no error result for anything else.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be written as %XX in this part. Spaces, control characters and bytes beyond ASCII
// match no case and reach the final return, so they are escaped in every part.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    // Sub-delimiters, ':' for the port, brackets for IPv6 literals, and < > " which
    // could not be written at all otherwise.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        // Of these a path escapes just '?', which would start the query; '#' is not listed and is
        // escaped by the final return.
        case Part::Path: return c == '?';
        case Part::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // These characters separate or encode query fields, so "a&b=c d" is written "a%26b%3Dc+d".
        case Part::QueryComponent: return true;
        case Part::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Undoes %XX escapes, checking them and (in a host) the characters allowed unescaped.
// The error is the bare reason; the caller adds "parse <url>: ".
Result<std::string> unescape(std::string_view s, Part part) {
  // The first pass only checks. It guarantees two hex digits after each '%', which lets the second
  // pass decode without looking at bounds.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // In a host, a first digit below 8 means a byte under 0x80: "%41" is refused, while "%C3"
      // and the exempt "%25" pass.
      std::string_view esc = s.substr(i, 3);
      // A host may escape only bytes beyond ASCII (and '%' in an IPv6 zone).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && esc != "%25") return fail("invalid URL escape " + quote(esc));
      if (part == Part::Zone) {
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // In a zone the escape must stand for '%', a space or a character a host may hold plainly:
        // "%65" ('e') passes and "%2F" ('/') is refused.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::Host)) return fail("invalid URL escape " + quote(esc));
      }
      i += 3;
      continue;
    }
    // Raw bytes beyond ASCII are let through although shouldEscape asks for their escaping, so a
    // host in plain UTF-8 parses and Url::str writes it with %XX.
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    i++;
  }
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is already a proper escaped form (as written, it may stay).
bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

// The text as it is written out: as given when that is a proper escaped form, else escaped afresh.
std::string escapedForm(std::string_view raw, Part part) {
  // Keeping the given form preserves distinctions that unescaping loses: "/a%2Fb" stays as it is,
  // its escaped slash not turned into a separator, while "/a b" becomes "/a%20b".
  if (validEncoded(raw, part)) return std::string(raw);
  auto plain = unescape(raw, part);
  return plain ? escape(*plain, part) : std::string(raw);
}

// Accepts nothing at all, a bare ":" or ":" with digits; the size of the number is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal, "[fe80::1%25en0]:80", where %25 starts the zone.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return failf("invalid port %q after host", colonPort);
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Part::Host);
      if (!h1) return h1;
      // The zone piece still begins with "%25", which decodes to '%': "[fe80::1%25en0]:80" is
      // stored as "[fe80::1%en0]:80".
      auto h2 = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Part::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return failf("invalid port %q after host", colonPort);
  }
  // Bracketed hosts without a zone come here too, after their port was checked.
  return unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default: return false;
    }
  }
  return true;
}

// user[:password] unescaped, each part checked.
Result<void> checkUserinfo(std::string_view userinfo) {
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  // The first colon ends the user name, so "u:p:q" has the password "p:q", which userinfoOut
  // writes as "p%3Aq". Without a colon the substr below takes the whole text.
  size_t colon = userinfo.find(':');
  if (auto user = unescape(userinfo.substr(0, colon), Part::UserPassword); !user) return fail(user.error());
  if (colon != std::string_view::npos) {
    if (auto pass = unescape(userinfo.substr(colon + 1), Part::UserPassword); !pass) return fail(pass.error());
  }
  return {};
}

// userinfo as written out: each part unescaped, then escaped as user names and passwords are.
std::string userinfoOut(std::string_view userinfo) {
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!user) return std::string(userinfo);
  std::string out = escape(*user, Part::UserPassword);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!pass) return std::string(userinfo);
    out += ":" + escape(*pass, Part::UserPassword);
  }
  return out;
}

Result<void> parseAuthority(std::string_view auth, Url& u) {
  // The last '@' ends the userinfo: "a@b@h" has userinfo "a@b" and host "h", and the inner '@' is
  // written out as "%40".
  size_t at = auth.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? auth : auth.substr(at + 1));
  if (!host) return fail(host.error());
  if (at != std::string_view::npos) {
    if (auto ok = checkUserinfo(auth.substr(0, at)); !ok) return ok;
    u.userinfo = std::string(auth.substr(0, at));
  }
  u.host = std::move(*host);
  return {};
}

// Splits a leading "scheme:"; a text without one has an empty scheme.
Result<void> splitScheme(std::string_view& rest, Url& u) {
  for (size_t i = 0; i < rest.size(); i++) {
    auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter. "1a:b" therefore has none, and parseMain then refuses it
      // for the colon in its first segment.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char k : rest.substr(0, i)) u.scheme += static_cast<char>(k >= 'A' && k <= 'Z' ? k - 'A' + 'a' : k);
      rest.remove_prefix(i + 1);
    }
    return {};
  }
  return {};
}

// Everything but the fragment.
Result<Url> parseMain(std::string_view rest) {
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // The scan stops at the first character a scheme cannot hold, so a colon later in the path or
  // query is not mistaken for its end.
  if (auto s = splitScheme(rest, u); !s) return fail(s.error());
  // Cut before the authority and path are read, so a '/' or '@' in the query cannot affect them. A
  // trailing '?' stores an empty query, which keeps the '?' on output.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {  // a rootless path after a scheme is opaque: kept as written
      u.path = std::string(rest);
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (auto a = parseAuthority(rest.substr(0, slash), u); !a) return fail(a.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Decoded just to check the escapes; the raw text is what gets stored, for escapedForm to judge
  // later.
  if (auto p = unescape(rest, Part::Path); !p) return fail(p.error());
  u.path = std::string(rest);
  return u;
}

}  // namespace

// Takes off the port, then the brackets: "[::1]:80" gives "::1". For "[::1]" the last colon is
// followed by "1]", which is no valid port, so nothing is cut before the brackets go.
std::string Url::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return "";
}

std::string Url::str() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // Such a path was stored without any check, so it is written back untouched and without slashes,
  // as in "mailto:a".
  bool opaque = !scheme.empty() && !hasAuthority && !path.empty() && path[0] != '/';
  if (opaque) {
    out += path;
  } else {
    std::string p = path == "*" ? path : escapedForm(path, Part::Path);
    // "//" when there is an authority with something in it (or after it).
    if ((hasAuthority || !host.empty() || userinfo) && (!host.empty() || !p.empty() || userinfo)) {
      out += "//";
      if (userinfo) out += userinfoOut(*userinfo) + "@";
      // The stored host is unescaped, so the '%' before a zone turns into "%25" again.
      out += escape(host, Part::Host);
    }
    // Keeps a rootless path from running into the host. parseMain leaves the path after an
    // authority empty or starting with '/', so this concerns a Url whose fields were set directly.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (rawQuery) out += "?" + *rawQuery;
  if (fragment && !fragment->empty()) out += "#" + escapedForm(*fragment, Part::Fragment);
  return out;
}

Result<Url> parseUrl(std::string_view whole) {
  // The first '#' is found before anything else, so a '?' or ':' behind it belongs to the
  // fragment.
  size_t hash = whole.find('#');
  std::string_view main = whole.substr(0, hash);
  auto u = parseMain(main);
  if (!u) return fail("parse " + quote(main) + ": " + u.error().text());
  // A '#' with nothing after it leaves the fragment unset, and it is gone when the address is
  // written out.
  if (hash != std::string_view::npos && hash + 1 < whole.size()) {
    std::string_view frag = whole.substr(hash + 1);
    if (auto f = unescape(frag, Part::Fragment); !f) return fail("parse " + quote(whole) + ": " + f.error().text());
    u->fragment = std::string(frag);
  }
  return u;
}

std::string queryEscape(std::string_view s) { return escape(s, Part::QueryComponent); }
// Escapes '/' as well, so the text stays one segment: "a/b c" gives "a%2Fb%20c".
std::string pathEscape(std::string_view s) { return escape(s, Part::PathSegment); }

}  // namespace quor
