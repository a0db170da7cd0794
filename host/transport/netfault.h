// Network fault knobs for field tests of the transport: the agent impairs its own path —
// random loss, delay and jitter, a bottleneck of limited rate and buffer, its own STUN
// requests lost, the path cut in one or both directions some time after the first session
// connects. All of it comes from "QUOR_TEST_…" variables read once at start; with none set
// nothing here exists.
//
// It sits under the WebRTC stack as its network hook: every datagram a peer connection
// sends or receives (DTLS, SRTP, SRTCP) passes it. libnice's own connectivity checks and
// keep-alives do not pass that hook, so "QUOR_TEST_DROP_STUN_REQ" finds no STUN request
// of the agent's to drop there; the rule is applied to whatever STUN does pass.
//
// Threads: connection hooks are called on the stack's threads; delayed datagrams leave
// from the fault network's own sending task; arm() from the session's state callback;
// the bottleneck report from a task of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/env.h"
#include "rtc/network.h"

namespace quor::transport {

struct faultSettings {
  double loss = 0;                          // QUOR_TEST_LOSS, 0-1
  std::chrono::milliseconds jitter{0};      // QUOR_TEST_JITTER_MS
  std::chrono::milliseconds delay{0};       // QUOR_TEST_DELAY_MS
  int64_t kbps = 0;                         // QUOR_TEST_KBPS: the bottleneck rate
  std::chrono::milliseconds queue{200};     // QUOR_TEST_QUEUE_MS: the bottleneck buffer
  bool dropStun = false;                    // QUOR_TEST_DROP_STUN_REQ = "1"
  std::chrono::nanoseconds laterAfter{0};   // QUOR_TEST_KBPS_LATER "%fs:%d"
  int64_t laterKbps = 0;
  std::optional<std::chrono::nanoseconds> cutAfter;  // QUOR_TEST_NETFAULT_AFTER
  std::string cutDir;                       // QUOR_TEST_NETFAULT_DIR: "in", "out" or both

  bool impaired() const { return loss > 0 || jitter.count() > 0 || delay.count() > 0 || kbps > 0 || dropStun; }
  bool any() const { return impaired() || cutAfter.has_value(); }
};

faultSettings readFaultSettings(const GetEnv& getenv);

// What the impairment decides for one outgoing datagram.
struct faultVerdict {
  bool drop = false;
  std::chrono::nanoseconds delay{0};  // 0: at once
  bool ordered = true;                // false: jittered, may overtake
};

// The kind of a datagram for the bottleneck report: "stun", "dtls", "rtcp", "pt<N>",
// "other".
std::string kindOf(std::span<const uint8_t> d);

class faultNet : public std::enable_shared_from_this<faultNet> {
 public:
  // Logs the lines that announce what is configured.
  static std::shared_ptr<faultNet> make(faultSettings s, Clock now = {}, uint64_t seed = std::random_device{}());
  ~faultNet();

  // A hook for one peer connection (a "socket" for the cut).
  std::shared_ptr<rtc::NetworkHook> connection();
  // Each time a session connects; acts once per process for each of its actions.
  void arm();
  // Marks every connection dead now (the cut).
  void cut();
  // What one outgoing datagram gets now (counts it for the bottleneck report).
  faultVerdict impair(std::span<const uint8_t> d);
  // The bottleneck report lines since the last one (and starts the counters again).
  std::vector<std::string> report();
  void setKbps(int64_t kbps);
  void startDroppingStun();

  struct Conn;

 private:
  explicit faultNet(faultSettings s, Clock now, uint64_t seed);
  void send(std::vector<uint8_t> b, rtc::NetworkHook::Forward fwd, faultVerdict v);
  void runSender();
  void runReports();
  void after(std::chrono::nanoseconds d, std::function<void()> fn);

  struct tally {
    int64_t offered = 0, dropped = 0;
  };
  struct frameKey {
    uint32_t ssrc, ts;
    auto operator<=>(const frameKey&) const = default;
  };
  struct frameTally {
    int64_t bytes = 0, drops = 0;
    std::string kind;
  };
  struct delayed {
    TimePoint at;
    uint64_t order;
    std::vector<uint8_t> b;
    rtc::NetworkHook::Forward fwd;
    bool operator>(const delayed& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  const faultSettings s_;
  const Clock now_;
  std::atomic<bool> stunArmed_{false};
  std::atomic<int64_t> kbps_;
  std::once_flag armed_;

  std::mutex mu_;  // guards everything below
  std::mt19937_64 rng_;
  std::vector<std::weak_ptr<Conn>> conns_;
  bool wasCut_ = false;
  TimePoint busyUntil_{};
  int64_t carriedBytes_ = 0, droppedBytes_ = 0, carriedPkts_ = 0, droppedPkts_ = 0;
  std::chrono::nanoseconds longestWait_{0};
  std::map<std::string, tally> kinds_;
  std::map<frameKey, frameTally> frames_;
  std::priority_queue<delayed, std::vector<delayed>, std::greater<>> q_;
  uint64_t order_ = 0;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::vector<std::thread> tasks_;
};

// The process's fault network from its environment: nothing when no knob is set.
std::shared_ptr<faultNet> netFaultFromEnv();

}  // namespace quor::transport
