// The ICE policy of new sessions and the "start over" message: while UDP is impaired or
// recently failed, and the server offers relays, a new session goes only through the
// relays reached over TCP/TLS; the phone is told to start over at most once in 5 s.
//
// Threads: any thread may call every function here (the verdict and the memory have
// their locks; the start-over limiter is one atomic).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/signaling/iceservers.h"
#include "host/signaling/udpfail.h"
#include "host/signaling/udpprobe.h"

namespace quor {

class signaler;

struct SessionIce {
  std::vector<IceServer> servers;
  std::string reason;  // why the session goes through the relay over TCP/TLS; "" when not
};

// The ICE servers (and transport reason) for a new session; the verdict and the test
// knob QUOR_TEST_UDP are the process's unless given.
SessionIce sessionICE(const std::vector<IceServer>& servers, bool turn);
SessionIce sessionICE(const std::vector<IceServer>& servers, bool turn, const UdpVerdict& verdict,
                      const std::string& testKnob, std::chrono::system_clock::time_point now);

// Tells the phone to make a new connection instead of an ICE restart, unless it was
// told less than kStartOverEvery ago (logged instead).
inline constexpr Duration kStartOverEvery = std::chrono::seconds(5);
void tellStartOver(signaler* sig, std::string_view reason);
// Forgets the last start-over (tests).
void resetStartOverLimiter();

// A URL of a relay reached over TCP or TLS ("turns:", or "turn:" with transport=tcp).
bool isTCPRelay(std::string_view url);
// The servers cut down to their TCP relay URLs; servers left without any are dropped.
std::vector<IceServer> tcpRelaysOnly(const std::vector<IceServer>& servers);
// The list is not empty and every URL of every server is a TCP relay: the session then
// runs relay-only.
bool onlyTCPRelays(const std::vector<IceServer>& servers);

struct SilentVerdict {
  std::chrono::nanoseconds age{0};  // since connecting
  bool silent = false;
};
// Whether a young, disconnected session over UDP went silent: never heard from, or the
// last RTCP from the phone 3 s or more old, within 30 s of connecting. Times are Unix ns
// (0: never).
SilentVerdict udpSilentYoung(bool relayedOverTCP, int64_t connectedAt, int64_t heardAt, int64_t now);

}  // namespace quor
