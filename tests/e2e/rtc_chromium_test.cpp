// Our WebRTC stack against a real browser: headless Chromium offers data channels
// "input" and "files" and a receive-only video transceiver on a page this test serves;
// our peer connection answers. Everything runs in a private network namespace, our ICE
// agent restricted to 127.0.0.1, Chromium's host candidates hidden behind mDNS names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "rtc/peerconnection.h"
#include "tests/e2e/support/page_test.h"

namespace quor::rtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The data both sides make for a message: letters for text, a byte pattern for binary.
std::string generate(int seed, size_t size, bool binary) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // With seed 3, text runs "def..." and repeats every 26 characters, while binary gives 3, 34,
    // 65 and wraps at 256, so index 9 holds 282 & 255 = 26. The page has to use the same
    // arithmetic, or the comparisons below fail.
    s[i] = binary ? static_cast<char>((seed + static_cast<int>(i) * 31) & 255)
                  : static_cast<char>('a' + (seed + static_cast<int>(i)) % 26);
  }
  return s;
}

// Registered during static initialization, so the environment is in place before the tests run.
// GoogleTest owns the object; the variable exists only to make the call.
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

class ChromiumPeer : public quor::testing::PageTest {
 protected:
  void SetUp() override { start("rtc_peer.html", PeerConnectionConfig{}); }

  void beforeOffer() override {
    // The message and close handlers are set as soon as the channel is announced, ahead of its
    // open event. The label is copied into them, so they need not ask the channel for it later.
    pc_->onDataChannel([this](std::shared_ptr<DataChannel> dc) {
      std::string label = dc->label();
      dc->onMessage([this, label](DataChannel::Message m) { note([&] { received_[label].push_back(std::move(m)); }); });
      dc->onClose([this, label] { note([&] { closed_.push_back(label); }); });
      dc->onOpen([this, dc] { note([&] { channels_[dc->label()] = dc; }); });
    });
  }

  // Returns null for a label that has not opened. It takes mu itself, so the tests call it outside
  // their own locked blocks.
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard lk(mu);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
  }

  // Connected with both channels open on both sides.
  void connect() {
    ASSERT_TRUE(reached(PeerConnectionState::Connected)) << pageErrors() << browser_->logTail();
    // Entries are added by onOpen, so two of them mean that both channels are open on our side.
    // The page's own open events are awaited separately below.
    ASSERT_TRUE(waitFor([&] { return channels_.size() == 2; })) << pageErrors();
    ASSERT_TRUE(waitReport("open", "input")) << pageErrors();
    ASSERT_TRUE(waitReport("open", "files")) << pageErrors();
  }

  // Keyed by label. Closing a channel does not remove its entry, so channel() keeps returning it.
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;
  std::map<std::string, std::vector<DataChannel::Message>> received_;
  // One entry per close event, repeats included, which lets the tests check that a channel
  // reported its close exactly once.
  std::vector<std::string> closed_;
};

TEST_F(ChromiumPeer, AnswersTheOfferAndOpensBothChannels) {
  connect();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(offers_.size(), 1u);
    ASSERT_FALSE(pageCandidates_.empty());
    // The trailing space ties the match to the end of the address field, which the port follows in
    // a candidate line.
    EXPECT_NE(pageCandidates_[0].find(".local "), std::string::npos)
        << "Chromium hides its host candidates behind mDNS names: " << pageCandidates_[0];
  }
  ASSERT_TRUE(waitReport("answer-applied")) << pageErrors();
  ASSERT_TRUE(waitReport("state")) << pageErrors();
  EXPECT_EQ(channel("input")->label(), "input");
  // Chromium opened the channel, so the stream number comes from its side. An odd one shows that
  // we took the DTLS client role.
  EXPECT_EQ(channel("files")->id() % 2, 1) << "the DTLS server (Chromium) uses odd streams";

  auto pair = pc_->selectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->local.protocol, "udp");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.type, "prflx") << "learned from Chromium's own checks";
  EXPECT_EQ(pair->remote.protocol, "udp");

  command({{"cmd", "stats"}});
  auto stats = waitReport("stats");
  ASSERT_TRUE(stats) << pageErrors();
  // The fingerprints are compared crosswise: what the page calls remote is our certificate, and
  // the other way round.
  EXPECT_EQ((*stats)["remoteFingerprint"], pc_->localFingerprint()) << stats->dump();
  EXPECT_EQ((*stats)["localFingerprint"], pc_->remoteFingerprint()) << stats->dump();
  EXPECT_EQ((*stats)["dtlsState"], "connected");
  EXPECT_EQ((*stats)["remote"], "host/udp");  // our 127.0.0.1, as our answer gave it
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

TEST_F(ChromiumPeer, TextAndBinaryMessagesEchoIntact) {
  connect();
  // The sizes bracket 1200 from both sides and end at 16384. With two kinds each, that makes 18
  // messages per channel.
  const size_t sizes[] = {1, 2, 100, 1199, 1200, 1201, 4096, 16383, 16384};
  std::map<std::string, std::vector<DataChannel::Message>> sent;
  int seed = 0;
  for (const char* label : {"input", "files"}) {
    auto dc = channel(label);
    for (size_t n : sizes) {
      for (bool binary : {false, true}) {
        // A new seed for each message, 1 to 18 on "input" and 19 to 36 on "files", so that swapped
        // neighbours of the same size show up as changed data.
        std::string data = generate(++seed, n, binary);
        auto r = binary ? dc->sendBinary(std::span(reinterpret_cast<const uint8_t*>(data.data()), n))
                        : dc->sendText(data);
        ASSERT_TRUE(r) << r.error().text();
        sent[label].push_back({binary, data});
      }
    }
  }
  for (const auto& [label, list] : sent) {
    // The wait accepts more messages than were sent, so a surplus echo is reported by the size
    // check below and not as a timeout. The init-captures give the lambda copies of its own, as a
    // structured binding is not an ordinary variable to capture.
    ASSERT_TRUE(waitFor([&, l = label, n = list.size()] { return received_[l].size() >= n; })) << label << pageErrors();
    std::lock_guard lk(mu);
    ASSERT_EQ(received_[label].size(), list.size()) << label;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(received_[label][i].binary, list[i].binary) << label << " " << i;
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 16 KiB of payload
      // twice.
      EXPECT_TRUE(received_[label][i].data == list[i].data) << label << " message " << i << " of " << list[i].data.size()
                                                             << " bytes came back changed";
    }
  }

  // And the other way: Chromium sends, we check what arrives.
  {
    std::lock_guard lk(mu);
    // All echoes have been counted by now. Emptying the lists makes index i below line up with
    // message i of the new batch.
    received_.clear();
  }
  json messages = json::array();
  for (size_t n : sizes) {
    // Only the recipe is sent, and the page builds the data from it. For n = 1200 the text message
    // has seed 1200, so it starts with 'e' (1200 % 26 = 4), and the binary one has seed 1201.
    for (bool binary : {false, true}) messages.push_back({{"seed", static_cast<int>(n) + binary}, {"size", n}, {"binary", binary}});
  }
  command({{"cmd", "send"}, {"label", "files"}, {"messages", messages}});
  ASSERT_TRUE(waitFor([&] { return received_["files"].size() == messages.size(); })) << pageErrors();
  std::lock_guard lk(mu);
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::string want = generate(m["seed"].get<int>(), m["size"].get<size_t>(), m["binary"].get<bool>());
    EXPECT_EQ(received_["files"][i].binary, m["binary"].get<bool>()) << i;
    EXPECT_TRUE(received_["files"][i].data == want) << "message " << i << " arrived changed";
  }
}

TEST_F(ChromiumPeer, ClosingAChannelClosesItOnBothSides) {
  connect();
  command({{"cmd", "close-channel"}, {"label", "files"}});
  ASSERT_TRUE(waitFor([&] { return std::count(closed_.begin(), closed_.end(), "files") == 1; })) << pageErrors();
  ASSERT_TRUE(waitReport("close", "files")) << pageErrors();

  // Now the other direction: we close and the page has to notice. Our own onClose must fire once
  // here too.
  channel("input")->close();
  ASSERT_TRUE(waitReport("close", "input")) << pageErrors();
  ASSERT_TRUE(waitFor([&] { return std::count(closed_.begin(), closed_.end(), "input") == 1; }));
  // Losing its last channel must not take the connection down.
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::Connected);
}

TEST_F(ChromiumPeer, ChromiumClosingTheConnectionClosesOurs) {
  connect();
  command({{"cmd", "close-pc"}});
  ASSERT_TRUE(waitReport("pc-closed")) << pageErrors();
  // Well before the silence would have failed the connection.
  ASSERT_TRUE(waitFor([&] { return !states_.empty() && states_.back() == PeerConnectionState::Closed; }, 8s))
      << "last state " << toString(pc_->connectionState());
  // The wait looked only at the last state, so the whole history is searched for a failure that
  // was passed through on the way to Closed.
  EXPECT_EQ(std::count(states_.begin(), states_.end(), PeerConnectionState::Failed), 0);
}

TEST_F(ChromiumPeer, OurCloseClosesChromiumsChannels) {
  connect();
  pc_->close();
  // Checked without waiting: our state has to be Closed by the time close() returns. Only the
  // page's side needs time.
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::Closed);
  ASSERT_TRUE(waitReport("close", "input")) << pageErrors();
  ASSERT_TRUE(waitReport("close", "files")) << pageErrors();
}

TEST_F(ChromiumPeer, IceRestartKeepsTheChannels) {
  connect();
  command({{"cmd", "restart-ice"}});
  // The first answer also produced an "answer-applied" report, so a wait by event name alone would
  // succeed at once. The restart flag tells the two apart.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& r : reports_) {
      if (r.value("event", "") == "answer-applied" && r.value("restart", false)) return true;
    }
    return false;
  })) << pageErrors();
  {
    std::lock_guard lk(mu);
    // One offer from the start and one from the restart; a third would mean an unexpected
    // renegotiation.
    ASSERT_EQ(offers_.size(), 2u);
  }
  // Sent on the channel object opened before the restart. Nothing was sent earlier in this test,
  // so the echo is entry 0.
  ASSERT_TRUE(channel("input")->sendText("after the restart"));
  ASSERT_TRUE(waitFor([&] { return !received_["input"].empty(); })) << pageErrors();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(received_["input"][0].data, "after the restart");
  }
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::Connected);
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

}  // namespace
}  // namespace quor::rtc
