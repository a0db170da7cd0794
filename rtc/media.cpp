/*
 * Matches the codecs and header extensions of an offer against the registered ones and picks the
 * codec a track sends with. Negotiation walks our codecs in registration order, pairs each with
 * the offered ones through codecMatches, and builds the result from our MIME type, clock rate and
 * channels plus the offer's payload type and format parameters. The format parameters decide a
 * match for H.264 and H.265 alone. The engine's two lists are the only lasting state; a negotiated
 * section is a copy, so a codec registered later does not reach it.
 */
#include "rtc/media.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/strings.h"
#include "common/gofmt.h"

namespace quor::rtc {
namespace {

// "video/H264" → "h264".
std::string subtype(std::string_view mime) {
  size_t slash = mime.find('/');
  return asciiLower(slash == std::string_view::npos ? mime : mime.substr(slash + 1));
}

// Keys arrive in lower case from parseFmtp, so key must be lower case too. The first of repeated
// keys wins, and the fallback covers an absent key only: "profile-id=" yields an empty string.
std::string fmtpValue(std::string_view fmtp, std::string_view key, std::string_view fallback) {
  for (auto& [k, v] : parseFmtp(fmtp)) {
    if (k == key) return v;
  }
  return std::string(fallback);
}

// H.264 profiles as the profile-level-id's first two bytes give them: the profile_idc
// and which constraint flags must be set or clear (the level byte does not count).
enum H264Profile : int { ConstrainedBaseline = 1, Baseline, Main, Extended, High, ConstrainedHigh };

// A row matches when idc is equal and the flag byte under mask equals value. Rows of one idc
// exclude each other, so their order does not decide; a new row should keep that.
struct ProfilePattern {
  uint8_t idc;
  uint8_t mask;   // the constraint bits that decide
  uint8_t value;  // their values
  int profile;
};

// Bit 7 is constraint_set0 … bit 2 constraint_set5; the low two bits are reserved.
constexpr ProfilePattern kH264Profiles[] = {
    {0x42, 0x4F, 0x40, ConstrainedBaseline},  // set1
    {0x4D, 0x8F, 0x80, ConstrainedBaseline},  // set0 on Main
    {0x58, 0xCF, 0xC0, ConstrainedBaseline},  // set0 and set1 on Extended
    {0x42, 0x4F, 0x00, Baseline},
    {0x58, 0xCF, 0x80, Baseline},
    {0x4D, 0xAF, 0x00, Main},
    {0x58, 0xCF, 0x00, Extended},
    {0x64, 0xFF, 0x00, High},
    {0x64, 0xFF, 0x0C, ConstrainedHigh},
};

// A profile of the table, or for the other High-family profiles 0x100 plus the idc.
std::optional<int> h264Profile(std::string_view fmtp) {
  std::string id = fmtpValue(fmtp, "profile-level-id", "42001f");  // the default of the payload format
  // Three bytes in hex: "42e01f" gives idc 0x42 and iop 0xe0, and the last byte is dropped. 0xe0 &
  // 0x4F is 0x40, so the first row makes it ConstrainedBaseline.
  if (id.size() != 6) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v, 16);
  // from_chars stops without an error at the first character that is no hex digit, so the end
  // pointer must be checked as well; "42e0zz" would otherwise pass as 0x42e0.
  if (ec != std::errc() || p != id.data() + id.size()) return std::nullopt;
  auto idc = static_cast<uint8_t>(v >> 16);
  auto iop = static_cast<uint8_t>(v >> 8);
  for (const auto& pat : kH264Profiles) {
    if (pat.idc == idc && (iop & pat.mask) == pat.value) return pat.profile;
  }
  // Other High-family profiles are told apart by their idc alone.
  if (idc == 0x6E || idc == 0x7A || idc == 0xF4) return 0x100 + idc;
  return std::nullopt;
}

bool sameH264(std::string_view ours, std::string_view offered) {
  if (fmtpValue(ours, "packetization-mode", "0") != fmtpValue(offered, "packetization-mode", "0")) return false;
  auto a = h264Profile(ours);
  auto b = h264Profile(offered);
  // A profile that cannot be read or is not in the table matches nothing, not even an equal
  // string.
  return a && b && *a == *b;
}

// Values are compared as text after the defaults are filled in, so an absent profile-id equals "1"
// but "01" does not.
bool sameH265(std::string_view ours, std::string_view offered) {
  return fmtpValue(ours, "profile-id", "1") == fmtpValue(offered, "profile-id", "1") &&
         fmtpValue(ours, "tier-flag", "0") == fmtpValue(offered, "tier-flag", "0");
}

// Splits at the first space: "nack pli" becomes {"nack", "pli"} and "nack" becomes {"nack", ""}.
RtcpFeedback parseFeedback(std::string_view fb) {
  fb = trimSpace(fb);
  size_t space = fb.find(' ');
  if (space == std::string_view::npos) return {std::string(fb), ""};
  return {std::string(fb.substr(0, space)), std::string(trimSpace(fb.substr(space + 1)))};
}

}  // namespace

Result<MediaKind> mediaKindOf(std::string_view mimeType) {
  std::string m = asciiLower(mimeType);
  if (m.starts_with("video/")) return MediaKind::Video;
  if (m.starts_with("audio/")) return MediaKind::Audio;
  return failf("%q is not an audio or video type", mimeType);
}

std::vector<std::pair<std::string, std::string>> parseFmtp(std::string_view fmtp) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!fmtp.empty()) {
    size_t semi = fmtp.find(';');
    // Without a semicolon semi is npos and substr takes the whole rest. Empty items, as in
    // "a=1;;b", are skipped, and repeated keys are kept.
    std::string_view item = trimSpace(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) out.emplace_back(asciiLower(item), "");
    else out.emplace_back(asciiLower(trimSpace(item.substr(0, eq))), std::string(trimSpace(item.substr(eq + 1))));
  }
  return out;
}

bool codecMatches(const CodecCapability& ours, const RtpCodec& offered) {
  std::string name = subtype(ours.mimeType);
  if (name != asciiLower(offered.name) || ours.clockRate != static_cast<uint32_t>(offered.clockRate)) return false;
  // With channels 0 on our side the count is not compared. An offer that names none counts as
  // mono, so it matches 1 and not 2.
  if (ours.channels > 0) {
    int offeredChannels = offered.channels > 0 ? offered.channels : 1;
    if (offeredChannels != ours.channels) return false;
  }
  if (name == "h264") return sameH264(ours.fmtp, offered.fmtp);
  if (name == "h265") return sameH265(ours.fmtp, offered.fmtp);
  return true;
}

// Payload types are unique across audio and video together. The checks come before the insertion,
// so a refused codec leaves the list as it was.
Result<void> MediaEngine::registerCodec(const CodecParameters& codec) {
  if (auto k = mediaKindOf(codec.capability.mimeType); !k) return fail(k.error());
  if (codec.payloadType > 127) return failf("payload type %d is out of range", codec.payloadType);
  for (const auto& c : codecs_) {
    if (c.payloadType == codec.payloadType) return failf("payload type %d is registered twice", codec.payloadType);
  }
  codecs_.push_back(codec);
  return {};
}

Result<void> MediaEngine::registerHeaderExtension(std::string uri, MediaKind kind) {
  if (uri.empty()) return fail("a header extension needs a URI");
  // Registering the same URI and kind again succeeds and changes nothing.
  if (!hasHeaderExtension(uri, kind)) extensions_.emplace_back(std::move(uri), kind);
  return {};
}

std::vector<CodecParameters> MediaEngine::codecs(MediaKind kind) const {
  std::vector<CodecParameters> out;
  for (const auto& c : codecs_) {
    if (mediaKindOf(c.capability.mimeType) == kind) out.push_back(c);
  }
  return out;
}

bool MediaEngine::hasHeaderExtension(std::string_view uri, MediaKind kind) const {
  return std::any_of(extensions_.begin(), extensions_.end(),
                     [&](const auto& e) { return e.first == uri && e.second == kind; });
}

Result<NegotiatedSection> negotiateSection(const MediaEngine& engine, const MediaSection& offered) {
  NegotiatedSection out;
  if (offered.kind == "video") out.kind = MediaKind::Video;
  else if (offered.kind == "audio") out.kind = MediaKind::Audio;
  else return failf("a %q section carries no audio or video", offered.kind);
  // Marks offered codecs already answered, so that two of ours cannot claim the same payload type;
  // the one registered first gets it. One of ours may still take several offered entries, as the
  // inner loop goes on after a match.
  std::vector<bool> taken(offered.codecs.size(), false);
  for (const auto& ours : engine.codecs(out.kind)) {
    for (size_t i = 0; i < offered.codecs.size(); ++i) {
      const RtpCodec& o = offered.codecs[i];
      if (taken[i] || o.payloadType < 0 || o.payloadType > 127 || !codecMatches(ours.capability, o)) continue;
      taken[i] = true;
      CodecParameters c;
      c.capability.mimeType = ours.capability.mimeType;
      c.capability.clockRate = ours.capability.clockRate;
      c.capability.channels = ours.capability.channels;
      // The offer's parameters replace ours, so a level that differs from ours is answered as
      // offered.
      c.capability.fmtp = o.fmtp;
      for (const auto& fb : o.feedback) {
        RtcpFeedback f = parseFeedback(fb);
        bool both = std::any_of(ours.capability.feedback.begin(), ours.capability.feedback.end(),
                                [&](const RtcpFeedback& x) { return x.type == f.type && x.parameter == f.parameter; });
        if (both) c.capability.feedback.push_back(f);
      }
      c.payloadType = static_cast<uint8_t>(o.payloadType);
      out.codecs.push_back(std::move(c));
    }
  }
  for (const auto& e : offered.extensions) {
    // The range keeps the cast to uint8_t below from changing the id.
    if (e.id >= 1 && e.id <= 255 && engine.hasHeaderExtension(e.uri, out.kind)) {
      out.headerExtensions.push_back({e.uri, static_cast<uint8_t>(e.id)});
    }
  }
  return out;
}

// The pointer leads into section.codecs and holds only while that vector lives unchanged.
const CodecParameters* codecForTrack(const NegotiatedSection& section, const CodecCapability& track) {
  for (const auto& c : section.codecs) {
    // Dresses the negotiated codec as an offered one to reuse codecMatches, which does not read
    // feedback; that is why the list stays empty.
    RtpCodec asOffered{c.payloadType, subtype(c.capability.mimeType), static_cast<int>(c.capability.clockRate),
                       c.capability.channels, c.capability.fmtp, {}};
    if (codecMatches(track, asOffered)) return &c;
  }
  // Parameters no longer count here: an H.264 High track still gets a Baseline codec if that is
  // all that was negotiated.
  for (const auto& c : section.codecs) {
    if (asciiLower(c.capability.mimeType) == asciiLower(track.mimeType)) return &c;
  }
  return nullptr;
}

const CodecParameters* fecCodec(const NegotiatedSection& section) {
  for (const auto& c : section.codecs) {
    if (subtype(c.capability.mimeType) == "flexfec-03") return &c;
  }
  return nullptr;
}

}  // namespace quor::rtc
