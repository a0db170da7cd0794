// Local media: a track that sends pre-packetised RTP, and the sender a peer connection
// makes for it. The stack stamps the negotiated payload type and SSRC on every packet and
// runs it through the interceptor chain, SRTP and ICE.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "rtc/interceptor.h"
#include "rtc/media.h"

namespace quor::rtc {

class LocalTrack {
 public:
  LocalTrack(CodecCapability codec, std::string id, std::string streamId);
  LocalTrack(const LocalTrack&) = delete;
  LocalTrack& operator=(const LocalTrack&) = delete;

  const CodecCapability& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

  // Sends one packet: every header field is kept but the payload type and SSRC, which
  // become the negotiated ones. Until the connection is negotiated and secured, and once
  // it has closed, packets are dropped (and counted) and 0 is returned; otherwise the
  // bytes put on the wire.
  Result<size_t> writeRtp(const RtpHeader& header, std::span<const uint8_t> payload);
  // The same for a whole RTP packet; one that does not parse is an error.
  Result<size_t> writeRtp(std::span<const uint8_t> packet);
  // The negotiated stream while the track is bound.
  std::optional<StreamInfo> streamInfo() const;
  uint64_t dropped() const { return dropped_.load(); }

 private:
  friend class MediaSession;
  struct Binding {
    StreamInfo info;
    RtpWriter writer;
  };
  void bind(std::shared_ptr<const Binding> b);
  void unbind();

  CodecCapability codec_;
  std::string id_;
  std::string streamId_;
  mutable std::mutex mu_;
  std::shared_ptr<const Binding> binding_;
  std::atomic<uint64_t> dropped_{0};
};

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<LocalTrack> track, uint32_t ssrc, uint32_t fecSsrc);
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

  const std::shared_ptr<LocalTrack>& track() const { return track_; }
  uint32_t ssrc() const { return ssrc_; }
  // The SSRC of the FlexFEC stream that protects it, when FlexFEC is negotiated.
  uint32_t fecSsrc() const { return fecSsrc_; }
  // The stream as the last answer negotiated it: payload type, codec, header extensions
  // and the FlexFEC stream when there is one. Nothing before an answer carried the track.
  std::optional<StreamInfo> streamInfo() const;
  // The negotiated id of the header extension with this URI; 0 when not negotiated.
  uint8_t headerExtensionId(std::string_view uri) const;

  // Waits for the next RTCP packets about this stream (and those that name no stream);
  // an error once the connection has closed. Packets that arrive while nobody reads are
  // kept up to a bound, then dropped.
  Result<std::vector<RtcpPacket>> readRtcp();

 private:
  friend class MediaSession;
  void setStreamInfo(std::optional<StreamInfo> info);
  void deliver(std::vector<RtcpPacket> packets);
  void close();

  std::shared_ptr<LocalTrack> track_;
  uint32_t ssrc_;
  uint32_t fecSsrc_;
  mutable std::mutex mu_;
  std::optional<StreamInfo> info_;
  Chan<std::vector<RtcpPacket>> rtcp_;
};

}  // namespace quor::rtc
