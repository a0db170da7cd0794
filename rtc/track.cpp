/*
 * Sends RTP under the negotiated payload type and SSRC, and queues RTCP for a reader. bind()
 * installs an immutable binding; writeRtp() picks it up, stamps a copy of the header and calls the
 * binding's writer, or counts a drop when there is none. RtpSender keeps the stream info and the
 * RTCP queue.
 */
#include "rtc/track.h"

#include <algorithm>

namespace quor::rtc {
namespace {

// RTCP compounds kept for a sender nobody reads: about ten seconds of a browser's reports.
constexpr size_t kRtcpBacklog = 64;

}  // namespace

LocalTrack::LocalTrack(CodecCapability codec, std::string id, std::string streamId)
    : codec_(std::move(codec)), id_(std::move(id)), streamId_(std::move(streamId)) {}

Result<size_t> LocalTrack::writeRtp(const RtpHeader& header, std::span<const uint8_t> payload) {
  std::shared_ptr<const Binding> b;
  {
    // Only the pointer is copied under the lock, so a slow writer does not hold up bind(). The
    // shared_ptr keeps the binding alive if unbind() runs meanwhile, so a write already under way
    // may finish after unbind() returns.
    std::lock_guard lk(mu_);
    b = binding_;
  }
  if (!b) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return size_t{0};
  }
  RtpHeader h = header;
  h.payloadType = b->info.payloadType;
  h.ssrc = b->info.ssrc;
  return b->writer(h, payload, Attributes{});
}

Result<size_t> LocalTrack::writeRtp(std::span<const uint8_t> packet) {
  auto p = parseRtp(packet);
  if (!p) return fail(p.error());
  return writeRtp(p->header, p->payload);
}

std::optional<StreamInfo> LocalTrack::streamInfo() const {
  std::lock_guard lk(mu_);
  if (!binding_) return std::nullopt;
  return binding_->info;
}

void LocalTrack::bind(std::shared_ptr<const Binding> b) {
  std::lock_guard lk(mu_);
  binding_ = std::move(b);
}

void LocalTrack::unbind() {
  std::lock_guard lk(mu_);
  binding_.reset();
}

RtpSender::RtpSender(std::shared_ptr<LocalTrack> track, uint32_t ssrc, uint32_t fecSsrc)
    : track_(std::move(track)), ssrc_(ssrc), fecSsrc_(fecSsrc), rtcp_(kRtcpBacklog) {}

std::optional<StreamInfo> RtpSender::streamInfo() const {
  std::lock_guard lk(mu_);
  return info_;
}

uint8_t RtpSender::headerExtensionId(std::string_view uri) const {
  std::lock_guard lk(mu_);
  // 0 also stands for no stream info yet; callers cannot tell the two apart.
  return info_ ? info_->extensionId(uri) : 0;
}

Result<std::vector<RtcpPacket>> RtpSender::readRtcp() {
  auto v = rtcp_.recv();
  if (!v) return fail("the connection has closed");
  return std::move(*v);
}

void RtpSender::setStreamInfo(std::optional<StreamInfo> info) {
  std::lock_guard lk(mu_);
  info_ = std::move(info);
}

void RtpSender::deliver(std::vector<RtcpPacket> packets) { rtcp_.offer(std::move(packets)); }

void RtpSender::close() { rtcp_.close(); }

}  // namespace quor::rtc
