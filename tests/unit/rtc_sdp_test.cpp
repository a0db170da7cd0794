/*
 * Tests the SDP code from both ends: offers are parsed into media sections, answers are written
 * from the parsed offer, and the answer text is mostly parsed again so that fields can be compared
 * instead of strings. Offers come from the Chromium fixture or from a small builder whose text the
 * tests extend or edit, and the answering side uses one fixed set of transport values. The
 * remaining tests feed the parser malformed, oversized and overriding input and check the error
 * text or the resulting fields. ASSERT guards each parse result before it is dereferenced, since a
 * failed parse has no value to read.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/unit/rtc_offer_fixture.h"

namespace quor::rtc {
namespace {

// Eight bytes repeated four times give the 32 bytes of a SHA-256 digest. The digits are upper case
// because the tests compare this string directly with the output of hex().
constexpr char kOurFingerprint[] =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";

// Returns the same values on each call, so a test can call it again to get the expected
// candidates. No setup role is set here: the answer's role follows from the offer's.
AnswerOptions ourSide() {
  AnswerOptions a;
  a.iceUfrag = "Ufrag0123456789";
  a.icePwd = "Password0123456789abcdef";
  a.fingerprintSHA256 = kOurFingerprint;
  a.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  a.endOfCandidates = true;
  return a;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last hit, not after the whole match, so overlapping
  // matches count too: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A minimal offer with one data channel section; `extra` is spliced in at the end.
std::string dataOffer(const std::string& extra = "") {
  // ICE credentials, fingerprint and setup stand at session level, so section d has to inherit
  // them. Attribute lines in `extra` therefore belong to section d until an m= line in `extra`
  // opens another section. `extra` must bring its own CRLF line ends.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE d\r\n"
         "a=ice-ufrag:sessUfrag\r\na=ice-pwd:sessionPassword1234567\r\n"
         "a=fingerprint:sha-256 " +
         std::string(kOurFingerprint) +
         "\r\na=setup:actpass\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\n"
         "a=sctp-port:5000\r\n" +
         extra;
}

TEST(SdpParse, ChromiumOffer) {
  // With the fixture included, `testing` inside quor::rtc means quor::testing, which hides gtest's
  // own namespace of that name.
  auto offer = parseSdp(testing::chromiumOffer());
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_EQ(offer->media.size(), 2u);
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1"}));

  const MediaSection& video = offer->media[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.direction, Direction::RecvOnly);
  EXPECT_TRUE(video.rtcpMux);
  EXPECT_TRUE(video.rtcpRsize);
  EXPECT_TRUE(video.isRtp());
  EXPECT_EQ(video.iceUfrag, "dMJD");
  EXPECT_EQ(video.setup, "actpass");
  ASSERT_TRUE(video.fingerprint);
  EXPECT_EQ(video.fingerprint->algorithm, "sha-256");
  EXPECT_EQ(video.fingerprint->hex().substr(0, 8), "BF:F5:93");
  EXPECT_EQ(video.iceOptions, (std::vector<std::string>{"trickle"}));
  // One codec entry per payload type on the m-line, including the rtx, red and FEC ones.
  ASSERT_EQ(video.codecs.size(), video.formats.size());
  // Both conditions are needed to single out one entry: 114 has the same profile but
  // packetization-mode=0, and 102 has mode 1 but profile 42001f.
  auto h264 = std::find_if(video.codecs.begin(), video.codecs.end(), [](const RtpCodec& c) {
    return c.name == "H264" && c.fmtp.find("profile-level-id=42e01f") != std::string::npos &&
           c.fmtp.find("packetization-mode=1") != std::string::npos;
  });
  ASSERT_NE(h264, video.codecs.end());
  EXPECT_EQ(h264->payloadType, 108);
  EXPECT_EQ(h264->clockRate, 90000);
  EXPECT_EQ(h264->feedback, (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  auto playout = std::find_if(video.extensions.begin(), video.extensions.end(), [](const HeaderExtension& e) {
    return e.uri == "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  });
  ASSERT_NE(playout, video.extensions.end());
  EXPECT_EQ(playout->id, 5);
  ASSERT_EQ(video.candidates.size(), 1u);
  // The .local name stays in the candidate as plain text. Port 37442 also shows that the candidate
  // came from the video section, as the data section's has 50400.
  EXPECT_NE(video.candidates[0].find(".local 37442 typ host"), std::string::npos);

  const MediaSection& data = offer->media[1];
  EXPECT_TRUE(data.isDataChannel());
  EXPECT_EQ(data.mid, "1");
  EXPECT_EQ(data.sctpPort, 5000);
  EXPECT_EQ(data.maxMessageSize, 262144u);
  EXPECT_EQ(acceptedSections(*offer), (std::vector<size_t>{0, 1}));
}

// The answer to Chromium's offer, read back with our own parser.
TEST(SdpAnswer, MirrorsTheOfferAndCarriesOurTransport) {
  auto offer = parseSdp(testing::chromiumOffer());
  ASSERT_TRUE(offer);
  std::string text = writeAnswer(*offer, ourSide());
  // Reading the answer back also proves that the writer produces text the parser accepts.
  auto answer = parseSdp(text);
  ASSERT_TRUE(answer) << answer.error().text() << "\n" << text;
  ASSERT_EQ(answer->media.size(), 2u);
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"0", "1"}));
  for (const auto& m : answer->media) {
    EXPECT_EQ(m.iceUfrag, "Ufrag0123456789");
    // The offer says actpass, which leaves the choice to the answerer, and the answer takes the
    // active role.
    EXPECT_EQ(m.setup, "active");
    ASSERT_TRUE(m.fingerprint);
    EXPECT_EQ(m.fingerprint->hex(), kOurFingerprint);
  }
  const MediaSection& video = answer->media[0];
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.port, 9);
  // The offer only wants to receive and this side sends nothing, so no direction is left.
  EXPECT_EQ(video.direction, Direction::Inactive);
  EXPECT_EQ(video.formats, offer->media[0].formats);
  EXPECT_TRUE(video.rtcpMux);
  ASSERT_EQ(video.codecs.size(), offer->media[0].codecs.size());
  // Index 13 is payload type 107, whose apt=104 must still point at the H264 entry it repairs.
  EXPECT_EQ(video.codecs[13].fmtp, offer->media[0].codecs[13].fmtp);
  EXPECT_EQ(video.candidates, ourSide().candidates);  // only in the section that names the transport
  EXPECT_TRUE(video.endOfCandidates);
  const MediaSection& data = answer->media[1];
  EXPECT_TRUE(data.isDataChannel());
  EXPECT_EQ(data.mid, "1");
  EXPECT_EQ(data.sctpPort, 5000);
  EXPECT_EQ(data.maxMessageSize, 262144u);
  EXPECT_TRUE(data.candidates.empty());
  // Each CRLF contains one LF, so the two counts can only match if no LF stands without its CR.
  EXPECT_EQ(count(text, "\r\n"), count(text, "\n"));  // CRLF everywhere
}

// An answer must have as many m-lines as the offer and in the same order, so a refused section
// stays in place with port 0 and its mid, but leaves the BUNDLE group.
TEST(SdpAnswer, UnusableSectionsAreRejectedButKeepTheirPlace) {
  std::string extra =
      "m=text 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:t\r\na=rtcp-mux\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n";  // no rtcp-mux
  std::string text = dataOffer(extra);
  // The 8 is the length of "BUNDLE d". All three sections join the group, so being outside it
  // can't be the reason two of them are refused.
  text.replace(text.find("BUNDLE d"), 8, "BUNDLE d t a");
  auto offer = parseSdp(text);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(acceptedSections(*offer), (std::vector<size_t>{0}));
  auto answer = parseSdp(writeAnswer(*offer, ourSide()));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->media.size(), 3u);
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"d"}));
  EXPECT_EQ(answer->media[1].port, 0);
  EXPECT_EQ(answer->media[1].mid, "t");
  EXPECT_EQ(answer->media[2].port, 0);
  EXPECT_EQ(answer->media[2].mid, "a");
}

TEST(SdpAnswer, WithoutBundleOnlyTheFirstUsableSectionIsCarried) {
  std::string text = dataOffer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:e\r\na=sctp-port:5001\r\n");
  // The 18 characters are the whole line with its CRLF; leaving any of them would put a broken
  // line into the offer.
  text.erase(text.find("a=group:BUNDLE d\r\n"), 18);
  auto offer = parseSdp(text);
  ASSERT_TRUE(offer);
  EXPECT_EQ(acceptedSections(*offer), (std::vector<size_t>{0}));
  std::string answer = writeAnswer(*offer, ourSide());
  EXPECT_EQ(answer.find("a=group:BUNDLE"), std::string::npos);
  // The space after the 0 makes sure the port is exactly zero. The second section is the one
  // refused, since acceptedSections returned index 0 alone.
  EXPECT_NE(answer.find("m=application 0 "), std::string::npos);
}

// The answer never offers to send. What the peer may send is answered with recvonly, and if the
// peer sends nothing, the answer is inactive.
TEST(SdpAnswer, DirectionsWithNothingToSend) {
  struct Case {
    const char* offered;
    Direction answered;
  } cases[] = {{"sendrecv", Direction::RecvOnly},
               {"sendonly", Direction::RecvOnly},
               {"recvonly", Direction::Inactive},
               {"inactive", Direction::Inactive}};
  for (const auto& c : cases) {
    std::string text = dataOffer(std::string("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=rtcp-mux\r\na=") +
                                 c.offered + "\r\na=rtpmap:96 VP8/90000\r\n");
    // The group names v first although section d comes first in the text, so the test can tell
    // bundle order from m-line order.
    text.replace(text.find("BUNDLE d"), 8, "BUNDLE v d");
    auto offer = parseSdp(text);
    ASSERT_TRUE(offer) << c.offered;
    auto answer = parseSdp(writeAnswer(*offer, ourSide()));
    ASSERT_TRUE(answer) << c.offered;
    EXPECT_EQ(answer->media[1].direction, c.answered) << c.offered;
    EXPECT_EQ(answer->bundle, (std::vector<std::string>{"v", "d"}));
    // The bundle's first mid names the section that carries the candidates.
    EXPECT_EQ(answer->media[1].candidates.size(), 1u);
    EXPECT_TRUE(answer->media[0].candidates.empty());
  }
}

// Overriding works per attribute: a section with its own ufrag still takes the password from the
// session level.
TEST(SdpParse, SectionAttributesOverrideSessionOnes) {
  auto offer = parseSdp(dataOffer("a=ice-ufrag:mediaUfrag\r\na=setup:passive\r\n"));
  ASSERT_TRUE(offer);
  const MediaSection& m = offer->media[0];
  EXPECT_EQ(m.iceUfrag, "mediaUfrag");
  EXPECT_EQ(m.icePwd, "sessionPassword1234567");  // inherited
  EXPECT_EQ(m.setup, "passive");
  // A fixed role is answered by its opposite, and actpass by active.
  EXPECT_EQ(answerSetup(m.setup), "active");
  EXPECT_EQ(answerSetup("active"), "passive");
  EXPECT_EQ(answerSetup("actpass"), "active");
}

// Each text has one defect, and the expected words name the check that must catch it. Port 70000
// is above 65535 and payload type 200 above 127. Attributes added through dataOffer repeat ones
// already present, such as sctp-port, so a repeat is checked as well. The string with \x01 is
// split in two because the hex escape would otherwise take in the following b.
TEST(SdpParse, Malformed) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "empty description"},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n", "must start with v=0"},
      {"wrong version", "v=1\r\n", "v=0"},
      {"not a line", "v=0\r\nhello\r\n", "not of the form x=value"},
      {"control character", "v=0\r\ns=a\x01" "b\r\n", "control character"},
      {"no media", "v=0\r\ns=-\r\n", "no media sections"},
      {"short m-line", "v=0\r\nm=video 9\r\n", "malformed m-line"},
      {"bad port", "v=0\r\nm=video 70000 UDP/TLS/RTP/SAVPF 96\r\n", "bad port"},
      {"bad payload type", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 200\r\n", "bad payload type"},
      {"bad rtpmap clock", dataOffer("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/fast\r\n"), "bad clock rate"},
      {"bad sctp-port", dataOffer("a=sctp-port:0\r\n"), "bad sctp-port"},
      {"bad max-message-size", dataOffer("a=max-message-size:-1\r\n"), "bad max-message-size"},
      {"bad setup", dataOffer("a=setup:sideways\r\n"), "unknown setup role"},
      {"empty mid", dataOffer("a=mid:\r\n"), "empty mid"},
      {"bad extmap", dataOffer("a=extmap:0 urn:x\r\n"), "bad extmap id"},
      {"fingerprint algorithm", dataOffer("a=fingerprint:md5 AA:BB\r\n"), "unsupported fingerprint algorithm"},
      {"fingerprint length", dataOffer("a=fingerprint:sha-256 AA:BB\r\n"), "wrong length"},
      {"fingerprint hex", dataOffer("a=fingerprint:sha-1 GG:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\r\n"),
       "malformed fingerprint"},
  };
  for (const auto& c : cases) {
    auto r = parseSdp(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    // With start position 0, rfind can match only at the beginning, so this checks that the
    // message starts with "sdp: ".
    EXPECT_EQ(r.error().text().rfind("sdp: ", 0), 0u) << c.name;
  }
}

TEST(SdpParse, SizeLimit) {
  std::string base = dataOffer("a=x-pad:");
  // The 2 leaves room for the closing CRLF, so the text is exactly kMaxSdpBytes long and must
  // still be accepted.
  std::string fits = base + std::string(kMaxSdpBytes - base.size() - 2, 'p') + "\r\n";
  ASSERT_EQ(fits.size(), kMaxSdpBytes);
  EXPECT_TRUE(parseSdp(fits));
  // One byte over the limit. A lone x would also be a malformed line, so the "too large" message
  // shows that size is judged first.
  auto tooLarge = parseSdp(fits + "x");
  ASSERT_FALSE(tooLarge);
  EXPECT_NE(tooLarge.error().text().find("too large"), std::string::npos);

  std::string many = "v=0\r\n";
  // 65 sections are one more than the limit of 64.
  for (int i = 0; i < 65; ++i) many += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  auto r = parseSdp(many);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("more than 64 media sections"), std::string::npos);
}

// The algorithm name is matched without regard to case and stored in lower case. Digits may be in
// either case, while hex() writes upper case.
TEST(SdpParse, Fingerprints) {
  auto fp = parseFingerprint(std::string("SHA-256 ") + kOurFingerprint);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->algorithm, "sha-256");
  EXPECT_EQ(fp->digest.size(), 32u);
  EXPECT_EQ(fp->digest[1], 0x23);
  EXPECT_EQ(fp->hex(), kOurFingerprint);
  EXPECT_TRUE(parseFingerprint("sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33"));
  // The third entry has all 20 bytes but a colon too many at the end, and the fourth uses the
  // wrong separator.
  const char* bad[] = {"sha-256", "sha-256 " /* no digest */, "sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:",
                       "sha-1 00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00-11-22-33"};
  for (const char* b : bad) EXPECT_FALSE(parseFingerprint(b)) << b;
}

}  // namespace
}  // namespace quor::rtc
