#include "host/transport/pacer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace quor::transport {
namespace {

// The input rate is measured over intervals of at least this long ...
constexpr auto kInputInterval = std::chrono::milliseconds(100);
// ... and averaged with this time constant.
constexpr double kInputTimeConstantSeconds = 2.0;
// The pacing rate stays this far above the measured input, so the queue drains.
constexpr double kInputHeadroom = 1.25;
// The bucket holds 5 ms of the rate, but never less than four full packets.
constexpr double kBurstSeconds = 0.005;
constexpr double kMinBurstBytes = 4800;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

struct pacedPkt {
  rtc::RtpWriter w;
  rtc::RtpHeader h;
  std::vector<uint8_t> b;
  rtc::Attributes a;
  TimePoint at;
  size_t size = 0;
};

}  // namespace

size_t rtpWireSize(const rtc::RtpHeader& h, size_t payloadLen) { return h.marshalSize() + payloadLen; }

struct pacer::State {
  std::string mode;
  double factor = 2;
  Clock now;
  std::atomic<int64_t> kbps{0};
  std::atomic<bool> lossy{false};

  mutable std::mutex mu;
  std::condition_variable cv;  // a packet was queued (wake) or the pacer closed (done)
  std::deque<pacedPkt> q;
  double tokens = 0;
  TimePoint last{};
  bool bucketUsed = false;
  double inRate = 0;
  int64_t inBytes = 0;
  TimePoint inStart{};
  bool measuring = false;
  bool done = false;
  bool idle = false;     // the sending task waits for a packet
  bool writing = false;  // the sending task is writing a packet it took from the queue

  std::atomic<int64_t> sentPaced{0};
  std::atomic<int64_t> sentNow{0};
  std::atomic<int64_t> waitedMax{0};  // nanoseconds

  // Under mu.
  double rateLocked() const {
    if (mode == "off") return 0;
    if (mode == "lossy" && !lossy.load()) return 0;
    return std::max(kInputHeadroom * inRate, static_cast<double>(kbps.load()) * factor * 1000 / 8);
  }

  static double burst(double rate) { return std::max(kBurstSeconds * rate, kMinBurstBytes); }

  // Under mu.
  void noteInput(TimePoint t, size_t len) {
    if (!measuring) {
      measuring = true;
      inStart = t;
    }
    inBytes += static_cast<int64_t>(len);
    if (t - inStart < kInputInterval) return;
    double d = seconds(t - inStart);
    inRate += (static_cast<double>(inBytes) / d - inRate) * (1 - std::exp(-d / kInputTimeConstantSeconds));
    inBytes = 0;
    inStart = t;
  }

  // Under mu.
  void refill(TimePoint t, double rate) {
    if (!bucketUsed) {
      bucketUsed = true;
      tokens = burst(rate);
    } else {
      tokens = std::min(burst(rate), tokens + seconds(t - last) * rate);
    }
    last = t;
  }

  Result<size_t> write(const rtc::RtpWriter& next, const rtc::RtpHeader& h, std::span<const uint8_t> payload,
                       const rtc::Attributes& a) {
    TimePoint t = now();
    std::unique_lock lk(mu);
    noteInput(t, payload.size());
    // After close nothing drains the queue any more, so the packet goes straight on.
    if (done || (rateLocked() == 0 && q.empty())) {
      lk.unlock();
      sentNow.fetch_add(1);
      return next(h, payload, a);
    }
    size_t size = rtpWireSize(h, payload.size());
    // Nothing waits ahead of it and the bucket holds it: the packet leaves on the caller's
    // thread, with no copy and no hand-off (most packets, when the rate is above the input).
    double rate = rateLocked();
    if (q.empty() && !writing && rate > 0) {
      refill(t, rate);
      if (static_cast<double>(size) <= tokens) {
        tokens -= static_cast<double>(size);
        lk.unlock();
        sentPaced.fetch_add(1);
        return next(h, payload, a);
      }
    }
    // The sending task waits for a packet only when it found the queue empty; otherwise it
    // is busy or sleeps for the bucket and looks at the queue again by itself.
    bool wake = idle;
    q.push_back(pacedPkt{next, h, std::vector<uint8_t>(payload.begin(), payload.end()), a, t, size});
    lk.unlock();
    if (wake) cv.notify_all();
    return size;
  }

  std::optional<std::chrono::nanoseconds> drainOnce(TimePoint t) {
    std::unique_lock lk(mu);
    if (q.empty()) return std::nullopt;
    const pacedPkt& head = q.front();
    double rate = rateLocked();
    if (rate > 0) {
      refill(t, rate);
      double size = static_cast<double>(head.size);
      auto queuedFor = t - head.at;
      if (size > tokens && queuedFor < kMaxPacerWait) {
        auto wait = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil((size - tokens) / rate * 1e9)));
        return std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(1), kMaxPacerWait - queuedFor);
      }
      tokens = std::max(tokens - size, -burst(rate));
    }
    pacedPkt p = std::move(q.front());
    q.pop_front();
    // Until this packet is written, a new one may not overtake it on the caller's thread.
    writing = true;
    lk.unlock();
    int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(t - p.at).count();
    int64_t prev = waitedMax.load();
    while (waited > prev && !waitedMax.compare_exchange_weak(prev, waited)) {
    }
    sentPaced.fetch_add(1);
    (void)p.w(p.h, p.b, p.a);  // nobody is left to hear of a failed write; the phone asks again
    lk.lock();
    writing = false;
    return std::chrono::nanoseconds(0);
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      idle = true;
      cv.wait(lk, [&] { return done || !q.empty(); });
      idle = false;
      if (done) return;
      lk.unlock();
      auto wait = drainOnce(now());
      lk.lock();
      if (wait && wait->count() > 0) cv.wait_for(lk, *wait, [&] { return done; });
      if (done) return;
    }
  }
};

PacerOptions pacerOptionsFromEnv(const GetEnv& getenv) {
  PacerOptions o;
  std::string mode = getenv("QUOR_TEST_PACE");
  if (mode == "always" || mode == "lossy") o.mode = mode;
  double f = parseNumber(getenv("QUOR_TEST_PACE_FACTOR"));
  if (f > 0) o.factor = f;
  return o;
}

pacer::pacer(PacerOptions options) : st_(std::make_shared<State>()) {
  st_->mode = options.mode;
  st_->factor = options.factor;
  st_->now = options.now ? options.now : systemClock();
  if (options.runTask) {
    task_ = std::thread([st = st_] {
      try {
        st->run();
      } catch (const std::exception& e) {
        logPrintf("pacer: %v", e.what());
      }
    });
  }
}

pacer::~pacer() { close(); }

void pacer::close() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->done) return;
    st_->done = true;
    st_->q.clear();
  }
  st_->cv.notify_all();
  if (!task_.joinable()) return;
  if (task_.get_id() == std::this_thread::get_id()) {
    task_.detach();  // closed from a queued packet's own write: the task ends by itself
  } else {
    task_.join();
  }
}

void pacer::setKbps(int64_t kbps) { st_->kbps.store(kbps); }
void pacer::noteLoss() { st_->lossy.store(true); }
bool pacer::hadLoss() const { return st_->lossy.load(); }
const std::string& pacer::mode() const { return st_->mode; }

std::string pacer::summary() const {
  int64_t paced = st_->sentPaced.load();
  if (paced == 0) return "";
  auto waited = std::chrono::round<std::chrono::milliseconds>(std::chrono::nanoseconds(st_->waitedMax.load()));
  return gofmt("paced %d packets (longest wait %s), sent %d at once", paced, formatDuration(waited),
               st_->sentNow.load());
}

Result<size_t> pacer::write(const rtc::RtpWriter& next, const rtc::RtpHeader& h, std::span<const uint8_t> payload,
                            const rtc::Attributes& a) {
  return st_->write(next, h, payload, a);
}

std::optional<std::chrono::nanoseconds> pacer::drainOnce(TimePoint now) { return st_->drainOnce(now); }

double pacer::rate() const {
  std::lock_guard lk(st_->mu);
  return st_->rateLocked();
}

size_t pacer::queued() const {
  std::lock_guard lk(st_->mu);
  return st_->q.size();
}

namespace {

// Binds every local video stream to the session's pacer; other streams pass unchanged.
class pacerInterceptor final : public rtc::NoOpInterceptor {
 public:
  explicit pacerInterceptor(std::shared_ptr<pacer::State> st) : st_(std::move(st)) {}
  rtc::RtpWriter bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) override {
    if (!info.isVideo()) return next;
    return [st = st_, next = std::move(next)](const rtc::RtpHeader& h, std::span<const uint8_t> payload,
                                              const rtc::Attributes& a) { return st->write(next, h, payload, a); };
  }

 private:
  std::shared_ptr<pacer::State> st_;
};

}  // namespace

rtc::InterceptorFactory pacer::factory() {
  return [st = st_]() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::shared_ptr<rtc::Interceptor>(std::make_shared<pacerInterceptor>(st));
  };
}

std::shared_ptr<pacer> newPacer() { return std::make_shared<pacer>(pacerOptionsFromEnv(processEnv)); }

}  // namespace quor::transport
