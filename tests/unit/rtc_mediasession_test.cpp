// The RTP side of a connection without the network: what a track writes comes out
// stamped, protected and transmitted; RTCP that arrives reaches the sender it is about;
// bad input is counted, not delivered.
#include "rtc/mediasession.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/unit/rtc_offer_fixture.h"

namespace quor::rtc {
namespace {

const CodecCapability kH264High{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
                                {{"nack", ""}, {"nack", "pli"}}};
const CodecCapability kH264Baseline{"video/H264", 90000, 0,
                                    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                    {{"nack", ""}, {"nack", "pli"}}};
const CodecCapability kFlexfec{"video/flexfec-03", 90000, 0, "repair-window=10000000", {}};
constexpr auto kProfile = SrtpProfile::AeadAes128Gcm;

// Holds a media session with one High-profile H.264 track, and a second SRTP session that plays
// the phone. Outgoing packets end up in a list instead of on a network. After setup the session
// has neither a negotiated codec nor keys, so a test calls negotiate() and then secure() before it
// expects packets to flow.
struct Fixture : ::testing::Test {
  void SetUp() override {
    engine = std::make_shared<MediaEngine>();
    ASSERT_TRUE(engine->registerCodec({kH264High, 112}));
    ASSERT_TRUE(engine->registerCodec({kH264Baseline, 106}));
    ASSERT_TRUE(engine->registerCodec({kFlexfec, 113}));
    ASSERT_TRUE(engine->registerHeaderExtension("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                                                MediaKind::Video));
    auto m = MediaSession::create(engine, nullptr, [this](std::span<const uint8_t> d) {
      // The span only lends its bytes, so each packet is copied, and the lock guards the list
      // against a callback on another thread.
      std::lock_guard lk(mu);
      wire.emplace_back(d.begin(), d.end());
    });
    ASSERT_TRUE(m) << m.error().text();
    media = std::move(*m);
    track = std::make_shared<LocalTrack>(kH264High, "video", "quor");
    auto s = media->addTrack(track);
    ASSERT_TRUE(s) << s.error().text();
    sender = *s;
    material.assign(srtpKeyingMaterialSize(kProfile), 0);
    // Any fixed pattern will do as long as both ends get the same bytes. The cast wraps at 256:
    // index 36 gives 253 and index 37 gives 4.
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 1);
    // The phone takes the Server role because the tests secure the session as Client. The roles
    // must be opposite, since each decides which half of the keying material protects what that
    // end sends.
    auto peer = SrtpSession::create(kProfile, material, DtlsRole::Server);
    ASSERT_TRUE(peer);
    phone = std::move(*peer);
  }

  // Can be called again for a renegotiation. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void negotiate() {
    auto offer = parseSdp(testing::chromiumOffer());
    ASSERT_TRUE(offer);
    answers = media->answer(*offer, acceptedSections(*offer));
    media->commit();
  }

  Result<size_t> writeOne(uint16_t seq) {
    RtpHeader h;
    h.payloadType = 1;  // replaced by the negotiated one
    h.ssrc = 42;        // and this by the sender's
    h.sequenceNumber = seq;
    // 9000 ticks are a tenth of a second at the 90 kHz video clock, so packet 3 is stamped 27000.
    h.timestamp = 9000u * seq;
    const uint8_t payload[4] = {0x65, 1, 2, 3};
    return track->writeRtp(h, payload);
  }

  // Hands over what was sent so far and leaves the list empty, so a later call sees only newer
  // packets.
  std::vector<std::vector<uint8_t>> taken() {
    std::lock_guard lk(mu);
    return std::exchange(wire, {});
  }

  // Puts the packets into one compound datagram and protects it in place with the phone's keys.
  // These exist from setup on, so this also works before the session under test is secured.
  std::vector<uint8_t> protectedRtcp(std::vector<RtcpPacket> packets) {
    auto bytes = serializeRtcp(packets);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(phone->protectRtcp(*bytes));
    return *bytes;
  }

  std::shared_ptr<MediaEngine> engine;
  std::unique_ptr<MediaSession> media;
  std::shared_ptr<LocalTrack> track;
  std::shared_ptr<RtpSender> sender;
  std::map<size_t, MediaAnswer> answers;
  std::vector<uint8_t> material;
  std::unique_ptr<SrtpSession> phone;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> wire;
};

TEST_F(Fixture, PacketsFlowOnlyOnceNegotiatedAndSecured) {
  // A write that cannot go out yet is a success with 0 bytes, not an error, so a track may be
  // written to at any time. This one and the next add up to the two drops checked below.
  EXPECT_EQ(writeOne(1).value(), 0u);
  negotiate();
  EXPECT_EQ(writeOne(2).value(), 0u) << "no keys yet";
  ASSERT_TRUE(media->secure(kProfile, material, DtlsRole::Client));
  auto n = writeOne(3);
  ASSERT_TRUE(n);
  // The 12-byte RTP header and 4 bytes of payload make 16, so a protected packet must be longer
  // than that.
  EXPECT_GT(*n, 16u);
  EXPECT_EQ(track->dropped(), 2u);

  auto sent = taken();
  ASSERT_EQ(sent.size(), 1u);
  auto packet = sent[0];
  // Decrypts in place, so it has to run before the packet is parsed.
  ASSERT_TRUE(phone->unprotectRtp(packet));
  auto p = parseRtp(packet);
  ASSERT_TRUE(p);
  auto info = sender->streamInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(p->header.payloadType, 108) << "Chromium's constrained-baseline type";
  EXPECT_EQ(p->header.ssrc, sender->ssrc());
  // The writer's sequence number is kept, and the two dropped packets do not shift it. Payload
  // type and SSRC are replaced, from 1 and 42.
  EXPECT_EQ(p->header.sequenceNumber, 3);
  EXPECT_EQ(p->payload.size(), 4u);
  EXPECT_EQ(info->fecPayloadType, 49);
  EXPECT_EQ(info->fecSsrc, sender->fecSsrc());
  EXPECT_EQ(sender->headerExtensionId("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"), 5);

  // The answer declares the stream and its FlexFEC group in the video section.
  ASSERT_TRUE(answers.count(0));
  ASSERT_TRUE(answers[0].send);
  EXPECT_EQ(answers[0].send->ssrc, sender->ssrc());
  EXPECT_EQ(answers[0].send->fecSsrc, sender->fecSsrc());
  EXPECT_EQ(answers[0].direction, Direction::SendOnly);
}

TEST_F(Fixture, RtcpReachesTheSenderItIsAbout) {
  negotiate();
  ASSERT_TRUE(media->secure(kProfile, material, DtlsRole::Client));
  const uint32_t ours = sender->ssrc(), other = ours + 1;
  ReceiverReport rr{1, {ReceptionReport{ours, 0, 0, 100, 0, 0, 0}}};
  // All five packets travel in one datagram, so this also checks that a compound is split and each
  // part routed by the SSRC it names.
  media->handleRtcp(protectedRtcp({rr, PictureLossIndication{1, ours}, PictureLossIndication{1, other},
                                   Remb{1, 500000, {ours}}, SourceDescription::cname(1, "phone")}));
  auto got = sender->readRtcp();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u) << "the PLI for another stream and the phone's own description stay out";
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>((*got)[0]));
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>((*got)[1]));
  EXPECT_EQ(std::get<PictureLossIndication>((*got)[1]).mediaSsrc, ours);
  EXPECT_TRUE(std::holds_alternative<Remb>((*got)[2]));

  // Only a PLI about another stream: nothing for this sender.
  media->handleRtcp(protectedRtcp({PictureLossIndication{1, other}}));
  // Counts datagrams, not the packets inside: the five above are one and the lone PLI is the
  // second. Feedback about an unknown stream is not counted as dropped either.
  EXPECT_EQ(media->stats().rtcpReceived, 2u);
  EXPECT_EQ(media->stats().rtcpDropped, 0u);
}

TEST_F(Fixture, BadInputIsCountedAndDropped) {
  negotiate();
  // Before the keys exist nothing can be checked.
  media->handleRtcp(protectedRtcp({PictureLossIndication{1, sender->ssrc()}}));
  ASSERT_TRUE(media->secure(kProfile, material, DtlsRole::Client));
  auto tampered = protectedRtcp({PictureLossIndication{1, sender->ssrc()}});
  // One flipped bit in the middle is enough to make authentication fail.
  tampered[tampered.size() / 2] ^= 0x40;
  media->handleRtcp(tampered);
  const uint8_t garbage[] = {0x80, 0xC9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  media->handleRtcp(garbage);
  media->handleRtp(garbage);
  auto s = media->stats();
  // One for the datagram before the keys, one for the tampered one and one for the garbage. The
  // same garbage given to handleRtp has its own counter.
  EXPECT_EQ(s.rtcpDropped, 3u);
  EXPECT_EQ(s.rtcpReceived, 0u);
  EXPECT_EQ(s.rtpIgnored, 1u);

  // A whole packet that does not parse is an error for the writer, not a crash.
  const uint8_t shortPacket[] = {0x80, 0x60};
  EXPECT_FALSE(track->writeRtp(std::span<const uint8_t>(shortPacket)));
}

TEST_F(Fixture, ARenegotiationWithoutOurCodecStopsTheStream) {
  negotiate();
  ASSERT_TRUE(media->secure(kProfile, material, DtlsRole::Client));
  ASSERT_GT(writeOne(1).value(), 0u);
  // The phone's next offer carries no H.264 at all.
  auto offer = parseSdp(testing::chromiumOffer());
  ASSERT_TRUE(offer);
  // Only the H.264 entries go; the section itself stays in the offer, so this tests a lost codec
  // and not a lost section.
  std::erase_if(offer->media[0].codecs, [](const RtpCodec& c) { return c.name == "H264"; });
  answers = media->answer(*offer, acceptedSections(*offer));
  media->commit();
  EXPECT_FALSE(sender->streamInfo());
  EXPECT_EQ(writeOne(2).value(), 0u) << "nothing goes out under a payload type the phone no longer takes";
  EXPECT_FALSE(answers[0].send);
  // And the offer after that brings it back.
  negotiate();
  EXPECT_GT(writeOne(3).value(), 0u);
}

TEST_F(Fixture, CloseEndsReadersAndWriters) {
  negotiate();
  ASSERT_TRUE(media->secure(kProfile, material, DtlsRole::Client));
  ASSERT_GT(writeOne(1).value(), 0u);
  media->close();
  // After close a reader gets an error, which lets a reading loop end, while a writer still gets a
  // success with 0 bytes.
  EXPECT_FALSE(sender->readRtcp());
  EXPECT_EQ(writeOne(2).value(), 0u);
  EXPECT_FALSE(media->addTrack(std::make_shared<LocalTrack>(kH264High, "v2", "quor")));
}

TEST(MediaSessionTracks, RefusesTracksTheEngineCannotSend) {
  auto engine = std::make_shared<MediaEngine>();
  ASSERT_TRUE(engine->registerCodec({kH264High, 112}));
  auto m = MediaSession::create(engine, nullptr, [](std::span<const uint8_t>) {});
  ASSERT_TRUE(m);
  // Only H.264 is registered, so an Opus track has no codec to go out with and is refused when
  // added, before any offer is seen.
  EXPECT_FALSE((*m)->addTrack(std::make_shared<LocalTrack>(CodecCapability{"audio/opus", 48000, 2, "", {}}, "a", "s")));
  EXPECT_FALSE((*m)->addTrack(nullptr));
  auto t = std::make_shared<LocalTrack>(kH264High, "video", "quor");
  EXPECT_TRUE((*m)->addTrack(t));
  // The first add succeeded, so this refusal can only come from the track being there already.
  EXPECT_FALSE((*m)->addTrack(t)) << "the same track twice";
}

}  // namespace
}  // namespace quor::rtc
