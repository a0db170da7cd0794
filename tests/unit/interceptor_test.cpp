#include "rtc/interceptor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quor::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The network end of a stream: keeps every packet written to it.
struct MockNetwork {
  struct Sent {
    RtpHeader header;
    Bytes payload;
  };
  std::mutex mu;
  std::vector<Sent> rtp;
  std::vector<std::vector<RtcpPacket>> rtcp;
  std::condition_variable cv;

  RtpWriter writer() {
    return [this](const RtpHeader& h, std::span<const uint8_t> p, const Attributes&) -> Result<size_t> {
      std::lock_guard lk(mu);
      rtp.push_back({h, Bytes(p.begin(), p.end())});
      return h.marshalSize() + p.size();
    };
  }
  RtcpWriter rtcpWriter() {
    return [this](std::span<const RtcpPacket> packets, const Attributes&) -> Result<void> {
      std::lock_guard lk(mu);
      rtcp.emplace_back(packets.begin(), packets.end());
      cv.notify_all();
      return {};
    };
  }
  std::vector<uint16_t> seqs() {
    std::lock_guard lk(mu);
    std::vector<uint16_t> out;
    for (const auto& s : rtp) out.push_back(s.header.sequenceNumber);
    return out;
  }
};

StreamInfo videoStream(uint32_t ssrc) {
  StreamInfo info;
  info.id = "video";
  info.ssrc = ssrc;
  info.payloadType = 112;
  info.mimeType = "video/H264";
  info.clockRate = 90000;
  info.rtcpFeedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  return info;
}

RtpHeader packetHeader(uint32_t ssrc, uint16_t seq, uint32_t ts = 0) {
  RtpHeader h;
  h.payloadType = 112;
  h.ssrc = ssrc;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  return h;
}

Bytes payloadFor(uint16_t seq) { return Bytes{static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0xAB}; }

Result<void> writeSeq(const RtpWriter& w, uint32_t ssrc, uint16_t seq) {
  Bytes p = payloadFor(seq);
  auto r = w(packetHeader(ssrc, seq), p, Attributes{});
  if (!r) return fail(r.error());
  return {};
}

Bytes nackWire(uint32_t mediaSsrc, std::vector<uint16_t> seqs) {
  RtcpPacket p = GenericNack{0x99, mediaSsrc, nackPairs(seqs)};
  return *serializeRtcp(std::span(&p, 1));
}

// ---- the chain ----

// Notes its name on everything that passes it.
class Tagger : public NoOpInterceptor {
 public:
  Tagger(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  RtpWriter bindLocalStream(const StreamInfo& info, RtpWriter next) override {
    log_.push_back(name_ + " bind " + info.id);
    return [this, next](const RtpHeader& h, std::span<const uint8_t> p, const Attributes& a) {
      log_.push_back(name_ + " rtp");
      return next(h, p, a);
    };
  }
  void unbindLocalStream(const StreamInfo&) override { log_.push_back(name_ + " unbind"); }
  RtcpReader bindRtcpReader(RtcpReader next) override {
    return [this, next](std::span<const uint8_t> c, Attributes& a) {
      log_.push_back(name_ + " read");
      return next(c, a);
    };
  }
  RtcpWriter bindRtcpWriter(RtcpWriter next) override {
    writer_ = [this, next](std::span<const RtcpPacket> p, const Attributes& a) {
      log_.push_back(name_ + " rtcp");
      return next(p, a);
    };
    return writer_;
  }
  void close() override { log_.push_back(name_ + " close"); }
  // Sends RTCP the way an interceptor does: through the writer it was given.
  void sendRtcp() { (void)writer_(std::vector<RtcpPacket>{PictureLossIndication{}}, Attributes{}); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  RtcpWriter writer_;
};

struct ChainFixture : testing::Test {
  std::shared_ptr<Chain> build() {
    Registry r;
    for (const char* name : {"first", "second", "third"}) {
      r.add([this, name]() -> Result<std::shared_ptr<Interceptor>> {
        auto t = std::make_shared<Tagger>(name, log);
        taggers.push_back(t);
        return std::shared_ptr<Interceptor>(t);
      });
    }
    auto c = r.build();
    EXPECT_TRUE(c);
    return *c;
  }
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Tagger>> taggers;
};

TEST_F(ChainFixture, FirstRegisteredSitsNearestTheNetwork) {
  auto chain = build();
  auto w = chain->bindLocalStream(videoStream(1), [this](const RtpHeader&, std::span<const uint8_t>, const Attributes&) {
    log.push_back("network rtp");
    return Result<size_t>(0);
  });
  auto reader = chain->bindRtcpReader([this](std::span<const uint8_t>, Attributes&) {
    log.push_back("session read");
    return Result<void>();
  });
  (void)chain->bindRtcpWriter([this](std::span<const RtcpPacket>, const Attributes&) {
    log.push_back("network rtcp");
    return Result<void>();
  });
  log.clear();
  ASSERT_TRUE(writeSeq(w, 1, 1));
  Attributes a;
  Bytes rr{0x80, 201, 0, 1, 0, 0, 0, 1};
  ASSERT_TRUE(reader(rr, a));
  taggers[1]->sendRtcp();  // the middle one's RTCP passes only the one nearer the network
  chain->unbindLocalStream(videoStream(1));
  chain->close();
  EXPECT_EQ(log, (std::vector<std::string>{"third rtp", "second rtp", "first rtp", "network rtp",
                                           "first read", "second read", "third read", "session read",
                                           "second rtcp", "first rtcp", "network rtcp",
                                           "first unbind", "second unbind", "third unbind",
                                           "third close", "second close", "first close"}));
}

TEST(Registry, FailingFactoryClosesWhatWasMade) {
  std::vector<std::string> log;
  Registry r;
  r.add([&log]() -> Result<std::shared_ptr<Interceptor>> { return std::make_shared<Tagger>("made", log); });
  r.add([]() -> Result<std::shared_ptr<Interceptor>> { return fail("no luck"); });
  auto c = r.build();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "no luck");
  EXPECT_EQ(log, std::vector<std::string>{"made close"});
}

TEST(StreamInfo, Lookups) {
  StreamInfo info = videoStream(1);
  info.headerExtensions = {{"urn:example:one", 3}, {"urn:example:two", 7}};
  EXPECT_EQ(info.extensionId("urn:example:two"), 7);
  EXPECT_EQ(info.extensionId("urn:example:none"), 0);
  EXPECT_TRUE(info.hasFeedback("nack"));
  EXPECT_TRUE(info.hasFeedback("nack", "pli"));
  EXPECT_FALSE(info.hasFeedback("nack", "sli"));
  EXPECT_TRUE(info.isVideo());
  info.mimeType = "VIDEO/h265";
  EXPECT_TRUE(info.isVideo());
  info.mimeType = "audio/opus";
  EXPECT_FALSE(info.isVideo());
}

// ---- the NACK responder ----

struct NackFixture : testing::Test {
  void make(NackResponderOptions opts = {}) {
    auto r = NackResponder::create(std::move(opts));
    ASSERT_TRUE(r) << r.error().text();
    responder = *r;
    reader = responder->bindRtcpReader([this](std::span<const uint8_t>, Attributes&) {
      ++delivered;
      return Result<void>();
    });
  }
  Result<void> nack(uint32_t ssrc, std::vector<uint16_t> seqs) {
    Attributes a;
    return reader(nackWire(ssrc, std::move(seqs)), a);
  }
  std::shared_ptr<NackResponder> responder;
  RtcpReader reader;
  int delivered = 0;
};

TEST_F(NackFixture, ResendsFromHistoryAsFirstSent) {
  make();
  MockNetwork net;
  auto w = responder->bindLocalStream(videoStream(10), net.writer());
  RtpHeader h = packetHeader(10, 500, 1234);
  h.marker = true;
  h.csrcs = {7};
  ASSERT_TRUE(h.setExtension(3, Bytes{1, 2}));
  Bytes payload{9, 8, 7};
  ASSERT_TRUE(w(h, payload, Attributes{}));
  ASSERT_TRUE(nack(10, {500}));
  ASSERT_EQ(net.rtp.size(), 2u);
  EXPECT_EQ(net.rtp[1].header, h);
  EXPECT_EQ(net.rtp[1].payload, payload);
  EXPECT_EQ(responder->resent(), 1u);
  EXPECT_EQ(delivered, 1);  // the compound goes on to the session
}

struct SweepCase {
  uint16_t start;
  size_t history;
};

class NackSweep : public NackFixture, public testing::WithParamInterface<SweepCase> {};

// Starting anywhere around the wrap, the responder resends what it holds in the order
// asked and ignores numbers whose slot has since been overwritten.
TEST_P(NackSweep, HistoryAcrossTheWrap) {
  auto [start, size] = GetParam();
  make(NackResponderOptions{size, {}});
  MockNetwork net;
  auto w = responder->bindLocalStream(videoStream(10), net.writer());
  const size_t total = size + size / 2;  // the first half-ring has been overwritten
  for (size_t i = 0; i < total; ++i) ASSERT_TRUE(writeSeq(w, 10, static_cast<uint16_t>(start + i)));
  auto seq = [start](size_t i) { return static_cast<uint16_t>(start + i); };
  std::vector<uint16_t> asked{seq(0), seq(size / 2 - 1), seq(size / 2), seq(total - 2), seq(total - 1),
                              seq(total)};  // the last was never sent
  ASSERT_TRUE(nack(10, asked));
  auto all = net.seqs();
  std::vector<uint16_t> resent(all.begin() + static_cast<ptrdiff_t>(total), all.end());
  EXPECT_EQ(resent, (std::vector<uint16_t>{seq(size / 2), seq(total - 2), seq(total - 1)}));
  for (size_t i = total; i < net.rtp.size(); ++i) {
    EXPECT_EQ(net.rtp[i].payload, payloadFor(net.rtp[i].header.sequenceNumber));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, NackSweep,
                         testing::Values(SweepCase{0, 16}, SweepCase{65534, 16}, SweepCase{65535, 16},
                                         SweepCase{65530, 16}, SweepCase{65000, 1024}, SweepCase{65534, 1024}));

TEST_F(NackFixture, PerSsrcBinding) {
  make();
  MockNetwork netA, netB;
  auto wa = responder->bindLocalStream(videoStream(1), netA.writer());
  auto wb = responder->bindLocalStream(videoStream(2), netB.writer());
  ASSERT_TRUE(writeSeq(wa, 1, 100));
  ASSERT_TRUE(writeSeq(wb, 2, 100));
  ASSERT_TRUE(writeSeq(wa, 77, 101));  // another SSRC through stream 1's writer (a repair stream): not held
  ASSERT_TRUE(nack(2, {100}));
  EXPECT_EQ(netB.seqs(), (std::vector<uint16_t>{100, 100}));
  EXPECT_EQ(netA.seqs(), (std::vector<uint16_t>{100, 101}));
  ASSERT_TRUE(nack(1, {101}));
  ASSERT_TRUE(nack(77, {101}));
  ASSERT_TRUE(nack(3, {100}));
  EXPECT_EQ(netA.seqs(), (std::vector<uint16_t>{100, 101}));
  // After unbinding, the stream's history is gone.
  responder->unbindLocalStream(videoStream(2));
  EXPECT_EQ(responder->boundStreams(), 1u);
  ASSERT_TRUE(nack(2, {100}));
  EXPECT_EQ(netB.seqs().size(), 2u);
}

TEST_F(NackFixture, StreamFilters) {
  struct Case {
    const char* name;
    StreamFilter filter;
    std::vector<RtcpFeedback> feedback;
    bool answers;
  } cases[] = {
      {"default takes a stream that negotiated nack", {}, {{"nack", ""}}, true},
      {"default leaves a stream without nack", {}, {{"nack", "pli"}}, false},
      {"refusing filter", refuseEveryStream(), {{"nack", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(NackResponderOptions{1024, c.filter});
    MockNetwork net;
    StreamInfo info = videoStream(5);
    info.rtcpFeedback = c.feedback;
    auto w = responder->bindLocalStream(info, net.writer());
    ASSERT_TRUE(writeSeq(w, 5, 1));
    ASSERT_TRUE(nack(5, {1}));
    EXPECT_EQ(net.rtp.size(), c.answers ? 2u : 1u);
    EXPECT_EQ(responder->boundStreams(), c.answers ? 1u : 0u);
  }
}

// Packets recorded on one thread while NACKs are answered on another: every resent packet
// is whole (its payload matches its sequence number).
TEST_F(NackFixture, RecordingAndAnsweringConcurrently) {
  make(NackResponderOptions{64, {}});
  MockNetwork net;
  auto w = responder->bindLocalStream(videoStream(4), net.writer());
  constexpr int kPackets = 20000;
  std::atomic<int> written{0};
  std::jthread writer([&] {
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(writeSeq(w, 4, static_cast<uint16_t>(65000 + i)));
      written.store(i + 1);
    }
  });
  while (written.load() < kPackets) {
    int top = written.load();
    std::vector<uint16_t> asked;
    for (int back = 1; back <= 40 && back <= top; back += 3) asked.push_back(static_cast<uint16_t>(65000 + top - back));
    std::reverse(asked.begin(), asked.end());
    ASSERT_TRUE(nack(4, asked));
  }
  writer.join();
  ASSERT_TRUE(nack(4, {static_cast<uint16_t>(65000 + kPackets - 1)}));
  std::lock_guard lk(net.mu);
  EXPECT_GT(net.rtp.size(), size_t{kPackets});
  for (const auto& sent : net.rtp) ASSERT_EQ(sent.payload, payloadFor(sent.header.sequenceNumber));
}

TEST_F(NackFixture, MalformedCompoundStopsAtTheResponder) {
  make();
  Attributes a;
  Bytes bad{0x80, 201, 0, 9, 0, 0, 0, 1};
  EXPECT_FALSE(reader(bad, a));
  EXPECT_EQ(delivered, 0);
}

TEST(NackResponderOptions, HistoryMustBeAPowerOfTwo) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{1000}, size_t{65536}}) {
    EXPECT_FALSE(NackResponder::create(NackResponderOptions{n, {}})) << n;
    Registry r;
    EXPECT_FALSE(registerDefaultInterceptors(r, DefaultInterceptorOptions{NackResponderOptions{n, {}}, {}})) << n;
  }
  for (size_t n : {size_t{1}, size_t{16}, size_t{1024}, size_t{32768}}) {
    EXPECT_TRUE(NackResponder::create(NackResponderOptions{n, {}})) << n;
  }
}

// ---- sender reports ----

struct SrFixture : testing::Test {
  void make(std::string cname = {}) {
    SenderReportOptions o;
    o.now = [this] { return now; };
    o.runTimer = false;
    o.cname = std::move(cname);
    sr = std::make_unique<SenderReportInterceptor>(o);
    (void)sr->bindRtcpWriter(net.rtcpWriter());
  }
  void send(const RtpWriter& w, uint32_t ssrc, uint32_t ts, size_t payload) {
    Bytes p(payload);
    ASSERT_TRUE(w(packetHeader(ssrc, 1, ts), p, Attributes{}));
  }
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  MockNetwork net;
  std::unique_ptr<SenderReportInterceptor> sr;
};

TEST(SenderReports, NtpTime) {
  EXPECT_EQ(ntpTime(Clock::time_point()), uint64_t{2208988800} << 32);
  EXPECT_EQ(ntpTime(Clock::time_point(1500ms)), ((uint64_t{2208988801}) << 32) | 0x80000000u);
  EXPECT_EQ(ntpTime(Clock::time_point(250ms)) & 0xFFFFFFFF, 0x40000000u);
}

TEST_F(SrFixture, CountsAndTimes) {
  struct Case {
    const char* name;
    uint32_t lastTs;
    std::chrono::milliseconds after;
    uint32_t wantRtp;
  } cases[] = {
      {"half a second later", 1000, 500ms, 1000 + 45000},
      {"at the packet", 7, 0ms, 7},
      {"across the 32-bit wrap", 0xFFFFFF00u, 1000ms, 0xFFFFFF00u + 90000u},
      {"after a long silence", 5, std::chrono::milliseconds(std::chrono::hours(30)), 5u + 90000u * 3600u * 30u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    auto w = sr->bindLocalStream(videoStream(42), [](const RtpHeader&, std::span<const uint8_t>, const Attributes&) {
      return Result<size_t>(0);
    });
    send(w, 42, c.lastTs - 3000, 100);
    send(w, 42, c.lastTs - 3000, 200);
    send(w, 77, 0, 999);  // another SSRC through the same writer is not this stream's
    send(w, 42, c.lastTs, 300);
    auto sentAt = now;
    now += c.after;
    sr->tick(now);
    ASSERT_EQ(net.rtcp.size(), 1u);
    ASSERT_EQ(net.rtcp[0].size(), 1u);
    auto report = std::get<SenderReport>(net.rtcp[0][0]);
    EXPECT_EQ(report.ssrc, 42u);
    EXPECT_EQ(report.packetCount, 3u);
    EXPECT_EQ(report.octetCount, 600u);
    EXPECT_EQ(report.ntpTime, ntpTime(sentAt + c.after));
    EXPECT_EQ(report.rtpTime, c.wantRtp);
    net.rtcp.clear();
  }
}

TEST_F(SrFixture, OnlyStreamsThatSentAndAreBound) {
  make("quor-cname");
  auto sink = [](const RtpHeader&, std::span<const uint8_t>, const Attributes&) { return Result<size_t>(0); };
  auto w1 = sr->bindLocalStream(videoStream(1), sink);
  auto w2 = sr->bindLocalStream(videoStream(2), sink);
  sr->tick(now);
  EXPECT_TRUE(net.rtcp.empty());  // nothing sent yet
  send(w1, 1, 10, 10);
  send(w2, 2, 10, 10);
  sr->tick(now);
  ASSERT_EQ(net.rtcp.size(), 2u);
  for (const auto& compound : net.rtcp) {
    ASSERT_EQ(compound.size(), 2u);
    auto ssrc = std::get<SenderReport>(compound[0]).ssrc;
    EXPECT_EQ(compound[1], RtcpPacket(SourceDescription::cname(ssrc, "quor-cname")));
  }
  net.rtcp.clear();
  sr->unbindLocalStream(videoStream(1));
  sr->tick(now);
  ASSERT_EQ(net.rtcp.size(), 1u);
  EXPECT_EQ(std::get<SenderReport>(net.rtcp[0][0]).ssrc, 2u);
}

TEST_F(SrFixture, NoWriterNoReports) {
  SenderReportOptions o;
  o.now = [this] { return now; };
  o.runTimer = false;
  SenderReportInterceptor lone(o);
  auto w = lone.bindLocalStream(videoStream(1), net.writer());
  send(w, 1, 10, 10);
  lone.tick(now);  // no RTCP writer bound: nothing to do, nothing breaks
  EXPECT_TRUE(net.rtcp.empty());
}

// The timer sends on its own; the test waits for the first report with a deadline.
TEST(SenderReports, TimerSendsReports) {
  MockNetwork net;
  SenderReportOptions o;
  o.interval = 1ms;
  auto sr = std::make_unique<SenderReportInterceptor>(o);
  (void)sr->bindRtcpWriter(net.rtcpWriter());
  auto w = sr->bindLocalStream(videoStream(9), net.writer());
  Bytes p(10);
  ASSERT_TRUE(w(packetHeader(9, 1, 1), p, Attributes{}));
  {
    std::unique_lock lk(net.mu);
    ASSERT_TRUE(net.cv.wait_for(lk, 10s, [&] { return !net.rtcp.empty(); }));
  }
  sr->close();
  sr->close();
  sr.reset();
}

TEST(DefaultInterceptors, ResponderThenReports) {
  Registry r;
  ASSERT_TRUE(registerDefaultInterceptors(r, DefaultInterceptorOptions{{}, SenderReportOptions{{}, 1000ms, false, {}}}));
  auto chain = r.build();
  ASSERT_TRUE(chain);
  MockNetwork net;
  auto reader = (*chain)->bindRtcpReader(nullptr);
  (void)(*chain)->bindRtcpWriter(net.rtcpWriter());
  auto w = (*chain)->bindLocalStream(videoStream(3), net.writer());
  ASSERT_TRUE(writeSeq(w, 3, 65535));
  ASSERT_TRUE(writeSeq(w, 3, 0));
  Attributes a;
  ASSERT_TRUE(reader(nackWire(3, {65535, 0}), a));
  EXPECT_EQ(net.seqs(), (std::vector<uint16_t>{65535, 0, 65535, 0}));
  (*chain)->close();
}

}  // namespace
}  // namespace quor::rtc
