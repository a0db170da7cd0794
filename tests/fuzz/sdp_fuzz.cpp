// libFuzzer target for the offer parser and what reads its result: any text parses or is
// refused; a parsed offer can be negotiated against the agent's codecs and answered, and
// the answer parses again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/media.h"
#include "rtc/sdp.h"

namespace {

// Built on the first call and shared by every later input, so setup runs once per process. The
// fuzz target indexes codecs()[1], so at least two codecs must stay registered.
const quor::rtc::MediaEngine& engine() {
  using namespace quor::rtc;
  static const MediaEngine e = [] {
    MediaEngine m;
    std::vector<RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}};
    (void)m.registerCodec({{"video/H265", 90000, 0, "profile-id=1;tier-flag=0", fb}, 116});
    (void)m.registerCodec({{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=64001f", fb}, 112});
    (void)m.registerCodec({{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", fb}, 106});
    (void)m.registerCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111});
    (void)m.registerCodec({{"video/flexfec-03", 90000, 0, "repair-window=10000000", {}}, 113});
    (void)m.registerHeaderExtension("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", MediaKind::Video);
    return m;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parseSdp(text);
  if (!offer) return 0;
  // These transport values are constants, so the answer varies only with the offer.
  AnswerOptions a;
  a.iceUfrag = "ufrag";
  a.icePwd = "passwordpasswordpassword";
  a.fingerprintSHA256 = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  // The index i is the section's place in the offer, and its answer is stored under the same i. A
  // section that is skipped leaves no entry in a.media, yet writeAnswer still runs with the whole
  // offer.
  for (size_t i : acceptedSections(*offer)) {
    const MediaSection& m = offer->media[i];
    if (m.isDataChannel()) continue;
    auto n = negotiateSection(engine(), m);
    if (!n) continue;
    MediaAnswer ans;
    // Payload type, clock rate, channels and fmtp come from the negotiation, while the name is a
    // fixed "X" and the feedback list stays empty.
    for (const auto& c : n->codecs) {
      ans.codecs.push_back({c.payloadType, "X", static_cast<int>(c.capability.clockRate), c.capability.channels,
                            c.capability.fmtp, {}});
    }
    for (const auto& e : n->headerExtensions) ans.extensions.push_back({e.id, e.uri});
    (void)codecForTrack(*n, engine().codecs()[1].capability);
    a.media[i] = ans;
  }
  std::string answer = writeAnswer(*offer, a);
  // The answer is written for every parsed offer, but it must parse again only when at least one
  // section was accepted.
  if (!acceptedSections(*offer).empty() && !parseSdp(answer)) __builtin_trap();
  return 0;
}
