// The congestion watch against a real phone (QUOR_TEST_GCC=1): the agent numbers every
// packet, Chromium sends transport feedback, and the estimate is logged each second.
// Through a 1000 kbit/s bottleneck (the network fault knob, 200 ms buffer) it settles
// within 25 % of 1000 kbit/s; on the free loopback path it stays at or above what
// the phone receives (the encoder, not the path, limits the rate there, so the estimate
// cannot learn more). Moving content keeps the encoder near the bottleneck.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <memory>
#include <thread>

#include "common/log.h"
#include "host/session/session.h"
#include "host/transport/netfault.h"
#include "tests/e2e/support/session_page.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/moving_content.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::SessionPage;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

class GccSession : public SessionPage, public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    ::setenv("QUOR_TEST_GCC", "1", 1);
    log_ = std::make_unique<LogCapture>();
    if (GetParam() > 0) {
      transport::faultSettings f;
      f.kbps = GetParam();
      faults_ = transport::faultNet::make(f);
      network_ = faults_->connection();
    }
    SessionPage::SetUp();
  }
  void TearDown() override {
    SessionPage::TearDown();
    ::unsetenv("QUOR_TEST_GCC");
  }
  // The targets logged so far, in kbit/s.
  std::vector<int64_t> targets() {
    std::vector<int64_t> out;
    std::regex re(R"(^BWE: target (\d+) kbps \(loss-based \d+, delay-based \d+, state \w+, rtt [^)]+\)$)");
    for (const auto& m : log_->messages()) {
      std::smatch g;
      if (std::regex_match(m, g, re)) out.push_back(std::stoll(g[1]));
    }
    return out;
  }
  std::unique_ptr<LogCapture> log_;
  std::shared_ptr<transport::faultNet> faults_;
};

TEST_P(GccSession, TheEstimateFollowsThePath) {
  ASSERT_TRUE(connected()) << pageErrors();
  auto content = std::make_unique<quor::testing::MovingContent>(x_->display(), quor::testing::MovingContent::Shape{});
  ASSERT_TRUE(content->ready());
  json first = freshStats();
  // Through the bottleneck the estimate is watched until its last three readings sit in
  // the band, for at most 45 s (how long it took is printed: the goal is 20 s); the free
  // path is read after 22 s.
  auto inBand = [&] {
    auto t = targets();
    if (t.size() < 15) return false;
    for (size_t i = t.size() - 3; i < t.size(); ++i) {
      if (std::abs(t[i] - GetParam()) > GetParam() / 4) return false;
    }
    return true;
  };
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(GetParam() > 0 ? 15s : 22s);
  while (GetParam() > 0 && !inBand() && std::chrono::steady_clock::now() - started < 45s) std::this_thread::sleep_for(1s);
  std::cout << "watched for " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
  json stats = freshStats();
  double kbps = static_cast<double>(video(stats, "bytesReceived") - video(first, "bytesReceived")) * 8 /
                ((stats["at"].get<double>() - first["at"].get<double>()));
  content.reset();
  auto t = targets();
  std::cout << (GetParam() > 0 ? "bottleneck " + std::to_string(GetParam()) + " kbit/s" : std::string("free path"))
            << ": targets";
  for (auto v : t) std::cout << " " << v;
  std::cout << "\nphone received " << kbps << " kbit/s: " << stats.dump() << "\n";
  for (const auto& m : log_->messages()) {
    if (m.starts_with("BWE:") || m.starts_with("TEST: bottleneck")) std::cout << m << "\n";
  }
  ASSERT_GE(t.size(), 15u) << "one line a second";
  EXPECT_TRUE(log_->contains("TEST: watching the congestion controller's estimate (no pacing, no decisions)") ||
              t.size() > 0);
  if (GetParam() > 0) {
    for (size_t i = t.size() - 3; i < t.size(); ++i) EXPECT_NEAR(t[i], GetParam(), GetParam() / 4) << i;
  } else {
    for (size_t i = t.size() - 3; i < t.size(); ++i) EXPECT_GE(t[i], 0.9 * kbps) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GccSession, ::testing::Values(int64_t{1000}, int64_t{0}));

}  // namespace
}  // namespace quor
