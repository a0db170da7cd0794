// The agent program at start-up with an adopted ffmpeg that gives no encoder on this
// machine: when the build used before it (the real ffmpeg) still encodes, the adopted one
// is set aside, the configuration names the previous one again, the server hears of it and
// the agent exits 0 to be started again; when the previous one fails too, nothing changes
// and the agent stops as it would without a previous build. The adopted build is a small
// script that says it is ffmpeg 7.1 and fails every encode. Agents encode ffmpeg's
// synthetic picture (QUOR_TEST_SOURCE=testsrc, no X display needed).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "platform/fs.h"
#include "tests/fakes/headless_agent.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kAdoptedSha = "7b1e0c55a9d04f3e8c2b6a1d9e7f5c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3";
const std::string kPreviousSha = "5a1f0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a10";
const std::string kAdoptedId = "7.1-7b1e0c55a9d0";

// An ffmpeg build that answers "-version" like ffmpeg 7.1 and dies on every encode.
std::string brokenBuild(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  (void)writeFile(exe,
                  "#!/bin/sh\n"
                  "if [ \"$2\" = \"-version\" ]; then\n"
                  "  echo 'ffmpeg version 7.1 Copyright (c) 2000-2024 the FFmpeg developers'\n"
                  "  echo 'configuration: --enable-gpl --enable-libx264'\n"
                  "  exit 0\n"
                  "fi\n"
                  "echo 'Illegal instruction' >&2\n"
                  "exit 132\n",
                  0755);
  return exe.string();
}

class FFmpegFallBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is not installed (scripts/deps installs it)";
    signaldev::ServerOptions o;
    o.hostTokens = {kToken};
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    adopted = brokenBuild(dir / ("ffmpeg-" + kAdoptedId) / "ffmpeg.exe");
  }
  // The configuration after the adoption: the adopted build in use, the previous one kept.
  std::string writeConfig(const std::string& previous) {
    Json c = {{"signal", server->wsBase()}, {"token", kToken},          {"ffmpeg", adopted},
              {"ffmpegSHA", kAdoptedSha},   {"ffmpegPrev", previous},   {"ffmpegPrevSHA", kPreviousSha},
              {"encoder", "auto"},          {"maxFps", 60},             {"deviceId", deviceId},
              {"autoUpdate", false},        {"custom", "kept"}};
    configText = c.dump(2);
    return dir.write("quor-host.json", configText).string();
  }
  std::vector<std::string> setAside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".rejected")) names.push_back(n);
    }
    return names;
  }
  std::string agent() const { return (testing::binDir() / "quor-host").string(); }

  std::string ffmpeg = testing::findProgram("ffmpeg").value_or("");
  TempDir dir;
  std::unique_ptr<signaldev::Server> server;
  std::string adopted, configText;
  std::string deviceId = "fallback-" + std::to_string(::getpid());
};

TEST_F(FFmpegFallBack, TheAdoptedBuildMakesWayForThePreviousOneThatWorks) {
  std::string cfg = writeConfig(ffmpeg);
  auto r = testing::runProgram({agent(), "-config", cfg}, testing::headlessAgentEnv(), std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("starting as"), std::string::npos) << r.output;

  // Set aside by build id, with a reason that lets adoption test it once more.
  ASSERT_EQ(setAside(), std::vector<std::string>{"ffmpeg-" + kAdoptedId + ".rejected"});
  std::string reason = dir.read("ffmpeg-" + kAdoptedId + ".rejected");
  EXPECT_TRUE(reason.starts_with("no encoder worked at start-up: [nvenc: ffmpeg exited: Illegal instruction")) << reason;
  EXPECT_TRUE(reason.ends_with(" x264: ffmpeg exited: Illegal instruction]\n")) << reason;
  EXPECT_EQ(fs::status(dir / ("ffmpeg-" + kAdoptedId + ".rejected")).permissions() & fs::perms::all, fs::perms(0600));

  // The previous build is the one in use again, with nothing behind it.
  Json now = Json::parse(dir.read("quor-host.json"));
  EXPECT_EQ(now["ffmpeg"], ffmpeg);
  EXPECT_EQ(now["ffmpegSHA"], kPreviousSha);
  EXPECT_FALSE(now.contains("ffmpegPrev"));
  EXPECT_FALSE(now.contains("ffmpegPrevSHA"));
  EXPECT_EQ(now["custom"], "kept");
  EXPECT_EQ(dir.read("quor-host.json.prev"), configText);

  // The report: in the log and at the server.
  std::string notes = reason.substr(std::string("no encoder worked at start-up: ").size());
  notes.pop_back();
  std::string text = "ffmpeg 7.1 gave no encoder at start-up (" + notes + "); went back to " + ffmpeg + "\n";
  EXPECT_NE(r.output.find("component: " + text), std::string::npos) << r.output;
  auto diag = server->diagReports();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0]["kind"], "component");
  EXPECT_EQ(diag[0]["text"], text);
  EXPECT_EQ(diag[0]["id"], deviceId);

  // Started again, as the service would: it runs with the previous build.
  testing::Subprocess again({agent(), "-config", cfg}, testing::headlessAgentEnv());
  ASSERT_TRUE(again.waitForOutput("starting as", std::chrono::seconds(60))) << again.output();
  EXPECT_NE(again.output().find("encoder: x264 ("), std::string::npos) << again.output();
  EXPECT_EQ(again.output().find("component:"), std::string::npos) << again.output();
  again.kill();
}

// Without a working previous build, or in a self-test (which only reports), the adopted
// build stays and the start-up stops as it would without a previous build.
TEST_F(FFmpegFallBack, NothingChangesWhenThePreviousBuildFailsTooOrInASelfTest) {
  struct Case {
    const char* what;
    std::string previous;
    std::vector<std::string> flags;
    std::string says;  // "" for nothing more
  } cases[] = {
      {"previous fails too", brokenBuild(dir / "ffmpeg-7.0-0000aaaa1111" / "ffmpeg.exe"), {},
       "component: the previous ffmpeg gives no encoder here either ([nvenc: ffmpeg exited: Illegal instruction"},
      {"self-test", ffmpeg, {"-selftest", "3s"}, ""},
  };
  for (const auto& c : cases) {
    std::string cfg = writeConfig(c.previous);
    std::vector<std::string> args{agent(), "-config", cfg};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = testing::runProgram(args, testing::headlessAgentEnv(), std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.output;
    if (!c.says.empty()) {
      size_t at = r.output.find(c.says);
      EXPECT_NE(at, std::string::npos) << c.what << "\n" << r.output;
      EXPECT_NE(r.output.find("]); not the adopted one's fault, keeping it\n", at), std::string::npos) << r.output;
    }
    EXPECT_NE(r.output.find("no working video encoder: [nvenc: ffmpeg exited: Illegal instruction"), std::string::npos)
        << c.what << "\n" << r.output;
    EXPECT_EQ(dir.read("quor-host.json"), configText) << c.what;
    EXPECT_FALSE(fs::exists(dir / "quor-host.json.prev")) << c.what;
    EXPECT_TRUE(setAside().empty()) << c.what;
    EXPECT_TRUE(server->diagReports().empty()) << c.what;
  }
}

}  // namespace
}  // namespace quor
