/*
 * Impairs the agent's own traffic as a set of environment knobs asks. An outgoing datagram goes
 * through Conn::outbound() to impair(), which drops it, lets it go at once or gives it a delay;
 * send() then queues a copy that runSender() forwards when it is due. Incoming datagrams meet only
 * the cut. arm() turns on the STUN loss and starts the timers for the later rate and the cut. One
 * mutex guards the queue, the counters and the task list, and datagrams are forwarded outside it.
 */
#include "host/transport/netfault.h"

#include <algorithm>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace quor::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Delayed datagrams waiting in order at most; more are lost.
constexpr size_t kMaxDelayed = 65536;
// The bottleneck is reported this often while anything passes it.
constexpr auto kReportEvery = std::chrono::seconds(5);
// Must match kReportEvery, because report() divides bits by it to get kbit/s: 625,000 bytes give
// 625000 * 8 / 5000 = 1000 kbps.
constexpr int64_t kReportMillis = 5000;
// Frame sizes of the drop report.
constexpr int64_t kSmallFrame = 20000;
constexpr int64_t kLargeFrame = 60000;
constexpr uint32_t kStunMagicCookie = 0x2112A442;

int64_t number(const GetEnv& getenv, const char* name) {
  return static_cast<int64_t>(parseNumber(getenv(name)));
}

// A STUN header is 20 bytes; type 0x0001 is a Binding request, and the cookie in bytes 4 to 7
// tells it from other data.
bool isStunRequest(std::span<const uint8_t> d) {
  if (d.size() < 20 || d[0] != 0x00 || d[1] != 0x01) return false;
  uint32_t cookie = (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
  return cookie == kStunMagicCookie;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

faultSettings readFaultSettings(const GetEnv& getenv) {
  faultSettings s;
  s.loss = std::clamp(parseNumber(getenv("QUOR_TEST_LOSS")), 0.0, 1.0);
  s.jitter = milliseconds(std::max<int64_t>(0, number(getenv, "QUOR_TEST_JITTER_MS")));
  s.delay = milliseconds(std::max<int64_t>(0, number(getenv, "QUOR_TEST_DELAY_MS")));
  s.kbps = std::max<int64_t>(0, number(getenv, "QUOR_TEST_KBPS"));
  // Unset keeps the default buffer, while "0" is a real setting: any packet that finds the
  // bottleneck still busy is then dropped.
  if (std::string q = getenv("QUOR_TEST_QUEUE_MS"); !q.empty()) {
    s.queue = milliseconds(std::max<int64_t>(0, static_cast<int64_t>(parseNumber(q))));
  }
  s.dropStun = getenv("QUOR_TEST_DROP_STUN_REQ") == "1";
  std::string later = getenv("QUOR_TEST_KBPS_LATER");
  // "10s:500" splits at index 2 into 10 seconds and 500 kbps. A rate of 0 or less, or a negative
  // time, leaves laterKbps at 0, which arm() takes as no change planned.
  if (size_t at = later.find("s:"); at != std::string::npos) {
    double secs = parseNumber(later.substr(0, at));
    int64_t k = static_cast<int64_t>(parseNumber(later.substr(at + 2)));
    if (k > 0 && secs >= 0) {
      s.laterAfter = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs));
      s.laterKbps = k;
    }
  }
  if (std::string after = getenv("QUOR_TEST_NETFAULT_AFTER"); !after.empty()) {
    if (auto d = parseDuration(after); d && d->count() >= 0) s.cutAfter = *d;
  }
  std::string dir = getenv("QUOR_TEST_NETFAULT_DIR");
  if (dir == "in" || dir == "out") s.cutDir = dir;
  return s;
}

// Sorts by the first byte, as protocols sharing one port are told apart. RTP and RTCP share the
// range 128-191, so the second byte decides: 200 is "rtcp", while 224 is a marker bit plus payload
// type 96 and gives "pt96". Any "pt" result guarantees at least 12 bytes, which impair() relies on
// when it reads the timestamp and SSRC.
std::string kindOf(std::span<const uint8_t> d) {
  if (d.empty()) return "other";
  uint8_t b = d[0];
  if (b < 4) return "stun";
  if (b >= 20 && b <= 63) return "dtls";
  if (b >= 128 && b <= 191 && d.size() >= 12) {
    if (d[1] >= 192 && d[1] <= 223) return "rtcp";
    return "pt" + std::to_string(d[1] & 0x7F);
  }
  return "other";
}

// Holds the network strongly, while the network keeps only weak references back, so there is no
// ownership cycle.
struct faultNet::Conn final : rtc::NetworkHook {
  Conn(std::shared_ptr<faultNet> n, bool deadAtStart) : net(std::move(n)), dead(deadAtStart) {}
  void outbound(std::span<const uint8_t> d, const Forward& forward) override {
    // An empty cutDir cuts both ways, so after the cut only "in" still lets outgoing data through.
    if (dead.load() && net->s_.cutDir != "in") return;  // swallowed, as if written
    if (!net->s_.impaired()) return forward(d);
    faultVerdict v = net->impair(d);
    if (v.drop) return;
    if (v.delay.count() <= 0) return forward(d);
    net->send(std::vector<uint8_t>(d.begin(), d.end()), forward, v);
  }
  void inbound(std::span<const uint8_t> d, const Forward& forward) override {
    if (dead.load() && net->s_.cutDir != "out") return;  // discarded
    forward(d);
  }
  std::shared_ptr<faultNet> net;
  std::atomic<bool> dead;
};

faultNet::faultNet(faultSettings s, Clock now, uint64_t seed)
    : s_(std::move(s)), now_(now ? std::move(now) : systemClock()), kbps_(s_.kbps), rng_(seed) {}

std::shared_ptr<faultNet> faultNet::make(faultSettings s, Clock now, uint64_t seed) {
  std::shared_ptr<faultNet> n(new faultNet(std::move(s), std::move(now), seed));
  const faultSettings& c = n->s_;
  if (c.cutAfter) logPrintf("TEST: will cut the network path %s after the first session connects", formatDuration(*c.cutAfter));
  if (c.impaired()) {
    logPrintf("TEST: link impaired: loss %.1f%%, jitter up to %s, delay %s, bottleneck %d kbps with a %s buffer, own STUN requests lost %v",
              c.loss * 100, formatDuration(c.jitter), formatDuration(c.delay), c.kbps, formatDuration(c.queue),
              c.dropStun);
    if (c.dropStun) logPrintf("TEST: libnice's own connectivity checks do not pass the network hook; only STUN requests that do are lost");
    // The task gets a plain pointer: a shared one would keep the object alive, and the destructor
    // that stops the task would not run.
    n->tasks_.emplace_back([n = n.get()] { n->runSender(); });
  }
  if (c.kbps > 0) n->tasks_.emplace_back([n = n.get()] { n->runReports(); });
  return n;
}

faultNet::~faultNet() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock so that no waiting task misses it, and so that after() adds nothing to
    // tasks_ while the loop below walks it.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : tasks_) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

std::shared_ptr<rtc::NetworkHook> faultNet::connection() {
  std::lock_guard lk(mu_);
  // After a one-way cut, new connections start dead too; after a cut in both directions they start
  // working, so a reconnect can succeed.
  auto c = std::make_shared<Conn>(shared_from_this(), wasCut_ && !s_.cutDir.empty());
  std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  conns_.push_back(c);
  return c;
}

void faultNet::startDroppingStun() {
  stunArmed_ = true;
  logPrintf("TEST: the agent's own STUN requests are lost from now on");
}

// Applies to datagrams that arrive from now on; those already admitted keep their departure times.
// A rate of 0 turns the bottleneck off.
void faultNet::setKbps(int64_t kbps) {
  kbps_ = kbps;
  logPrintf("TEST: the bottleneck is now %d kbps", kbps);
}

void faultNet::arm() {
  std::call_once(armed_, [this] {
    if (s_.dropStun) startDroppingStun();
    if (s_.laterKbps > 0 && s_.kbps > 0) after(s_.laterAfter, [this] { setKbps(s_.laterKbps); });
    if (s_.cutAfter) after(*s_.cutAfter, [this] { cut(); });
  });
}

void faultNet::cut() {
  int64_t marked = 0;
  {
    std::lock_guard lk(mu_);
    wasCut_ = true;
    for (auto& w : conns_) {
      if (auto c = w.lock()) {
        c->dead = true;
        ++marked;
      }
    }
  }
  logPrintf("TEST: network path cut at %d (%d sockets)", unixMillis(), marked);
}

void faultNet::after(nanoseconds d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  tasks_.emplace_back([this, d, fn = std::move(fn)] {
    std::unique_lock lk2(mu_);
    // True means the network is stopping, so fn is skipped. The lock is released before fn runs
    // because cut() takes mu_ itself.
    if (cv_.wait_for(lk2, d, [&] { return stopping_; })) return;
    lk2.unlock();
    fn();
  });
}

faultVerdict faultNet::impair(std::span<const uint8_t> d) {
  faultVerdict v;
  std::lock_guard lk(mu_);
  // STUN and random losses come before the bottleneck, so they use none of its rate and do not
  // appear in its report.
  if (stunArmed_.load() && isStunRequest(d)) {
    v.drop = true;
    return v;
  }
  if (s_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < s_.loss) {
    v.drop = true;
    return v;
  }
  v.delay = s_.delay;
  if (int64_t k = kbps_.load(); k > 0) {
    TimePoint t = now_();
    // Time the link spent idle is not saved up: a packet after a pause starts from now, with a
    // wait of 0.
    busyUntil_ = std::max(busyUntil_, t);
    nanoseconds wait = busyUntil_ - t;
    auto size = static_cast<int64_t>(d.size());
    std::string kind = kindOf(d);
    tally& kt = kinds_[kind];
    ++kt.offered;
    frameTally* ft = nullptr;
    if (kind.starts_with("pt")) {
      uint32_t ssrc = (uint32_t{d[8]} << 24) | (uint32_t{d[9]} << 16) | (uint32_t{d[10]} << 8) | d[11];
      uint32_t ts = (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
      ft = &frames_[frameKey{ssrc, ts}];
      ft->bytes += size;
      ft->kind = kind;
    }
    // The buffer is measured in time, not bytes. At 1000 kbps a 1200-byte packet takes 9.6 ms, so
    // in a burst with a 200 ms buffer the 21st waits 192 ms and passes, and the 22nd would wait
    // 201.6 ms and is dropped. A dropped packet does not move busyUntil_.
    if (wait > s_.queue) {
      ++kt.dropped;
      if (ft) ++ft->drops;
      ++droppedPkts_;
      droppedBytes_ += size;
      v.drop = true;
      return v;
    }
    // k kbit/s carries k bits per millisecond.
    nanoseconds tx(size * 8 * 1'000'000 / k);
    busyUntil_ += tx;
    ++carriedPkts_;
    carriedBytes_ += size;
    longestWait_ = std::max(longestWait_, wait);
    v.delay += wait + tx;
  }
  if (s_.jitter.count() > 0) {
    // Drawn per packet, so one given 30 ms can leave after a successor given 5 ms.
    v.delay += nanoseconds(std::uniform_int_distribution<int64_t>(0, nanoseconds(s_.jitter).count())(rng_));
    v.ordered = false;
  }
  return v;
}

void faultNet::send(std::vector<uint8_t> b, rtc::NetworkHook::Forward fwd, faultVerdict v) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || q_.size() >= kMaxDelayed) return;
    q_.push(delayed{now_() + v.delay, order_++, std::move(b), std::move(fwd)});
  }
  cv_.notify_all();
}

void faultNet::runSender() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (q_.empty()) {
      cv_.wait(lk);
      continue;
    }
    TimePoint at = q_.top().at;
    if (now_() < at) {
      cv_.wait_until(lk, at);
      continue;
    }
    // top() is const, hence the cast. The heap orders by at and order, which a move leaves
    // unchanged, so pop() still compares correctly.
    delayed d = std::move(const_cast<delayed&>(q_.top()));
    q_.pop();
    lk.unlock();
    d.fwd(d.b);
    lk.lock();
  }
}

std::vector<std::string> faultNet::report() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  int64_t all = carriedPkts_ + droppedPkts_;
  if (all > 0) {
    out.push_back(gofmt("TEST: bottleneck: carried %d kbps, offered %d kbps, dropped %d of %d packets, longest wait %s",
                        carriedBytes_ * 8 / kReportMillis, (carriedBytes_ + droppedBytes_) * 8 / kReportMillis,
                        droppedPkts_, all, formatDuration(std::chrono::round<milliseconds>(longestWait_))));
    std::string byKind;
    for (const auto& [kind, t] : kinds_) {
      if (!byKind.empty()) byKind += ", ";
      byKind += gofmt("%s %d/%d", kind, t.dropped, t.offered);
      if (!kind.starts_with("pt") || t.dropped == 0) continue;
      int64_t small = 0, mid = 0, large = 0, frames = 0, over = 0;
      // Frames are keyed by SSRC and timestamp, and their size includes dropped packets. A
      // 45,000-byte frame that lost 3 packets adds 3 to mid.
      for (const auto& [key, f] : frames_) {
        if (f.kind != kind) continue;
        ++frames;
        if (f.bytes >= kLargeFrame) ++over;
        (f.bytes < kSmallFrame ? small : f.bytes < kLargeFrame ? mid : large) += f.drops;
      }
      byKind += gofmt(" (lost in frames <20kB %d, 20-60kB %d, >60kB %d; %d frames, %d over 60kB)", small, mid, large,
                      frames, over);
    }
    if (!byKind.empty()) out.push_back(gofmt("TEST: bottleneck drops by kind: %s", byKind));
  }
  carriedPkts_ = droppedPkts_ = carriedBytes_ = droppedBytes_ = 0;
  longestWait_ = nanoseconds(0);
  kinds_.clear();
  frames_.clear();
  return out;
}

void faultNet::runReports() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (cv_.wait_for(lk, kReportEvery, [&] { return stopping_; })) return;
    // report() locks mu_ itself, and the mutex is not recursive, so holding it here would
    // deadlock.
    lk.unlock();
    for (const auto& line : report()) logLine(line);
    lk.lock();
  }
}

std::shared_ptr<faultNet> netFaultFromEnv() {
  faultSettings s = readFaultSettings(processEnv);
  if (!s.any()) return nullptr;
  return faultNet::make(std::move(s));
}

}  // namespace quor::transport
