/*
 * Answers the phone's NACKs from a history of sent packets. The writer from bindLocalStream()
 * records each packet of its stream before passing it on; the reader from bindRtcpReader() hands
 * each NACK for a known stream to that stream's answer(), which resends what age and budget allow.
 * When a loss that matters stays unrepaired, answer() returns true and read() calls onLost at a
 * limited pace. The responder's mu_ guards the stream map, and each stream's own mu guards its
 * history and budget; packets and callbacks go out with neither held.
 */
#include "host/transport/rtx.h"

#include <algorithm>
#include <cmath>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/transport/pacer.h"
#include "host/video/keyframe.h"

namespace quor::transport {
namespace {

using std::chrono::milliseconds;

// The budget starts with this much and never holds less than this as its ceiling.
constexpr double kBudgetFloorBytes = 16384;
// Resends may use this share of the stream's recent send rate ...
constexpr double kBudgetShare = 0.3;
// ... and save up at most this many seconds of the rate.
constexpr double kBudgetCeilingSeconds = 0.15;
// A packet older than this is no use to the phone any more; a keyframe's lives longer.
constexpr auto kTooOld = milliseconds(750);
constexpr auto kKeyTooOld = milliseconds(1500);
// A packet is not resent twice within this long.
constexpr auto kTooSoon = milliseconds(40);
// Unrepaired losses are reported at most this often.
constexpr auto kLostEvery = milliseconds(300);
// The counters are logged and restarted at most this often.
constexpr auto kSummaryEvery = std::chrono::seconds(10);

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

struct rtxPacket {
  bool valid = false;
  bool key = false;
  uint16_t seq = 0;
  TimePoint sent{};
  std::optional<TimePoint> resent;
  rtc::RtpHeader header;
  std::vector<uint8_t> payload;  // reused from packet to packet
};

struct out {
  rtc::RtpHeader h;
  std::vector<uint8_t> p;
};

}  // namespace

struct rtxResponder::Stream {
  Stream(uint32_t s, rtc::RtpWriter w, std::function<bool(std::span<const uint8_t>)> k)
      : ssrc(s), writer(std::move(w)), keyStart(std::move(k)) {}

  const uint32_t ssrc;
  const rtc::RtpWriter writer;
  const std::function<bool(std::span<const uint8_t>)> keyStart;

  std::mutex mu;
  std::array<rtxPacket, kRtxHistory> buf;
  double rate = 0;
  uint32_t keyTS = 0;
  bool haveKey = false;
  uint16_t keySeq = 0;
  double keyBytes = 0;
  double keyRepair = 0;
  bool started = false;
  TimePoint rateAt{};
  double tokens = 0;
  TimePoint tokensAt{};
  rtxCounts since;  // since the last summary
  rtxCounts total;
  std::optional<TimePoint> loggedAt;

  void record(const rtc::RtpHeader& h, std::span<const uint8_t> payload, TimePoint now) {
    double size = static_cast<double>(rtpWireSize(h, payload.size()));
    std::lock_guard lk(mu);
    if (!started) {
      started = true;
      tokensAt = now;
      tokens = kBudgetFloorBytes;
      rateAt = now;
    }
    // A decaying sum with a time constant of one second, which settles near the bytes sent per
    // second: 1200 bytes every 10 ms approach 1200 / (1 - e^-0.01), about 120,600, for a true rate
    // of 120,000. Resends bypass record() and do not raise it.
    rate = rate * std::exp(-seconds(now - rateAt)) + size;
    rateAt = now;
    // Several packets of one keyframe can look like its start; the timestamp check keeps the later
    // ones from moving keySeq and clearing the byte counts.
    if (keyStart(payload) && (!haveKey || h.timestamp != keyTS)) {
      keyTS = h.timestamp;
      haveKey = true;
      keySeq = h.sequenceNumber;
      keyBytes = 0;
      keyRepair = 0;
    }
    rtxPacket& slot = buf[h.sequenceNumber % kRtxHistory];
    slot.valid = true;
    slot.seq = h.sequenceNumber;
    slot.sent = now;
    // The slot is reused, and the old packet's resend time would make answer() refuse the new one
    // as repeated too soon.
    slot.resent.reset();
    slot.key = haveKey && h.timestamp == keyTS;
    if (slot.key) keyBytes += size;
    slot.header = h;
    slot.payload.assign(payload.begin(), payload.end());
  }

  // Under mu.
  void refill(TimePoint now) {
    tokens += seconds(now - tokensAt) * kBudgetShare * rate;
    tokensAt = now;
    // The floor sets the ceiling up to about 109,000 bytes per second (16384 / 0.15). At 400,000
    // bytes per second, up to 60,000 bytes can be saved.
    tokens = std::min(tokens, std::max(kBudgetCeilingSeconds * rate, kBudgetFloorBytes));
  }

  void count(int64_t rtxCounts::*field) {
    ++(since.*field);
    ++(total.*field);
  }

  // Under mu: does the loss of seq matter, given whether an earlier one already did?
  bool needed(uint16_t seq, bool broken) const {
    // A loss before the latest keyframe does not matter, since decoding starts afresh there. Until
    // a keyframe has been seen, every loss counts.
    return broken || !haveKey || rtc::seqDiff(seq, keySeq) >= 0;
  }

  bool answer(const std::vector<uint16_t>& seqs, TimePoint now) {
    bool broken = false;
    std::vector<out> resend;
    std::string summary;
    {
      std::lock_guard lk(mu);
      refill(now);
      // Runs from the end of the list, so the entries there get first call on the tokens.
      for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) {
        uint16_t n = *it;
        count(&rtxCounts::asked);
        rtxPacket& slot = buf[n % kRtxHistory];
        // A slot holds whichever packet was last stored at that index, so the sequence number must
        // match too.
        if (!slot.valid || slot.seq != n) {
          count(&rtxCounts::gone);
          continue;
        }
        if (now - slot.sent > (slot.key ? kKeyTooOld : kTooOld)) {
          count(&rtxCounts::tooOld);
          broken = needed(n, broken);
          continue;
        }
        if (slot.resent && now - *slot.resent < kTooSoon) {
          count(&rtxCounts::tooSoon);
          continue;
        }
        double size = static_cast<double>(rtpWireSize(slot.header, slot.payload.size()));
        // With too few tokens, a packet from before the latest keyframe is refused. One from the
        // keyframe on may draw on a second allowance as large as the keyframe bytes sent so far:
        // after a 60,000-byte keyframe, up to 60,000 bytes more can be resent, until the next
        // keyframe resets it.
        if (tokens - size >= 0) {
          tokens -= size;
        } else if (haveKey && rtc::seqDiff(n, keySeq) < 0) {
          count(&rtxCounts::overBudget);
          broken = needed(n, broken);
          continue;
        } else if (keyBytes >= keyRepair + size) {
          keyRepair += size;
        } else {
          count(&rtxCounts::overBudget);
          broken = needed(n, broken);
          continue;
        }
        slot.resent = now;
        count(&rtxCounts::resent);
        resend.push_back(out{slot.header, slot.payload});
      }
      // The first request is summarized at once, as loggedAt is still empty; later summaries wait
      // for a request more than 10 s after the last one.
      if (!loggedAt || now - *loggedAt > kSummaryEvery) {
        loggedAt = now;
        summary = rtxSummary(since);
        since = rtxCounts{};
      }
    }
    // Written from copies after the lock is released, so a slow write does not hold up record().
    // The stored header goes out again with its original sequence number.
    for (const auto& o : resend) (void)writer(o.h, o.p, rtc::Attributes{});  // the phone asks again
    if (!summary.empty()) logPrintf("%s", summary);
    return broken;
  }
};

std::string rtxSummary(const rtxCounts& c) {
  if (c.asked == 0) return "";
  return gofmt(
      "rtx: phone asked for %d packets; resent %d, over budget %d, too old %d, repeated too soon %d, no longer held %d",
      c.asked, c.resent, c.overBudget, c.tooOld, c.tooSoon, c.gone);
}

rtxResponder::rtxResponder(rtxOptions options) : opts_(std::move(options)) {
  if (!opts_.now) opts_.now = systemClock();
}

rtxResponder::~rtxResponder() = default;

rtc::RtpWriter rtxResponder::bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) {
  std::function<bool(std::span<const uint8_t>)> keyStart = video::isKeyframeStart;
  if (asciiLower(info.mimeType) == "video/h265") keyStart = video::isKeyframeStartH265;
  auto s = std::make_shared<Stream>(info.ssrc, next, std::move(keyStart));
  {
    std::lock_guard lk(mu_);
    streams_[info.ssrc] = s;
  }
  return [s, now = opts_.now, next = std::move(next)](const rtc::RtpHeader& h, std::span<const uint8_t> payload,
                                                      const rtc::Attributes& a) -> Result<size_t> {
    // Recorded before it is sent, so a quick NACK finds it. Packets with another SSRC pass through
    // unrecorded.
    if (h.ssrc == s->ssrc) s->record(h, payload, now());
    return next(h, payload, a);
  };
}

void rtxResponder::unbindLocalStream(const rtc::StreamInfo& info) {
  std::lock_guard lk(mu_);
  streams_.erase(info.ssrc);
}

bool rtxResponder::answer(const rtc::GenericNack& nack) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(nack.mediaSsrc);
    if (it == streams_.end()) {
      ++unknown_;
      return false;
    }
    // The shared pointer keeps the stream alive through answer() even if it is unbound or close()
    // clears the map meanwhile.
    s = it->second;
  }
  return s->answer(rtc::nackSequenceNumbers(nack.pairs), opts_.now());
}

rtc::RtcpReader rtxResponder::bindRtcpReader(rtc::RtcpReader next) {
  // Keeps the responder alive as long as the reader exists; this needs a shared owner, which
  // rtxFactory() provides.
  return [self = shared_from_this(), next = std::move(next)](std::span<const uint8_t> compound,
                                                            rtc::Attributes& a) -> Result<void> {
    return self->read(next, compound, a);
  };
}

Result<void> rtxResponder::read(const rtc::RtcpReader& next, std::span<const uint8_t> compound, rtc::Attributes& a) {
  {
    auto packets = a.rtcp(compound);
    if (!packets) return fail(packets.error());
    for (const auto& p : **packets) {
      const auto* nack = std::get_if<rtc::GenericNack>(&p);
      if (!nack) continue;
      {
        std::lock_guard lk(mu_);
        if (!streams_.contains(nack->mediaSsrc)) {
          ++unknown_;
          continue;
        }
      }
      if (opts_.onNack) opts_.onNack();
      if (!answer(*nack) || !opts_.onLost) continue;
      TimePoint now = opts_.now();
      {
        std::lock_guard lk(mu_);
        // Losses at 0, 200 and 350 ms call onLost at 0 and 350; the skipped one does not restart
        // the interval.
        if (lostAt_ && now - *lostAt_ < kLostEvery) continue;
        lostAt_ = now;
      }
      opts_.onLost();
    }
  }
  return next(compound, a);
}

void rtxResponder::close() {
  std::lock_guard lk(mu_);
  streams_.clear();
}

std::optional<rtxCounts> rtxResponder::totals(uint32_t ssrc) const {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) return std::nullopt;
    s = it->second;
  }
  std::lock_guard lk(s->mu);
  return s->total;
}

int64_t rtxResponder::unknownNacks() const {
  std::lock_guard lk(mu_);
  return unknown_;
}

rtc::InterceptorFactory rtxFactory(rtxOptions options) {
  // Each call builds a separate responder with its own copy of the options, so streams and
  // counters are not shared between them.
  return [options]() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::shared_ptr<rtc::Interceptor>(std::make_shared<rtxResponder>(options));
  };
}

}  // namespace quor::transport
