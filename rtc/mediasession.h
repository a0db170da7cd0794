// The RTP side of one peer connection: its senders, their negotiation, the interceptor
// chain, SRTP, and incoming RTCP. Everything but the packet writers runs on the stack's
// event loop thread; the writers run on whatever thread sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/interceptor.h"
#include "rtc/media.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"
#include "rtc/track.h"

namespace quor::rtc {

class MediaSession {
 public:
  // Puts one datagram on the wire; any thread.
  using Transmit = std::function<void(std::span<const uint8_t>)>;

  static Result<std::unique_ptr<MediaSession>> create(std::shared_ptr<const MediaEngine> engine,
                                                      const Registry* interceptors, Transmit transmit);
  ~MediaSession();
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  Result<std::shared_ptr<RtpSender>> addTrack(std::shared_ptr<LocalTrack> track);

  // Negotiates the offer's accepted audio and video sections and places each sender in
  // one of its kind; the answers by section index. Takes effect with commit().
  std::map<size_t, MediaAnswer> answer(const SessionDescription& offer, const std::vector<size_t>& accepted);
  // The answer was set as the local description.
  void commit();
  // DTLS is up: streams flow from now on.
  Result<void> secure(SrtpProfile profile, std::span<const uint8_t> keyingMaterial, DtlsRole role);

  // Incoming SRTP and SRTCP, as the demultiplexer hands them over.
  void handleRtp(std::span<const uint8_t> datagram);
  void handleRtcp(std::span<const uint8_t> datagram);
  void close();

  struct Stats {
    uint64_t rtcpReceived = 0;
    uint64_t rtcpDropped = 0;  // failed SRTCP checks or malformed compounds
    uint64_t rtpIgnored = 0;   // we receive no media
  };
  Stats stats() const { return stats_; }

  struct Out;  // what the packet writers share

 private:
  MediaSession() = default;
  struct Placed {
    std::shared_ptr<RtpSender> sender;
    std::string mid;                  // the section it sends in, once placed
    std::optional<StreamInfo> next;   // negotiated, waiting for commit
    std::optional<StreamInfo> bound;  // what the chain and the track were bound with
  };
  void bindAll();
  void unbind(Placed& p);
  void deliverRtcp(std::span<const uint8_t> compound, Attributes& attrs);

  std::shared_ptr<const MediaEngine> engine_;
  std::shared_ptr<Chain> chain_;
  std::shared_ptr<Out> out_;
  RtcpReader reader_;
  std::string cname_;
  std::vector<Placed> senders_;
  bool secured_ = false;
  bool closed_ = false;
  Stats stats_;
};

}  // namespace quor::rtc
