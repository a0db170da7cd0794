// The Linux service with the real program: `quor-host -service` starts `quor-host -system`
// on an X display of the test's own against the dev signaling server, restarts a killed agent after its back-off, restarts
// itself from a replaced program file, and hands the machine back when no agent reaches
// the server within the (shortened) give-up window. The connection mark the agent writes
// is what keeps the service from giving up. The test knobs QUOR_TEST_SERVICE_POLL and
// QUOR_TEST_SERVICE_GIVEUP shorten the 15 s poll and the 3 min window.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/json.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

// Last: Xlib defines macros (Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quor {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Every "service: the agent runs as pid N" in the output, in order.
std::vector<pid_t> agentPids(const std::string& out) {
  std::vector<pid_t> pids;
  static const std::regex re("service: the agent runs as pid ([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  }
  return pids;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg = testing::findProgram("ffmpeg").value_or("");
    ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is not installed (scripts/deps installs it)";
    auto xvfbProgram = testing::findProgram("Xvfb");
    ASSERT_TRUE(xvfbProgram) << "Xvfb is not installed (scripts/deps installs it)";
    xvfb = std::make_unique<testing::Xvfb>(*xvfbProgram, 640, 480);
    ASSERT_FALSE(xvfb->display().empty()) << xvfb->output();
    // A desktop always has clients; without one the server resets whenever the last
    // connection closes, and the agents' readings would see it gone for a moment.
    desktopClient.reset(XOpenDisplay(xvfb->display().c_str()));
    ASSERT_TRUE(desktopClient);
    // A copy of the program the test may replace.
    program = dir.path() / "quor-host";
    std::filesystem::copy_file(testing::binDir() / "quor-host", program);
  }
  void TearDown() override {
    if (service && !service->wait(0ms)) {
      ::kill(service->pid(), SIGTERM);
      service->wait(20s);
    }
    // An agent the service left behind would be a fault; it is still ended here.
    if (service) {
      for (pid_t p : agentPids(service->output())) {
        if (alive(p)) ::kill(p, SIGKILL);
      }
    }
  }
  void writeConfig(const std::string& signal) {
    Json c = {{"signal", signal}, {"token", kToken}, {"ffmpeg", ffmpeg}, {"encoder", "x264"},
              {"maxFps", 60},     {"deviceId", device}, {"deviceName", "Service PC"}};
    std::ofstream(dir.path() / "quor-host.json") << c.dump(1);
    std::filesystem::permissions(dir.path() / "quor-host.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void startService(const std::string& giveUp) {
    service = std::make_unique<Subprocess>(
        std::vector<std::string>{program.string(), "-service", "-config", (dir.path() / "quor-host.json").string()},
        std::map<std::string, std::string>{{"QUOR_TEST_NO_IDENTITY", "1"},
                                           {"QUOR_TEST_SOURCE", "testsrc"},
                                           {"QUOR_TEST_SERVICE_POLL", "1s"},
                                           {"QUOR_TEST_SERVICE_GIVEUP", giveUp},
                                           {"QUOR_ADMIN_PIPE", (dir.path() / "admin" / "admin.sock").string()},
                                           {"DISPLAY", xvfb->display()}});
  }
  // Waits for the n-th agent (counted from 1) and returns its pid.
  pid_t waitAgent(size_t n, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto pids = agentPids(service->output());
      if (pids.size() >= n) return pids[n - 1];
      if (service->wait(100ms)) break;
    }
    ADD_FAILURE() << "no agent number " << n << "\n" << service->output();
    return -1;
  }

  std::unique_ptr<testing::Xvfb> xvfb;  // the screen the service's agents run on
  std::unique_ptr<Display, int (*)(Display*)> desktopClient{nullptr, XCloseDisplay};
  TempDir dir;
  std::filesystem::path program;
  std::string ffmpeg;
  std::string device = "service-" + std::to_string(::getpid());
  std::unique_ptr<Subprocess> service;
};

TEST_F(ServiceTest, KeepsTheAgentRunningRestartsFromANewProgramAndStopsCleanly) {
  signaldev::ServerOptions o;
  o.hostTokens = {kToken};
  o.ice = Json{{"iceServers", Json::array()}, {"turn", false}};
  auto server = signaldev::Server::start(o);
  ASSERT_TRUE(server) << server.error().text();
  writeConfig((*server)->wsBase());
  auto started = std::chrono::steady_clock::now();
  const auto giveUp = 20s;
  startService("20s");

  pid_t first = waitAgent(1);
  ASSERT_TRUE((*server)->waitHost(device, 120s)) << service->output();
  // The service starts the admin helper; a build without an admin key says why it cannot serve.
  EXPECT_NE(service->output().find("admin helper: not started: this program carries no admin signing key"), std::string::npos)
      << service->output();
  // The agent marks its connection once it is up (just after the server sees it join).
  bool marked = false;
  for (int i = 0; i < 100 && !marked; ++i) {
    marked = std::filesystem::exists(dir.path() / "quor-host.up");
    if (!marked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(marked) << "the agent marks its connection";
  {
    std::ifstream in(dir.path() / "quor-host.log");
    std::string agentLog((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(agentLog.find("system mode: on. The screen is on \"Default\" (normal, session unlocked): the screen is "
                            "shown and the phone can use it"),
              std::string::npos)
        << agentLog;
  }

  // A killed agent is started again after its back-off (a short run counts as a failure: 2 s).
  ::kill(first, SIGKILL);
  auto killedAt = std::chrono::steady_clock::now();
  pid_t second = waitAgent(2);
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 2s);
  EXPECT_NE(second, first);
  EXPECT_TRUE(service->waitForOutput("service: the agent exited after", 1s));

  // A new program file: within a poll the service restarts itself from it, ending the
  // old agent before it starts a new one.
  auto fresh = dir.path() / "quor-host.new";
  std::filesystem::copy_file(testing::binDir() / "quor-host", fresh);
  std::filesystem::last_write_time(fresh, std::filesystem::file_time_type::clock::now() + 5s);
  std::filesystem::rename(fresh, program);
  ASSERT_TRUE(service->waitForOutput(
      "service: the program on disk has been replaced; asking a helper from the new one to restart me", 30s))
      << service->output();
  pid_t third = waitAgent(3);
  EXPECT_FALSE(alive(second)) << "two agents at once";
  EXPECT_NE(third, second);
  EXPECT_NE(service->output().find("service: asked to stop"), std::string::npos) << "the old service stopped first";
  ASSERT_TRUE((*server)->waitHost(device, 120s)) << service->output();

  // Past the give-up window the connection mark keeps the service going.
  std::this_thread::sleep_until(started + giveUp + 3s);
  EXPECT_EQ(service->output().find("no agent has reached the server"), std::string::npos) << service->output();

  ::kill(service->pid(), SIGTERM);
  auto status = service->wait(30s);
  ASSERT_TRUE(status) << service->output();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(alive(third)) << "the agent outlived its service";
}

TEST_F(ServiceTest, GivesUpWhenNoAgentReachesTheServer) {
  writeConfig("ws://127.0.0.1:9");  // nothing listens there
  // A mark from before the service started does not count.
  std::ofstream(dir.path() / "quor-host.up") << "2020-01-01T00:00:00Z\n";
  std::filesystem::last_write_time(dir.path() / "quor-host.up", std::filesystem::file_time_type::clock::now() - 1h);
  startService("4s");
  pid_t agent = waitAgent(1);
  auto status = service->wait(60s);
  ASSERT_TRUE(status) << "the service did not stop by itself\n" << service->output();
  EXPECT_EQ(*status, 0);
  std::string out = service->output();
  EXPECT_NE(out.find("service: no agent has reached the server in 4s; putting the scheduled task back and stopping"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("service: could not re-enable the quor-remote-host task"), std::string::npos);
  EXPECT_FALSE(alive(agent));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "quor-service.log"));
}

}  // namespace
}  // namespace quor
