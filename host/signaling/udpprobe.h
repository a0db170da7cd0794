// How well this machine's UDP reaches the outside: every 30 s ten STUN Binding Requests
// go to the public STUN server, and the share of answers that never come back decides
// whether new sessions avoid UDP.
//
// Threads: watchUDP runs on its own thread until quit closes; udpProbe blocks its
// caller for about three seconds; the verdict may be read from any thread (one lock).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "common/sync.h"

namespace quor {

// The STUN server that is probed and that sessions fall back to when the signaling
// server gives no ICE servers. QUOR_STUN_SERVER ("host:port") replaces it, so that tests
// and the demo keep every packet on the machine.
struct StunTarget {
  std::string host;
  int port = 0;
  std::string str() const;  // "host:port"
};
StunTarget defaultStunTarget();
// QUOR_STUN_SERVER when it is "host:port" with a port 1-65535, else the default.
StunTarget stunTargetFrom(const std::string& setting);

inline constexpr int kStunProbeRequests = 10;
inline constexpr Duration kStunProbeSpacing = std::chrono::milliseconds(100);
inline constexpr Duration kStunReadLimit = std::chrono::seconds(2);  // a read waits this long for an answer
inline constexpr Duration kUdpProbeEvery = std::chrono::seconds(30);

// Sends the ten requests and returns the loss in percent (0-100), or why it could not.
Result<int> udpProbe(const StunTarget& target);

// The verdict of the probes so far.
inline constexpr int kImpairedLoss = 30;    // this much loss marks UDP impaired
inline constexpr int kGoodLoss = 10;        // at most this much extends the good streak
inline constexpr int kGoodStreakToClear = 2;

class UdpVerdict {
 public:
  // Counts a probe's loss; true when `impaired` changed.
  bool note(int loss);
  struct Reading {
    bool impaired = false;
    int loss = 0;  // -1: forced by the test knob
  };
  // The verdict, unless QUOR_TEST_UDP says "bad" (impaired) or "good" (not), loss -1.
  Reading impaired(const std::string& testKnob) const;
  int probes() const;

 private:
  mutable std::mutex mu_;
  int probes_ = 0;
  int lastLoss_ = 0;
  bool impaired_ = false;
  int goodStreak_ = 0;
};

// The process's verdict, fed by watchUDP.
UdpVerdict& udpVerdict();

// Probes at once and then 30 s after each probe until quit closes, logging the verdict
// on the first probe and whenever it changes. `probe` is udpProbe but for tests.
void watchUDP(const Signal& quit, const StunTarget& target, UdpVerdict& verdict,
              const std::function<Result<int>(const StunTarget&)>& probe = udpProbe,
              Duration every = kUdpProbeEvery);

}  // namespace quor
