// A test fixture in which headless Chromium, on a page this test serves, is the peer of
// one of our peer connections. The page offers through POST /offer, trickles candidates
// through POST /candidate, fetches the test's commands from GET /poll and reports every
// event as JSON through POST /report. Everything runs in a private network namespace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtc/peerconnection.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/http_server.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/notes.h"

namespace quor::testing {

class PageTest : public ::testing::Test, public Notes {
 protected:
  using json = nlohmann::json;
  static constexpr std::chrono::seconds kStartTimeout{30};
  static constexpr std::chrono::seconds kWait{20};

  // Reads the page (from the pages folder), makes the peer connection with `config`,
  // lets the test wire it, then starts the server and the browser.
  void start(const std::string& pageName, rtc::PeerConnectionConfig config, const std::string& query = "") {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network for the browser: " << PrivateNetwork::error;
    std::ifstream f(std::string(QUOR_E2E_PAGES) + "/" + pageName);
    std::stringstream ss;
    ss << f.rdbuf();
    page_ = ss.str();
    ASSERT_FALSE(page_.empty()) << pageName << " missing";
    config.allowedAddresses = {"127.0.0.1"};
    auto pc = makePeer(std::move(config));
    ASSERT_TRUE(pc) << pc.error().text();
    pc_ = *pc;
    wirePeer();
    beforeOffer();
    if (HasFatalFailure()) return;
    auto server = HttpServer::start([this](const HttpServer::Request& r) { return handle(r); });
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto browser = Chromium::launch(server_->base() + "/" + query);
    if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();
    browser_ = std::move(*browser);
    if (!waitFor([&] { return pageLoaded_; }, kStartTimeout)) {
      GTEST_SKIP() << "chromium could not start: the page was never loaded\n" << browser_->logTail();
    }
  }

  // Called once the connection exists, before the page can offer.
  virtual void beforeOffer() {}

  // The connection the page talks to; a test may make it inside something larger.
  virtual Result<std::shared_ptr<rtc::PeerConnection>> makePeer(rtc::PeerConnectionConfig config) {
    return rtc::PeerConnection::create(std::move(config));
  }
  // Trickles our candidates to the page and records the connection's states.
  virtual void wirePeer() {
    pc_->onLocalCandidate([this](const rtc::IceCandidate& c) { trickle(c); });
    pc_->onConnectionStateChange([this](rtc::PeerConnectionState s) { note([&] { states_.push_back(s); }); });
  }
  void trickle(const rtc::IceCandidate& c) {
    command({{"cmd", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid},
             {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
  }
  // Our answer to the page's offer.
  virtual Result<std::string> answerOffer(const std::string& offer) {
    if (auto set = pc_->setRemoteDescription(offer); !set) return fail(set.error());
    auto a = pc_->createAnswer();
    if (!a) return fail(a.error());
    if (auto l = pc_->setLocalDescription(*a); !l) return fail(l.error());
    return pc_->localDescription();
  }

  void TearDown() override {
    browser_.reset();
    if (pc_) pc_->close();
    server_.reset();
  }

  HttpServer::Response handle(const HttpServer::Request& r) {
    if (r.method == "GET" && r.path == "/") {
      note([&] { pageLoaded_ = true; });
      return {200, "text/html; charset=utf-8", page_};
    }
    if (r.method == "GET" && r.path == "/page_common.js") {
      std::ifstream f(std::string(QUOR_E2E_PAGES) + "/page_common.js");
      std::stringstream js;
      js << f.rdbuf();
      return {200, "text/javascript; charset=utf-8", js.str()};
    }
    if (r.method == "POST" && r.path == "/offer") return answer(r.body);
    if (r.method == "POST" && r.path == "/candidate") {
      json c = json::parse(r.body, nullptr, false);
      rtc::IceCandidate ic;
      ic.candidate = c.value("candidate", "");
      ic.sdpMid = c.value("sdpMid", "");
      ic.usernameFragment = c.value("usernameFragment", "");
      note([&] { pageCandidates_.push_back(ic.candidate); });
      if (auto added = pc_->addIceCandidate(ic); !added) note([&] { errors_.push_back(added.error().text()); });
      return {};
    }
    if (r.method == "GET" && r.path == "/poll") {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(1), [&] { return !toPage_.empty(); });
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
    auto a = answerOffer(offer);
    if (!a) return {500, "text/plain", a.error().text()};
    return {200, "application/sdp", *a};
  }

  void command(json c) {
    note([&] { toPage_.push_back(std::move(c)); });
  }

  // Waits 20 s unless told otherwise.
  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds d = kWait) {
    return Notes::waitFor(pred, d);
  }
  // The first report of the event that satisfies `match`.
  template <class M>
  std::optional<json> waitReportWhere(const std::string& event, M match, std::chrono::milliseconds d = kWait) {
    std::optional<json> found;
    waitFor(
        [&] {
          for (const auto& r : reports_) {
            if (r.value("event", "") == event && match(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        d);
    return found;
  }
  // The first report of the event (and label, when given) from the page.
  std::optional<json> waitReport(const std::string& event, const std::string& label = "") {
    return waitReportWhere(event, [&](const json& r) { return label.empty() || r.value("label", "") == label; });
  }
  bool reached(rtc::PeerConnectionState s) {
    return waitFor([&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }
  std::string pageErrors() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& r : reports_) {
      if (r.value("event", "") == "error") out += r.value("text", "") + "\n";
    }
    for (const auto& e : errors_) out += "ours: " + e + "\n";
    return out;
  }

  std::string page_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Chromium> browser_;

  bool pageLoaded_ = false;
  std::vector<std::string> offers_;
  std::vector<std::string> pageCandidates_;
  std::deque<json> toPage_;
  std::vector<json> reports_;
  std::vector<std::string> errors_;
  std::vector<rtc::PeerConnectionState> states_;
};

}  // namespace quor::testing
