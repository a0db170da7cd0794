/*
 * Picks the ICE servers for a new session and limits how often the phone is told to start over.
 * sessionICE joins two signals, the probes' verdict and the memory of failed sessions; if either
 * speaks against UDP and TURN is allowed, the list is cut to relays over TCP or TLS. When the cut
 * leaves nothing, the session gets the full list, so a bad verdict cannot leave it without
 * servers. The other functions classify relay URLs and judge whether a young session has gone
 * silent.
 */
#include "host/signaling/udppolicy.h"

#include <algorithm>
#include <cctype>
#include <atomic>

#include "common/strings.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/gofmt.h"
#include "host/signaling/signaler.h"
#include "platform/system.h"

namespace quor {
namespace {

constexpr auto kSilentAfter = std::chrono::seconds(3);
constexpr auto kYoungFor = std::chrono::seconds(30);

// Unix ns of the last start-over told to the phone; 0: never.
std::atomic<int64_t> lastStartOver{0};

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SessionIce sessionICE(const std::vector<IceServer>& servers, bool turn) {
  return sessionICE(servers, turn, udpVerdict(), platform::getEnv("QUOR_TEST_UDP"), std::chrono::system_clock::now());
}

SessionIce sessionICE(const std::vector<IceServer>& servers, bool turn, const UdpVerdict& verdict,
                      const std::string& testKnob, std::chrono::system_clock::time_point now) {
  UdpVerdict::Reading v = verdict.impaired(testKnob);
  // The knob value "good" masks the failure memory as well as the probes' verdict; with "bad" the
  // verdict alone is enough to pick the relays.
  bool failed = testKnob != "good" && udpRecentlyFailed(now);
  if ((v.impaired || failed) && turn) {
    std::vector<IceServer> relays = tcpRelaysOnly(servers);
    if (!relays.empty()) {
      std::string reason;
      // When both signals are set, the measured loss is the reason given, and the failure memory
      // is named only when the probes find UDP good.
      if (!v.impaired) reason = udpFailReason();
      else if (v.loss == -1) reason = "UDP marked impaired (test)";
      else reason = gofmt("this machine's UDP is losing %d%% of its packets", v.loss);
      return SessionIce{std::move(relays), std::move(reason)};
    }
  }
  return SessionIce{servers, ""};
}

void tellStartOver(signaler* sig, std::string_view reason) {
  int64_t now = unixNanos();
  int64_t last = lastStartOver.load();
  for (;;) {
    if (last != 0 && now - last < std::chrono::nanoseconds(kStartOverEvery).count()) {
      auto ago = std::chrono::round<std::chrono::milliseconds>(std::chrono::nanoseconds(now - last));
      logPrintf("start over (%s): the phone was told %s ago already", reason, formatDuration(ago));
      return;
    }
    // Of several threads arriving together, one stores its time and goes on. For the others the
    // exchange fails and loads the stored value into last, so the next turn of the loop finds a
    // recent message and returns. The weak form may also fail for no reason, which the loop
    // absorbs.
    if (lastStartOver.compare_exchange_weak(last, now)) break;
  }
  logPrintf("start over: %s -- the phone is told to make a new connection", reason);
  if (sig) {
    sigMsg m;
    m.Type = "norestart";
    sig->send(m);
  }
}

void resetStartOverLimiter() { lastStartOver = 0; }

bool isTCPRelay(std::string_view url) {
  std::string u = asciiLower(url);
  // The URL is lower-cased first, so "TURN:host?transport=TCP" matches too; a plain "turn:host"
  // does not.
  return u.starts_with("turns:") || (u.starts_with("turn:") && u.find("transport=tcp") != std::string::npos);
}

std::vector<IceServer> tcpRelaysOnly(const std::vector<IceServer>& servers) {
  std::vector<IceServer> out;
  for (const auto& s : servers) {
    // Copying the whole entry and clearing just its URLs keeps the other fields that belong to the
    // server.
    IceServer cut = s;
    cut.urls.clear();
    for (const auto& u : s.urls) {
      if (isTCPRelay(u)) cut.urls.push_back(u);
    }
    if (!cut.urls.empty()) out.push_back(std::move(cut));
  }
  return out;
}

bool onlyTCPRelays(const std::vector<IceServer>& servers) {
  // The loop below would find no fault with an empty list, which must not make a session
  // relay-only.
  if (servers.empty()) return false;
  for (const auto& s : servers) {
    if (s.urls.empty()) return false;
    for (const auto& u : s.urls) {
      if (!isTCPRelay(u)) return false;
    }
  }
  return true;
}

SilentVerdict udpSilentYoung(bool relayedOverTCP, int64_t connectedAt, int64_t heardAt, int64_t now) {
  if (relayedOverTCP || connectedAt == 0) return {};
  std::chrono::nanoseconds age(now - connectedAt);
  // The age limit comes before the check for a phone that was not heard at all, so from 30 s on
  // nothing is called silent. At an age of 10 s, last hearing the phone 3 s ago is silent and 2 s
  // ago is not.
  if (age >= kYoungFor) return {age, false};
  if (heardAt == 0) return {age, true};
  return {age, std::chrono::nanoseconds(now - heardAt) >= kSilentAfter};
}

}  // namespace quor
