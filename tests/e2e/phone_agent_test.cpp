// The whole system on one machine: the development signaling server (in process, serving
// the web phone), the quor-host program against it on a private Xvfb screen, and headless
// Chromium opening the web phone. The phone joins the PC's room, offers, and shows the
// PC's screen; its once-a-second reports reach the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/gofmt.h"
#include "tests/e2e/support/agent_process.h"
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

using quor::testing::kAgentDevice;
using quor::testing::kPhoneSecret;
constexpr const char* kDevice = kAgentDevice;
constexpr const char* kSecret = kPhoneSecret;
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

// The names of a process's threads, one entry per thread (from /proc/<pid>/task).
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The dev server (serving `staticDir`, the web phone by default) and quor-host on a
// private Xvfb screen, connected to it.
class PhoneAndAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
    ffmpeg_ = findProgram("ffmpeg");
    auto xvfbProgram = findProgram("Xvfb");
    if (!ffmpeg_ || !xvfbProgram) GTEST_SKIP() << "ffmpeg and Xvfb are needed";
    x_ = std::make_unique<Xvfb>(*xvfbProgram, kScreenW, kScreenH);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
  }

  void startServerAndAgent(const std::filesystem::path& staticDir = std::string(QUOR_SOURCE_DIR) + "/tools/phone") {
    auto server = quor::testing::startDevServer(staticDir);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto agent = quor::testing::startAgent(*server_, dir_.path(), *ffmpeg_, json{{"maxFps", 60}, {"quality", "med"}},
                                           {{"DISPLAY", x_->display()}, {"HOME", dir_.path().string()}});
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
  }

  void TearDown() override {
    if (!agent_) return;
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_TRUE(agent_->wait(20s)) << "the agent did not stop on SIGTERM\n" << agent_->output();
  }

  std::optional<std::string> ffmpeg_;
  std::unique_ptr<Xvfb> x_;
  TempDir dir_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(PhoneAndAgent, ThePhoneSeesThePCsScreenThroughTheSignalingServer) {
  startServerAndAgent();
  if (HasFatalFailure()) return;
  auto& agent = *agent_;
  auto browser = Chromium::launch(server_->httpBase() + "/?device=" + kDevice + "&secret=" + kSecret + "&report=1");
  if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();

  auto decoding = server_->waitPhoneReport(
      [](const json& r) {
        // The host information travels on "input", the picture on its own track: either
        // may be first.
        return r.contains("stats") && r["stats"].is_object() && r["stats"].value("framesDecoded", 0) > 60 &&
               r.contains("hostInfo") && r["hostInfo"].is_object();
      },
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

  // While the phone is connected the encoder probes wait: the owner gets the busy text.
  const size_t seen = server_->diagReports().size();
  ASSERT_TRUE(server_->sendRawToHost(kDevice, R"({"type":"probe-encode","level":"hi"})"));
  ASSERT_TRUE(server_->sendRawToHost(kDevice, R"({"type":"probe-lab"})"));
  std::map<std::string, std::string> busy;
  for (int i = 0; i < 300 && busy.size() < 2; ++i, std::this_thread::sleep_for(100ms)) {
    auto reports = server_->diagReports();
    for (size_t k = seen; k < reports.size(); ++k) busy[reports[k].value("kind", "")] = reports[k].value("text", "");
  }
  EXPECT_EQ(busy["encode"], "a session is live; not probing while someone is working\n");
  EXPECT_EQ(busy["lab"], "a session is live; not probing while someone is working\n");

  std::string log = agent.output();
  // The threads of a live session, named by the headers that start them.
  std::printf("agent threads during a live session (%zu): %s\n", threadNames(agent.pid()).size(),
              joined(threadNames(agent.pid())).c_str());
  EXPECT_NE(log.find("answered offer (turn=false, quality=med, codec=h264, relay over tcp=false)"), std::string::npos) << log;
  EXPECT_NE(log.find("peer connected"), std::string::npos) << log;
  EXPECT_GT(childrenOf(agent.pid()), 0u) << "the encoder runs as the agent's child";

  // The phone goes away: the session closes and its encoder is ended.
  browser->reset();
  EXPECT_TRUE(agent.waitForOutput("session closed: ", 30s)) << agent.output();
  bool encoderGone = false;
  for (int i = 0; i < 100 && !encoderGone; ++i, std::this_thread::sleep_for(100ms)) encoderGone = childrenOf(agent.pid()) == 0;
  EXPECT_TRUE(encoderGone) << "ffmpeg outlived the session";
}

// Hundreds of offers from one phone, told "bye", replaced before connecting, vanishing
// with or without their socket, some connecting and starting the encoder: the agent lives
// through it, keeps no thread and no encoder of the sessions it closed, and the calm
// session after it streams.
TEST_F(PhoneAndAgent, AStormOfOffersAndByesLeavesTheAgentWhole) {
  // The storm page sits beside the web phone's modules, which it uses.
  TempDir web;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QUOR_SOURCE_DIR) + "/tools/phone")) {
    std::filesystem::copy(e.path(), web.path() / e.path().filename());
  }
  std::filesystem::copy(std::string(QUOR_E2E_PAGES) + "/storm.html", web.path() / "storm.html");
  startServerAndAgent(web.path());
  if (HasFatalFailure()) return;
  const pid_t pid = agent_->pid();
  const std::vector<std::string> idle = threadNames(pid);
  std::printf("agent threads before the storm (%zu): %s\n", idle.size(), joined(idle).c_str());

  constexpr int kCycles = 200;
  auto browser = Chromium::launch(server_->httpBase() + "/storm.html?device=" + kDevice + "&secret=" + kSecret +
                                  "&cycles=" + std::to_string(kCycles));
  if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();
  auto done = server_->waitPhoneReport([](const json& r) { return r.value("storm", "") == "done"; }, 600s);
  if (!done) {
    std::string out = agent_->output();
    FAIL() << "the storm did not finish\n" << (*browser)->logTail() << out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
  }
  std::printf("storm: %s\n", done->dump().c_str());
  EXPECT_FALSE(agent_->wait(0ms)) << "the agent ended\n" << agent_->output();
  EXPECT_GT(done->value("connected", 0), 0) << "some storm sessions came up and started the encoder";
  EXPECT_TRUE(done->value("finalConnected", false));
  EXPECT_GT((*done)["stats"].value("framesDecoded", 0), 30) << "the calm session after the storm streams";
  EXPECT_GT(childrenOf(pid), 0u) << "the last session's encoder runs";
  std::printf("agent threads during the last session (%zu): %s\n", threadNames(pid).size(),
              joined(threadNames(pid)).c_str());

  // The phone goes: its session closes, and no thread a session starts is left (the
  // stack's own process-wide threads, made on first use, may stay), nor an encoder.
  browser->reset();
  EXPECT_TRUE(agent_->waitForOutput("session closed: ", 30s));
  auto sessionThreads = [&] {
    std::vector<std::string> left;
    for (const auto& n : threadNames(pid)) {
      for (const char* prefix : {"session", "capture", "ffmpeg", "switcher", "keep awake"}) {
        if (n.rfind(prefix, 0) == 0) left.push_back(n);
      }
    }
    return left;
  };
  bool settled = false;
  for (int i = 0; i < 300 && !settled; ++i, std::this_thread::sleep_for(100ms)) {
    settled = childrenOf(pid) == 0 && sessionThreads().empty();
  }
  std::printf("agent threads after the storm (%zu): %s\n", threadNames(pid).size(), joined(threadNames(pid)).c_str());
  EXPECT_EQ(childrenOf(pid), 0u) << "an encoder outlived its session";
  EXPECT_EQ(joined(sessionThreads()), "") << "threads of closed sessions left behind";
}

}  // namespace
}  // namespace quor
