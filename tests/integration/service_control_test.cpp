// The service's control loop with real processes: a stand-in agent (a shell script that
// sleeps) on an X display of the test's own, driven by the requests a service manager
// sends: session events replace the agent (others are ignored), Stop ends the loop and
// the agent with it, and the status reports follow the life cycle.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/log.h"
#include "host/service/service.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace quor::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceRequest;
using platform::ServiceState;

std::vector<pid_t> pidsIn(const std::vector<std::string>& lines) {
  std::vector<pid_t> out;
  static const std::regex re("service: the agent runs as pid ([0-9]+)");
  std::smatch m;
  for (const auto& l : lines) {
    if (std::regex_search(l, m, re)) out.push_back(static_cast<pid_t>(std::stol(m[1])));
  }
  return out;
}

bool alive(pid_t p) { return ::kill(p, 0) == 0; }

TEST(ServiceControl, SessionEventsReplaceTheAgentAndStopEndsIt) {
  auto xvfbProgram = testing::findProgram("Xvfb");
  ASSERT_TRUE(xvfbProgram) << "Xvfb is not installed (scripts/deps installs it)";
  testing::Xvfb x(*xvfbProgram, 320, 240);
  ASSERT_FALSE(x.display().empty()) << x.output();
  std::unique_ptr<Display, int (*)(Display*)> desktopClient(XOpenDisplay(x.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(desktopClient);
  ::setenv("DISPLAY", x.display().c_str(), 1);

  testing::TempDir dir;
  auto agent = dir.path() / "agent.sh";
  std::ofstream(agent) << "#!/bin/sh\nexec sleep 120\n";
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  LogCapture log;
  agentService svc("QuorRemote", agent.string(), dir.path() / "quor-host.json");
  Chan<ServiceRequest> requests(16);
  std::mutex statesMu;
  std::vector<ServiceState> states;
  std::thread loop([&] {
    svc.Execute(requests, [&](const platform::ServiceStatus& s) {
      std::lock_guard lk(statesMu);
      states.push_back(s.state);
    });
  });
  auto waitAgents = [&](size_t n) {
    for (int i = 0; i < 100; ++i) {
      if (pidsIn(log.messages()).size() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(waitAgents(1));
  requests.send(ServiceRequest{ServiceControl::SessionChange, 2});  // a remote connect: ignored
  requests.send(ServiceRequest{ServiceControl::SessionChange, 5});  // a logon: a new agent
  ASSERT_TRUE(waitAgents(2));
  auto pids = pidsIn(log.messages());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(alive(pids[0])) << "the replaced agent still runs";
  EXPECT_TRUE(log.contains("service: the session that has the screen changed (event 5)"));
  EXPECT_TRUE(log.contains("service: starting a new agent (session event 5)"));
  EXPECT_FALSE(log.contains("changed (event 2)"));

  requests.send(ServiceRequest{ServiceControl::Stop, 0});
  loop.join();
  EXPECT_FALSE(alive(pids[1])) << "the agent outlived the service";
  EXPECT_TRUE(log.contains("service: asked to stop"));
  EXPECT_EQ(pidsIn(log.messages()).size(), 2u);
  std::lock_guard lk(statesMu);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), ServiceState::StartPending);
  EXPECT_EQ(states[1], ServiceState::Running);
  EXPECT_EQ(states.back(), ServiceState::StopPending);
}

}  // namespace
}  // namespace quor::service
