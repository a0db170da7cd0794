// Two of our ICE transports on 127.0.0.1 find each other, carry datagrams, judge
// silence by the configured timing, and survive a restart.
#include "rtc/ice.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fakes/notes.h"

namespace quor::rtc {
namespace {

using namespace std::chrono_literals;

// Short timing so that silence is judged within a test's patience.
constexpr IceTiming kFast{300ms, 600ms, 100ms};

// One end of the connection with a record of all it was told. Callbacks run on the loop and write
// the record inside note(), while tests read it under mu or through waitFor(). Candidates go
// straight to the peer, in place of a signaling channel.
struct Side : quor::testing::Notes {
  std::unique_ptr<IceTransport> ice;
  Side* peer = nullptr;
  std::shared_ptr<EventLoop> loop;
  bool echo = true;  // answer a keep-alive probe, as an SCTP heartbeat would be

  std::vector<IceState> states;
  std::vector<std::string> candidates;
  std::vector<std::string> received;
  int quiet = 0;

  IceTransport::Callbacks callbacks() {
    IceTransport::Callbacks cb;
    cb.onCandidate = [this](const std::string& line) {
      note([&] { candidates.push_back(line); });
      // The peer may be gone by the time the task runs, so its transport is checked there and not
      // here.
      loop->post([this, line] {
        if (peer->ice) peer->ice->addRemoteCandidate(line);
      });
    };
    cb.onState = [this](IceState s) { note([&] { states.push_back(s); }); };
    cb.onData = [this](std::span<const uint8_t> d) {
      std::string text(d.begin(), d.end());
      note([&] { received.push_back(text); });
      // Only "probe" is answered, so an "answer" ends the exchange and the two sides do not go on
      // replying to each other. The lengths 6 and 5 leave out the terminating zero of the
      // literals.
      if (text == "probe" && echo && ice) ice->send(std::span(reinterpret_cast<const uint8_t*>("answer"), 6));
    };
    cb.onQuiet = [this] {
      note([&] { ++quiet; });
      // Sending alone does not show that the peer is alive; the answer this draws from it is what
      // breaks the silence.
      if (ice) ice->send(std::span(reinterpret_cast<const uint8_t*>("probe"), 5));
    };
    return cb;
  }
  IceState last() {
    std::lock_guard lk(mu);
    return states.empty() ? IceState::New : states.back();
  }
};

class IceLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = EventLoop::shared();
    a_.loop = b_.loop = loop_;
    a_.peer = &b_;
    b_.peer = &a_;
    IceConfig config;
    // Keeps other network interfaces of the machine out of the candidates, so the result does not
    // depend on where the test runs.
    config.allowedAddresses = {"127.0.0.1"};
    config.timing = kFast;
    loop_->run([&] {
      for (Side* s : {&a_, &b_}) {
        auto t = IceTransport::create(loop_, config, {}, s->callbacks());
        ASSERT_TRUE(t) << t.error().text();
        s->ice = std::move(*t);
      }
      // Both transports must exist before this point, as each needs the other's credentials.
      // Gathering comes last, so candidates reach a peer that already knows whom they belong to.
      ASSERT_TRUE(a_.ice->setRemoteCredentials(b_.ice->localUfrag(), b_.ice->localPwd()));
      ASSERT_TRUE(b_.ice->setRemoteCredentials(a_.ice->localUfrag(), a_.ice->localPwd()));
      ASSERT_TRUE(a_.ice->gather());
      ASSERT_TRUE(b_.ice->gather());
    });
  }
  void TearDown() override {
    loop_->run([&] {
      a_.ice.reset();
      b_.ice.reset();
    });
  }
  void connect() {
    ASSERT_TRUE(a_.waitFor([&] { return !a_.states.empty() && a_.states.back() == IceState::Connected; }));
    ASSERT_TRUE(b_.waitFor([&] { return !b_.states.empty() && b_.states.back() == IceState::Connected; }));
  }
  void send(Side& s, std::string text) {
    // run() returns only after the lambda has finished, so it may refer to the local text.
    loop_->run([&] { s.ice->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); });
  }

  std::shared_ptr<EventLoop> loop_;
  Side a_, b_;
};

TEST_F(IceLoopback, ConnectsOnLoopbackAndCarriesDatagrams) {
  connect();
  {
    std::lock_guard lk(a_.mu);
    ASSERT_FALSE(a_.candidates.empty());
    for (const auto& c : a_.candidates) {
      auto info = parseCandidateLine(c);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->address, "127.0.0.1") << c;  // nothing but the allowed address
    }
  }
  send(a_, "hello b");
  send(b_, "hello a");
  // The record also holds probes and answers, so the test looks for its own text and does not
  // compare the whole list.
  EXPECT_TRUE(b_.waitFor([&] { return std::count(b_.received.begin(), b_.received.end(), "hello b") > 0; }));
  EXPECT_TRUE(a_.waitFor([&] { return std::count(a_.received.begin(), a_.received.end(), "hello a") > 0; }));
  std::optional<CandidatePair> pair;
  loop_->run([&] { pair = a_.ice->selectedPair(); });
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.protocol, "udp");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
}

TEST_F(IceLoopback, SkipsWhatItCannotUse) {
  connect();
  loop_->run([&] {
    // A candidate that is readable but of no use gives a result holding false: an mDNS name, a
    // username fragment from another session, and component 2, which is RTCP. Only the unreadable
    // line at the end gives an error.
    auto mdns = a_.ice->addRemoteCandidate(
        "candidate:1 1 udp 2113937151 7fa92e6b-aa2e-4014-87da-20cd0765864e.local 37442 typ host generation 0");
    ASSERT_TRUE(mdns);
    EXPECT_FALSE(*mdns);
    auto stale = a_.ice->addRemoteCandidate("candidate:1 1 udp 2113937151 127.0.0.1 9 typ host", "oldUfrag");
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    auto rtcp = a_.ice->addRemoteCandidate("candidate:1 2 udp 2113937151 127.0.0.1 9 typ host");
    ASSERT_TRUE(rtcp);
    EXPECT_FALSE(*rtcp);
    EXPECT_FALSE(a_.ice->addRemoteCandidate("candidate:garbage"));
  });
  EXPECT_EQ(a_.last(), IceState::Connected);
}

// With keep-alive probes answered the connection stays up; when the peer goes away it
// is disconnected after the first interval and failed after both.
TEST_F(IceLoopback, SilenceMakesItDisconnectedThenFailed) {
  connect();
  // Ten keep-alive intervals, over three times the disconnect interval, kept up by probes.
  ASSERT_TRUE(a_.waitFor([&] { return a_.quiet >= 10; }));
  {
    std::lock_guard lk(a_.mu);
    // The full history is compared, so a short drop to Disconnected followed by a recovery would
    // fail the test too.
    EXPECT_EQ(a_.states, (std::vector<IceState>{IceState::Checking, IceState::Connected}));
  }
  auto gone = std::chrono::steady_clock::now();
  loop_->run([&] { b_.ice->close(); });
  ASSERT_TRUE(a_.waitFor([&] { return a_.states.back() == IceState::Failed; }, 5s));
  auto failedAfter = std::chrono::steady_clock::now() - gone;
  std::lock_guard lk(a_.mu);
  // There are at least two entries, since connecting alone has recorded Checking and Connected.
  std::vector<IceState> tail(a_.states.end() - 2, a_.states.end());
  EXPECT_EQ(tail, (std::vector<IceState>{IceState::Disconnected, IceState::Failed}));
  // 300 + 600 - 200 = 700 ms. The allowance is needed because silence counts from the last
  // datagram received, which came somewhat before gone was taken.
  EXPECT_GE(failedAfter, kFast.disconnectedAfter + kFast.failedAfter - 200ms);
}

TEST_F(IceLoopback, RestartKeepsTheConnection) {
  connect();
  std::string oldUfrag;
  loop_->run([&] {
    oldUfrag = a_.ice->localUfrag();
    // b restarts; a learns b's new credentials and restarts in turn (as an answerer does).
    ASSERT_TRUE(b_.ice->restart());
    // Learning new credentials makes a restart as well and changes its own, which is why they are
    // read for b only in the next line. Swapping the two would give b the old ones.
    ASSERT_TRUE(a_.ice->setRemoteCredentials(b_.ice->localUfrag(), b_.ice->localPwd()));
    ASSERT_TRUE(b_.ice->setRemoteCredentials(a_.ice->localUfrag(), a_.ice->localPwd()));
    EXPECT_NE(a_.ice->localUfrag(), oldUfrag);
    // The candidates gathered earlier are handed over again by hand, so that both sides have them
    // for the new credentials.
    for (const auto& c : a_.ice->localCandidates()) ASSERT_TRUE(b_.ice->addRemoteCandidate(c));
    for (const auto& c : b_.ice->localCandidates()) ASSERT_TRUE(a_.ice->addRemoteCandidate(c));
  });
  send(a_, "after restart");
  EXPECT_TRUE(b_.waitFor([&] { return std::count(b_.received.begin(), b_.received.end(), "after restart") > 0; }));
  int quietBefore = 0;
  {
    std::lock_guard lk(a_.mu);
    quietBefore = a_.quiet;
  }
  // Ten more quiet intervals take about a second, well over the 300 ms that lead to Disconnected,
  // so a connection that only seemed to survive the restart would have dropped by now.
  ASSERT_TRUE(a_.waitFor([&] { return a_.quiet >= quietBefore + 10; }));
  EXPECT_EQ(a_.last(), IceState::Connected);
  EXPECT_EQ(b_.last(), IceState::Connected);
}

}  // namespace
}  // namespace quor::rtc
