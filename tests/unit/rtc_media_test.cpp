/*
 * Checks codec negotiation from single comparisons up to the written SDP answer. The codec tests
 * decide when two descriptions are the same codec; the negotiation tests then match an engine's
 * registered codecs against an offered section and pick the payload type for a track. The last
 * test feeds hand-made answer options to the SDP writer and parses its output again. A shared
 * helper builds the engine, with FlexFEC as a switch, and its registration order matters because
 * it becomes the order of preference.
 */
#include "rtc/media.h"

#include <gtest/gtest.h>

#include "rtc/sdp.h"
#include "tests/unit/rtc_offer_fixture.h"

namespace quor::rtc {
namespace {

constexpr char kPlayoutDelay[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
const std::vector<RtcpFeedback> kFeedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
constexpr char kHigh[] = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f";
constexpr char kConstrainedBaseline[] = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// High is registered before constrained baseline, which makes it the preferred H.264 entry. The
// numbers 112, 106, 111 and 113 are our own payload types; a negotiated section uses the offer's
// numbers instead. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
MediaEngine agentEngine(bool fec) {
  MediaEngine e;
  EXPECT_TRUE(e.registerCodec({{"video/H264", 90000, 0, kHigh, kFeedback}, 112}));
  EXPECT_TRUE(e.registerCodec({{"video/H264", 90000, 0, kConstrainedBaseline, kFeedback}, 106}));
  EXPECT_TRUE(e.registerCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}));
  if (fec) {
    EXPECT_TRUE(e.registerCodec({{"video/flexfec-03", 90000, 0, "repair-window=10000000", {}}, 113}));
  }
  EXPECT_TRUE(e.registerHeaderExtension(kPlayoutDelay, MediaKind::Video));
  return e;
}

// In a profile-level-id the first two hex digits give the profile, the next two the constraint
// flags and the last two the level. So 42e01f and 42e034 differ in level alone and match, while
// 42001f lacks the constraint flags and is another profile. A malformed value, such as the five
// digits of 64001, must not fall back to a default that matches.
TEST(CodecMatch, FollowsPacketizationModeAndProfileNotLevel) {
  struct Case {
    const char* ours;
    const char* offered;
    bool match;
  } cases[] = {
      {kConstrainedBaseline, "packetization-mode=1;profile-level-id=42e01f", true},
      {kConstrainedBaseline, "packetization-mode=1;profile-level-id=42e034", true},   // another level
      {kConstrainedBaseline, "packetization-mode=1;profile-level-id=42C02A", true},   // upper-case hex, set1 via 0xC0
      {kConstrainedBaseline, "packetization-mode=1;profile-level-id=4d801f", true},   // constrained baseline via Main
      {kConstrainedBaseline, "packetization-mode=0;profile-level-id=42e01f", false},  // mode differs
      {kConstrainedBaseline, "profile-level-id=42e01f", false},                       // mode defaults to 0
      {kConstrainedBaseline, "packetization-mode=1;profile-level-id=42001f", false},  // plain baseline
      {kConstrainedBaseline, "packetization-mode=1", false},                          // the default is baseline
      {kHigh, "packetization-mode=1;profile-level-id=640c1f", false},                 // constrained high
      {kHigh, "packetization-mode=1;profile-level-id=f4001f", false},                 // high 4:4:4
      {kHigh, "packetization-mode=1;profile-level-id=640028", true},
      {kHigh, "packetization-mode=1;profile-level-id=64001", false},  // malformed
      {kHigh, "packetization-mode=1;profile-level-id=zz001f", false},
  };
  for (const auto& c : cases) {
    // The payload type 102 is arbitrary and takes no part in the match. Our side names the codec
    // as "video/H264" and the offer as plain "H264", so only the part after the slash can be
    // compared.
    RtpCodec offered{102, "H264", 90000, 0, c.offered, {}};
    EXPECT_EQ(codecMatches({"video/H264", 90000, 0, c.ours, {}}, offered), c.match) << c.ours << " vs " << c.offered;
  }
}

TEST(CodecMatch, NameClockChannelsAndH265Profile) {
  // Each refusal below changes one property from the accepted Opus line: the channels, the clock
  // rate or the name. Letter case in the name does not count.
  CodecCapability opus{"audio/opus", 48000, 2, "", {}};
  EXPECT_TRUE(codecMatches(opus, {111, "OPUS", 48000, 2, "", {}}));
  EXPECT_FALSE(codecMatches(opus, {111, "opus", 48000, 1, "", {}}));
  EXPECT_FALSE(codecMatches(opus, {111, "opus", 48000, 0, "", {}}));  // no channel count means one
  EXPECT_FALSE(codecMatches(opus, {111, "opus", 16000, 2, "", {}}));
  EXPECT_FALSE(codecMatches(opus, {111, "G722", 48000, 2, "", {}}));

  // Profile and tier decide here. The level may differ, 153 against 93, and a parameter absent
  // from the offer takes its default, so an empty format line still matches profile 1 and tier 0.
  CodecCapability h265{"video/H265", 90000, 0, "level-id=153;profile-id=1;tier-flag=0;tx-mode=SRST", {}};
  EXPECT_TRUE(codecMatches(h265, {116, "H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0", {}}));
  EXPECT_TRUE(codecMatches(h265, {116, "H265", 90000, 0, "", {}}));  // main profile, main tier by default
  EXPECT_FALSE(codecMatches(h265, {116, "H265", 90000, 0, "profile-id=2", {}}));
  EXPECT_FALSE(codecMatches(h265, {116, "H265", 90000, 0, "profile-id=1;tier-flag=1", {}}));
}

TEST(MediaEngine, RefusesDuplicatePayloadTypesAndNonMediaTypes) {
  MediaEngine e;
  EXPECT_TRUE(e.registerCodec({{"video/H264", 90000, 0, "", {}}, 106}));
  EXPECT_FALSE(e.registerCodec({{"audio/opus", 48000, 2, "", {}}, 106}));
  EXPECT_FALSE(e.registerCodec({{"text/plain", 1000, 0, "", {}}, 50}));
  // A payload type has seven bits in the RTP header, so 127 is the highest and 128 must be
  // refused.
  EXPECT_FALSE(e.registerCodec({{"video/VP8", 90000, 0, "", {}}, 128}));
  EXPECT_FALSE(e.registerHeaderExtension("", MediaKind::Video));
  // The Opus entry refused for reusing 106 must leave nothing behind in the audio list.
  EXPECT_EQ(e.codecs(MediaKind::Audio).size(), 0u);
}

TEST(Negotiate, ChromiumVideoOfferAgainstTheAgentsCodecs) {
  auto offer = parseSdp(testing::chromiumOffer());
  ASSERT_TRUE(offer) << offer.error().text();
  auto n = negotiateSection(agentEngine(true), offer->media[0]);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->kind, MediaKind::Video);
  // Chromium offers no 64001f: only the constrained-baseline entry (108) and FlexFEC (49).
  ASSERT_EQ(n->codecs.size(), 2u);
  // The number comes from the offer: we registered this codec as 106 and FlexFEC as 113, but the
  // section uses 108 and 49, which the other side knows.
  EXPECT_EQ(n->codecs[0].payloadType, 108);
  EXPECT_EQ(n->codecs[0].capability.mimeType, "video/H264");
  EXPECT_EQ(n->codecs[0].capability.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // transport-cc is offered but not ours.
  ASSERT_EQ(n->codecs[0].capability.feedback.size(), 4u);
  EXPECT_EQ(n->codecs[0].capability.feedback[1].type, "ccm");
  EXPECT_EQ(n->codecs[0].capability.feedback[1].parameter, "fir");
  EXPECT_EQ(n->codecs[1].payloadType, 49);
  EXPECT_TRUE(n->codecs[1].capability.feedback.empty());
  ASSERT_EQ(n->headerExtensions.size(), 1u);
  EXPECT_EQ(n->headerExtensions[0].uri, kPlayoutDelay);
  // No id was given at registration, so 5 can only have come from the offer.
  EXPECT_EQ(n->headerExtensions[0].id, 5);

  // A High-profile track goes out under the constrained-baseline payload type.
  const CodecParameters* sent = codecForTrack(*n, {"video/H264", 90000, 0, kHigh, {}});
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->payloadType, 108);
  ASSERT_NE(fecCodec(*n), nullptr);
  EXPECT_EQ(fecCodec(*n)->payloadType, 49);
  EXPECT_EQ(codecForTrack(*n, {"audio/opus", 48000, 2, "", {}}), nullptr);

  // An offered FlexFEC that we did not register is left out, and the section still negotiates.
  auto noFec = negotiateSection(agentEngine(false), offer->media[0]);
  ASSERT_TRUE(noFec);
  EXPECT_EQ(fecCodec(*noFec), nullptr);
}

TEST(Negotiate, PrefersAnExactMatchAndRefusesDataSections) {
  MediaSection m;
  m.kind = "video";
  // The offer lists constrained baseline first and High second, the reverse of the engine's order,
  // so the result shows whose preference wins.
  m.codecs = {{120, "H264", 90000, 0, kConstrainedBaseline, {}}, {121, "H264", 90000, 0, kHigh, {}}};
  auto n = negotiateSection(agentEngine(false), m);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->codecs.size(), 2u);
  EXPECT_EQ(n->codecs[0].payloadType, 121) << "our preference order, not the offer's";
  EXPECT_EQ(codecForTrack(*n, {"video/H264", 90000, 0, kHigh, {}})->payloadType, 121);

  m.kind = "application";
  EXPECT_FALSE(negotiateSection(agentEngine(false), m));
}

TEST(Answer, DeclaresOurStreamAndDropsSectionsWithNothingInCommon) {
  auto offer = parseSdp(testing::chromiumOffer());
  ASSERT_TRUE(offer);
  // A third, audio section with only a codec we lack.
  MediaSection audio = offer->media[0];
  audio.kind = "audio";
  audio.mid = "2";
  audio.codecs = {{0, "PCMU", 8000, 0, "", {}}};
  offer->media.push_back(audio);
  // The new mid must be in the offered bundle, or its absence from the answer's group would prove
  // nothing.
  offer->bundle.push_back("2");

  AnswerOptions a;
  a.iceUfrag = "ufrag";
  a.icePwd = "password";
  a.fingerprintSHA256 = "BF:F5:93:82:EC:FB:5C:D8:EB:8E:57:2B:CE:E3:32:09:B5:8F:8E:84:4D:8F:EE:9E:72:E3:9F:22:A2:92:FF:79";
  MediaAnswer video;
  video.codecs = {{108, "H264", 90000, 0, kConstrainedBaseline, {"nack", "nack pli"}}, {49, "flexfec-03", 90000, 0, "repair-window=10000000", {}}};
  video.extensions = {{5, kPlayoutDelay}};
  video.direction = Direction::SendOnly;
  // The media SSRC, the FEC SSRC, the cname, then the two halves of the msid line. Both SSRCs
  // reappear in the FEC-FR group below.
  video.send = MediaAnswer::Stream{1111, 2222, "cname1", "quor", "video"};
  a.media[0] = video;
  // Answers are keyed by the section's index in the offer. One without codecs marks the section as
  // rejected: it is written with port 0 and left out of the bundle.
  a.media[2] = MediaAnswer{};
  std::string sdp = writeAnswer(*offer, a);

  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 108 49\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=extmap:5 " + std::string(kPlayoutDelay) + "\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendonly\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=msid:quor video\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc-group:FEC-FR 1111 2222\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:2222 cname:cname1\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtcp-fb:108 nack pli\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("a=rtpmap:96 VP8"), std::string::npos) << "codecs we lack are not answered";
  EXPECT_NE(sdp.find("m=audio 0 "), std::string::npos) << "nothing in common: rejected";

  // The answer parses back and keeps the offer's sections in order.
  auto back = parseSdp(sdp);
  ASSERT_TRUE(back) << back.error().text();
  // A rejected section keeps its place, because SDP pairs the sections of offer and answer by
  // position.
  ASSERT_EQ(back->media.size(), 3u);
  EXPECT_EQ(back->media[0].direction, Direction::SendOnly);
  EXPECT_EQ(back->media[2].port, 0);
}

}  // namespace
}  // namespace quor::rtc
