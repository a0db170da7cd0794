// The service's supervisor, driven by fake operations on a fake clock: back-off, launch
// failures, no session, replacement on session events, the replaced program, the
// give-up rule and stopping.
#include <gtest/gtest.h>

#include <map>

#include "common/log.h"
#include "host/service/supervisor.h"

namespace quor::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// A clock that jumps to the next scheduled event whenever the supervisor waits.
class FakeClock final : public SupervisorClock {
 public:
  WallTime t = WallTime{} + std::chrono::hours(24 * 365 * 50);
  std::multimap<WallTime, std::function<void()>> events;

  void at(WallTime when, std::function<void()> fn) { events.emplace(when, std::move(fn)); }
  WallTime now() override { return t; }
  int wait(WallTime until, std::initializer_list<SelectCase> cases) override {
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
  WallTime t0 = clock.t;
  Signal stop;
  Chan<std::string> restarts{4};
  std::vector<std::string> calls;
  std::vector<double> launchedAt;  // seconds since the start
  std::function<std::optional<seconds>(size_t n)> lifetime = [](size_t) { return std::nullopt; };
  std::function<Result<uint32_t>()> session = [] { return Result<uint32_t>(1); };
  std::function<bool(size_t n)> launchFails = [](size_t) { return false; };
  bool killEnds = true;
  std::optional<WallTime> connectedAt;
  WallTime image = t0 - std::chrono::hours(1);
  std::shared_ptr<Signal> current;
  double restartedAt = -1;
  LogCapture log;

  double since(WallTime t) const { return std::chrono::duration<double>(t - t0).count(); }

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
    o.connectedSince = [this](WallTime t) { return connectedAt && *connectedAt > t; };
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
  r.connectedAt = r.t0 + 1s;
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
  r.connectedAt = r.t0 + 1s;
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
  r.connectedAt = r.t0 + 1s;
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
  r.connectedAt = r.t0 + 1s;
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
  r.connectedAt = r.t0 + 1s;
  r.killEnds = false;
  r.clock.at(r.t0 + 5s, [&r] { r.restarts.offer("session event 1"); });
  r.stopAt(30s);
  r.run();
  EXPECT_EQ(r.launchedAt, (std::vector<double>{0, 16}));
  EXPECT_TRUE(r.log.contains("service: the old agent did not exit within 10 s; starting the new one anyway"));
}

TEST(Supervisor, AReplacedProgramAsksForOneRestartWithinAPoll) {
  Rig r;
  r.connectedAt = r.t0 + 1s;
  r.clock.at(r.t0 + 20s, [&r] { r.image = r.t0 + 20s; });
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
  unknown.connectedAt = unknown.t0 + 1s;
  unknown.image = WallTime{};
  unknown.clock.at(unknown.t0 + 20s, [&unknown] { unknown.image = unknown.t0 + 20s; });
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
    if (c.connected) r.connectedAt = r.t0 + *c.connected;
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
    r.connectedAt = r.t0 + 1s;
    c.setup(r);
    r.stopAt(45s);
    r.run();
    EXPECT_EQ(r.since(r.clock.t), 45) << c.name;
  }
}

}  // namespace
}  // namespace quor::service
