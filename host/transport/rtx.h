// The agent's retransmission responder. It keeps the last 1024 packets of every local
// stream and resends those the phone's generic NACKs ask for, as first sent (same SSRC,
// payload type and sequence number), within a budget: resends may use about 30 % of the
// stream's recent send rate, packets too old to help are not resent, a packet is not
// resent twice within 40 ms, and packets of the current keyframe may be repaired beyond
// the budget up to the keyframe's own size. A loss in the current picture that cannot be
// repaired is reported through onLost (at most every 300 ms), and every NACK for a known
// stream through onNack.
//
// Threads: each stream's writer is called by that stream's writing task; the RTCP reader
// by the connection's RTCP task. Each stream has its own lock; onNack and onLost are
// called with no lock held, on the RTCP task.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/transport/env.h"
#include "rtc/interceptor.h"

namespace quor::transport {

inline constexpr size_t kRtxHistory = 1024;

struct rtxOptions {
  Clock now;                    // empty: the steady clock
  std::function<void()> onLost;  // an unrepaired loss in the current picture; may be empty
  std::function<void()> onNack;  // every NACK for a known stream; may be empty
};

// What one stream was asked and did.
struct rtxCounts {
  int64_t asked = 0, resent = 0, overBudget = 0, tooOld = 0, tooSoon = 0, gone = 0;
};

// Empty when nothing was asked; else "rtx: phone asked for %d packets; resent %d, ...".
std::string rtxSummary(const rtxCounts& c);

class rtxResponder final : public rtc::NoOpInterceptor, public std::enable_shared_from_this<rtxResponder> {
 public:
  explicit rtxResponder(rtxOptions options);
  ~rtxResponder() override;
  rtc::RtpWriter bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) override;
  void unbindLocalStream(const rtc::StreamInfo& info) override;
  rtc::RtcpReader bindRtcpReader(rtc::RtcpReader next) override;
  void close() override;

  // Answers one NACK now; true when a needed packet could not be repaired. A NACK for an
  // unknown stream answers nothing (false).
  bool answer(const rtc::GenericNack& nack);
  // Totals of a stream since it was bound (not reset by the periodic summary).
  std::optional<rtxCounts> totals(uint32_t ssrc) const;
  // NACKs that named no stream of ours.
  int64_t unknownNacks() const;

  struct Stream;

 private:
  Result<void> read(const rtc::RtcpReader& next, std::span<const uint8_t> compound, rtc::Attributes& a);

  rtxOptions opts_;
  mutable std::mutex mu_;  // guards streams_ and the lost-report time
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::optional<TimePoint> lostAt_;
  int64_t unknown_ = 0;
};

// Makes one responder per peer connection.
rtc::InterceptorFactory rtxFactory(rtxOptions options);

}  // namespace quor::transport
