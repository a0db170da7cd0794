// The encoder probe and the encoder lab asked of the real quor-host program through the
// development server's admin endpoints: each comes back as a diagnostic report of its
// kind, with figures measured on the test's X display, and the server shows it.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "tests/e2e/support/agent_process.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/ws_test_client.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::kAgentDevice;
using quor::testing::kAgentToken;

// The fixture hands this string to the server as its admin secret, and ask sends it back as the
// bearer token, so both sides have to use the same constant.
const std::string kAdmin = "admin-secret-for-probes";

// Members are destroyed in reverse order, so the agent goes before the server and the display it
// uses, and the temporary directory goes last.
class DiagAgent : public ::testing::Test {
 protected:
  // The display and the server come first because the agent's start needs both. A failed ASSERT
  // leaves SetUp early with the later pointers still null, and TearDown runs even then.
  void SetUp() override {
    auto ffmpeg = testing::findProgram("ffmpeg");
    auto xvfb = testing::findProgram("Xvfb");
    ASSERT_TRUE(ffmpeg && xvfb) << "ffmpeg and Xvfb are needed (scripts/deps)";
    x_ = std::make_unique<testing::Xvfb>(*xvfb, 640, 360);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    signaldev::ServerOptions o;
    o.hostTokens = {kAgentToken};
    o.adminSecret = kAdmin;
    o.ice = json{{"iceServers", json::array({json{{"urls", json::array({"stun:127.0.0.1:3478"})}}})}, {"turn", false}};
    o.stunPort = 0;
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    auto agent = testing::startAgent(*server_, dir_.path(), *ffmpeg, json{{"maxFps", 60}},
                                     {{"DISPLAY", x_->display()}, {"HOME", dir_.path().string()}});
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
  }
  void TearDown() override {
    // A zero wait only asks whether the process has ended. SIGTERM goes to an agent that is still
    // running, since the pid of one already reaped could belong to another process.
    if (agent_ && !agent_->wait(0ms)) {
      ::kill(agent_->pid(), SIGTERM);
      agent_->wait(20s);
    }
  }

  // Asks for the probe and reads its report from the server, as an owner would.
  std::string ask(const std::string& what, const std::string& query = "") {
    testing::Headers admin{{"Authorization", "Bearer " + kAdmin}};
    auto sent = testing::httpRequest("POST",
                                     server_->httpBase() + "/admin/probe?device=" + kAgentDevice + "&what=" + what + query,
                                     admin);
    // ASSERT cannot be used in a function that returns a string, so failures come back as text,
    // which the caller's checks then reject and print.
    if (!sent || sent->status != 200) return "not sent: " + (sent ? sent->body : sent.error().text());
    std::string where = json::parse(sent->body).value("reports", "");
    // Each round fetches the report before looking at the agent, so a report that arrived just
    // before the agent ended is still returned.
    for (auto until = std::chrono::steady_clock::now() + 280s; std::chrono::steady_clock::now() < until;) {
      auto got = testing::httpRequest("GET", server_->httpBase() + where, admin);
      if (got && got->status == 200 && !got->body.empty()) return got->body;
      if (agent_->wait(0ms)) return "the agent ended\n" + agent_->output();
      std::this_thread::sleep_for(500ms);
    }
    return "no report\n" + agent_->output();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Xvfb> x_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<testing::Subprocess> agent_;
};

TEST_F(DiagAgent, EncodeProbeAndLabComeBackWithFigures) {
  // The level is sent in capitals with an escaped trailing space, while the report must say "level
  // lo": the name has to be trimmed and lowered on the way.
  std::string encode = ask("encode", "&level=LO%20");
  std::cout << encode;
  ASSERT_TRUE(encode.starts_with("--- report ")) << encode;
  EXPECT_NE(encode.find(": encode from test-pc (Test PC, agent 1.0.49)\n"
                        "encoder x264 on 640x360, level lo (640x360, 20 fps, cap 1500 kbps), agent 1.0.49\n"),
            std::string::npos)
      << encode;
  EXPECT_NE(encode.find("  cbr  (shipping)"), std::string::npos);
  EXPECT_EQ(encode.find("failed"), std::string::npos) << encode;

  std::string lab = ask("lab");
  std::cout << lab;
  EXPECT_NE(lab.find(": lab from test-pc (Test PC, agent 1.0.49)\nscreen 640x360, "), std::string::npos) << lab;
  auto row = lab.find("  shipping (x264) ");
  ASSERT_NE(row, std::string::npos) << lab;
  // Cuts out the shipping row alone, so a failure in another row of the lab does not fail this
  // test. Without a closing newline, find gives npos and substr stops at the end of the text.
  std::string line = lab.substr(row, lab.find('\n', row) - row);
  EXPECT_NE(line.find(" fps, "), std::string::npos) << line;
  EXPECT_NE(line.find(" ms"), std::string::npos) << line;
  EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  // The agent logs what it sent.
  EXPECT_TRUE(agent_->waitForOutput("encoder lab:\n", 10s)) << agent_->output();
}

}  // namespace
}  // namespace quor
