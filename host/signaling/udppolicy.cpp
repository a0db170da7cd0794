#include "host/signaling/udppolicy.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/strings.h"
#include "common/duration.h"
#include "common/log.h"
#include "host/signaling/signaler.h"

namespace quor {

SessionIce sessionICE(const std::vector<IceServer>& servers, bool /*turn*/) { return SessionIce{servers, ""}; }

void tellStartOver(signaler* sig, std::string_view reason) {
  logPrintf("start over: %s -- the phone is told to make a new connection", reason);
  if (sig) {
    sigMsg m;
    m.Type = "norestart";
    sig->send(m);
  }
}

bool isTCPRelay(std::string_view url) {
  std::string u = asciiLower(url);
  return u.starts_with("turns:") || (u.starts_with("turn:") && u.find("transport=tcp") != std::string::npos);
}

bool onlyTCPRelays(const std::vector<IceServer>& servers) {
  if (servers.empty()) return false;
  for (const auto& s : servers) {
    if (s.urls.empty()) return false;
    for (const auto& u : s.urls) {
      if (!isTCPRelay(u)) return false;
    }
  }
  return true;
}

namespace {

struct UdpMemory {
  std::mutex mu;
  std::chrono::system_clock::time_point lastFailAt{};
  int64_t strikes = 0;
};

UdpMemory& memory() {
  static UdpMemory m;
  return m;
}

constexpr std::chrono::seconds kFirstWindow{600};
constexpr std::chrono::seconds kLongestWindow{7 * 24 * 3600};
constexpr auto kSilentAfter = std::chrono::seconds(3);
constexpr auto kYoungFor = std::chrono::seconds(30);

}  // namespace

std::chrono::seconds udpAvoidWindow(int64_t strikes) {
  if (strikes < 1) return std::chrono::seconds(0);
  std::chrono::seconds w = kFirstWindow;
  for (int64_t i = 1; i < strikes && w < kLongestWindow; ++i) w *= 4;
  return std::min(w, kLongestWindow);
}

void noteUDPSessionFailed(std::chrono::system_clock::time_point now, std::string_view why) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  m.lastFailAt = now;
  ++m.strikes;
  logPrintf("transport: a session over UDP %s (%d in a row) -- for the next %s sessions go through the relay over TCP/TLS",
            why, m.strikes, formatDuration(udpAvoidWindow(m.strikes)));
}

void noteUDPSessionHeld() {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  if (m.strikes == 0) return;
  m.strikes = 0;
  m.lastFailAt = {};
  logPrintf("transport: a session over UDP held %s -- UDP is trusted again", formatDuration(std::chrono::minutes(2)));
}

SilentVerdict udpSilentYoung(bool relayedOverTCP, int64_t connectedAt, int64_t heardAt, int64_t now) {
  if (relayedOverTCP || connectedAt == 0) return {};
  std::chrono::nanoseconds age(now - connectedAt);
  if (age >= kYoungFor) return {age, false};
  if (heardAt == 0) return {age, true};
  return {age, std::chrono::nanoseconds(now - heardAt) >= kSilentAfter};
}

}  // namespace quor
