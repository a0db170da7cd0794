// The whole system on one machine: the development signaling server (in process, serving
// the web phone), the quor-host program against it on a private Xvfb screen, and headless
// Chromium opening the web phone. The phone joins the PC's room, offers, and shows the
// PC's screen; its once-a-second reports reach the server.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/gofmt.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::Chromium;
using quor::testing::findProgram;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

using quor::testing::PrivateNetwork;
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kSecret[] = "phone-secret-42";
constexpr char kDevice[] = "test-pc";
constexpr int kScreenW = 1280, kScreenH = 720;

// How many processes have `parent` as their parent.
size_t childrenOf(pid_t parent) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) ++n;
  }
  return n;
}

TEST(PhoneAndAgent, ThePhoneSeesThePCsScreenThroughTheSignalingServer) {
  if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
  auto ffmpeg = findProgram("ffmpeg");
  auto xvfbProgram = findProgram("Xvfb");
  if (!ffmpeg || !xvfbProgram) GTEST_SKIP() << "ffmpeg and Xvfb are needed";
  Xvfb x(*xvfbProgram, kScreenW, kScreenH);
  ASSERT_FALSE(x.display().empty()) << x.output();

  signaldev::ServerOptions o;
  o.hostTokens = {kToken};
  o.phoneSecret = kSecret;
  // A STUN server on loopback that nothing answers: no address outside this network.
  o.ice = json{{"iceServers", json::array({json{{"urls", json::array({"stun:127.0.0.1:3478"})}}})}, {"turn", false}};
  o.staticDir = std::string(QUOR_SOURCE_DIR) + "/tools/phone";
  auto server = signaldev::Server::start(o);
  ASSERT_TRUE(server) << server.error().text();

  TempDir dir;
  json cfg = {{"signal", (*server)->wsBase()}, {"token", kToken},   {"ffmpeg", *ffmpeg},
              {"deviceName", "Test PC"},        {"deviceId", kDevice}, {"encoder", "x264"},
              {"maxFps", 60},                   {"quality", "med"}};
  auto cfgPath = dir.path() / "quor-host.json";
  std::ofstream(cfgPath) << cfg.dump(1);
  std::filesystem::permissions(cfgPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Subprocess agent({std::string(QUOR_BIN_DIR) + "/quor-host", "-config", cfgPath.string()},
                   {{"DISPLAY", x.display()}, {"HOME", dir.path().string()}});
  bool joined = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !joined && std::chrono::steady_clock::now() < until;) {
    joined = (*server)->waitHost(kDevice, 200ms);
    ASSERT_FALSE(agent.wait(0ms)) << "the agent ended\n" << agent.output();
  }
  ASSERT_TRUE(joined) << "the agent never connected\n" << agent.output();

  auto browser = Chromium::launch((*server)->httpBase() + "/?device=" + kDevice + "&secret=" + kSecret + "&report=1");
  if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();

  auto decoding = (*server)->waitPhoneReport(
      [](const json& r) { return r.contains("stats") && r["stats"].is_object() && r["stats"].value("framesDecoded", 0) > 60; },
      60s);
  ASSERT_TRUE(decoding) << "the phone decoded nothing\n" << agent.output() << (*browser)->logTail();
  const json& s = (*decoding)["stats"];
  EXPECT_EQ(s.value("frameWidth", 0), kScreenW);
  EXPECT_EQ(s.value("frameHeight", 0), kScreenH);
  EXPECT_EQ(s.value("packetsLost", -1), 0);
  EXPECT_EQ((*decoding)["connection"], "connected");
  const json& info = (*decoding)["hostInfo"];
  ASSERT_TRUE(info.is_object()) << decoding->dump();
  EXPECT_EQ(info.value("devName", ""), "Test PC");
  EXPECT_EQ(info.value("q", ""), "med");
  EXPECT_EQ(info.value("w", 0), kScreenW);

  std::string log = agent.output();
  EXPECT_NE(log.find("answered offer (turn=false, quality=med, codec=h264, relay over tcp=false)"), std::string::npos) << log;
  EXPECT_NE(log.find("peer connected"), std::string::npos) << log;
  EXPECT_GT(childrenOf(agent.pid()), 0u) << "the encoder runs as the agent's child";

  // The phone goes away: the session closes and its encoder is ended.
  browser->reset();
  EXPECT_TRUE(agent.waitForOutput("session closed: ", 30s)) << agent.output();
  bool encoderGone = false;
  for (int i = 0; i < 100 && !encoderGone; ++i, std::this_thread::sleep_for(100ms)) encoderGone = childrenOf(agent.pid()) == 0;
  EXPECT_TRUE(encoderGone) << "ffmpeg outlived the session";
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(agent.wait(20s)) << "the agent did not stop on SIGTERM\n" << agent.output();
}

}  // namespace
}  // namespace quor
