// Session descriptions: reading a browser's offer and writing our answer to it.
// The stack only ever answers, over one bundled ICE/DTLS transport.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quor::rtc {

// An offer larger than this is refused before it is read; browsers' offers stay far below it.
inline constexpr size_t kMaxSdpBytes = 65536;

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view toString(Direction d);

// A certificate fingerprint as SDP writes it: "sha-256 AB:CD:...".
struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::vector<uint8_t> digest;
  // "AB:CD:..." upper-case hex pairs.
  std::string hex() const;
  bool operator==(const Fingerprint&) const = default;
};
Result<Fingerprint> parseFingerprint(std::string_view value);

struct RtpCodec {
  int payloadType = 0;
  std::string name;  // "H264", "opus", ...
  int clockRate = 0;
  int channels = 0;  // 0 when the rtpmap gives none
  std::string fmtp;
  std::vector<std::string> feedback;  // rtcp-fb values, e.g. "nack pli"
};

struct HeaderExtension {
  int id = 0;
  std::string uri;
};

struct MediaSection {
  std::string kind;  // "audio", "video", "application", or another media name
  uint16_t port = 9;
  std::string protocol;              // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  std::string mid;
  Direction direction = Direction::SendRecv;
  bool rtcpMux = false;
  bool rtcpRsize = false;
  // ICE and DTLS attributes: the section's own, else the session's.
  std::string iceUfrag;
  std::string icePwd;
  std::vector<std::string> iceOptions;
  std::optional<Fingerprint> fingerprint;
  std::string setup;  // "actpass", "active", "passive"
  std::optional<uint16_t> sctpPort;
  std::optional<uint64_t> maxMessageSize;
  std::vector<RtpCodec> codecs;  // in the order of the m-line
  std::vector<HeaderExtension> extensions;
  std::vector<std::string> candidates;  // "candidate:..." values
  bool endOfCandidates = false;

  bool isDataChannel() const;
  bool isRtp() const;
};

struct SessionDescription {
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  std::vector<MediaSection> media;
  const MediaSection* findMid(std::string_view mid) const;
};

Result<SessionDescription> parseSdp(std::string_view text);

// What our answer says about one audio or video section that a media engine answered.
struct MediaAnswer {
  std::vector<RtpCodec> codecs;  // with the offer's payload types; none rejects the section
  std::vector<HeaderExtension> extensions;
  Direction direction = Direction::RecvOnly;
  // Our stream in the section, when we send one.
  struct Stream {
    uint32_t ssrc = 0;
    std::optional<uint32_t> fecSsrc;  // the FlexFEC stream that protects it
    std::string cname;
    std::string streamId;
    std::string trackId;
  };
  std::optional<Stream> send;
};

// What our answer says about us.
struct AnswerOptions {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintSHA256;  // "AB:CD:..."
  std::string setup = "active";
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;
  std::vector<std::string> candidates;  // "candidate:..." values gathered so far
  bool endOfCandidates = false;
  uint64_t sessionId = 1;
  uint64_t sessionVersion = 2;
  // Audio and video sections by their index in the offer; a section without an entry
  // mirrors the offer's codecs and at most receives.
  std::map<size_t, MediaAnswer> media;
};

// The sections of an offer that our single bundled transport carries, by index; the
// first one is where the transport's candidates are written. Empty when none can be.
std::vector<size_t> acceptedSections(const SessionDescription& offer);

// Our answer: every m-line of the offer in order with its mid. Accepted sections carry
// our ICE credentials, fingerprint and setup role; data channels their SCTP port and
// message size; audio and video what their MediaAnswer says (without one they keep the
// offer's payload types and are recvonly or inactive). Other sections, and answered ones
// with no codec in common (unless they carry the transport), are rejected with port 0.
std::string writeAnswer(const SessionDescription& offer, const AnswerOptions& options);

// The DTLS role our answer takes for the offer's setup attribute: "active" (we are the
// DTLS client) unless the offer insists on being active itself.
std::string answerSetup(std::string_view offerSetup);

}  // namespace quor::rtc
