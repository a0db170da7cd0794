/*
 * Checks the text parsing that ICE setup rests on: server URLs, the list of usable servers made
 * from them, and candidate lines. Good input goes through tables that compare every parsed field,
 * and bad input must come back as an error result. The resolving test goes one step further and
 * turns configured servers, each with several URLs, into one flat list with addresses and
 * credentials. The tests share no state and use numeric addresses where resolving is needed, so
 * their order does not matter.
 */
#include "rtc/ice.h"

#include <gtest/gtest.h>

namespace quor::rtc {
namespace {

using Scheme = IceServerUrl::Scheme;

TEST(IceServerUrl, Parses) {
  struct Case {
    const char* url;
    Scheme scheme;
    const char* host;
    // Without a port in the URL, stun and turn give 3478 and turns gives 5349. An explicit port
    // wins, and the brackets around an IPv6 address are removed, so "turn:[2001:db8::1]:3479"
    // gives host 2001:db8::1 and port 3479.
    uint16_t port;
    // True for turns even without a parameter; turn needs transport=tcp, matched in either letter
    // case.
    bool tcp;
  } cases[] = {
      {"stun:stun.example.com", Scheme::Stun, "stun.example.com", 3478, false},
      {"stun:stun.example.com:19302", Scheme::Stun, "stun.example.com", 19302, false},
      {"turn:10.0.0.1", Scheme::Turn, "10.0.0.1", 3478, false},
      {"turn:turn.example.com:3478?transport=udp", Scheme::Turn, "turn.example.com", 3478, false},
      {"turn:turn.example.com:443?transport=tcp", Scheme::Turn, "turn.example.com", 443, true},
      {"TURN:turn.example.com?Transport=TCP", Scheme::Turn, "turn.example.com", 3478, true},
      {"turns:turn.example.com", Scheme::Turns, "turn.example.com", 5349, true},
      {"turns:turn.example.com:443?transport=tcp", Scheme::Turns, "turn.example.com", 443, true},
      {"turn:[2001:db8::1]:3479", Scheme::Turn, "2001:db8::1", 3479, false},
      {"stun:[::1]", Scheme::Stun, "::1", 3478, false},
  };
  for (const auto& c : cases) {
    auto u = parseIceServerUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->tcp, c.tcp) << c.url;
  }
}

TEST(IceServerUrl, Refuses) {
  struct Case {
    const char* url;
    // Only a fragment of the error text, searched for as a substring, so the message may carry
    // more detail. Port 70000 fails because it exceeds 65535, and "turn::3478" because nothing
    // stands before the port's colon.
    const char* error;
  } cases[] = {
      {"stun.example.com", "no scheme"},
      {"", "no scheme"},
      {"http://example.com", "unknown scheme"},
      {"turn:", "no host"},
      {"turn::3478", "no host"},
      {"turn:host:0", "bad port"},
      {"turn:host:70000", "bad port"},
      {"turn:host:34x", "bad port"},
      {"turn:host?transport=sctp", "unknown parameters"},
      {"stun:host?transport=tcp", "unknown parameters"},
      {"turn:[::1", "bad address"},
  };
  for (const auto& c : cases) {
    auto u = parseIceServerUrl(c.url);
    // Must stop the test here, since the next line reads the error of a result that would hold a
    // value.
    ASSERT_FALSE(u) << c.url;
    EXPECT_NE(u.error().text().find(c.error), std::string::npos) << c.url << ": " << u.error().text();
  }
}

TEST(IceServers, UnusableOnesAreLeftOut) {
  std::vector<IceServer> servers{
      {{"stun:127.0.0.1:3478", "bogus:url", "turn:127.0.0.1:3479?transport=tcp"}, "user", "secret", ""},
      {{"turns:[::1]:5349"}, "", "", ""},
  };
  auto resolved = resolveIceServers(servers);
  // Four URLs go in and three come out: the bogus one is skipped without costing its neighbours,
  // and the order stays. Each entry carries the credentials of the server it came from.
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0].ip, "127.0.0.1");
  EXPECT_EQ(resolved[1].url.scheme, Scheme::Turn);
  EXPECT_TRUE(resolved[1].url.tcp);
  EXPECT_EQ(resolved[1].username, "user");
  EXPECT_EQ(resolved[1].credential, "secret");
  EXPECT_EQ(resolved[2].ip, "::1");
}

TEST(Candidates, Lines) {
  struct Case {
    const char* line;
    const char* type;
    // Expected in lower case even where the line says UDP. The address is different: ABCDEF.LOCAL
    // keeps its case, yet its suffix still counts as mDNS.
    const char* protocol;
    const char* address;
    uint16_t port;
    bool mdns;
  } cases[] = {
      {"candidate:4137598958 1 udp 2113937151 7fa92e6b-aa2e-4014-87da-20cd0765864e.local 37442 typ host generation 0 "
       "ufrag dMJD network-cost 999",
       "host", "udp", "7fa92e6b-aa2e-4014-87da-20cd0765864e.local", 37442, true},
      {"a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host", "host", "udp", "127.0.0.1", 40000, false},
      {"candidate:2 1 udp 1694498815 203.0.113.7 50000 typ srflx raddr 10.0.0.2 rport 40000", "srflx", "udp",
       "203.0.113.7", 50000, false},
      {"candidate:3 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active", "host", "tcp", "10.0.0.2", 9, false},
      {"candidate:4 1 udp 41885439 198.51.100.9 61000 typ relay raddr 203.0.113.7 rport 50000", "relay", "udp",
       "198.51.100.9", 61000, false},
      {"candidate:5 1 udp 1 ABCDEF.LOCAL 1 typ host", "host", "udp", "ABCDEF.LOCAL", 1, true},
  };
  for (const auto& c : cases) {
    auto info = parseCandidateLine(c.line);
    ASSERT_TRUE(info) << c.line << ": " << info.error().text();
    EXPECT_EQ(info->type, c.type);
    EXPECT_EQ(info->protocol, c.protocol);
    EXPECT_EQ(info->address, c.address);
    EXPECT_EQ(info->port, c.port);
    EXPECT_EQ(isMdnsCandidate(c.line), c.mdns) << c.line;
  }
  // In turn: empty, prefix only, no candidate at all, the type without its "typ" keyword, a port
  // that is not a number, and a port above 65535.
  const char* bad[] = {"", "candidate:", "hello", "candidate:1 1 udp 1 1.2.3.4 5 host", "candidate:1 1 udp 1 1.2.3.4 x typ host",
                       "candidate:1 1 udp 1 1.2.3.4 70000 typ host"};
  for (const char* b : bad) {
    EXPECT_FALSE(parseCandidateLine(b)) << b;
    // The mDNS check takes raw text, so a line that does not parse must give a plain false.
    EXPECT_FALSE(isMdnsCandidate(b)) << b;
  }
}

}  // namespace
}  // namespace quor::rtc
