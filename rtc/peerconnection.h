// A WebRTC peer connection that answers a browser's offer: ICE (libnice), DTLS and SCTP
// data channels over one bundled transport. Callbacks arrive on the stack's event loop
// thread and must not block it for long; methods may be called from any thread,
// callbacks included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/certificate.h"
#include "rtc/datachannel.h"
#include "rtc/ice.h"
#include "rtc/interceptor.h"
#include "rtc/media.h"
#include "rtc/network.h"
#include "rtc/track.h"

namespace quor::rtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view toString(PeerConnectionState s);

// A candidate as the W3C candidate-init dictionary carries it.
struct IceCandidate {
  std::string candidate;  // "candidate:..."; empty for the end of candidates
  std::string sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::string usernameFragment;
};

struct PeerConnectionConfig {
  std::vector<IceServer> iceServers;
  TransportPolicy transportPolicy = TransportPolicy::All;
  // Our DTLS identity; a fresh one is made for the connection when none is given.
  std::optional<Certificate> certificate;
  IceTiming timing;
  // Local addresses ICE may use for host candidates; empty means every interface.
  std::vector<std::string> allowedAddresses;
  // The largest data channel message we take, announced in the answer (browsers do 262144).
  size_t maxMessageSize = 262144;
  // The codecs and header extensions media tracks may use; without an engine the
  // connection carries data channels only and answers audio and video receive-only.
  std::shared_ptr<const MediaEngine> media;
  // The interceptors around every local stream and the connection's RTCP, a fresh set
  // per connection; none when empty.
  std::shared_ptr<const Registry> interceptors;
  // Every DTLS, SRTP and SRTCP datagram passes it, both ways.
  std::shared_ptr<NetworkHook> network;
};

class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(PeerConnectionConfig config);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The peer's offer; a later offer renegotiates (an ICE restart when its credentials
  // changed or restartIce was called). Resolves ICE server names: it may block on DNS.
  Result<void> setRemoteDescription(std::string_view offerSdp);
  Result<std::string> createAnswer();
  // Takes the answer createAnswer made (changed answers are not supported).
  Result<void> setLocalDescription(std::string_view answerSdp);
  // The answer with the local candidates gathered so far. Candidates gathered before
  // setLocalDescription appear only here; later ones also go to onLocalCandidate.
  std::string localDescription() const;
  // A track to send. Add it before the offer that should carry it is answered: it takes
  // the first audio or video section of its kind that lets us send.
  Result<std::shared_ptr<RtpSender>> addTrack(std::shared_ptr<LocalTrack> track);
  // A remote candidate, at any time: one that comes before the offer is kept until the
  // offer is set; an mDNS one is skipped.
  Result<void> addIceCandidate(const IceCandidate& candidate);

  void onLocalCandidate(std::function<void(const IceCandidate&)> cb);
  void onGatheringDone(std::function<void()> cb);
  void onConnectionStateChange(std::function<void(PeerConnectionState)> cb);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);

  PeerConnectionState connectionState() const;
  // The nominated candidate pair, once ICE has one.
  std::optional<CandidatePair> selectedPair() const;
  const Certificate& certificate() const;
  // SHA-256 fingerprints, "AB:CD:...": ours, and the peer's once DTLS is up.
  std::string localFingerprint() const;
  std::string remoteFingerprint() const;
  // The exported DTLS-SRTP keying material and its profile id, once DTLS is up.
  std::vector<uint8_t> srtpKeyingMaterial() const;
  uint16_t srtpProfile() const;

  // The next answer restarts ICE with fresh credentials.
  void restartIce();
  // Ends the connection: channels close without callbacks, the peer is told (SCTP
  // abort, DTLS close_notify), and the state becomes closed. No callback follows.
  void close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quor::rtc
