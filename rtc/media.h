// The media engine: the codecs and RTP header extensions a connection may use, and the
// negotiation of one offered audio or video section against them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/interceptor.h"
#include "rtc/sdp.h"

namespace quor::rtc {

enum class MediaKind { Audio, Video };

struct CodecCapability {
  std::string mimeType;  // "video/H264", "audio/opus", …
  uint32_t clockRate = 0;
  uint16_t channels = 0;  // audio only; 0 for video
  std::string fmtp;       // "key=value;key=value"
  std::vector<RtcpFeedback> feedback;
};

struct CodecParameters {
  CodecCapability capability;
  uint8_t payloadType = 0;
};

// The kind a MIME type names ("video/…" or "audio/…", any case); an error otherwise.
Result<MediaKind> mediaKindOf(std::string_view mimeType);

// The format parameters as key/value pairs, keys in lower case, in their order.
std::vector<std::pair<std::string, std::string>> parseFmtp(std::string_view fmtp);

// Whether an offered codec is the same as one of ours, the way browsers decide it: the
// name (any case), clock rate and channel count agree; for H.264 the packetization mode
// and the profile (not the level) agree; for H.265 the profile and tier agree.
bool codecMatches(const CodecCapability& ours, const RtpCodec& offered);

class MediaEngine {
 public:
  // Codecs are preferred in the order registered. A payload type or a MIME type that is
  // not audio or video is an error.
  Result<void> registerCodec(const CodecParameters& codec);
  Result<void> registerHeaderExtension(std::string uri, MediaKind kind);

  const std::vector<CodecParameters>& codecs() const { return codecs_; }
  std::vector<CodecParameters> codecs(MediaKind kind) const;
  bool hasHeaderExtension(std::string_view uri, MediaKind kind) const;

 private:
  std::vector<CodecParameters> codecs_;
  std::vector<std::pair<std::string, MediaKind>> extensions_;
};

// One offered audio or video section answered by our engine.
struct NegotiatedSection {
  MediaKind kind = MediaKind::Video;
  // The codecs both sides have, in our order of preference, each with the offer's payload
  // type and format parameters and the feedback both sides named.
  std::vector<CodecParameters> codecs;
  // The offered extensions we registered for the kind, with the offer's ids.
  std::vector<HeaderExtensionId> headerExtensions;
};

// The offer's kind must be "audio" or "video".
Result<NegotiatedSection> negotiateSection(const MediaEngine& engine, const MediaSection& offered);

// The negotiated codec a track of this capability sends with: the one that matches it
// exactly, else the first of the same MIME type; nothing when there is none.
const CodecParameters* codecForTrack(const NegotiatedSection& section, const CodecCapability& track);

// The FlexFEC codec of a section, when it was negotiated.
const CodecParameters* fecCodec(const NegotiatedSection& section);

}  // namespace quor::rtc
