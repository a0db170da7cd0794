// The service's supervisor, driven by fake operations on a fake clock: back-off, launch
// failures, no session, replacement on session events, the replaced program, the
// give-up rule and stopping.
#include <gtest/gtest.h>

#include <map>

#include "common/log.h"
#include "host/service/supervisor.h"
#include "platform/service.h"

namespace quor::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// A clock that jumps to the next scheduled event whenever the supervisor waits.
class FakeClock final : public SupervisorClock {
 public:
  SteadyTime t = SteadyTime{} + std::chrono::hours(24 * 365);
  // The wall clock runs with the steady one, plus any step a test makes.
  const SteadyTime tBase = t;
  const WallTime wallBase = WallTime{} + std::chrono::hours(24 * 365 * 50);
  std::chrono::nanoseconds wallStep{0};
  std::multimap<SteadyTime, std::function<void()>> events;

  void at(SteadyTime when, std::function<void()> fn) { events.emplace(when, std::move(fn)); }
  SteadyTime now() override { return t; }
  WallTime wallNow() override {
    return wallBase + std::chrono::duration_cast<WallTime::duration>(t - tBase + wallStep);
  }
  int wait(SteadyTime until, std::initializer_list<SelectCase> cases) override {
    for (;;) {
      int i = 0;
      for (const auto& c : cases) {
        if (c.attempt()) return i;
        ++i;
      }
      if (events.empty() || events.begin()->first > until) {
        t = std::max(t, until);
        return -1;
      }
      auto ev = events.begin();
      t = std::max(t, ev->first);
      auto fn = std::move(ev->second);
      events.erase(ev);
      fn();
    }
  }
};

// Fake operations: each launched agent lives as `lifetime` says (nothing: until killed).
struct Rig {
  FakeClock clock;
  SteadyTime t0 = clock.t;
  WallTime w0 = clock.wallNow();
  Signal stop;
  Chan<std::string> restarts{4};
  std::vector<std::string> calls;
  std::vector<double> launchedAt;  // seconds since the start
  std::function<std::optional<seconds>(size_t n)> lifetime = [](size_t) { return std::nullopt; };
  std::function<Result<uint32_t>()> session = [] { return Result<uint32_t>(1); };
  std::function<bool(size_t n)> launchFails = [](size_t) { return false; };
  bool killEnds = true;
  std::optional<WallTime> connectedAt;
  WallTime image = w0 - std::chrono::hours(1);
  std::shared_ptr<Signal> current;
  double restartedAt = -1;
  LogCapture log;

  double since(SteadyTime t) const { return std::chrono::duration<double>(t - t0).count(); }

  SupervisorOps ops() {
    SupervisorOps o;
    o.session = [this] { return session(); };
    o.launch = [this](uint32_t) -> Result<std::shared_ptr<Signal>> {
      if (launchFails(launchedAt.size())) {
        calls.push_back("launch failed");
        return fail("CreateProcessAsUser: access denied");
      }
      launchedAt.push_back(since(clock.t));
      current = std::make_shared<Signal>();
      if (auto life = lifetime(launchedAt.size() - 1)) {
        clock.at(clock.t + *life, [s = current] { s->close(); });
      }
      return current;
    };
    o.kill = [this] {
      calls.push_back("kill");
      if (killEnds && current) current->close();
    };
    o.connectedAt = [this] { return connectedAt; };
    o.imageTime = [this] { return image; };
    o.restoreTask = [this] { calls.push_back("restoreTask"); };
    o.stopSelf = [this] {
      calls.push_back("stopSelf");
      stop.close();
    };
    o.restartSelf = [this] {
      calls.push_back("restartSelf");
      restartedAt = since(clock.t);
    };
    return o;
  }
  void stopAt(seconds s) {
    clock.at(t0 + s, [this] { stop.close(); });
  }
  Supervisor run(SupervisorSettings set = {}) {
    Supervisor sup(ops(), set, clock);
    sup.run(stop, restarts);
    return sup;
  }
};

TEST(Supervisor, BacksOffWhileAgentsKeepFailingAndResetsAfterALongRun) {
  Rig r;
  r.connectedAt = r.w0 + 1s;
  // Three agents that exit after 5 s, one that runs 31 s, then one that stays.
  r.lifetime = [](size_t n) -> std::optional<seconds> {
    if (n < 3) return seconds(5);
    if (n == 3) return seconds(31);
    return std::nullopt;
  };
  r.stopAt(200s);
  auto sup = r.run();
  // Launch, 5 s run, then waits of 2, 4 and 8 s; after the 31 s run a wait of 1 s.
  EXPECT_EQ(r.launchedAt, (std::vector<double>{0, 7, 16, 29, 61}));
  EXPECT_EQ(sup.started(), 5);
  EXPECT_TRUE(r.log.contains("service: the agent exited after 5s"));
  EXPECT_TRUE(r.log.contains("service: the agent exited after 31s"));
  EXPECT_FALSE(sup.fellBack());
}

TEST(Supervisor, LaunchFailuresDoubleTheWaitUpTo32Seconds) {
  Rig r;
  r.connectedAt = r.w0 + 1s;
  r.launchFails = [](size_t) { return true; };
  r.stopAt(100s);
  std::vector<double> attempts;
  r.session = [&r, &attempts]() -> Result<uint32_t> {
    attempts.push_back(r.since(r.clock.t));
    return 3;
  };
  r.run();
  EXPECT_EQ(attempts, (std::vector<double>{0, 2, 6, 14, 30, 62, 94}));
  EXPECT_TRUE(r.log.contains("service: could not start the agent in session 3: CreateProcessAsUser: access denied"));
}

TEST(Supervisor, NoSessionRetriesEvery2SecondsWithoutCountingAFailure) {
  Rig r;
  r.connectedAt = r.w0 + 1s;
  int asked = 0;
  r.session = [&asked]() -> Result<uint32_t> {
    if (++asked <= 3) return fail("no session is attached to the screen");
    return 1;
  };
  r.stopAt(60s);
  auto sup = r.run();
  EXPECT_EQ(r.launchedAt, std::vector<double>{6});
  EXPECT_EQ(sup.failures(), 0);
}

TEST(Supervisor, SessionEventsReplaceTheAgentOnceAndPendingOnesAreDrained) {
  Rig r;
  r.connectedAt = r.w0 + 1s;
  r.clock.at(r.t0 + 10s, [&r] {
    int offered = 0;
    for (int e : {1, 5, 6, 1, 5}) offered += r.restarts.offer("session event " + std::to_string(e));
    EXPECT_EQ(offered, 4) << "a fifth event while four are pending is dropped";
  });
  r.clock.at(r.t0 + 40s, [&r] { r.restarts.offer("session event 6"); });
  r.stopAt(100s);
  r.run();
  // Replaced at 10 s (then a 1 s wait), and once more at 40 s.
  EXPECT_EQ(r.launchedAt, (std::vector<double>{0, 11, 41}));
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "kill"), 2);
  EXPECT_TRUE(r.log.contains("service: starting a new agent (session event 1)"));
  EXPECT_FALSE(r.log.contains("service: starting a new agent (session event 5)"));
}

TEST(Supervisor, AnAgentThatIgnoresTheKillIsReplacedAfter10Seconds) {
  Rig r;
  r.connectedAt = r.w0 + 1s;
  r.killEnds = false;
  r.clock.at(r.t0 + 5s, [&r] { r.restarts.offer("session event 1"); });
  r.stopAt(30s);
  r.run();
  EXPECT_EQ(r.launchedAt, (std::vector<double>{0, 16}));
  EXPECT_TRUE(r.log.contains("service: the old agent did not exit within 10 s; starting the new one anyway"));
}

TEST(Supervisor, AReplacedProgramAsksForOneRestartWithinAPoll) {
  Rig r;
  r.connectedAt = r.w0 + 1s;
  r.clock.at(r.t0 + 20s, [&r] { r.image = r.w0 + 20s; });
  r.stopAt(600s);
  auto sup = r.run();
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "restartSelf"), 1);
  EXPECT_TRUE(sup.replaced());
  EXPECT_GT(r.restartedAt, 20);
  EXPECT_LE(r.restartedAt, 35) << "within one poll of the replacement";
  EXPECT_TRUE(r.log.contains(
      "service: the program on disk has been replaced; asking a helper from the new one to restart me"));
  // An unknown time (or one unknown at the start) never counts as a replacement.
  Rig unknown;
  unknown.connectedAt = unknown.w0 + 1s;
  unknown.image = WallTime{};
  unknown.clock.at(unknown.t0 + 20s, [&unknown] { unknown.image = unknown.w0 + 20s; });
  unknown.stopAt(100s);
  EXPECT_FALSE(unknown.run().replaced());
}

TEST(Supervisor, GivesUpWhenNoAgentReachesTheServer) {
  struct Case {
    const char* name;
    std::optional<seconds> connected;  // relative to the start
    bool fallsBack;
  };
  const Case cases[] = {
      {"never connected", std::nullopt, true},
      {"a mark older than the service's start", seconds(-5), true},
      {"an agent connected after the start", seconds(100), false},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.connected) r.connectedAt = r.w0 + *c.connected;
    r.lifetime = [](size_t) { return seconds(40); };  // agents keep exiting; no failure counted
    r.stopAt(1000s);
    auto sup = r.run();
    EXPECT_EQ(sup.fellBack(), c.fallsBack) << c.name;
    if (!c.fallsBack) continue;
    EXPECT_EQ(r.calls, (std::vector<std::string>{"restoreTask", "kill", "stopSelf"})) << c.name;
    EXPECT_TRUE(r.log.contains(
        "service: no agent has reached the server in 3m0s; putting the scheduled task back and stopping"));
    // Checked at the poll tick after the window: the agent started at 123 s runs then.
    EXPECT_LE(r.since(r.clock.t), 180 + 15) << c.name;
  }
}

// The give-up window runs on the steady clock: a step of the wall clock (as at boot, when
// the time is first set) neither ends it at once nor hides an agent that connected.
TEST(Supervisor, WallClockStepsNeitherGiveUpEarlyNorMissAConnection) {
  struct Case {
    const char* name;
    std::chrono::hours step;            // made 1 s after the start
    std::optional<seconds> connects;    // when an agent writes the mark
    bool fallsBack;
  };
  const Case cases[] = {
      {"stepped forward, nobody connects", std::chrono::hours(1), std::nullopt, true},
      {"stepped forward, an agent connects", std::chrono::hours(1), seconds(10), false},
      {"stepped back, an agent connects", std::chrono::hours(-1), seconds(10), false},
      {"stepped back, nobody connects", std::chrono::hours(-1), std::nullopt, true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.connectedAt = r.w0 - std::chrono::hours(5);  // a mark from an earlier run
    r.clock.at(r.t0 + 1s, [&r, &c] { r.clock.wallStep = c.step; });
    if (c.connects) r.clock.at(r.t0 + *c.connects, [&r] { r.connectedAt = r.clock.wallNow(); });
    r.stopAt(1000s);
    auto sup = r.run();
    EXPECT_EQ(sup.fellBack(), c.fallsBack) << c.name;
    if (c.fallsBack) {
      EXPECT_GE(r.since(r.clock.t), 180) << c.name;
      EXPECT_LE(r.since(r.clock.t), 180 + 15) << c.name;
    } else {
      EXPECT_EQ(r.launchedAt, std::vector<double>{0}) << c.name << ": the connected agent was stopped";
    }
  }
}

// Giving the machine back starts the person's agent, not only allows it to start later.
TEST(Supervisor, TheTaskIsEnabledAndStarted) {
  EXPECT_EQ(platform::restoreTaskSteps("quor-remote-host"),
            (std::vector<std::vector<std::string>>{{"/Change", "/TN", "quor-remote-host", "/ENABLE"},
                                                   {"/Run", "/TN", "quor-remote-host"}}));
}

TEST(Supervisor, StopEndsEveryWait) {
  // Stopped while watching, while backing off, and while waiting for a session.
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
  };
  const Case cases[] = {
      {"watching", [](Rig&) {}},
      {"backing off", [](Rig& r) { r.launchFails = [](size_t) { return true; }; }},
      {"no session", [](Rig& r) { r.session = [] { return Result<uint32_t>(fail("no session is attached to the screen")); }; }},
  };
  for (const auto& c : cases) {
    Rig r;
    r.connectedAt = r.w0 + 1s;
    c.setup(r);
    r.stopAt(45s);
    r.run();
    EXPECT_EQ(r.since(r.clock.t), 45) << c.name;
  }
}

}  // namespace
}  // namespace quor::service
