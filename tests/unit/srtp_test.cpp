/*
 * Runs SrtpSession against itself and against plain libsrtp, under two protection profiles. The
 * fixture builds a client and a server session from the same keying material, and the role decides
 * which keys a session sends with and which it receives with. Protecting and unprotecting rewrite
 * the packet in place, so a test first copies the bytes it wants to compare or send again.
 * Sessions keep replay state and failure counters, so the order of calls within a test matters.
 */
#include "rtc/srtp.h"

#include <cstring>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace quor::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

struct ProfileCase {
  SrtpProfile profile;
  size_t rtpTag;
  size_t rtcpTrailer;  // tag and the 4-byte SRTCP index
};

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique.
std::string profileName(const testing::TestParamInfo<ProfileCase>& p) {
  return p.param.profile == SrtpProfile::AeadAes128Gcm ? "AeadAes128Gcm" : "Aes128CmHmacSha1_80";
}

class SrtpTest : public testing::TestWithParam<ProfileCase> {
 protected:
  void SetUp() override {
    Bytes material(srtpKeyingMaterialSize(GetParam().profile));
    // 7 and 256 share no factor, so no byte value repeats within the 60 or 56 bytes and each key
    // and salt differs from the others.
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
    auto c = SrtpSession::create(GetParam().profile, material, DtlsRole::Client);
    ASSERT_TRUE(c) << c.error().text();
    auto s = SrtpSession::create(GetParam().profile, material, DtlsRole::Server);
    ASSERT_TRUE(s) << s.error().text();
    client = std::move(*c);
    server = std::move(*s);
  }

  static Bytes rtp(uint16_t seq, uint32_t ssrc = 0x11223344) {
    RtpHeader h;
    h.payloadType = 112;
    h.sequenceNumber = seq;
    h.timestamp = 90000u * seq;
    h.ssrc = ssrc;
    Bytes payload(1200);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + seq);
    return *serializeRtp(h, payload);
  }
  static Bytes rtcp() {
    std::vector<RtcpPacket> p{ReceiverReport{0x55667788, {}}, PictureLossIndication{0x55667788, 0x11223344}};
    return *serializeRtcp(p);
  }

  std::unique_ptr<SrtpSession> client, server;
};

TEST_P(SrtpTest, RoundTripBothDirections) {
  for (auto [from, to] : {std::pair{client.get(), server.get()}, std::pair{server.get(), client.get()}}) {
    // The sequence number wraps in the middle. SRTP extends it with a rollover counter that the
    // packet does not carry, so both ends must step that counter at 0 or the third packet fails to
    // authenticate.
    for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
      Bytes plain = rtp(seq), packet = plain;
      ASSERT_TRUE(from->protectRtp(packet));
      EXPECT_EQ(packet.size(), plain.size() + GetParam().rtpTag);
      // The first 12 bytes are the RTP header, which SRTP leaves readable; the payload after it
      // must have changed. The size and round-trip checks alone would also pass if nothing were
      // encrypted.
      EXPECT_NE(Bytes(packet.begin() + 12, packet.begin() + 40), Bytes(plain.begin() + 12, plain.begin() + 40));
      auto r = to->unprotectRtp(packet);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(packet, plain) << "seq " << seq;
    }
    Bytes plain = rtcp(), packet = plain;
    ASSERT_TRUE(from->protectRtcp(packet));
    EXPECT_EQ(packet.size(), plain.size() + GetParam().rtcpTrailer);
    auto r = to->unprotectRtcp(packet);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(packet, plain);
  }
}

TEST_P(SrtpTest, TamperedPacketsRefusedAndCounted) {
  Bytes packet = rtp(7);
  ASSERT_TRUE(client->protectRtp(packet));
  Bytes tampered = packet;
  tampered[100] ^= 0x01;
  auto r = server->unprotectRtp(tampered);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("authentication failed"), std::string::npos) << r.error().text();
  EXPECT_EQ(server->authFailures(), 1u);
  // The genuine packet still passes after the forgery was refused.
  ASSERT_TRUE(server->unprotectRtp(packet));

  Bytes report = rtcp();
  ASSERT_TRUE(client->protectRtcp(report));
  report[report.size() - 1] ^= 0x80;  // in the tag
  EXPECT_FALSE(server->unprotectRtcp(report));
  EXPECT_EQ(server->authFailures(), 2u);
}

TEST_P(SrtpTest, ReplaysRefused) {
  Bytes packet = rtp(9);
  ASSERT_TRUE(client->protectRtp(packet));
  Bytes copy = packet;
  ASSERT_TRUE(server->unprotectRtp(packet));
  auto again = server->unprotectRtp(copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(server->replays(), 1u);
  // The copy carries a valid tag, so it counts as a replay and not as a failed authentication.
  EXPECT_EQ(server->authFailures(), 0u);

  Bytes report = rtcp();
  ASSERT_TRUE(client->protectRtcp(report));
  Bytes reportCopy = report;
  ASSERT_TRUE(server->unprotectRtcp(report));
  EXPECT_FALSE(server->unprotectRtcp(reportCopy));
  EXPECT_EQ(server->replays(), 2u);
}

// A retransmission is the same packet protected again; the receiver that lost the first
// copy takes the second.
TEST_P(SrtpTest, RetransmissionOfTheSamePacketAllowed) {
  Bytes first = rtp(20), resend = first;
  ASSERT_TRUE(client->protectRtp(first));
  Bytes later = rtp(21);
  ASSERT_TRUE(client->protectRtp(later));
  // The session has to permit a repeated index when sending, which libsrtp refuses by default. The
  // same key, index and plaintext give the same bytes, so the resend equals the first copy.
  auto r = client->protectRtp(resend);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(resend, first);
  // Packet 21 arrives first, so 20 is then older than the newest one seen and passes only because
  // the replay window has not marked it as received.
  ASSERT_TRUE(server->unprotectRtp(later));
  ASSERT_TRUE(server->unprotectRtp(resend));
}

TEST_P(SrtpTest, SameRoleOnBothEndsDoesNotInteroperate) {
  Bytes material(srtpKeyingMaterialSize(GetParam().profile));
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
  auto other = SrtpSession::create(GetParam().profile, material, DtlsRole::Client);
  ASSERT_TRUE(other);
  Bytes packet = rtp(3);
  ASSERT_TRUE(client->protectRtp(packet));
  // Both ends are clients, so the receiver uses the server's key to check a packet made with the
  // client's.
  EXPECT_FALSE((*other)->unprotectRtp(packet));
  EXPECT_EQ((*other)->authFailures(), 1u);
}

// What the client sends checks with a context keyed by hand from the material's first
// key and first salt (client key, server key, client salt, server salt).
TEST_P(SrtpTest, ClientProtectsWithTheClientKeyAndSalt) {
  bool gcm = GetParam().profile == SrtpProfile::AeadAes128Gcm;
  size_t keyLen = 16, saltLen = gcm ? 12 : 14;
  Bytes material(srtpKeyingMaterialSize(GetParam().profile));
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes key(material.begin(), material.begin() + static_cast<ptrdiff_t>(keyLen));
  // Offsets 0 to 15 hold the client key and 16 to 31 the server key, so the client salt starts at
  // 32 and runs to 45, or to 43 for GCM. libsrtp takes the key and salt as one run of bytes.
  key.insert(key.end(), material.begin() + static_cast<ptrdiff_t>(2 * keyLen),
             material.begin() + static_cast<ptrdiff_t>(2 * keyLen + saltLen));
  srtp_policy_t policy;
  // srtp_create follows the policy's next pointer as a list, so it must be null here.
  std::memset(&policy, 0, sizeof policy);
  if (gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = key.data();
  srtp_t raw = nullptr;
  ASSERT_EQ(srtp_create(&raw, &policy), srtp_err_status_ok);
  Bytes plain = rtp(5), packet = plain;
  ASSERT_TRUE(client->protectRtp(packet));
  int len = static_cast<int>(packet.size());
  EXPECT_EQ(srtp_unprotect(raw, packet.data(), &len), srtp_err_status_ok);
  packet.resize(static_cast<size_t>(len));
  EXPECT_EQ(packet, plain);
  srtp_dealloc(raw);
}

TEST_P(SrtpTest, MalformedInputRefused) {
  Bytes shortPacket{0x80, 0x60, 0, 1};
  EXPECT_FALSE(client->protectRtp(shortPacket));
  EXPECT_FALSE(server->unprotectRtp(shortPacket));
  // A plain packet has no tag, so its last 10 or 16 payload bytes are taken for one and do not
  // match.
  Bytes noTag = rtp(1);
  EXPECT_FALSE(server->unprotectRtp(noTag));
  Bytes material(srtpKeyingMaterialSize(GetParam().profile) - 1);
  EXPECT_FALSE(SrtpSession::create(GetParam().profile, material, DtlsRole::Client));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpTest,
                         testing::Values(ProfileCase{SrtpProfile::Aes128CmHmacSha1_80, 10, 14},
                                         ProfileCase{SrtpProfile::AeadAes128Gcm, 16, 20}),
                         profileName);

TEST(SrtpProfiles, IdsAndSizes) {
  EXPECT_EQ(srtpProfileFromId(0x0001), SrtpProfile::Aes128CmHmacSha1_80);
  EXPECT_EQ(srtpProfileFromId(0x0007), SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ(srtpProfileFromId(0x0002), std::nullopt);  // the 32-bit tag profile is not offered
  EXPECT_EQ(srtpProfileId(SrtpProfile::AeadAes128Gcm), 0x0007);
  // Two 16-byte keys plus two salts: 2 * (16 + 14) = 60, and with the 12-byte GCM salt 2 * (16 +
  // 12) = 56.
  EXPECT_EQ(srtpKeyingMaterialSize(SrtpProfile::Aes128CmHmacSha1_80), 60u);
  EXPECT_EQ(srtpKeyingMaterialSize(SrtpProfile::AeadAes128Gcm), 56u);
}

}  // namespace
}  // namespace quor::rtc
