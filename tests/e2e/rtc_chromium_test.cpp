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
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/http_server.h"

namespace quor::rtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chromium;
using testing::HttpServer;

constexpr auto kStartTimeout = 30s;
constexpr auto kWait = 20s;

// The data both sides make for a message: letters for text, a byte pattern for binary.
std::string generate(int seed, size_t size, bool binary) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = binary ? static_cast<char>((seed + static_cast<int>(i) * 31) & 255)
                  : static_cast<char>('a' + (seed + static_cast<int>(i)) % 26);
  }
  return s;
}

std::string readPage() {
  std::ifstream f(std::string(QUOR_E2E_PAGES) + "/rtc_peer.html");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The private network is entered once, before any thread of the program exists.
struct PrivateNetwork : ::testing::Environment {
  static inline std::string error;
  void SetUp() override {
    if (auto r = quor::testing::enterPrivateNetwork(); !r) error = r.error().text();
  }
};
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class ChromiumPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network for the browser: " << PrivateNetwork::error;
    page_ = readPage();
    ASSERT_FALSE(page_.empty()) << "page missing";
    PeerConnectionConfig config;
    config.allowedAddresses = {"127.0.0.1"};
    auto pc = PeerConnection::create(config);
    ASSERT_TRUE(pc) << pc.error().text();
    pc_ = *pc;
    wire();
    auto server = HttpServer::start([this](const HttpServer::Request& r) { return handle(r); });
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto browser = Chromium::launch(server_->base() + "/");
    if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();
    browser_ = std::move(*browser);
    if (!waitFor([&] { return pageLoaded_; }, kStartTimeout)) {
      GTEST_SKIP() << "chromium could not start: the page was never loaded\n" << browser_->logTail();
    }
  }

  void TearDown() override {
    browser_.reset();
    if (pc_) pc_->close();
    server_.reset();
  }

  void wire() {
    pc_->onLocalCandidate([this](const IceCandidate& c) {
      command({{"cmd", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid},
               {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
    });
    pc_->onConnectionStateChange([this](PeerConnectionState s) { note([&] { states_.push_back(s); }); });
    pc_->onDataChannel([this](std::shared_ptr<DataChannel> dc) {
      std::string label = dc->label();
      dc->onMessage([this, label](DataChannel::Message m) { note([&] { received_[label].push_back(std::move(m)); }); });
      dc->onClose([this, label] { note([&] { closed_.push_back(label); }); });
      dc->onOpen([this, dc] { note([&] { channels_[dc->label()] = dc; }); });
    });
  }

  // ---- the page's side of the conversation ----
  HttpServer::Response handle(const HttpServer::Request& r) {
    if (r.method == "GET" && r.path == "/") {
      note([&] { pageLoaded_ = true; });
      return {200, "text/html; charset=utf-8", page_};
    }
    if (r.method == "POST" && r.path == "/offer") return answer(r.body);
    if (r.method == "POST" && r.path == "/candidate") {
      json c = json::parse(r.body, nullptr, false);
      IceCandidate ic;
      ic.candidate = c.value("candidate", "");
      ic.sdpMid = c.value("sdpMid", "");
      ic.usernameFragment = c.value("usernameFragment", "");
      note([&] { pageCandidates_.push_back(ic.candidate); });
      if (auto added = pc_->addIceCandidate(ic); !added) note([&] { errors_.push_back(added.error().text()); });
      return {};
    }
    if (r.method == "GET" && r.path == "/poll") {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, 1s, [&] { return !toPage_.empty(); });
      json out = json::array();
      for (auto& c : toPage_) out.push_back(std::move(c));
      toPage_.clear();
      return {200, "application/json", out.dump()};
    }
    if (r.method == "POST" && r.path == "/report") {
      json rep = json::parse(r.body, nullptr, false);
      note([&] { reports_.push_back(rep); });
      return {};
    }
    return {404, "text/plain", "not found"};
  }

  HttpServer::Response answer(const std::string& offer) {
    note([&] { offers_.push_back(offer); });
    auto set = pc_->setRemoteDescription(offer);
    if (!set) return {500, "text/plain", set.error().text()};
    auto a = pc_->createAnswer();
    if (!a) return {500, "text/plain", a.error().text()};
    if (auto l = pc_->setLocalDescription(*a); !l) return {500, "text/plain", l.error().text()};
    return {200, "application/sdp", pc_->localDescription()};
  }

  void command(json c) {
    note([&] { toPage_.push_back(std::move(c)); });
  }

  // ---- waiting ----
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(m_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds d = kWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, d, pred);
  }
  // The first report of the event (and label, when given) from the page.
  std::optional<json> waitReport(const std::string& event, const std::string& label = "") {
    std::optional<json> found;
    waitFor([&] {
      for (const auto& r : reports_) {
        if (r.value("event", "") == event && (label.empty() || r.value("label", "") == label)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool reached(PeerConnectionState s) {
    return waitFor([&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }
  std::string pageErrors() {
    std::lock_guard lk(m_);
    std::string out;
    for (const auto& r : reports_) {
      if (r.value("event", "") == "error") out += r.value("text", "") + "\n";
    }
    for (const auto& e : errors_) out += "ours: " + e + "\n";
    return out;
  }
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard lk(m_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
  }

  // Connected with both channels open on both sides.
  void connect() {
    ASSERT_TRUE(reached(PeerConnectionState::Connected)) << pageErrors() << browser_->logTail();
    ASSERT_TRUE(waitFor([&] { return channels_.size() == 2; })) << pageErrors();
    ASSERT_TRUE(waitReport("open", "input")) << pageErrors();
    ASSERT_TRUE(waitReport("open", "files")) << pageErrors();
  }

  std::string page_;
  std::shared_ptr<PeerConnection> pc_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Chromium> browser_;

  std::mutex m_;
  std::condition_variable cv_;
  bool pageLoaded_ = false;
  std::vector<std::string> offers_;
  std::vector<std::string> pageCandidates_;
  std::deque<json> toPage_;
  std::vector<json> reports_;
  std::vector<std::string> errors_;
  std::vector<PeerConnectionState> states_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;
  std::map<std::string, std::vector<DataChannel::Message>> received_;
  std::vector<std::string> closed_;
};

TEST_F(ChromiumPeer, AnswersTheOfferAndOpensBothChannels) {
  connect();
  {
    std::lock_guard lk(m_);
    ASSERT_EQ(offers_.size(), 1u);
    ASSERT_FALSE(pageCandidates_.empty());
    EXPECT_NE(pageCandidates_[0].find(".local "), std::string::npos)
        << "Chromium hides its host candidates behind mDNS names: " << pageCandidates_[0];
  }
  ASSERT_TRUE(waitReport("answer-applied")) << pageErrors();
  ASSERT_TRUE(waitReport("state")) << pageErrors();
  EXPECT_EQ(channel("input")->label(), "input");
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
  EXPECT_EQ((*stats)["remoteFingerprint"], pc_->localFingerprint()) << stats->dump();
  EXPECT_EQ((*stats)["localFingerprint"], pc_->remoteFingerprint()) << stats->dump();
  EXPECT_EQ((*stats)["dtlsState"], "connected");
  EXPECT_EQ((*stats)["remote"], "host/udp");  // our 127.0.0.1, as our answer gave it
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

TEST_F(ChromiumPeer, TextAndBinaryMessagesEchoIntact) {
  connect();
  const size_t sizes[] = {1, 2, 100, 1199, 1200, 1201, 4096, 16383, 16384};
  std::map<std::string, std::vector<DataChannel::Message>> sent;
  int seed = 0;
  for (const char* label : {"input", "files"}) {
    auto dc = channel(label);
    for (size_t n : sizes) {
      for (bool binary : {false, true}) {
        std::string data = generate(++seed, n, binary);
        auto r = binary ? dc->sendBinary(std::span(reinterpret_cast<const uint8_t*>(data.data()), n))
                        : dc->sendText(data);
        ASSERT_TRUE(r) << r.error().text();
        sent[label].push_back({binary, data});
      }
    }
  }
  for (const auto& [label, list] : sent) {
    ASSERT_TRUE(waitFor([&, l = label, n = list.size()] { return received_[l].size() >= n; })) << label << pageErrors();
    std::lock_guard lk(m_);
    ASSERT_EQ(received_[label].size(), list.size()) << label;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(received_[label][i].binary, list[i].binary) << label << " " << i;
      EXPECT_TRUE(received_[label][i].data == list[i].data) << label << " message " << i << " of " << list[i].data.size()
                                                             << " bytes came back changed";
    }
  }

  // And the other way: Chromium sends, we check what arrives.
  {
    std::lock_guard lk(m_);
    received_.clear();
  }
  json messages = json::array();
  for (size_t n : sizes) {
    for (bool binary : {false, true}) messages.push_back({{"seed", static_cast<int>(n) + binary}, {"size", n}, {"binary", binary}});
  }
  command({{"cmd", "send"}, {"label", "files"}, {"messages", messages}});
  ASSERT_TRUE(waitFor([&] { return received_["files"].size() == messages.size(); })) << pageErrors();
  std::lock_guard lk(m_);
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

  channel("input")->close();
  ASSERT_TRUE(waitReport("close", "input")) << pageErrors();
  ASSERT_TRUE(waitFor([&] { return std::count(closed_.begin(), closed_.end(), "input") == 1; }));
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::Connected);
}

TEST_F(ChromiumPeer, ChromiumClosingTheConnectionClosesOurs) {
  connect();
  command({{"cmd", "close-pc"}});
  ASSERT_TRUE(waitReport("pc-closed")) << pageErrors();
  // Well before the silence would have failed the connection.
  ASSERT_TRUE(waitFor([&] { return !states_.empty() && states_.back() == PeerConnectionState::Closed; }, 8s))
      << "last state " << toString(pc_->connectionState());
  EXPECT_EQ(std::count(states_.begin(), states_.end(), PeerConnectionState::Failed), 0);
}

TEST_F(ChromiumPeer, OurCloseClosesChromiumsChannels) {
  connect();
  pc_->close();
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::Closed);
  ASSERT_TRUE(waitReport("close", "input")) << pageErrors();
  ASSERT_TRUE(waitReport("close", "files")) << pageErrors();
}

TEST_F(ChromiumPeer, IceRestartKeepsTheChannels) {
  connect();
  command({{"cmd", "restart-ice"}});
  ASSERT_TRUE(waitFor([&] {
    for (const auto& r : reports_) {
      if (r.value("event", "") == "answer-applied" && r.value("restart", false)) return true;
    }
    return false;
  })) << pageErrors();
  {
    std::lock_guard lk(m_);
    ASSERT_EQ(offers_.size(), 2u);
  }
  ASSERT_TRUE(channel("input")->sendText("after the restart"));
  ASSERT_TRUE(waitFor([&] { return !received_["input"].empty(); })) << pageErrors();
  {
    std::lock_guard lk(m_);
    EXPECT_EQ(received_["input"][0].data, "after the restart");
  }
  EXPECT_EQ(pc_->connectionState(), PeerConnectionState::Connected);
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

}  // namespace
}  // namespace quor::rtc
