// Which responder answers NACKs, as the session's API setup registers the chain: the
// agent's by default (the stack's own refuses every stream, so a NACK is answered once),
// none with QUOR_TEST_NACK=off, the stack's with "stack"; and the REMB log every 2 s.
#include "host/transport/lab.h"

#include <map>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/session/newapi.h"
#include "rtc/twcc.h"
#include "tests/unit/transport_fixture.h"

namespace quor::transport {
namespace {

using namespace testing;

GetEnv envOf(std::map<std::string, std::string> m) {
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

// Builds the chain for one connection as newAPI registers it, sends 10 packets through
// it and one NACK for packet 5; returns how often packet 5 reached the network.
int resendsOf(const std::string& nackKnob, int* lostCalls = nullptr, int* nackCalls = nullptr) {
  int lost = 0, nacks = 0;
  auto lab = labInterceptors(envOf({{"QUOR_TEST_NACK", nackKnob}}), [&] { ++lost; }, [&] { ++nacks; });
  NewAPIOptions o;
  o.nackResponder = lab.nackResponder;
  o.agentNackResponder = lab.refuseStackResponder;
  auto api = newAPI(o);
  EXPECT_TRUE(api);
  auto chain = api->interceptors->build();
  EXPECT_TRUE(chain);
  Wire wire;
  auto w = (*chain)->bindLocalStream(videoInfo(42), wire.writer());
  auto reader = (*chain)->bindRtcpReader(nullptr);
  for (uint16_t s = 1; s <= 10; ++s) (void)w(rtpHeader(42, s, s), Bytes(100, 0x41), rtc::Attributes{});
  std::vector<rtc::RtcpPacket> nack{rtc::GenericNack{1, 42, {{5, 0}}}};
  auto bytes = rtc::serializeRtcp(nack);
  rtc::Attributes a;
  EXPECT_TRUE(reader(*bytes, a));
  (*chain)->close();
  if (lostCalls) *lostCalls = lost;
  if (nackCalls) *nackCalls = nacks;
  int n = 0;
  for (auto s : wire.seqs()) n += s == 5;
  return n - 1;
}

TEST(Lab, ChoosesTheResponder) {
  LogCapture log;
  int nacks = 0;
  EXPECT_EQ(resendsOf("", nullptr, &nacks), 1) << "the agent's responder only, never twice";
  EXPECT_EQ(nacks, 1) << "the NACK is a loss report";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "rtx: phone asked for 1 packets; resent 1, over budget 0, too old 0, repeated too soon 0, "
                                "no longer held 0"}));
  EXPECT_EQ(resendsOf("off", nullptr, &nacks), 0);
  EXPECT_EQ(nacks, 0);
  EXPECT_TRUE(log.contains("TEST: not answering retransmission requests"));
  EXPECT_EQ(resendsOf(kStackNackResponder, nullptr, &nacks), 1) << "the stack's own, without a budget";
  EXPECT_TRUE(log.contains("TEST: the stack's own NACK responder answers retransmission requests (no budget)"));
}

TEST(Lab, RembLinesEveryTwoSeconds) {
  LogCapture log;
  ManualClock clock;
  rembWatch off(envOf({}), clock.fn());
  off.note(1'500'000);
  EXPECT_TRUE(log.messages().empty());
  rembWatch on(envOf({{"QUOR_TEST_REMB", "1"}}), clock.fn());
  for (int i = 0; i < 60; ++i) {  // every 100 ms for 6 s
    on.note(2'345'678);
    clock.advance(100ms);
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>(3, "REMB: 2345 kbps")));
}

TEST(Lab, CongestionWatchAsksForTheTransportWideExtension) {
  auto lab = labInterceptors(envOf({{"QUOR_TEST_GCC", "1"}}), {}, {});
  EXPECT_TRUE(lab.lab);
  EXPECT_TRUE(lab.transportCC);
  NewAPIOptions o;
  o.transportCC = true;
  auto api = newAPI(o);
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->engine->hasHeaderExtension(rtc::kTransportWideCcURI, rtc::MediaKind::Video));
  for (const auto& c : api->engine->codecs()) {
    bool fb = false;
    for (const auto& f : c.capability.feedback) fb |= f.type == rtc::kTransportCcFeedback;
    EXPECT_EQ(fb, c.capability.mimeType != "audio/opus") << c.capability.mimeType;
  }
  EXPECT_FALSE(labInterceptors(envOf({}), {}, {}).lab);
}

}  // namespace
}  // namespace quor::transport
