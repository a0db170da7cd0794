/*
 * Wraps a stream's writer so that each media packet goes out first and, while protection is on, is
 * copied into the stream's group. The packet that closes a group also sends its repair packets
 * through the same next writer. The interceptor's lock guards its list of groups, and each group's
 * own lock guards its packets, encoder and counts.
 */
#include "host/transport/fec.h"

#include "common/log.h"
#include "common/strings.h"

namespace quor::transport {

std::string fecMode(const GetEnv& getenv, const std::string& configured) {
  std::string v = getenv("QUOR_FEC");
  // A set variable wins even when its text is no known mode: "on" over a configured "off" gives
  // "lossy".
  v = asciiLower(v.empty() ? configured : v);
  if (v == "off" || v == "always") return v;
  return "lossy";
}

fecGroup::fecGroup(uint8_t fecPayloadType, uint32_t fecSsrc) : enc_(fecPayloadType, fecSsrc, kFecFirstSequence) {}

std::vector<rtc::FlexfecPacket> fecGroup::add(const rtc::RtpHeader& h, std::span<const uint8_t> payload, bool on) {
  if (!on) return {};
  std::lock_guard lk(mu_);
  // A group must be consecutive, so a gap or repeat drops what was kept, including leftovers from
  // before protection was switched off. The cast lets 0 follow 65535.
  if (!pkts_.empty() && h.sequenceNumber != static_cast<uint16_t>(pkts_.back().h.sequenceNumber + 1)) pkts_.clear();
  pkts_.push_back(Kept{h, std::vector<uint8_t>(payload.begin(), payload.end())});
  if (!h.marker && pkts_.size() < kFecGroupMax) return {};
  std::vector<rtc::MediaPacketRef> refs;
  // These point into pkts_, which must not change until encode has returned.
  for (const auto& k : pkts_) refs.push_back({&k.h, k.p});
  size_t n = pkts_.size();
  // Rounds up: 4 packets get 1 repair packet, 5 get 2 and 16 get 4.
  auto repair = enc_.encode(refs, (n + kFecPacketsPerRepair - 1) / kFecPacketsPerRepair);
  pkts_.clear();
  if (!repair) {
    logPrintf("fec: %v", repair.error());
    return {};
  }
  made_ += static_cast<int64_t>(repair->size());
  covered_ += static_cast<int64_t>(n);
  return std::move(*repair);
}

int64_t fecGroup::made() const {
  std::lock_guard lk(mu_);
  return made_;
}

int64_t fecGroup::covered() const {
  std::lock_guard lk(mu_);
  return covered_;
}

rtc::RtpWriter fecInterceptor::bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) {
  if (opts_.mode == "off" || !info.fecPayloadType || !info.fecSsrc) return next;
  auto g = std::make_shared<fecGroup>(*info.fecPayloadType, *info.fecSsrc);
  {
    std::lock_guard lk(mu_);
    groups_.push_back(g);
  }
  return [g, ssrc = info.ssrc, mode = opts_.mode, lossy = opts_.lossy, next = std::move(next)](
             const rtc::RtpHeader& h, std::span<const uint8_t> payload, const rtc::Attributes& a) -> Result<size_t> {
    auto r = next(h, payload, a);
    if (h.ssrc != ssrc) return r;
    bool on = mode == "always" || (mode == "lossy" && lossy && lossy());
    // Repair results are ignored, so the caller sees only how the media packet fared.
    for (const auto& p : g->add(h, payload, on)) (void)next(p.header, p.payload, a);
    return r;
  };
}

int64_t fecInterceptor::made() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& g : groups_) n += g->made();
  return n;
}

int64_t fecInterceptor::covered() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& g : groups_) n += g->covered();
  return n;
}

rtc::InterceptorFactory fecFactory(fecOptions o) {
  return [o]() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::shared_ptr<rtc::Interceptor>(std::make_shared<fecInterceptor>(o));
  };
}

}  // namespace quor::transport
