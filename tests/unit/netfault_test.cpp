/*
 * Exercises a simulated bad network: the settings read through an environment lookup, and the
 * verdict given on each datagram. Several tests call impair on a faultNet directly and read drop,
 * delay and ordered from the result, with a manual clock or a fixed seed where the outcome depends
 * on time or chance. The cut and delay tests go through connection() instead, where outbound and
 * inbound hand passing datagrams to a Forward callback. Losing STUN requests needs arm() first; a
 * cut takes effect with cut().
 */
#include "host/transport/netfault.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "transport_fixture.h"

namespace quor::transport {
namespace {

using namespace testing;

GetEnv envOf(std::map<std::string, std::string> m) {
  // The map is captured by value because the lookup outlives the argument; a name that is not set
  // reads as an empty string.
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

// An RTP-looking datagram (as SRTP leaves: the header in the clear).
Bytes rtpDatagram(uint8_t pt, uint32_t ts, size_t size, uint32_t ssrc = 0x01020304) {
  // The size must be at least 12, the fixed RTP header, since bytes up to d[11] are written.
  Bytes d(size, 0);
  d[0] = 0x80;
  d[1] = pt;
  d[4] = static_cast<uint8_t>(ts >> 24);
  d[5] = static_cast<uint8_t>(ts >> 16);
  d[6] = static_cast<uint8_t>(ts >> 8);
  d[7] = static_cast<uint8_t>(ts);
  d[8] = static_cast<uint8_t>(ssrc >> 24);
  d[9] = static_cast<uint8_t>(ssrc >> 16);
  d[10] = static_cast<uint8_t>(ssrc >> 8);
  d[11] = static_cast<uint8_t>(ssrc);
  return d;
}

// A bare 20-byte STUN header with the magic cookie 0x2112A442 in bytes 4 to 7; type1 is the low
// byte of the message type.
Bytes stun(uint8_t type1) {
  Bytes d(20, 0);
  d[1] = type1;
  d[4] = 0x21;
  d[5] = 0x12;
  d[6] = 0xA4;
  d[7] = 0x42;
  return d;
}

TEST(FaultSettings, ReadFromTheEnvironment) {
  EXPECT_FALSE(readFaultSettings(envOf({})).any()) << "no variable, no fault network";
  EXPECT_FALSE(readFaultSettings(envOf({{"QUOR_TEST_LOSS", "lots"}, {"QUOR_TEST_KBPS", "x"}})).any());
  auto s = readFaultSettings(envOf({{"QUOR_TEST_LOSS", "0.05"},
                                    {"QUOR_TEST_JITTER_MS", "30"},
                                    {"QUOR_TEST_DELAY_MS", "40"},
                                    {"QUOR_TEST_KBPS", "1000"},
                                    {"QUOR_TEST_QUEUE_MS", "150"},
                                    {"QUOR_TEST_DROP_STUN_REQ", "1"},
                                    {"QUOR_TEST_KBPS_LATER", "2.5s:500"},
                                    {"QUOR_TEST_NETFAULT_AFTER", "30s"},
                                    {"QUOR_TEST_NETFAULT_DIR", "out"}}));
  EXPECT_EQ(s.loss, 0.05);
  EXPECT_EQ(s.jitter, 30ms);
  EXPECT_EQ(s.delay, 40ms);
  EXPECT_EQ(s.kbps, 1000);
  EXPECT_EQ(s.queue, 150ms);
  EXPECT_TRUE(s.dropStun);
  // The later rate is written as delay:kbps, so 2.5s:500 means 500 kbps after 2500 ms.
  EXPECT_EQ(s.laterAfter, 2500ms);
  EXPECT_EQ(s.laterKbps, 500);
  EXPECT_EQ(s.cutAfter, std::optional<std::chrono::nanoseconds>(30s));
  EXPECT_EQ(s.cutDir, "out");
  auto d = readFaultSettings(envOf({{"QUOR_TEST_KBPS", "800"}, {"QUOR_TEST_KBPS_LATER", "10s:0"},
                                    {"QUOR_TEST_NETFAULT_DIR", "sideways"}}));
  EXPECT_EQ(d.queue, 200ms) << "the default buffer";
  EXPECT_EQ(d.laterKbps, 0) << "a later rate of 0 is ignored";
  // An unknown direction reads as empty, which cuts both ways.
  EXPECT_EQ(d.cutDir, "");
  EXPECT_TRUE(readFaultSettings(envOf({{"QUOR_TEST_NETFAULT_AFTER", "1m"}})).any());
  EXPECT_FALSE(readFaultSettings(envOf({{"QUOR_TEST_NETFAULT_AFTER", "soon"}})).any());
}

TEST(FaultNet, AnnouncesWhatIsConfigured) {
  LogCapture log;
  faultSettings s;
  s.loss = 0.05;
  s.cutAfter = 30s;
  // make itself logs both lines; arm is not needed for them.
  auto n = faultNet::make(s);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "TEST: will cut the network path 30s after the first session connects",
                "TEST: link impaired: loss 5.0%, jitter up to 0s, delay 0s, bottleneck 0 kbps with a 200ms buffer, own "
                "STUN requests lost false"}));
}

TEST(FaultNet, KindsOfDatagrams) {
  struct Case {
    Bytes d;
    std::string want;
  } cases[] = {{stun(1), "stun"},          {{22, 254, 253}, "dtls"},          {rtpDatagram(200, 0, 40), "rtcp"},
               {rtpDatagram(112, 0, 40), "pt112"}, {rtpDatagram(0x80 | 113, 0, 40), "pt113"},
               {Bytes{0x80, 112}, "other"}, {{}, "other"}, {{70}, "other"}};
  // The marker bit is masked off, so 0x80 | 113 is still pt113, while 200 has to be recognised as
  // RTCP first or it would read as pt72. Two bytes starting with 0x80 are too short to be called
  // RTP.
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.d), c.want);
}

TEST(FaultNet, RandomLossAtTheConfiguredRate) {
  faultSettings s;
  s.loss = 0.05;
  auto n = faultNet::make(s, {}, 42);
  int dropped = 0;
  // A drop counts as 1, so about 1000 of 20000 are expected and 900 to 1100 accepted; the seed
  // makes the run repeatable.
  for (int i = 0; i < 20000; ++i) dropped += n->impair(rtpDatagram(112, 0, 100)).drop;
  EXPECT_NEAR(dropped / 20000.0, 0.05, 0.005);
}

// 1000 kbit/s with a 200 ms buffer, offered 2000 kbit/s for 5 s: about 125 kB/s leave,
// nothing waits longer than the buffer, the rest is dropped and reported.
TEST(FaultNet, BottleneckCarriesItsRateAndDropsWhatWouldWaitTooLong) {
  ManualClock clock;
  faultSettings s;
  s.kbps = 1000;
  auto n = faultNet::make(s, clock.fn());
  int64_t carried = 0;
  std::chrono::nanoseconds longest{};
  for (int i = 0; i < 1250; ++i) {  // 1000 bytes every 4 ms
    // Ten datagrams share one time stamp and so form a 10 kB frame; 1250 of them make the 125
    // frames in the report, none near 60 kB.
    auto v = n->impair(rtpDatagram(112, static_cast<uint32_t>(i / 10), 1000));
    if (!v.drop) {
      carried += 1000;
      longest = std::max(longest, v.delay);
      EXPECT_TRUE(v.ordered);
    }
    clock.advance(4ms);
  }
  // The buffer is full at the end: 200 ms more than the rate's share leave.
  EXPECT_NEAR(carried / 5.0, 125000 * 5.2 / 5, 125000 * 0.01);
  EXPECT_LE(longest, 200ms + 8ms) << "the buffer's wait plus one datagram's transmission";
  auto lines = n->report();
  ASSERT_EQ(lines.size(), 2u);
  // About 650000 bytes carried in 5 s are 1040 kbps, hence the leading 104.
  EXPECT_TRUE(lines[0].starts_with("TEST: bottleneck: carried 104")) << lines[0];
  EXPECT_NE(lines[0].find("offered 2000 kbps, dropped "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("longest wait 200ms"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("TEST: bottleneck drops by kind: pt112 ")) << lines[1];
  EXPECT_NE(lines[1].find("(lost in frames <20kB "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("; 125 frames, 0 over 60kB)"), std::string::npos) << lines[1];
  EXPECT_TRUE(n->report().empty()) << "the counters start again";
}

TEST(FaultNet, OwnStunRequestsAreLostOnceArmed) {
  faultSettings s;
  s.dropStun = true;
  auto n = faultNet::make(s);
  EXPECT_FALSE(n->impair(stun(1)).drop) << "not before a session connected";
  n->arm();
  EXPECT_TRUE(n->impair(stun(1)).drop);
  // The type becomes 0x0101 instead of the request's 0x0001: only requests are lost.
  Bytes response = stun(1);
  response[0] = 0x01;  // a binding success response
  EXPECT_FALSE(n->impair(response).drop);
  EXPECT_FALSE(n->impair(Bytes(19, 0)).drop);
}

// Collects what a connection lets through. The lock is needed because delayed datagrams arrive on
// another thread while the test polls count(). The callback holds the this pointer, so the object
// must outlive the last delivery.
struct Passed {
  std::mutex mu;
  std::vector<Bytes> got;
  std::vector<TimePoint> at;
  rtc::NetworkHook::Forward fwd() {
    return [this](std::span<const uint8_t> d) {
      std::lock_guard lk(mu);
      got.emplace_back(d.begin(), d.end());
      at.push_back(std::chrono::steady_clock::now());
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

TEST(FaultNet, CutByDirection) {
  for (std::string dir : {"out", "in", ""}) {
    SCOPED_TRACE(dir);
    LogCapture log;
    faultSettings s;
    s.cutAfter = 0s;
    s.cutDir = dir;
    auto n = faultNet::make(s);
    auto a = n->connection();
    auto b = n->connection();
    Passed out, in;
    Bytes d = rtpDatagram(112, 0, 50);
    a->outbound(d, out.fwd());
    a->inbound(d, in.fwd());
    EXPECT_EQ(out.count(), 1u);
    EXPECT_EQ(in.count(), 1u);
    n->cut();
    EXPECT_TRUE(log.contains("(2 sockets)"));
    for (auto* c : {a.get(), b.get()}) {
      c->outbound(d, out.fwd());
      c->inbound(d, in.fwd());
    }
    // One datagram passed before the cut, and two more, one per connection, follow where the
    // direction is still open: 1 + 2 = 3.
    EXPECT_EQ(out.count(), dir == "in" ? 3u : 1u) << "sending stops unless only the way in is cut";
    EXPECT_EQ(in.count(), dir == "out" ? 3u : 1u) << "receiving stops unless only the way out is cut";
    auto later = n->connection();
    later->outbound(d, out.fwd());
    EXPECT_EQ(out.count(), dir == "" ? 2u : dir == "in" ? 4u : 1u)
        << "a connection after the cut starts dead only when a direction is set";
  }
}

TEST(FaultNet, DelayKeepsOrderAndJitterMayReorder) {
  faultSettings s;
  s.delay = 60ms;
  auto n = faultNet::make(s);
  auto c = n->connection();
  Passed p;
  auto start = std::chrono::steady_clock::now();
  // The third byte numbers the datagrams so that the order of arrival can be read back.
  for (uint8_t i = 0; i < 20; ++i) c->outbound(Bytes{0x80, 112, i}, p.fwd());
  EXPECT_EQ(p.count(), 0u);
  // Waits for up to a second, polling every 10 ms, as delivery happens in the background.
  for (int i = 0; i < 100 && p.count() < 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.count(), 20u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(p.got[i][2], i);
  EXPECT_GE(p.at.front() - start, 60ms);

  faultSettings j;
  j.jitter = 50ms;
  auto nj = faultNet::make(j, {}, 7);
  bool reordered = false;
  // Only the verdict is examined: ordered is false when a datagram may overtake others, and one
  // such in 200 is enough.
  for (int i = 0; i < 200; ++i) reordered |= !nj->impair(Bytes{0x80, 112}).ordered;
  EXPECT_TRUE(reordered);
}

}  // namespace
}  // namespace quor::transport
