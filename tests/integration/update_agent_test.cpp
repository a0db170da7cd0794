// The agent program itself on trial after an update: the first start of a freshly
// installed build puts it on trial, a build that connects keeps itself, and one that
// starts a second time without ever reaching the server puts the previous build back and
// exits 0 to be started again. Start-up runs as in the start-up tests (ffmpeg's synthetic
// picture, no display).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/gofmt.h"
#include "common/json.h"
#include "host/config/version.h"
#include "host/update/update.h"
#include "platform/fs.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::map<std::string, std::string> agentEnv() {
  return {{"QUOR_TEST_NO_IDENTITY", "1"}, {"QUOR_TEST_SOURCE", "testsrc"}, {"QUOR_STUN_SERVER", "127.0.0.1:9"}};
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class AgentTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    // The program file the agent swaps is its own: a copy in the test's folder.
    program = dir / "quor-host";
    fs::copy_file(testing::binDir() / "quor-host", program);
    fs::permissions(program, fs::perms(0755));
  }
  std::string writeConfig(const std::string& signal) {
    Json c = {{"signal", signal}, {"token", kToken}, {"ffmpeg", ffmpeg}, {"encoder", "x264"}, {"maxFps", 60},
              {"deviceId", deviceId}, {"autoUpdate", false}};
    return dir.write("quor-host.json", c.dump()).string();
  }
  void mark(const std::string& stage) {
    dir.write("quor-host.pending", Json{{"stage", stage}, {"version", std::string(agentVersion)}, {"at", 1}}.dump());
  }

  std::string ffmpeg = testing::findProgram("ffmpeg").value_or("");
  TempDir dir;
  fs::path program;
  std::string deviceId = "trial-" + std::to_string(::getpid());
};

TEST_F(AgentTrial, ASecondStartWithoutConnectingPutsThePreviousBuildBack) {
  std::string cfg = writeConfig("ws://127.0.0.1:9");
  dir.write("quor-host.prev", "#!/bin/sh\nexit 0\n");
  mark("installed");

  // First start of the new build: on trial, it runs on and cannot reach the server.
  {
    testing::Subprocess first({program.string(), "-config", cfg}, agentEnv());
    ASSERT_TRUE(first.waitForOutput(gofmt("update: first start of %s; it has until it connects to prove itself", agentVersion),
                                    std::chrono::seconds(60)))
        << first.output();
    ASSERT_TRUE(first.waitForOutput("quor-host " + std::string(agentVersion) + " starting", std::chrono::seconds(60)))
        << first.output();
    first.kill();
  }
  update::PendingMark m = update::readPending(program);
  EXPECT_EQ(m.stage, "trial");

  // Second start, still on trial: the previous build comes back and the agent exits 0.
  testing::Subprocess second({program.string(), "-config", cfg}, agentEnv());
  auto status = second.wait(std::chrono::seconds(90));
  ASSERT_TRUE(status) << second.output();
  EXPECT_EQ(*status, 0) << second.output();
  EXPECT_NE(second.output().find(gofmt("update: %s started before and never reached the signal server; rolling back",
                                       agentVersion)),
            std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find("update: rolled back; restarting into the previous build"), std::string::npos);
  EXPECT_EQ(dir.read("quor-host"), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(fs::exists(dir / "quor-host.pending"));
}

TEST_F(AgentTrial, ABuildThatConnectsKeepsItself) {
  std::string port = std::to_string(freePort());
  testing::Subprocess server({(testing::binDir() / "quor-signal-dev").string(), "-addr", "127.0.0.1:" + port,
                              "-token", kToken});
  std::string cfg = writeConfig("ws://127.0.0.1:" + port);
  dir.write("quor-host.prev", "previous build");
  dir.write("quor-host.pending", Json{{"stage", "installed"}, {"version", "0.0.1"}, {"at", 1}}.dump());
  testing::Subprocess agent({program.string(), "-config", cfg}, agentEnv());
  ASSERT_TRUE(agent.waitForOutput(gofmt("update: %s connected; keeping it", agentVersion), std::chrono::seconds(90)))
      << agent.output() << "\n--- server:\n" << server.output();
  EXPECT_NE(agent.output().find(gofmt("update: first start of %s", agentVersion)), std::string::npos);
  for (int i = 0; i < 100 && fs::exists(dir / "quor-host.prev"); i++) agent.wait(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir / "quor-host.pending"));
  EXPECT_FALSE(fs::exists(dir / "quor-host.prev"));
  agent.kill();
}

}  // namespace
}  // namespace quor
