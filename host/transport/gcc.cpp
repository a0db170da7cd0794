#include "host/transport/gcc.h"

#include <algorithm>
#include <cmath>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "host/transport/pacer.h"

namespace quor::transport {
namespace {

using std::chrono::milliseconds;

constexpr size_t kSentRing = kGccSentRing;
// Packets sent this close together form one group for the delay trend.
constexpr double kGroupMs = 5;
// The trend is a least-squares slope over this many groups ...
constexpr size_t kTrendWindow = 20;
// ... smoothed this much, and scaled by this gain (and the number of samples, up to 60).
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4;
constexpr double kMaxTrendSamples = 60;
// The adaptive overuse threshold in ms: start, bounds, and how fast it follows.
constexpr double kThresholdStart = 12.5, kThresholdMin = 6, kThresholdMax = 600;
constexpr double kThresholdUp = 0.0087, kThresholdDown = 0.039;
// Rate control: on overuse fall to this share of what arrives; otherwise grow this much
// a second, but never far above what arrives.
constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr double kAboveAcked = 1.5;
constexpr double kAboveAckedBps = 10000;
constexpr auto kDecreaseEvery = milliseconds(300);
// What arrives while the queue builds is measured over the last quarter second: a longer
// window reaches back into a quiet spell (a still screen) and makes the path look slower
// than it is.
constexpr auto kOveruseWindow = milliseconds(250);
// Loss: below 2 % the loss-based rate grows, above 10 % it falls with the loss.
constexpr double kLowLoss = 0.02, kHighLoss = 0.10;
constexpr int64_t kLossSample = 50;  // packets
// What arrived in this last window is the acknowledged rate.
constexpr auto kAckedWindow = std::chrono::seconds(1);
constexpr auto kMinAckedSpan = milliseconds(100);
constexpr auto kLogEvery = std::chrono::seconds(1);

std::atomic<int64_t> generation{0};

double ms(TimePoint t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }
double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int64_t gccGeneration() { return generation.load(); }

sendSideEstimator::sendSideEstimator(gccSettings s)
    : s_(s), ring_(kSentRing), delayBps_(static_cast<double>(s.initialBps)), lossBps_(static_cast<double>(s.initialBps)) {}

void sendSideEstimator::onSent(uint16_t seq, TimePoint at, size_t bytes) {
  std::lock_guard lk(mu_);
  ring_[seq % kSentRing] = sent{seq, at, bytes};
}

void sendSideEstimator::dropOldAcked(TimePoint now) {
  while (!acked_.empty() && now - acked_.front().first > kAckedWindow) acked_.pop_front();
}

size_t sendSideEstimator::ackedHeld() const {
  std::lock_guard lk(mu_);
  return acked_.size();
}

double sendSideEstimator::ackedBps(TimePoint now, std::chrono::nanoseconds window) {
  dropOldAcked(now);
  size_t bytes = 0;
  for (const auto& a : acked_) {
    if (now - a.first <= window) bytes += a.second;
  }
  // Until a whole window has passed, the time since the first arrival is the window.
  if (!firstAcked_) return 0;
  auto span = std::clamp<std::chrono::nanoseconds>(now - *firstAcked_, kMinAckedSpan, window);
  return static_cast<double>(bytes) * 8 / secs(span);
}

void sendSideEstimator::delaySample(double sendMs, double arriveMs, TimePoint now) {
  if (!groupSend_) {
    groupSend_ = groupLastSend_ = sendMs;
    groupArrive_ = arriveMs;
    return;
  }
  if (sendMs < *groupSend_) return;  // reordered: not part of the trend
  if (sendMs - *groupSend_ <= kGroupMs) {
    groupLastSend_ = sendMs;
    groupArrive_ = std::max(*groupArrive_, arriveMs);
    return;
  }
  if (prevSend_) {
    // Groups are compared by their last packets: sent last, arrived last.
    accDelay_ += (*groupArrive_ - *prevArrive_) - (*groupLastSend_ - *prevSend_);
    smoothDelay_ = kSmoothing * smoothDelay_ + (1 - kSmoothing) * accDelay_;
    trend_.emplace_back(*groupArrive_, smoothDelay_);
    if (trend_.size() > kTrendWindow) trend_.pop_front();
    ++deltas_;
    double slope = 0;
    if (trend_.size() >= 2) {
      double mx = 0, my = 0;
      for (const auto& [x, y] : trend_) {
        mx += x;
        my += y;
      }
      mx /= static_cast<double>(trend_.size());
      my /= static_cast<double>(trend_.size());
      double num = 0, den = 0;
      for (const auto& [x, y] : trend_) {
        num += (x - mx) * (y - my);
        den += (x - mx) * (x - mx);
      }
      if (den > 0) slope = num / den;
    }
    double m = slope * std::min(static_cast<double>(deltas_), kMaxTrendSamples) * kTrendGain;
    double dt = thresholdAt_ ? std::min(100.0, ms(now) - ms(*thresholdAt_)) : 0;
    thresholdAt_ = now;
    if (std::abs(m) - threshold_ <= 15) {
      double k = std::abs(m) < threshold_ ? kThresholdDown : kThresholdUp;
      threshold_ = std::clamp(threshold_ + k * (std::abs(m) - threshold_) * dt, kThresholdMin, kThresholdMax);
    }
    state_ = m > threshold_ ? "overusing" : m < -threshold_ ? "underusing" : "normal";
  }
  prevSend_ = groupLastSend_;
  prevArrive_ = groupArrive_;
  groupSend_ = sendMs;
  groupLastSend_ = sendMs;
  groupArrive_ = arriveMs;
}

void sendSideEstimator::updateDelayRate(TimePoint now) {
  double dt = delayAt_ ? std::min(1.0, secs(now - *delayAt_)) : 0;
  if (state_ == "overusing") {
    double arriving = ackedBps(now, kOveruseWindow);
    if (arriving > 0 && (!decreasedAt_ || now - *decreasedAt_ >= kDecreaseEvery)) {
      delayBps_ = std::min(delayBps_, kDecreaseFactor * arriving);
      decreasedAt_ = now;
    }
    delayAt_ = now;
  } else {
    if (state_ == "normal") {
      // The limit stops growth, it never lowers the rate: a sender with little to say
      // (a still screen) keeps the estimate it had instead of collapsing to its own
      // small rate and climbing back at 8 % a second once the screen moves.
      double acked = ackedBps(now, kAckedWindow);
      double limit = acked > 0 ? kAboveAcked * acked + kAboveAckedBps : delayBps_ * 2;
      if (delayBps_ < limit) delayBps_ = std::min(delayBps_ * std::pow(kIncreasePerSecond, dt), limit);
    }
    delayAt_ = now;
  }
  delayBps_ = std::clamp(delayBps_, static_cast<double>(s_.minBps), static_cast<double>(s_.maxBps));
}

void sendSideEstimator::updateLossRate(int64_t lost, int64_t total, TimePoint now) {
  // Loss is judged over enough packets, or at least every second, not per report.
  lossLost_ += lost;
  lossTotal_ += total;
  if (lossTotal_ == 0) return;
  if (lossTotal_ < kLossSample && lossAt_ && now - *lossAt_ < std::chrono::seconds(1)) return;
  double loss = static_cast<double>(lossLost_) / static_cast<double>(lossTotal_);
  lossLost_ = lossTotal_ = 0;
  double dt = lossAt_ ? std::min(1.0, secs(now - *lossAt_)) : 0;
  if (loss < kLowLoss) {
    lossBps_ *= std::pow(kIncreasePerSecond, dt);
    lossAt_ = now;
  } else if (loss > kHighLoss) {
    // Never below what the path is seen to carry.
    lossBps_ = std::max(lossBps_ * (1 - 0.5 * loss), ackedBps(now, kAckedWindow));
    lossAt_ = now;
  } else {
    lossAt_ = now;
  }
  lossBps_ = std::clamp(lossBps_, static_cast<double>(s_.minBps), static_cast<double>(s_.maxBps));
}

void sendSideEstimator::onFeedback(const rtc::TransportFeedback& fb, TimePoint now) {
  std::lock_guard lk(mu_);
  int64_t lost = 0, total = 0;
  for (const auto& p : fb.packets) {
    const sent& s = ring_[p.sequence % kSentRing];
    if (s.seq != p.sequence) continue;  // not ours, or long gone
    // A packet reported again (in a later feedback, or resent with its number) counts once.
    int64_t u = fbUnwrap_.unwrap(p.sequence);
    if (reported_ && u <= *reported_) continue;
    if (p.arrivalUs) reported_ = u;
    ++total;
    if (!p.arrivalUs) {
      ++lost;
      continue;
    }
    acked_.emplace_back(now, s.bytes);
    if (!firstAcked_) firstAcked_ = now;
    delaySample(ms(s.at), static_cast<double>(*p.arrivalUs) / 1000, now);
  }
  // Every report, whatever the state: while "underusing" nothing else reads the list.
  dropOldAcked(now);
  updateLossRate(lost, total, now);
  updateDelayRate(now);
}

void sendSideEstimator::onRtt(std::chrono::milliseconds rtt) {
  std::lock_guard lk(mu_);
  rtt_ = rtt;
}

gccStats sendSideEstimator::stats() const {
  std::lock_guard lk(mu_);
  gccStats st;
  st.lossTargetBps = static_cast<int64_t>(lossBps_);
  st.delayTargetBps = static_cast<int64_t>(delayBps_);
  st.targetBps = std::clamp(std::min(st.lossTargetBps, st.delayTargetBps), s_.minBps, s_.maxBps);
  st.state = state_;
  st.rtt = rtt_;
  return st;
}

gccInterceptor::gccInterceptor(gccSettings s, Clock now, bool logEverySecond)
    : now_(now ? std::move(now) : systemClock()), est_(s), generation_(++generation) {
  if (logEverySecond) task_ = std::thread([this] { watch(); });
}

gccInterceptor::~gccInterceptor() { close(); }

std::string gccInterceptor::line() const {
  gccStats st = est_.stats();
  return gofmt("BWE: target %d kbps (loss-based %v, delay-based %v, state %v, rtt %v)", st.targetBps / 1000,
               st.lossTargetBps, st.delayTargetBps, st.state, formatDuration(st.rtt));
}

void gccInterceptor::watch() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (cv_.wait_for(lk, kLogEvery, [&] { return closed_; })) return;
    if (gccGeneration() != generation_) return;  // a newer estimator is watched
    lk.unlock();
    logLine(line());
    lk.lock();
  }
}

void gccInterceptor::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (!task_.joinable()) return;
  if (task_.get_id() == std::this_thread::get_id()) task_.detach();
  else task_.join();
}

rtc::RtpWriter gccInterceptor::bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) {
  uint8_t id = info.extensionId(rtc::kTransportWideCcURI);
  if (id == 0) return next;
  return [self = shared_from_this(), id, next = std::move(next)](const rtc::RtpHeader& h, std::span<const uint8_t> payload,
                                                                  const rtc::Attributes& a) -> Result<size_t> {
    rtc::RtpHeader numbered = h;
    uint16_t seq = self->seq_.fetch_add(1);
    const uint8_t body[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    if (!numbered.setExtension(id, body)) return next(h, payload, a);
    self->est_.onSent(seq, self->now_(), rtpWireSize(numbered, payload.size()));
    return next(numbered, payload, a);
  };
}

rtc::RtcpReader gccInterceptor::bindRtcpReader(rtc::RtcpReader next) {
  return [self = shared_from_this(), next = std::move(next)](std::span<const uint8_t> compound,
                                                             rtc::Attributes& a) -> Result<void> {
    TimePoint now = self->now_();
    if (auto fbs = rtc::parseTransportFeedback(compound, kSentRing); fbs) {
      for (const auto& fb : *fbs) self->est_.onFeedback(fb, now);
    } else {
      self->bad_.fetch_add(1);
    }
    if (auto packets = a.rtcp(compound); packets) {
      uint32_t nowMid = static_cast<uint32_t>(rtc::ntpTime(std::chrono::system_clock::now()) >> 16);
      for (const auto& p : **packets) {
        const auto* rr = std::get_if<rtc::ReceiverReport>(&p);
        if (!rr) continue;
        for (const auto& r : rr->reports) {
          if (r.lastSenderReport == 0) continue;
          uint32_t units = nowMid - r.lastSenderReport - r.delay;  // 1/65536 s
          if (units > 65536u * 10) continue;  // clocks apart, or a stale report
          self->est_.onRtt(milliseconds(int64_t{units} * 1000 / 65536));
        }
      }
    }
    return next(compound, a);
  };
}

rtc::InterceptorFactory gccFactory() {
  static std::once_flag announced;
  std::call_once(announced,
                 [] { logPrintf("TEST: watching the congestion controller's estimate (no pacing, no decisions)"); });
  return []() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::shared_ptr<rtc::Interceptor>(std::make_shared<gccInterceptor>());
  };
}

}  // namespace quor::transport
