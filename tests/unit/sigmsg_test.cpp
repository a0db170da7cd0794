/*
 * Fixes the JSON form of signaling messages and the rules for the names they carry. The write
 * tests compare whole strings, so key order and left-out keys count as part of the format. The
 * read tests take text back into a message, tolerating unknown keys and nulls but refusing wrong
 * types. The remaining tests cover who an offer is said to come from, and how a name is trimmed
 * and cut to 40 bytes.
 */
#include "host/signaling/sigmsg.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(SigMsgWrite, OnlyTypeWhenEverythingElseIsEmpty) {
  sigMsg m;
  m.Type = "norestart";
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"norestart"})");
}

TEST(SigMsgWrite, AnswerCarriesPinOnlyWhenTheIdentityIsInUse) {
  sigMsg m;
  m.Type = "answer";
  m.SDP = "v=0";
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"answer","sdp":"v=0"})");
  // Pin is a plain flag, written only when true; its absence stands for false.
  m.Pin = true;
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"answer","sdp":"v=0","pin":true})");
}

TEST(SigMsgWrite, OptionalFieldsAreWrittenWhenPresentEvenIfFalseOrZero) {
  sigMsg m;
  m.Type = "x";
  // These fields can be absent, so false and 0 are real values and must be written. Testing them
  // for truth instead of presence would drop all three.
  m.Host = false;
  m.Clients = 0;
  m.MFA = false;
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"x","host":false,"clients":0,"mfa":false})");
}

TEST(SigMsgWrite, EmptyConfigObjectIsLeftOut) {
  sigMsg m;
  m.Type = "set-config";
  // An empty object is treated like no config at all, so the other side cannot tell the two apart.
  m.Config = Json::object();
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"set-config"})");
  m.Config = Json{{"maxFps", 30}};
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"set-config","config":{"maxFps":30}})");
}

TEST(SigMsgWrite, ConsentCodeMessage) {
  sigMsg m;
  m.Type = "consent";
  m.State = "code";
  m.Why = "type the code";
  m.Left = 60;
  m.Tries = 3;
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"consent","state":"code","why":"type the code","left":60,"tries":3})");
}

TEST(SigMsgWrite, CandidateAlwaysHasItsTextAndNullsForWhatIsAbsent) {
  sigMsg m;
  m.Type = "ice";
  // Once a candidate is set, its four keys are written even when it holds nothing. An index of 0,
  // as in the second message, is a value and must not turn into null.
  m.Candidate = IceCandidateInit{};
  EXPECT_EQ(encodeSigMsg(m),
            R"({"type":"ice","candidate":{"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})");
  m.Candidate = IceCandidateInit{"candidate:1 1 udp 2 10.0.0.1 5000 typ host", "0", 0, "abcd"};
  EXPECT_EQ(encodeSigMsg(m), R"({"type":"ice","candidate":{"candidate":"candidate:1 1 udp 2 10.0.0.1 5000 typ host",)"
                             R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}})");
}

TEST(SigMsgWrite, TextThatIsNotUtf8IsReplaced) {
  sigMsg m;
  m.Type = "refused";
  // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, so one bad byte
  // does not stop the message from being sent.
  m.Why = "bad \xff byte";
  EXPECT_EQ(encodeSigMsg(m), "{\"type\":\"refused\",\"why\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(SigMsgRead, EveryFieldComesBack) {
  sigMsg m;
  m.Type = "offer";
  m.SDP = "v=0\r\n";
  m.Q = "med";
  // 65535 is the largest index that fits 16 bits; the refusal test below tries 65536. The two
  // missing values travel as null and must come back as missing.
  m.Candidate = IceCandidateInit{"c", std::nullopt, 65535, std::nullopt};
  m.Host = true;
  m.Clients = 2;
  m.Config = Json{{"hevc", "off"}};
  m.Restart = m.Nothing = m.Pin = m.View = m.OnlyControl = m.Prompts = true;
  m.MFA = true;
  m.Idle = 600;
  m.Codec = "h265";
  m.Match = "ice";
  m.Level = "lo";
  m.Who = "Ann";
  m.Mode = "control";
  m.Device = "phone-1";
  m.State = "asking";
  m.Why = "w";
  m.By = "pc";
  m.Code = "123456";
  m.Left = -1;
  // This is the largest signed 64-bit number. Passing it through a double would round it, so it
  // shows that integers are read as integers.
  m.Tries = 9223372036854775807;
  auto back = parseSigMsg(encodeSigMsg(m));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the encoded texts covers the many fields at once, since one lost in parsing would be
  // missing from the second text.
  EXPECT_EQ(encodeSigMsg(*back), encodeSigMsg(m));
  EXPECT_EQ(back->Candidate, m.Candidate);
  EXPECT_EQ(back->Tries, m.Tries);
}

// A null reads like a missing key: a string stays empty, and MFA stays without a value rather than
// becoming false.
TEST(SigMsgRead, UnknownKeysAndNullsAreIgnored) {
  auto m = parseSigMsg(R"({"type":"bye","device":null,"onlyControl":true,"extra":{"a":[1,2]},"mfa":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Type, "bye");
  EXPECT_EQ(m->Device, "");
  EXPECT_TRUE(m->OnlyControl);
  EXPECT_FALSE(m->MFA.has_value());
}

// A value of the wrong JSON type makes the whole frame unusable.
TEST(SigMsgRead, WrongTypesAndNonObjectsAreRefused) {
  // Nothing is converted to fit: 1.5 is not truncated, 1 is not taken as true and "3" is not taken
  // as a number. 9223372036854775808 is one above the signed 64-bit range. The closing rows are
  // JSON that is not an object, plain text, a cut-off object and an empty frame.
  const char* frames[] = {
      R"({"type":5})",
      R"({"type":"offer","sdp":["v=0"]})",
      R"({"type":"offer","restart":"yes"})",
      R"({"type":"policy","idle":1.5})",
      R"({"type":"policy","idle":9223372036854775808})",
      R"({"type":"presence","clients":"3"})",
      R"({"type":"policy","mfa":1})",
      R"({"type":"set-config","config":[1]})",
      R"({"type":"ice","candidate":"candidate:1"})",
      R"({"type":"ice","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
      R"({"type":"ice","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
      R"({"type":"ice","candidate":{"candidate":"c","sdpMid":0}})",
      R"(["offer"])",
      "null",
      "ping",
      "{\"type\":\"offer\"",
      "",
  };
  for (const char* f : frames) EXPECT_FALSE(parseSigMsg(f)) << f;
}

TEST(FromOffer, ModeGivesTheOffersOwnIdentity) {
  sigMsg offer;
  offer.Type = "offer";
  offer.Who = "  Ann Example  ";
  offer.Device = "phone-7";
  offer.Prompts = true;
  // This peer differs from the offer in name, so any use of it would show in the results.
  PeerNote peer{"Someone Else", false};

  offer.Mode = "control";
  EXPECT_EQ(fromOffer(offer, peer), (OfferIdentity{"Ann Example", false, "phone-7", true, true}));
  offer.Mode = "watch";  // anything but "control" is view only
  EXPECT_EQ(fromOffer(offer, peer), (OfferIdentity{"Ann Example", true, "phone-7", true, true}));
}

// Without a mode, the offer's own name, device and prompts are ignored even though they are set.
// The name and the view-only flag come from the peer note, and an empty note gives an empty
// identity.
TEST(FromOffer, WithoutModeTheLastPeerNamesTheSession) {
  sigMsg offer;
  offer.Type = "offer";
  offer.Who = "Ignored";
  offer.Device = "phone-7";
  offer.Prompts = true;
  EXPECT_EQ(fromOffer(offer, PeerNote{"Bob", true}), (OfferIdentity{"Bob", true, "", false, false}));
  EXPECT_EQ(fromOffer(offer, PeerNote{}), (OfferIdentity{}));
}

struct ClipCase {
  std::string in;
  std::string want;
};

class ClipName : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipName, TrimsAndCutsAtACharacterBoundary) { EXPECT_EQ(clipName(GetParam().in), GetParam().want); }

// These lengths sit one below and exactly at the limit, which counts bytes and not characters.
const std::string k39(39, 'a');
const std::string k40(40, 'a');

// Some literals are split because a hex escape takes in every hex digit that follows, and the A of
// "Ann" or the b of "bcde" would join it. With 38 letters, a 4-byte character would end at byte
// 42, so the result stops at 38 with two bytes unused. Cutting before trimming would leave 37
// letters in the last case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipName,
    ::testing::Values(ClipCase{"", ""}, ClipCase{" \t\n ", ""}, ClipCase{"  Ann  ", "Ann"},
                      // U+00A0 and U+3000 are white space too
                      ClipCase{"\xC2\xA0" "Ann\xE3\x80\x80", "Ann"},
                      ClipCase{k40, k40}, ClipCase{k40 + "bcdef", k40},
                      // 45 bytes whose 40th byte is the first half of "é": cut to 39
                      ClipCase{k39 + "\xC3\xA9" "bcde", k39},
                      // a character ending exactly at byte 40 stays
                      ClipCase{std::string(38, 'a') + "\xC3\xA9" "bcde", std::string(38, 'a') + "\xC3\xA9"},
                      // a 4-byte character across the cut goes whole
                      ClipCase{std::string(38, 'a') + "\xF0\x9F\x98\x80" "z", std::string(38, 'a')},
                      // trimming happens before the cut
                      ClipCase{"   " + k40 + "   ", k40}));

}  // namespace
}  // namespace quor
