/*
 * Wraps outgoing RTP and incoming RTCP of a connection in layers that count, remember and resend
 * packets. A chain nests the layers by feeding each one's returned function to the next bind. The
 * sender-report layer notes the last RTP time and totals of a stream on the media path, and a
 * timer thread or a manual tick turns them into reports. The NACK layer stores packets on that
 * same path and answers requests from the RTCP path. Both keep per-SSRC records in shared state,
 * under one lock for the map and another for each stream, and never hold the two together.
 */
#include "rtc/interceptor.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/sync.h"

namespace quor::rtc {
namespace {

constexpr uint64_t kNtpUnixOffset = 2208988800ULL;  // seconds from 1900 to 1970
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Ring sizes the NACK responder accepts: sequence numbers index it, so it can hold at most
// half the sequence space and still tell old from new.
constexpr size_t kMaxHistory = 32768;

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- stream info and attributes ----

uint8_t StreamInfo::extensionId(std::string_view uri) const {
  for (const auto& e : headerExtensions) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

bool StreamInfo::hasFeedback(std::string_view type, std::string_view parameter) const {
  // Both fields must match exactly, so asking for "nack" with the default empty parameter does not
  // match an entry of "nack" with "pli".
  return std::any_of(rtcpFeedback.begin(), rtcpFeedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

bool StreamInfo::isVideo() const {
  constexpr std::string_view kVideo = "video/";
  return mimeType.size() >= kVideo.size() && equalsFold(std::string_view(mimeType).substr(0, kVideo.size()), kVideo);
}

// Only the first call parses; later ones return that result, even a failure, whatever span they
// pass. One Attributes object must therefore serve a single compound.
Result<const std::vector<RtcpPacket>*> Attributes::rtcp(std::span<const uint8_t> compound) {
  if (!rtcp_) rtcp_ = std::make_shared<const Result<std::vector<RtcpPacket>>>(parseRtcp(compound));
  if (!*rtcp_) return fail(rtcp_->error());
  return &**rtcp_;
}

// ---- chain and registry ----

RtpWriter Chain::bindLocalStream(const StreamInfo& info, RtpWriter next) {
  // With A registered before B, A wraps the network's writer and B wraps A, so a packet runs
  // through B, then A, then the network.
  for (auto& i : items_) next = i->bindLocalStream(info, std::move(next));
  return next;
}

void Chain::unbindLocalStream(const StreamInfo& info) {
  for (auto& i : items_) i->unbindLocalStream(info);
}

RtcpReader Chain::bindRtcpReader(RtcpReader next) {
  // An empty reader becomes one that accepts everything, so the interceptors can call `next`
  // without checking it.
  if (!next) next = [](std::span<const uint8_t>, Attributes&) -> Result<void> { return {}; };
  // Built from the far end so that the network's reader is the first registered one's.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) next = (*it)->bindRtcpReader(std::move(next));
  return next;
}

RtcpWriter Chain::bindRtcpWriter(RtcpWriter next) {
  for (auto& i : items_) next = i->bindRtcpWriter(std::move(next));
  return next;
}

void Chain::close() {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) (*it)->close();
}

Result<std::shared_ptr<Chain>> Registry::build() const {
  std::vector<std::shared_ptr<Interceptor>> items;
  for (const auto& f : factories_) {
    auto i = f();
    if (!i) {
      // One failing factory abandons the whole chain; those already made are closed first, so that
      // none is left running.
      for (auto& made : items) made->close();
      return fail(i.error());
    }
    items.push_back(std::move(*i));
  }
  return std::make_shared<Chain>(std::move(items));
}

// ---- sender reports ----

uint64_t ntpTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rather than truncation keeps the remainder non-negative before 1970: -0.25 s becomes -1
  // s plus 750,000,000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = static_cast<uint64_t>(duration_cast<nanoseconds>(since - secs).count());
  // nanos is below 2^30, so the shift fits in 64 bits. Half a second gives (500,000,000 << 32) /
  // 10^9 = 0x80000000.
  uint64_t fraction = (nanos << 32) / kNanosPerSecond;
  return ((static_cast<uint64_t>(secs.count()) + kNtpUnixOffset) << 32) | fraction;
}

namespace {

// What the media path leaves for the reports. ssrc and clockRate are set before the stream is
// shared and read without the lock; mu guards the rest.
struct SrStream {
  uint32_t ssrc = 0;
  uint32_t clockRate = 0;
  std::mutex mu;
  bool sent = false;
  uint32_t lastRtpTime = 0;
  std::chrono::system_clock::time_point lastAt;
  uint32_t packets = 0;  // both counts wrap as the wire's 32-bit fields do
  uint32_t octets = 0;
};

// RTP ticks in `d` at `rate` Hz, without overflowing for long gaps.
int64_t ticks(std::chrono::nanoseconds d, uint32_t rate) {
  int64_t ns = d.count();
  // Whole seconds and the remainder are scaled apart: 1.5 s at 90000 Hz is 90000 + 45000 = 135000.
  // Multiplying first would overflow 64 bits after about 28 hours at that rate; here the
  // remainder's product stays below 10^9 * 2^32, which fits.
  return ns / kNanosPerSecond * rate + ns % kNanosPerSecond * rate / kNanosPerSecond;
}

}  // namespace

struct SenderReportInterceptor::State {
  SenderReportOptions opts;
  std::mutex mu;  // guards streams and writer
  std::map<uint32_t, std::shared_ptr<SrStream>> streams;
  RtcpWriter writer;
  std::mutex timerMu;
  std::condition_variable_any timerCv;

  // The report of one stream, or nothing when it has not sent yet.
  std::optional<SenderReport> report(SrStream& s, std::chrono::system_clock::time_point now) {
    std::lock_guard lk(s.mu);
    if (!s.sent) return std::nullopt;
    SenderReport sr;
    sr.ssrc = s.ssrc;
    sr.ntpTime = ntpTime(now);
    // Projects the last packet's RTP time forward to `now`, so both report times name the same
    // instant. The cast wraps as RTP time does: 4294967000 + 900 becomes 604.
    sr.rtpTime = static_cast<uint32_t>(s.lastRtpTime + ticks(now - s.lastAt, s.clockRate));
    sr.packetCount = s.packets;
    sr.octetCount = s.octets;
    return sr;
  }

  void tick(std::chrono::system_clock::time_point now) {
    std::vector<std::shared_ptr<SrStream>> due;
    RtcpWriter out;
    {
      // Only copies are taken under the lock. The writer runs without it, since a write may lead
      // back to close(), which takes the same mutex. A stream unbound meanwhile stays alive
      // through `due` and may still get one report.
      std::lock_guard lk(mu);
      if (!writer) return;
      out = writer;
      for (auto& [ssrc, s] : streams) due.push_back(s);
    }
    for (auto& s : due) {
      auto sr = report(*s, now);
      if (!sr) continue;
      // Each stream gets its own compound, with the sender report ahead of the SDES as RTCP
      // requires.
      std::vector<RtcpPacket> compound{*sr};
      if (!opts.cname.empty()) compound.emplace_back(SourceDescription::cname(s->ssrc, opts.cname));
      (void)out(compound, Attributes{});  // a report that cannot go now is replaced by the next
    }
  }
};

SenderReportInterceptor::SenderReportInterceptor(SenderReportOptions options) : state_(std::make_shared<State>()) {
  // Filled in before the options move into the state, because the stream writers and the timer
  // both take their clock from there. Projection needs packet times and report times from the same
  // clock.
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  state_->opts = std::move(options);
  if (!state_->opts.runTimer) return;
  timer_ = std::jthread([weak = std::weak_ptr<State>(state_)](std::stop_token stop) {
    nameThisThread("rtcp reports");
    try {
      for (;;) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock lk(st->timerMu);
        // The predicate is always false, so spurious wakeups do not shorten the interval; only the
        // timeout or a stop request ends the wait.
        st->timerCv.wait_for(lk, stop, st->opts.interval, [] { return false; });
        if (stop.stop_requested()) return;
        lk.unlock();
        st->tick(st->opts.now());
      }
    } catch (const std::exception& e) {
      logPrintf("sender reports: %v", e.what());
    }
  });
}

SenderReportInterceptor::~SenderReportInterceptor() { close(); }

RtpWriter SenderReportInterceptor::bindLocalStream(const StreamInfo& info, RtpWriter next) {
  auto s = std::make_shared<SrStream>();
  s->ssrc = info.ssrc;
  s->clockRate = info.clockRate;
  {
    std::lock_guard lk(state_->mu);
    // Binding an SSRC again replaces its record, so its counts start from zero.
    state_->streams[info.ssrc] = s;
  }
  return [s, now = state_->opts.now, next = std::move(next)](const RtpHeader& h, std::span<const uint8_t> payload,
                                                               const Attributes& a) -> Result<size_t> {
    // Packets of another SSRC sent through this writer pass on uncounted. Counting comes before
    // the write and does not depend on its result; octets cover the payload only.
    if (h.ssrc == s->ssrc) {
      auto at = now();
      std::lock_guard lk(s->mu);
      s->sent = true;
      s->lastRtpTime = h.timestamp;
      s->lastAt = at;
      ++s->packets;
      s->octets += static_cast<uint32_t>(payload.size());
    }
    return next(h, payload, a);
  };
}

void SenderReportInterceptor::unbindLocalStream(const StreamInfo& info) {
  std::lock_guard lk(state_->mu);
  state_->streams.erase(info.ssrc);
}

RtcpWriter SenderReportInterceptor::bindRtcpWriter(RtcpWriter next) {
  std::lock_guard lk(state_->mu);
  // Keeps a copy and returns the writer unwrapped: reports start here and go straight toward the
  // network, past interceptors registered later.
  state_->writer = next;
  return next;
}

void SenderReportInterceptor::close() {
  if (timer_.joinable()) {
    timer_.request_stop();
    // A thread cannot join itself. From any other thread the join waits for a running tick, so the
    // timer sends nothing once it returns.
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();  // closed from a report's own write: the thread ends on its own
    } else {
      timer_.join();
    }
  }
  std::lock_guard lk(state_->mu);
  state_->streams.clear();
  state_->writer = nullptr;
}

void SenderReportInterceptor::tick(std::chrono::system_clock::time_point now) { state_->tick(now); }

// ---- NACK responder ----

StreamFilter refuseEveryStream() {
  return [](const StreamInfo&) { return false; };
}

namespace {

// A ring of sent packets indexed by the low bits of the sequence number. With 1024 slots, numbers
// 5 and 1029 share slot 5 and the later one overwrites. A power-of-two size divides 65536, so the
// order carries on across the wrap: 65535 goes to slot 1023 and 0 to slot 0.
struct NackStream {
  struct Slot {
    bool valid = false;
    uint16_t seq = 0;
    RtpHeader header;
    std::vector<uint8_t> payload;  // reused from packet to packet
  };
  NackStream(uint32_t s, size_t size, RtpWriter w) : ssrc(s), ring(size), mask(size - 1), next(std::move(w)) {}

  void record(const RtpHeader& h, std::span<const uint8_t> payload) {
    std::lock_guard lk(mu);
    Slot& slot = ring[h.sequenceNumber & mask];
    slot.valid = true;
    slot.seq = h.sequenceNumber;
    slot.header = h;
    slot.payload.assign(payload.begin(), payload.end());
  }

  // Copies of the held packets among `seqs`, in the order asked.
  std::vector<Slot> lookup(const std::vector<uint16_t>& seqs) {
    std::vector<Slot> out;
    std::lock_guard lk(mu);
    for (uint16_t seq : seqs) {
      const Slot& slot = ring[seq & mask];
      // The slot may hold a different packet with the same low bits, so the full number is
      // compared too.
      if (slot.valid && slot.seq == seq) out.push_back(slot);
    }
    return out;
  }

  const uint32_t ssrc;
  std::mutex mu;
  std::vector<Slot> ring;
  const size_t mask;
  const RtpWriter next;
};

}  // namespace

struct NackResponder::State {
  NackResponderOptions opts;
  std::mutex mu;  // guards streams
  std::unordered_map<uint32_t, std::shared_ptr<NackStream>> streams;
  std::atomic<uint64_t> resent{0};

  // Looks up the stream, copies the packets asked for, then resends with no lock held, so a slow
  // write does not block recording. An SSRC that is not bound is ignored.
  void answer(const GenericNack& nack) {
    std::shared_ptr<NackStream> s;
    {
      std::lock_guard lk(mu);
      auto it = streams.find(nack.mediaSsrc);
      if (it == streams.end()) return;
      s = it->second;
    }
    auto packets = s->lookup(nackSequenceNumbers(nack.pairs));
    for (const auto& p : packets) {
      (void)s->next(p.header, p.payload, Attributes{});  // a resend that fails is asked for again
      // Counts attempts, whatever the writer returned.
      resent.fetch_add(1);
    }
  }
};

Result<std::shared_ptr<NackResponder>> NackResponder::create(NackResponderOptions options) {
  if (options.historySize == 0 || options.historySize > kMaxHistory || !std::has_single_bit(options.historySize)) {
    return failf("nack responder: history of %d packets is not a power of two up to %d", options.historySize,
                 kMaxHistory);
  }
  if (!options.streamFilter) {
    options.streamFilter = [](const StreamInfo& info) { return info.hasFeedback("nack"); };
  }
  auto st = std::make_shared<State>();
  st->opts = std::move(options);
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<NackResponder>(new NackResponder(std::move(st)));
}

NackResponder::~NackResponder() = default;

RtpWriter NackResponder::bindLocalStream(const StreamInfo& info, RtpWriter next) {
  // A refused stream gets its writer back untouched: no history is kept, and NACKs for it find no
  // entry.
  if (!state_->opts.streamFilter(info)) return next;
  // The ring is allocated here in full. `next` is copied, not moved, because the returned writer
  // needs it as well; resends use this copy and so skip the interceptors registered later.
  auto s = std::make_shared<NackStream>(info.ssrc, state_->opts.historySize, next);
  {
    std::lock_guard lk(state_->mu);
    state_->streams[info.ssrc] = s;
  }
  return [s, next = std::move(next)](const RtpHeader& h, std::span<const uint8_t> payload,
                                     const Attributes& a) -> Result<size_t> {
    // Recorded before it is sent, so a NACK that comes back at once already finds the packet.
    if (h.ssrc == s->ssrc) s->record(h, payload);
    return next(h, payload, a);
  };
}

void NackResponder::unbindLocalStream(const StreamInfo& info) {
  std::lock_guard lk(state_->mu);
  state_->streams.erase(info.ssrc);
}

RtcpReader NackResponder::bindRtcpReader(RtcpReader next) {
  // Holding the state rather than the responder lets this reader outlive it. Resends happen inside
  // the call, before `next` sees the compound; one that does not parse ends here with the error.
  return [st = state_, next = std::move(next)](std::span<const uint8_t> compound, Attributes& a) -> Result<void> {
    auto packets = a.rtcp(compound);
    if (!packets) return fail(packets.error());
    for (const auto& p : **packets) {
      if (const auto* nack = std::get_if<GenericNack>(&p)) st->answer(*nack);
    }
    return next(compound, a);
  };
}

void NackResponder::close() {
  std::lock_guard lk(state_->mu);
  // NACKs find no stream from here on, while writers already bound still pass packets through.
  state_->streams.clear();
}

uint64_t NackResponder::resent() const { return state_->resent.load(); }

size_t NackResponder::boundStreams() const {
  std::lock_guard lk(state_->mu);
  return state_->streams.size();
}

// ---- the default set ----

Result<void> registerDefaultInterceptors(Registry& registry, DefaultInterceptorOptions options) {
  // Tries the options once and drops the result, so a bad history size fails at registration
  // rather than at each connection's build.
  if (auto probe = NackResponder::create(options.nack); !probe) return fail(probe.error());
  registry.add([nack = options.nack]() -> Result<std::shared_ptr<Interceptor>> {
    auto r = NackResponder::create(nack);
    if (!r) return fail(r.error());
    return std::shared_ptr<Interceptor>(std::move(*r));
  });
  // Registered second, this one wraps the responder's writers, so resent packets do not enter the
  // report's counts.
  registry.add([sr = options.senderReports]() -> Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<SenderReportInterceptor>(sr));
  });
  return {};
}

}  // namespace quor::rtc
