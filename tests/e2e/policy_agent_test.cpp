// The real quor-host program against the development server: a token rotation is adopted
// and the agent, started again, connects with the new token; the owner's settings change
// is applied and the agent restarts into it; a change of the token is refused, and a new
// token the server says opens another machine is not taken.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/e2e/support/agent_process.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::findProgram;
using quor::testing::kAgentDevice;
using quor::testing::kAgentToken;
using quor::testing::PrivateNetwork;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const std::string kRotated(64, 'e');
const std::string kElsewhere(64, 'd');

class PolicyAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
    ffmpeg_ = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    ASSERT_TRUE(ffmpeg_ && xvfb) << "ffmpeg and Xvfb are needed (scripts/deps)";
    x_ = std::make_unique<Xvfb>(*xvfb, 640, 360);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    auto server = quor::testing::startDevServer();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (agent_ && !agent_->wait(0ms)) {
      ::kill(agent_->pid(), SIGTERM);
      agent_->wait(20s);
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", x_->display()}, {"HOME", dir_.path().string()}, {"QUOR_TEST_ROTATION_AFTER", "1s"},
            {"QUOR_STUN_SERVER", "127.0.0.1:9"}};
  }
  // Starts the agent again on the file as it stands and waits for it to join.
  void restart() {
    agent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{std::string(QUOR_BIN_DIR) + "/quor-host", "-config", config().string()}, env());
    for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
      if (server_->waitHost(kAgentDevice, 200ms)) return;
      ASSERT_FALSE(agent_->wait(0ms)) << "the agent ended\n" << agent_->output();
    }
    FAIL() << "the agent never connected\n" << agent_->output();
  }
  std::filesystem::path config() const { return dir_.path() / "quor-host.json"; }
  json file() const { return json::parse(dir_.read("quor-host.json")); }
  // The first config report the agent posted after `seen` reports.
  std::optional<std::string> configReport(size_t seen) {
    for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(100ms)) {
      auto reports = server_->diagReports();
      for (size_t k = seen; k < reports.size(); ++k) {
        if (reports[k].value("kind", "") == "config") return reports[k].value("text", "");
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> ffmpeg_;
  std::unique_ptr<Xvfb> x_;
  TempDir dir_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(PolicyAgent, RotationAndRemoteSettingsRestartTheAgentIntoTheNewFile) {
  // 1. The server rotates the token: the agent proves it, writes it and exits 0.
  server_->setTokens(kRotated, {kAgentToken, kRotated});
  auto agent = quor::testing::startAgent(*server_, dir_.path(), *ffmpeg_, json::object(), env());
  ASSERT_TRUE(agent) << agent.error().text();
  agent_ = std::move(*agent);
  auto status = agent_->wait(60s);
  ASSERT_TRUE(status) << "the agent did not restart for the new token\n" << agent_->output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent_->output().find("rotation: adopted a new credential for this machine; reconnecting"),
            std::string::npos);
  EXPECT_EQ(file()["token"], kRotated);
  EXPECT_EQ(json::parse(dir_.read("quor-host.json.prev"))["token"], kAgentToken);
  EXPECT_EQ(agent_->output().find(kRotated), std::string::npos) << "the new token reached the log";

  // 2. Started again, it connects with the new token; the owner's change is applied.
  server_->setTokens(kRotated, {kRotated});  // the old token opens nothing any more
  size_t connects = server_->hostConnectTargets().size();
  restart();
  if (HasFatalFailure()) return;
  auto targets = server_->hostConnectTargets();
  ASSERT_GT(targets.size(), connects);
  EXPECT_NE(targets.back().find("token=" + kRotated), std::string::npos);
  std::string before = dir_.read("quor-host.json");
  size_t seen = server_->diagReports().size();
  ASSERT_TRUE(server_->sendRawToHost(kAgentDevice, R"({"type":"set-config","config":{"maxFps":30,"encoder":"x264"}})"));
  EXPECT_EQ(configReport(seen), "set encoder=x264, maxFps=30; restarting into it\n");
  status = agent_->wait(30s);
  ASSERT_TRUE(status) << agent_->output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(file()["maxFps"], 30);
  EXPECT_EQ(file()["encoder"], "x264");
  EXPECT_EQ(dir_.read("quor-host.json.prev"), before);

  // 3. A change of the token is refused and changes nothing; a new token that the server
  //    says opens another machine is not taken.
  server_->setTokens(kElsewhere, {kRotated, kElsewhere});
  server_->bindToken(kElsewhere, "back-office");
  restart();
  if (HasFatalFailure()) return;
  before = dir_.read("quor-host.json");
  seen = server_->diagReports().size();
  ASSERT_TRUE(server_->sendRawToHost(kAgentDevice, R"({"type":"set-config","config":{"token":")" + kElsewhere + "\"}}"));
  EXPECT_EQ(configReport(seen), "refused: \"token\" cannot be set remotely\n");
  EXPECT_TRUE(agent_->waitForOutput("rotation: offered a new credential but the server says the new credential (host "
                                    "\"back-office\") cannot open this machine (test-pc); keeping the current one",
                                    30s))
      << agent_->output();
  EXPECT_FALSE(agent_->wait(1s)) << "the agent ended\n" << agent_->output();
  EXPECT_EQ(dir_.read("quor-host.json"), before);
}

}  // namespace
}  // namespace quor
