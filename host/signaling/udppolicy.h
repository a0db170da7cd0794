// The ICE policy of new sessions and the "start over" message. These are the first,
// plain versions: every session gets the servers as the signaling server gave them, and
// every start-over is told at once. The memory of failed UDP paths replaces them (same
// names, same header).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/signaling/iceservers.h"

namespace quor {

class signaler;

struct SessionIce {
  std::vector<IceServer> servers;
  std::string reason;  // why the session goes through the relay over TCP/TLS; "" when not
};

// The ICE servers (and transport reason) for a new session.
SessionIce sessionICE(const std::vector<IceServer>& servers, bool turn);

// Tells the phone to make a new connection instead of an ICE restart.
void tellStartOver(signaler* sig, std::string_view reason);

// A URL of a relay reached over TCP or TLS ("turns:", or "turn:" with transport=tcp).
bool isTCPRelay(std::string_view url);
// The list is not empty and every URL of every server is a TCP relay: the session then
// runs relay-only.
bool onlyTCPRelays(const std::vector<IceServer>& servers);

// The fate of sessions over UDP. The memory lives in this process for now: a failure is
// counted and logged with the window during which sessions would avoid UDP.
void noteUDPSessionFailed(std::chrono::system_clock::time_point now, std::string_view why);
void noteUDPSessionHeld();
// How long sessions avoid UDP after n failures in a row: 10 min x 4^(n-1), at most 7 days.
std::chrono::seconds udpAvoidWindow(int64_t strikes);

struct SilentVerdict {
  std::chrono::nanoseconds age{0};  // since connecting
  bool silent = false;
};
// Whether a young, disconnected session over UDP went silent: never heard from, or the
// last RTCP from the phone 3 s or more old, within 30 s of connecting. Times are Unix ns
// (0: never).
SilentVerdict udpSilentYoung(bool relayedOverTCP, int64_t connectedAt, int64_t heardAt, int64_t now);

}  // namespace quor
