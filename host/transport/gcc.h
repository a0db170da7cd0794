// The congestion-controller watch of field tests ("QUOR_TEST_GCC" = "1"): every packet a
// connection sends is numbered with the transport-wide sequence extension, the phone's
// transport feedback says when each one arrived, and a send-side estimator turns that into
// a target bit rate from two parts — a delay-based one (the trend of the queuing delay
// along the path) and a loss-based one — and logs it once a second. It decides nothing:
// packets are not delayed and the quality level is not touched; the estimate is there for
// a later step to act on (stats()).
//
// Threads: the writers run on the streams' writing tasks, the RTCP reader on the RTCP
// task, the log on a task of the interceptor's own; the estimator has one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/env.h"
#include "rtc/interceptor.h"
#include "rtc/twcc.h"

namespace quor::transport {

struct gccSettings {
  int64_t initialBps = 2'000'000;
  int64_t minBps = 200'000;
  int64_t maxBps = 30'000'000;
};

struct gccStats {
  int64_t targetBps = 0;
  int64_t lossTargetBps = 0;
  int64_t delayTargetBps = 0;
  std::string state;  // the delay detector: "normal", "overusing" or "underusing"
  std::chrono::milliseconds rtt{0};
};

class sendSideEstimator {
 public:
  explicit sendSideEstimator(gccSettings s = {});
  // A packet numbered `seq` of `bytes` left at `at`.
  void onSent(uint16_t seq, TimePoint at, size_t bytes);
  // The phone's report of arrivals, received at `now`.
  void onFeedback(const rtc::TransportFeedback& fb, TimePoint now);
  void onRtt(std::chrono::milliseconds rtt);
  gccStats stats() const;
  // Arrivals held for the acknowledged rate: those of about the last second.
  size_t ackedHeld() const;

 private:
  struct sent {
    int64_t seq = -1;  // unwrapped
    TimePoint at{};
    size_t bytes = 0;
  };
  void delaySample(double sendMs, double arriveMs, TimePoint now);
  void updateDelayRate(TimePoint now);
  void updateLossRate(int64_t lost, int64_t total, TimePoint now);

  gccSettings s_;
  mutable std::mutex mu_;
  std::vector<sent> ring_;
  rtc::SeqUnwrapper fbUnwrap_;
  std::optional<int64_t> reported_;  // the newest packet reported received
  int64_t lossLost_ = 0, lossTotal_ = 0;  // since the loss-based rate last moved
  // Delay trend: arrival groups of packets sent within 5 ms of each other.
  std::optional<double> groupSend_, groupLastSend_, groupArrive_, prevSend_, prevArrive_;
  double accDelay_ = 0, smoothDelay_ = 0;
  std::deque<std::pair<double, double>> trend_;  // (arrival ms, smoothed delay ms)
  int64_t deltas_ = 0;
  double threshold_ = 12.5;
  std::optional<TimePoint> thresholdAt_;
  std::string state_ = "normal";
  // Rates.
  double delayBps_, lossBps_;
  std::optional<TimePoint> delayAt_, lossAt_, decreasedAt_, firstAcked_;
  std::deque<std::pair<TimePoint, size_t>> acked_;  // arrivals reported in the last window
  std::chrono::milliseconds rtt_{0};
  double ackedBps(TimePoint now, std::chrono::nanoseconds window);
  void dropOldAcked(TimePoint now);
};

// Sent packets the estimator remembers for matching feedback: a feedback is read no
// further than this many packets.
inline constexpr size_t kGccSentRing = 4096;

// Process-wide: the number of estimators made so far; only the newest one logs.
int64_t gccGeneration();

class gccInterceptor final : public rtc::NoOpInterceptor, public std::enable_shared_from_this<gccInterceptor> {
 public:
  explicit gccInterceptor(gccSettings s = {}, Clock now = {}, bool logEverySecond = true);
  ~gccInterceptor() override;
  rtc::RtpWriter bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) override;
  rtc::RtcpReader bindRtcpReader(rtc::RtcpReader next) override;
  void close() override;
  gccStats stats() const { return est_.stats(); }
  int64_t badFeedback() const { return bad_.load(); }
  // The line logged once a second.
  std::string line() const;

 private:
  void watch();
  Clock now_;
  sendSideEstimator est_;
  std::atomic<uint16_t> seq_{1};
  std::atomic<int64_t> bad_{0};
  int64_t generation_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::thread task_;
};

// The watch's factory, and the log line that announces it.
rtc::InterceptorFactory gccFactory();

}  // namespace quor::transport
