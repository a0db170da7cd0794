#include "common/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(Url, ParsesAddresses) {
  struct Case {
    const char* in;
    const char* scheme;
    std::optional<std::string> userinfo;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    const char* str;
  } cases[] = {
      {"wss://signal.example.com", "wss", {}, "signal.example.com", "signal.example.com", "", "", {}, {},
       "wss://signal.example.com"},
      {"WSS://Signal.Example.com:8443/ws?x=1#frag", "wss", {}, "Signal.Example.com:8443", "Signal.Example.com",
       "8443", "/ws", "x=1", "frag", "wss://Signal.Example.com:8443/ws?x=1#frag"},
      {"http://user:pa%20ss@host:80/p", "http", "user:pa%20ss", "host:80", "host", "80", "/p", {}, {},
       "http://user:pa%20ss@host:80/p"},
      {"http://[::1]:8080/x", "http", {}, "[::1]:8080", "::1", "8080", "/x", {}, {}, "http://[::1]:8080/x"},
      {"http://[::1]", "http", {}, "[::1]", "::1", "", "", {}, {}, "http://[::1]"},
      {"http://[fe80::1%25en0]/", "http", {}, "[fe80::1%en0]", "fe80::1%en0", "", "/", {}, {},
       "http://[fe80::1%25en0]/"},
      {"http://host:/", "http", {}, "host:", "host", "", "/", {}, {}, "http://host:/"},
      {"http://h:99999/", "http", {}, "h:99999", "h", "99999", "/", {}, {}, "http://h:99999/"},
      // The path keeps its escapes; what must be escaped is escaped when written out.
      {"http://a/b c", "http", {}, "a", "a", "", "/b c", {}, {}, "http://a/b%20c"},
      {"http://a/%7Euser", "http", {}, "a", "a", "", "/%7Euser", {}, {}, "http://a/%7Euser"},
      // The query is not checked.
      {"http://a/p?q=1&r=%zz", "http", {}, "a", "a", "", "/p", "q=1&r=%zz", {}, "http://a/p?q=1&r=%zz"},
      {"http://a/b?", "http", {}, "a", "a", "", "/b", "", {}, "http://a/b?"},
      {"http://a/b?x?y", "http", {}, "a", "a", "", "/b", "x?y", {}, "http://a/b?x?y"},
      // An empty fragment is no fragment.
      {"http://a/b#", "http", {}, "a", "a", "", "/b", {}, {}, "http://a/b"},
      {"http://a#frag%20x", "http", {}, "a", "a", "", "", {}, "frag%20x", "http://a#frag%20x"},
      {"http://a/b#\n", "http", {}, "a", "a", "", "/b", {}, "\n", "http://a/b#%0A"},
      {"mailto:someone@example.com", "mailto", {}, "", "", "", "someone@example.com", {}, {},
       "mailto:someone@example.com"},
      {"file:///etc/hosts", "file", {}, "", "", "", "/etc/hosts", {}, {}, "file:///etc/hosts"},
      {"http://", "http", {}, "", "", "", "", {}, {}, "http:"},
      {"HTTP://h/", "http", {}, "h", "h", "", "/", {}, {}, "http://h/"},
      // User names and passwords are written out with the escapes the system uses.
      {"http://us%65r@h/", "http", "us%65r", "h", "h", "", "/", {}, {}, "http://user@h/"},
      {"http://a!b@h/", "http", "a!b", "h", "h", "", "/", {}, {}, "http://a%21b@h/"},
      {"http://a:b@c:d@e/", "http", "a:b@c:d", "e", "e", "", "/", {}, {}, "http://a:b%40c%3Ad@e/"},
      {"http://h%C3%A9llo.com/", "http", {}, "h\u00e9llo.com", "h\u00e9llo.com", "", "/", {}, {},
       "http://h%C3%A9llo.com/"},
      {"http://h\u00e9llo.com/", "http", {}, "h\u00e9llo.com", "h\u00e9llo.com", "", "/", {}, {},
       "http://h%C3%A9llo.com/"},
      {"", "", {}, "", "", "", "", {}, {}, ""},
      {"/relative/path?x", "", {}, "", "", "", "/relative/path", "x", {}, "/relative/path?x"},
      {"//host/p", "", {}, "host", "host", "", "/p", {}, {}, "//host/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->str(), c.str);
  }
}

TEST(Url, RefusesBadAddresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]:x/", R"(parse "http://[::1]:x/": invalid port ":x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
      {"http://a%zzb/", R"(parse "http://a%zzb/": invalid URL escape "%zz")"},
      {"http://a%zz b/", R"(parse "http://a%zz b/": invalid URL escape "%zz")"},
      {"http://a b%zz/", R"(parse "http://a b%zz/": invalid character " " in host name)"},
      {"http://a%41b/", R"(parse "http://a%41b/": invalid URL escape "%41")"},
      {"http://a/%zz", R"(parse "http://a/%zz": invalid URL escape "%zz")"},
      {"http://a/%4", R"(parse "http://a/%4": invalid URL escape "%4")"},
      {"http://a/%", R"(parse "http://a/%": invalid URL escape "%")"},
      // The fragment is cut off before the rest is read, and named only in its own errors.
      {"http://a/%zz#frag", R"(parse "http://a/%zz": invalid URL escape "%zz")"},
      {"http://a#%zz", R"(parse "http://a#%zz": invalid URL escape "%zz")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a\n/", R"(parse "http://a\n/": net/url: invalid control character in URL)"},
      {"http://a/\x7f", R"(parse "http://a/\x7f": net/url: invalid control character in URL)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " parsed as " << u->str();
    EXPECT_EQ(u.error().text(), c.want);
  }
}

TEST(Url, Escapes) {
  const std::string all = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";
  EXPECT_EQ(queryEscape(""), "");
  EXPECT_EQ(queryEscape("abc-_.~XYZ019"), "abc-_.~XYZ019");
  EXPECT_EQ(queryEscape("one two"), "one+two");
  EXPECT_EQ(queryEscape("10%"), "10%25");
  EXPECT_EQ(queryEscape(all),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(pathEscape(""), "");
  EXPECT_EQ(pathEscape("abc+def"), "abc+def");
  EXPECT_EQ(pathEscape("a/b"), "a%2Fb");
  EXPECT_EQ(pathEscape("one two"), "one%20two");
  EXPECT_EQ(pathEscape(all),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");
}

TEST(Url, BuiltAddressWritesOut) {
  // How the agent turns its signaling address into the HTTP base.
  auto u = parseUrl("wss://user@signal.example.com:8443/ws?x=1");
  ASSERT_TRUE(u.has_value());
  Url b;
  b.scheme = "https";
  b.userinfo = u->userinfo;
  b.host = u->host;
  b.hasAuthority = true;
  EXPECT_EQ(b.str(), "https://user@signal.example.com:8443");
}

}  // namespace
}  // namespace quor
