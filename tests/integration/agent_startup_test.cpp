// The agent program itself: roles by file name, flags, fatal start-up errors, the
// encoder choice and the single-instance lock, run as a real process. Agents that get
// past the configuration encode ffmpeg's synthetic picture (QUOR_TEST_SOURCE=testsrc, no
// X display needed) with x264, and take their frame-rate ceiling from the configuration
// ("maxFps": 60), so start-up skips the capacity measurement and stays short.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "common/json.h"
#include "host/config/config.h"
#include "tests/fakes/headless_agent.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

using testing::RunResult;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The encoder program on PATH; empty when it is not installed.
std::string findFFmpeg() { return quor::testing::findProgram("ffmpeg").value_or(""); }

class AgentStartup : public ::testing::Test {
 protected:
  std::string agent() { return (testing::binDir() / "quor-host").string(); }
  void SetUp() override {
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // A configuration in the temp folder: the real ffmpeg with x264 and a fixed ceiling
  // unless told otherwise.
  std::string writeConfig(Json overrides = Json::object()) {
    Json c = {{"signal", "ws://127.0.0.1:9"}, {"token", kToken}, {"ffmpeg", ffmpeg}, {"encoder", "x264"},
              {"maxFps", 60}, {"deviceId", deviceId}};
    for (auto& [k, v] : overrides.items()) c[k] = v;
    return dir.write("quor-host.json", c.dump()).string();
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), agent());
    for (auto& [k, v] : testing::headlessAgentEnv()) env.emplace(k, v);
    return testing::runProgram(args, env, std::chrono::seconds(20));
  }
  std::string ffmpeg = findFFmpeg();
  TempDir dir;
  // Each test has its own device, so agents of tests running side by side never share a lock.
  std::string deviceId = "startup-" + std::to_string(::getpid()) + "-" + std::to_string(nextDevice++);
  static inline int nextDevice = 0;
};

// The role follows the program file's own name (a copy under the setup or opener name),
// not the name a link gives it. Without a screen setup cannot open its window, and the
// opener beside no opener file has no address to open: both end with status 1.
TEST_F(AgentStartup, RoleByProgramName) {
  struct Case {
    const char* name;
    bool copy;  // else a symbolic link to the agent
    const char* says;
  } cases[] = {{"HalvoranSetup-1.exe", true, "Halvoran Setup could not open its window."},
               {"HALVORAN.EXE", true, "Halvoran could not find your company's Halvoran address on this computer"},
               {"HalvoranSetup-2.exe", false, "config: "}};
  for (const auto& c : cases) {
    auto program = dir / c.name;
    if (c.copy) std::filesystem::copy_file(agent(), program);
    else std::filesystem::create_symlink(agent(), program);
    std::vector<std::string> args{program.string()};
    // Run as the agent, the link stops at its configuration (one that does not load).
    if (!c.copy) args.insert(args.end(), {"-config", writeConfig({{"token", "short"}})});
    auto r = testing::runProgram(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
    if (!c.copy) {
      EXPECT_EQ(r.output.find("Halvoran Setup"), std::string::npos) << r.output;
    }
  }
}

TEST_F(AgentStartup, UnknownFlagPrintsUsageAndExitsTwo) {
  auto r = run({"-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("flag provided but not defined: -bogus"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Usage of quor-host:"), std::string::npos);
  auto help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("  -dry-input\n"), std::string::npos);
}

TEST_F(AgentStartup, BadConfigurationStopsWithStatusOneAndIsLogged) {
  std::string cfg = writeConfig({{"token", "short"}});
  auto r = run({"-config", cfg});
  EXPECT_EQ(r.status, 1);
  const std::string msg = "config: token must be 64 lowercase hex chars (openssl rand -hex 32)";
  EXPECT_NE(r.output.find(msg), std::string::npos) << r.output;
  EXPECT_NE(dir.read("quor-host.log").find(msg), std::string::npos);
  EXPECT_EQ(Json::parse(dir.read("quor-host.json"))["token"], "short");  // nothing rewritten
}

TEST_F(AgentStartup, MissingFFmpegStopsProbesWithoutFetching) {
  std::string cfg = writeConfig({{"ffmpeg", (dir / "nowhere" / "ffmpeg").string()}});
  for (auto args : {std::vector<std::string>{"-config", cfg, "-probe"},
                    std::vector<std::string>{"-config", cfg, "-selftest", "5s"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("config: ffmpeg not found at " + (dir / "nowhere" / "ffmpeg").string()), std::string::npos)
        << r.output;
  }
}

// The self-test with the real encoder passes; an encoder that sends packets over 1200
// bytes fails even at full frame rate. Neither writes the log file.
TEST_F(AgentStartup, SelfTestPassesOnlyWhatTheSessionCouldUse) {
  // An encoder program that passes everything on but asks for larger packets in its last
  // argument (the address).
  auto big = dir.write("big-ffmpeg", "#!/bin/bash\nlast=\"${@: -1}\"\nexec '" + ffmpeg +
                                          "' \"${@:1:$#-1}\" \"${last/pkt_size=1200/pkt_size=1400}\"\n");
  std::filesystem::permissions(big, std::filesystem::perms::owner_all);
  struct Case {
    std::string name, ffmpeg;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"real", ffmpeg, 0, {"ffmpeg -", "level=lo size=1280x720 first_frame=", "oversize=0", "SELFTEST PASS"}},
      {"oversize", big.string(), 1, {"SELFTEST FAIL"}},
  };
  for (const auto& c : cases) {
    std::string cfg = writeConfig({{"ffmpeg", c.ffmpeg}, {"quality", "lo"}});
    auto r = run({"-config", cfg, "-selftest", "3s"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
    for (const auto& l : c.lines) EXPECT_NE(r.output.find(l), std::string::npos) << c.name << ": " << l << "\n" << r.output;
    if (c.name == "oversize") {
      EXPECT_EQ(r.output.find("oversize=0 "), std::string::npos) << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.log")) << r.output;
  }
}

TEST_F(AgentStartup, StartingLineNamesTheDevice) {
  std::string cfg = writeConfig({{"deviceName", "Büro PC"}, {"quality", "med"}});
  testing::Subprocess p({agent(), "-config", cfg, "-dry-input"}, testing::headlessAgentEnv());
  EXPECT_TRUE(p.waitForOutput("quor-host 1.0.49 starting as \"Büro PC\" (id " + slugify(deviceId) + "): screen ",
                              std::chrono::seconds(20)))
      << p.output();
  EXPECT_TRUE(p.waitForOutput(", quality med, encoder x264, dryInput=true", std::chrono::seconds(5))) << p.output();
  EXPECT_NE(p.output().find("identity: none (test knob); each session makes its own certificate"), std::string::npos);
}

// A configured family that cannot encode here gives way to the automatic choice; the
// steps after it run in order before the agent starts.
TEST_F(AgentStartup, ConfiguredEncoderThatFailsIsReplacedByAutomaticChoice) {
  std::string cfg = writeConfig({{"encoder", "nvenc"}});
  testing::Subprocess p({agent(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(p.waitForOutput("starting as", std::chrono::seconds(20))) << p.output();
  const std::string out = p.output();
  const std::vector<std::string> inOrder = {
      "encoder: nvenc is set in the config but does not work here (ffmpeg exited: ",
      ", 0 frames); choosing instead",
      "encoder: x264 ([nvenc: ffmpeg exited: ",
      " x264: ",
      "keyframes: on request, by starting a fresh encoder (this ffmpeg cannot be told at run time)",
      "hevc: off (the config does not switch it on)",
      "capacity: frame rate ceiling 60 fps, set in the config",
      ", encoder x264, dryInput=false"};
  size_t at = 0;
  for (const auto& text : inOrder) {
    size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << out;
    at = found + text.size();
  }
}

// An ffmpeg that cannot even be started leaves no family: a fatal start-up error that
// names what each family said.
TEST_F(AgentStartup, NoWorkingEncoderStopsWithStatusOne) {
  dir.write("not-ffmpeg", "");
  std::string cfg = writeConfig({{"encoder", "auto"}, {"ffmpeg", (dir / "not-ffmpeg").string()}});
  auto r = run({"-config", cfg});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("no working video encoder: [nvenc: "), std::string::npos) << r.output;
  for (const char* family : {" qsv: ", " mf: ", " x264: "}) EXPECT_NE(r.output.find(family), std::string::npos);
  EXPECT_EQ(r.output.find("starting as"), std::string::npos);
}

TEST_F(AgentStartup, OneAgentPerServerAndDevice) {
  std::string cfg = writeConfig();
  testing::Subprocess first({agent(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(first.waitForOutput("starting as", std::chrono::seconds(20))) << first.output();

  auto second = run({"-config", cfg});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("another quor-host is already running"), std::string::npos) << second.output;

  TempDir other;
  Json c = Json::parse(dir.read("quor-host.json"));
  c["deviceId"] = deviceId + "-2";
  std::string otherCfg = other.write("quor-host.json", c.dump()).string();
  testing::Subprocess third({agent(), "-config", otherCfg}, testing::headlessAgentEnv());
  EXPECT_TRUE(third.waitForOutput("starting as", std::chrono::seconds(20))) << third.output();
  EXPECT_FALSE(third.wait(std::chrono::milliseconds(300)).has_value()) << third.output();
}

TEST_F(AgentStartup, ConnectsToTheDevelopmentServerAndMarksIt) {
  std::string port = std::to_string(testing::freeLoopbackPort());
  testing::Subprocess server({(testing::binDir() / "quor-signal-dev").string(), "-addr", "127.0.0.1:" + port,
                              "-token", kToken});
  std::string cfg = writeConfig({{"signal", "ws://127.0.0.1:" + port}});
  testing::Subprocess agentProc({agent(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(agentProc.waitForOutput("signal connected", std::chrono::seconds(30)))
      << agentProc.output() << "\n--- server:\n" << server.output();
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "quor-host.up"); i++) {
    agentProc.wait(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "quor-host.up"));
  EXPECT_EQ(agentProc.output().find(kToken), std::string::npos);  // the token never reaches the log
}

}  // namespace
}  // namespace quor
