// The agent program itself on trial after an update: the first start of a freshly
// installed build puts it on trial, a build that connects keeps itself, and one that
// starts a second time without ever reaching the server puts the previous build back and
// exits 0 to be started again. Start-up runs as in the start-up tests (ffmpeg's synthetic
// picture, no display).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/gofmt.h"
#include "common/json.h"
#include "host/config/version.h"
#include "host/update/update.h"
#include "platform/fs.h"
#include "common/crypto.h"
#include "tests/fakes/release_sign.h"
#include "tests/fakes/headless_agent.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/release/publish.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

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

  // The agent runs the build named `running` (a program of the test build's folder) with a
  // development server that serves releases from dl/; `next` is copied into build/ for the
  // test to publish with pub, whose key and version it sets.
  void serveReleasesOf(const std::string& running, const std::string& next) {
    fs::copy_file(testing::binDir() / running, program, fs::copy_options::overwrite_existing);
    signaldev::ServerOptions o;
    o.hostTokens = {kToken};
    o.dlDir = dl.path();
    auto started = signaldev::Server::start(o);
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    cfg = writeConfig(server->wsBase());
    fs::copy_file(testing::binDir() / next, build / "quor-host");
    pub.buildDir = build.path();
    pub.programs = {"quor-host"};
  }

  // The running build (1.0.50-next) installs `version`, a signed release of the build `next`,
  // and exits 0. `runningSha` receives the running build's hash, `output` what it printed.
  void installRelease(const std::string& next, const std::string& version, std::string& runningSha,
                      std::string& output) {
    ASSERT_NO_FATAL_FAILURE(serveReleasesOf("quor-host-update-next", next));
    Json c = *parseJson(dir.read("quor-host.json"));
    c.erase("autoUpdate");
    dir.write("quor-host.json", c.dump());
    pub.keyFile = keyDir.write("owner.key", testing::kReleaseTestPrivate);
    pub.version = version;
    pub.outDir = dl.path();
    ASSERT_TRUE(release::publish(pub));
    runningSha = sha256Hex(*readFile(program));
    testing::Subprocess agent({program.string(), "-config", cfg}, testing::headlessAgentEnv());
    ASSERT_TRUE(agent.waitForOutput("signal connected", std::chrono::seconds(90))) << agent.output();
    ASSERT_TRUE(server->sendRawToHost(deviceId, R"({"type":"update-check"})"));
    auto status = agent.wait(std::chrono::seconds(180));
    output = agent.output();
    ASSERT_TRUE(status) << output;
    ASSERT_EQ(*status, 0) << output;
  }

  std::string ffmpeg = testing::findProgram("ffmpeg").value_or("");
  TempDir dir;
  fs::path program;
  // Set by serveReleasesOf.
  TempDir dl, build, keyDir;
  std::unique_ptr<signaldev::Server> server;
  std::string cfg;
  release::PublishOptions pub;
  std::string deviceId = "trial-" + std::to_string(::getpid());
};

TEST_F(AgentTrial, ASecondStartWithoutConnectingPutsThePreviousBuildBack) {
  cfg = writeConfig("ws://127.0.0.1:9");
  dir.write("quor-host.prev", "#!/bin/sh\nexit 0\n");
  mark("installed");

  // First start of the new build: on trial, it runs on and cannot reach the server.
  {
    testing::Subprocess first({program.string(), "-config", cfg}, testing::headlessAgentEnv());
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
  testing::Subprocess second({program.string(), "-config", cfg}, testing::headlessAgentEnv());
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
  std::string port = std::to_string(testing::freeLoopbackPort());
  testing::Subprocess signalServer({(testing::binDir() / "quor-signal-dev").string(), "-addr", "127.0.0.1:" + port,
                                    "-token", kToken});
  cfg = writeConfig("ws://127.0.0.1:" + port);
  dir.write("quor-host.prev", "previous build");
  dir.write("quor-host.pending", Json{{"stage", "installed"}, {"version", "0.0.1"}, {"at", 1}}.dump());
  testing::Subprocess agent({program.string(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(agent.waitForOutput(gofmt("update: %s connected; keeping it", agentVersion), std::chrono::seconds(90)))
      << agent.output() << "\n--- server:\n" << signalServer.output();
  EXPECT_NE(agent.output().find(gofmt("update: first start of %s", agentVersion)), std::string::npos);
  for (int i = 0; i < 100 && fs::exists(dir / "quor-host.prev"); i++) agent.wait(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir / "quor-host.pending"));
  EXPECT_FALSE(fs::exists(dir / "quor-host.prev"));
  agent.kill();
}

// The whole road: the running agent (1.0.49, trusting the test release key) refuses a
// release signed by a foreign key and a tampered package, reporting the first to the
// server and running on; then it installs the next build, exits 0, and started again runs
// it on trial until it connects.
TEST_F(AgentTrial, FollowsASignedReleaseAndRefusesTheRest) {
  ASSERT_NO_FATAL_FAILURE(serveReleasesOf("quor-host-update-current", "quor-host-update-next"));
  pub.keyFile = keyDir.write("other.key", testing::kReleaseOtherPrivate);
  pub.version = "1.0.50-next";
  pub.outDir = dl.path();
  ASSERT_TRUE(release::publish(pub));

  Json c = *parseJson(dir.read("quor-host.json"));
  c.erase("autoUpdate");
  dir.write("quor-host.json", c.dump());
  auto checkNow = [&] { return server->sendRawToHost(deviceId, R"({"type":"update-check"})"); };

  testing::Subprocess agent({program.string(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(agent.waitForOutput("signal connected", std::chrono::seconds(90))) << agent.output();
  ASSERT_TRUE(checkNow());
  ASSERT_TRUE(agent.waitForOutput(
      "update: REFUSED 1.0.50-next: the release is not signed by the owner's release key", std::chrono::seconds(60)))
      << agent.output();
  for (int i = 0; i < 200 && server->diagReports().empty(); i++) agent.wait(std::chrono::milliseconds(50));
  auto diag = server->diagReports();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0]["kind"], "update");
  EXPECT_EQ(diag[0]["text"], "refused release 1.0.50-next: the release is not signed by the owner's release key\n");

  // Signed by the owner now, but one byte of the package changed on the server.
  pub.keyFile = keyDir.write("owner.key", testing::kReleaseTestPrivate);
  ASSERT_TRUE(release::publish(pub));
  std::string zip = dl.read("quor-agent.zip");
  zip[zip.size() / 3] ^= 0x20;
  dl.write("quor-agent.zip", zip);
  ASSERT_TRUE(checkNow());
  ASSERT_TRUE(agent.waitForOutput("update: download does not match its published checksum; looking again in 45s",
                                  std::chrono::seconds(120)))
      << agent.output();
  EXPECT_FALSE(agent.wait(std::chrono::milliseconds(500)));  // still running
  EXPECT_FALSE(fs::exists(dir / "quor-host.prev"));

  // The good package: downloaded, verified, swapped, and the agent exits 0.
  ASSERT_TRUE(release::publish(pub));
  ASSERT_TRUE(checkNow());
  auto status = agent.wait(std::chrono::seconds(180));
  ASSERT_TRUE(status) << agent.output();
  EXPECT_EQ(*status, 0) << agent.output();
  EXPECT_NE(agent.output().find("update: 1.0.50-next is available (running 1.0.49), signed by the owner"),
            std::string::npos);
  EXPECT_NE(agent.output().find("update: installed 1.0.50-next, restarting"), std::string::npos);
  EXPECT_EQ(sha256Hex(*readFile(program)), sha256Hex(*readFile(build / "quor-host")));
  EXPECT_EQ(update::readPending(program).stage, "installed");

  // Started again, as the service would: the new build on trial, kept once it connects.
  testing::Subprocess next({program.string(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(next.waitForOutput("update: 1.0.50-next connected; keeping it", std::chrono::seconds(90)))
      << next.output();
  EXPECT_NE(next.output().find("update: first start of 1.0.50-next; it has until it connects to prove itself"),
            std::string::npos);
  EXPECT_NE(next.output().find("quor-host 1.0.50-next starting"), std::string::npos);
  for (int i = 0; i < 100 && fs::exists(dir / "quor-host.prev"); i++) next.wait(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir / "quor-host.prev"));
  next.kill();
}

// A release that never connects: the running agent (1.0.50-next) installs the next signed
// release, 1.0.51-dead, a real build of the agent made to dial a signaling server that is
// not there (tests/fakes/programs/update_build.cpp). Started by the test as the service
// would, its first start puts it on trial and it never reaches the server; its second start
// puts the previous build back and exits 0, and that build, started again, connects.
TEST_F(AgentTrial, AReleaseThatNeverConnectsIsRolledBackOnItsSecondStart) {
  // The running build installs the release and exits 0.
  std::string runningSha, output;
  ASSERT_NO_FATAL_FAILURE(installRelease("quor-host-update-dead", "1.0.51-dead", runningSha, output));
  const std::string deadSha = sha256Hex(*readFile(build / "quor-host"));
  EXPECT_NE(output.find("update: 1.0.51-dead is available (running 1.0.50-next), signed by the owner"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("update: installed 1.0.51-dead, restarting"), std::string::npos);
  ASSERT_EQ(sha256Hex(*readFile(program)), deadSha);
  EXPECT_EQ(sha256Hex(*readFile(dir / "quor-host.prev")), runningSha);
  EXPECT_EQ(update::readPending(program).stage, "installed");
  auto reachedServer = [&](const std::string& version) {
    for (const auto& line : server->httpLog()) {
      if (line.starts_with("GET /ws?") && line.find("&v=" + version + "&") != std::string::npos) return true;
    }
    return false;
  };

  // First start of the new build: on trial, and its connection attempts fail.
  {
    testing::Subprocess first({program.string(), "-config", cfg}, testing::headlessAgentEnv());
    ASSERT_TRUE(first.waitForOutput("update: first start of 1.0.51-dead; it has until it connects to prove itself",
                                    std::chrono::seconds(60)))
        << first.output();
    ASSERT_TRUE(first.waitForOutput("quor-host 1.0.51-dead starting", std::chrono::seconds(60))) << first.output();
    ASSERT_TRUE(first.waitForOutput("signal connect failed (status 0): ", std::chrono::seconds(60))) << first.output();
    first.kill();
  }
  update::PendingMark m = update::readPending(program);
  EXPECT_EQ(m.stage, "trial");
  EXPECT_EQ(m.version, "1.0.51-dead");
  EXPECT_FALSE(reachedServer("1.0.51-dead"));

  // Second start, still on trial: the previous build comes back and the agent exits 0.
  {
    testing::Subprocess second({program.string(), "-config", cfg}, testing::headlessAgentEnv());
    auto status = second.wait(std::chrono::seconds(90));
    ASSERT_TRUE(status) << second.output();
    EXPECT_EQ(*status, 0) << second.output();
    size_t at = second.output().find("update: 1.0.51-dead started before and never reached the signal server; rolling back");
    ASSERT_NE(at, std::string::npos) << second.output();
    EXPECT_NE(second.output().find("update: rolled back; restarting into the previous build", at), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("signal connect"), std::string::npos) << second.output();
  }
  EXPECT_EQ(sha256Hex(*readFile(program)), runningSha);
  EXPECT_FALSE(fs::exists(dir / "quor-host.pending"));
  EXPECT_FALSE(reachedServer("1.0.51-dead"));

  // Started again, the previous build runs as before: no trial, and it connects.
  testing::Subprocess back({program.string(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(back.waitForOutput("signal connected", std::chrono::seconds(90))) << back.output();
  EXPECT_NE(back.output().find("quor-host 1.0.50-next starting"), std::string::npos) << back.output();
  EXPECT_EQ(back.output().find("update: first start"), std::string::npos) << back.output();
  EXPECT_TRUE(reachedServer("1.0.50-next"));
  back.kill();
}

// A build that cannot even load its configuration: 1.0.52-broken ends every start with
// "config: ..." and status 1. Its first start still puts it on trial, and its second start
// puts the previous build back; that build, started again, connects.
TEST_F(AgentTrial, AReleaseThatExitsAtConfigurationLoadIsRolledBackOnItsSecondStart) {
  std::string runningSha, output;
  ASSERT_NO_FATAL_FAILURE(installRelease("quor-host-update-broken", "1.0.52-broken", runningSha, output));
  ASSERT_EQ(sha256Hex(*readFile(program)), sha256Hex(*readFile(build / "quor-host")));

  // First start: on trial, then the configuration load ends it.
  {
    testing::Subprocess first({program.string(), "-config", cfg}, testing::headlessAgentEnv());
    auto status = first.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << first.output();
    EXPECT_EQ(*status, 1) << first.output();
    EXPECT_NE(first.output().find("update: first start of 1.0.52-broken; it has until it connects to prove itself"),
              std::string::npos)
        << first.output();
    EXPECT_NE(first.output().find("config: token must be 64 lowercase hex chars"), std::string::npos) << first.output();
  }
  EXPECT_EQ(update::readPending(program).stage, "trial");

  // Second start: rolled back before the configuration is read, exit 0.
  {
    testing::Subprocess second({program.string(), "-config", cfg}, testing::headlessAgentEnv());
    auto status = second.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << second.output();
    EXPECT_EQ(*status, 0) << second.output();
    EXPECT_NE(second.output().find("update: 1.0.52-broken started before and never reached the signal server; rolling back"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("config: "), std::string::npos) << second.output();
  }
  EXPECT_EQ(sha256Hex(*readFile(program)), runningSha);
  EXPECT_FALSE(fs::exists(dir / "quor-host.pending"));

  testing::Subprocess back({program.string(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(back.waitForOutput("signal connected", std::chrono::seconds(90))) << back.output();
  EXPECT_NE(back.output().find("quor-host 1.0.50-next starting"), std::string::npos) << back.output();
  back.kill();
}

// The agent dies after each step of the swap (the test knob ends it on the spot, as a
// power cut would): the program's path then holds a whole build that starts and connects,
// and that build is the new one on trial, or the old one with nothing half done.
TEST_F(AgentTrial, AnAgentStoppedAtAnyStepOfTheSwapLeavesABuildThatRuns) {
  struct Case {
    std::string_view step;
    const char* startsAs;  // the version that runs afterwards
  } cases[] = {
      {update::kStepStaged, "1.0.49"},
      {update::kStepSwapped, "1.0.50-next"},
  };
  ASSERT_NO_FATAL_FAILURE(serveReleasesOf("quor-host-update-current", "quor-host-update-next"));
  Json c = *parseJson(dir.read("quor-host.json"));
  c.erase("autoUpdate");
  dir.write("quor-host.json", c.dump());
  pub.keyFile = keyDir.write("owner.key", testing::kReleaseTestPrivate);
  pub.version = "1.0.50-next";
  pub.outDir = dl.path();
  ASSERT_TRUE(release::publish(pub));
  const std::string current = *readFile(testing::binDir() / "quor-host-update-current");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.step));
    writeFile(program, current, 0755);
    (void)removeFile(update::pendingPath(program));
    {
      auto env = testing::headlessAgentEnv();
      env["QUOR_TEST_SWAP_STOP"] = std::string(k.step);
      testing::Subprocess agent({program.string(), "-config", cfg}, env);
      ASSERT_TRUE(agent.waitForOutput("signal connected", std::chrono::seconds(90))) << agent.output();
      ASSERT_TRUE(server->sendRawToHost(deviceId, R"({"type":"update-check"})"));
      auto status = agent.wait(std::chrono::seconds(180));
      ASSERT_TRUE(status) << agent.output();
      ASSERT_EQ(*status, update::kSwapStopStatus) << agent.output();
      EXPECT_NE(agent.output().find(gofmt("update: stopping after the swap step %q (test)", k.step)), std::string::npos)
          << agent.output();
    }
    testing::Subprocess next({program.string(), "-config", cfg}, testing::headlessAgentEnv());
    ASSERT_TRUE(next.waitForOutput(gofmt("update: %s connected; keeping it", k.startsAs), std::chrono::seconds(90)))
        << next.output();
    EXPECT_NE(next.output().find(gofmt("quor-host %s starting", k.startsAs)), std::string::npos) << next.output();
    next.kill();
  }
}

}  // namespace
}  // namespace quor
