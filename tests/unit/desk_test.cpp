// The desk verdict: the table of readings, the watcher's hold-backs, the board's
// freshness and permissions, the subscribers, and the desk input thread's jobs.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "common/log.h"
#include "host/desktop/desktop.h"
#include "host/desktop/deskinput.h"

namespace quor::desk {
namespace {

using namespace std::chrono_literals;
using V = deskVerdict;
using L = lockState;

TEST(DeskVerdict, ReadingsGiveTheTableVerdict) {
  struct Case {
    const char* desktop;
    L lock;
    bool signedIn;
    V want;
  };
  // On "Default", an unknown lock state passes as normal once somebody is signed in. On "Winlogon"
  // the doubt goes the other way: just a session known to be unlocked and signed in counts as a
  // prompt, and the rest is the sign-in screen. Another desktop, or an empty name, is locked
  // whatever the session says. Names are compared without outer blanks or letter case.
  const Case cases[] = {
      {"Default", L::Unlocked, true, V::Normal},     {"  DEFAULT ", L::Unknown, true, V::Normal},
      {"Default", L::Locked, true, V::Signin},      {"Default", L::Unlocked, false, V::Locked},
      {"Default", L::Locked, false, V::Locked},     {"Winlogon", L::Unlocked, true, V::Prompt},
      {"winlogon", L::Locked, true, V::Signin},     {"Winlogon", L::Unknown, true, V::Signin},
      {"Winlogon", L::Unlocked, false, V::Signin},  {"Screen-saver", L::Unlocked, true, V::Locked},
      {"", L::Unlocked, true, V::Locked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdictFor(c.desktop, c.lock, c.signedIn), c.want)
        << c.desktop << " " << platform::lockName(c.lock) << " " << c.signedIn;
  }
}

TEST(DeskVerdict, NamesAndExplanations) {
  // The value 9 lies outside the named verdicts and must fall back to "locked", the most
  // restrictive answer.
  EXPECT_EQ(verdictName(static_cast<V>(9)), "locked");
  EXPECT_EQ(verdictName(V::PromptRefused), "prompt-refused");
  struct Case {
    V v;
    bool signedIn;
    const char* desktop;
    const char* why;
  };
  // The verdict alone does not settle the text. Locked has three wordings: nobody signed in, a
  // desktop that could be read, and an empty desktop name, meaning the screen could not be read.
  const Case cases[] = {
      {V::Signin, false, "Default", "Nobody is signed in -- sign in here with the Windows PIN or password"},
      {V::Signin, true, "Default", "Locked -- sign in here with the Windows PIN or password"},
      {V::Prompt, true, "Winlogon", "Admin prompt -- answer it here"},
      {V::Locked, false, "Default", "Nobody is signed in at the PC"},
      {V::Locked, true, "Default", "Locked at the PC"},
      {V::Locked, true, "", "The PC's screen cannot be read"},
      {V::PromptRefused, true, "Winlogon", "Admin prompt at the PC -- you may not answer it"},
      {V::SigninRefused, true, "Default", "Locked at the PC -- you may not sign in from here"},
      {V::Normal, true, "Default", ""},
  };
  for (const auto& c : cases) {
    deskState s;
    s.Verdict = c.v;
    s.SignedIn = c.signedIn;
    s.Desktop = c.desktop;
    EXPECT_EQ(s.why(), c.why) << verdictName(c.v);
  }
  // The values are given by position, so a new or moved member in deskState changes what this line
  // means.
  deskState s{V::Locked, "", L::Unknown, true, "OpenInputDesktop: access denied", {}};
  EXPECT_EQ(changeLine(s),
            "system mode: the screen is on \"\" (locked, session unknown, signed in true) -- The PC's screen cannot be "
            "read [OpenInputDesktop: access denied]");
}

TEST(DeskVerdict, QueuedJobsMayRunWithinTheirWait) {
  // One reading of the clock serves all the calls, which makes the ages exact: 1500 ms is the last
  // age that passes.
  SteadyClock::time_point now = SteadyClock::now();
  EXPECT_TRUE(deskJobOK(now - 1500ms, V::Normal, now).first);
  // No queue time means there is no wait to measure, so only the verdict decides.
  EXPECT_TRUE(deskJobOK(std::nullopt, V::Signin, now).first);
  auto late = deskJobOK(now - 1600ms, V::Prompt, now);
  EXPECT_FALSE(late.first);
  EXPECT_EQ(late.second, "it waited longer than 1.5s to be injected");
  // These three refuse even a job that has not waited at all.
  for (V v : {V::Locked, V::PromptRefused, V::SigninRefused}) {
    auto r = deskJobOK(now, v, now);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "the PC is locked and system mode may not touch it");
  }
}

// A watcher fed from a list of readings, recording what it published and told.
struct WatcherRig {
  std::deque<deskReading> readings;
  std::vector<std::string> events;  // "publish:<verdict>", "leaving:<verdict>", "change:<verdict>"
  deskWatcher w;
  WatcherRig() {
    // Each tick takes one reading from the front. feed() adds one before every tick, and a tick
    // without it would read from an empty deque.
    w.read = [this] {
      deskReading r = readings.front();
      readings.pop_front();
      return r;
    };
    w.publish = [this](const deskState& s) { events.push_back("publish:" + std::string(verdictName(s.Verdict))); };
    w.onLeaving = [this](const deskState& s) { events.push_back("leaving:" + std::string(verdictName(s.Verdict))); };
    w.onChange = [this](const deskState& s) { events.push_back("change:" + std::string(verdictName(s.Verdict))); };
  }
  // Ticks once per reading; the verdicts published, "-" for a tick that published nothing.
  std::vector<std::string> feed(std::vector<deskReading> rs) {
    std::vector<std::string> out;
    for (auto& r : rs) {
      readings.push_back(r);
      // Remembering the old size limits the search below to events of this tick, since the list
      // keeps growing across ticks and calls.
      size_t before = events.size();
      deskState s = w.tick();
      bool published = false;
      for (size_t i = before; i < events.size(); ++i) published |= events[i].starts_with("publish:");
      out.push_back(published ? std::string(verdictName(s.Verdict)) : "-");
    }
    return out;
  }
};

// The four readings the cases are built from. kPrompt and kLockScreen are on the same desktop and
// differ just in the lock state, which is what tells a prompt from the sign-in screen.
const deskReading kUser{"Default", L::Unlocked, true, ""};
const deskReading kPrompt{"Winlogon", L::Unlocked, true, ""};
const deskReading kLockScreen{"Winlogon", L::Locked, true, ""};
const deskReading kUnreadable{"", L::Unknown, false, "OpenInputDesktop: access denied"};

TEST(DeskWatcher, HoldsBackPromptsAndForgivesOneBadReading) {
  struct Case {
    const char* name;
    std::vector<deskReading> readings;
    std::vector<std::string> published;
  };
  // The first prompt reading after the user's desktop is published as locked, and the second in a
  // row as a prompt. After the sign-in screen, two prompt readings still give signin. An
  // unreadable reading is passed over once, but not when it comes first, because there is no
  // earlier state to keep.
  const Case cases[] = {
      {"a prompt seen once is only ever locked", {kUser, kPrompt, kUser}, {"normal", "locked", "normal"}},
      {"a prompt seen twice is reported", {kUser, kPrompt, kPrompt, kPrompt}, {"normal", "locked", "prompt", "prompt"}},
      {"a prompt after the sign-in screen stays signin", {kLockScreen, kPrompt, kPrompt}, {"signin", "signin", "signin"}},
      {"one unreadable reading publishes nothing", {kUser, kUnreadable, kUser}, {"normal", "-", "normal"}},
      {"two unreadable readings are locked", {kUser, kUnreadable, kUnreadable}, {"normal", "-", "locked"}},
      {"the first reading counts even when unreadable", {kUnreadable}, {"locked"}},
  };
  for (const auto& c : cases) {
    // The watcher remembers earlier readings, so each case needs a new one.
    WatcherRig rig;
    EXPECT_EQ(rig.feed(c.readings), c.published) << c.name;
  }
}

TEST(DeskWatcher, TellsLeavingBeforePublishingAndChangeAfter) {
  WatcherRig rig;
  // The watcher starts at "normal": a first reading of the user's desktop is no change.
  rig.feed({kUser, kUser});
  EXPECT_EQ(rig.events, (std::vector<std::string>{"publish:normal", "publish:normal"}));
  rig.events.clear();
  rig.feed({kLockScreen});
  // The leaving call carries the old state and the other two the new one. Subscribers are told to
  // let go of the desktop before the board shows that it has changed.
  EXPECT_EQ(rig.events, (std::vector<std::string>{"leaving:normal", "publish:signin", "change:signin"}));
  rig.events.clear();
  // Another desktop with the same verdict is a change; the same name in another case is not.
  rig.feed({deskReading{"default", L::Locked, true, ""}, deskReading{"DEFAULT", L::Locked, true, ""}});
  EXPECT_EQ(rig.events, (std::vector<std::string>{"leaving:signin", "publish:signin", "change:signin", "publish:signin"}));
}

// A board on a clock the test moves.
struct BoardRig {
  // A fixed start 50 years of 365 days after the clock's epoch. Ages then depend on what the test
  // adds, not on the real time.
  WallTime now = WallTime{} + std::chrono::hours(24 * 365 * 50);
  bool prompts = false;
  DeskBoard board{DeskBoard::Seams{[this] { return now; }, [this] { return prompts; }}};
  void publish(V v, std::string desktop = "Default") {
    deskState s;
    s.Verdict = v;
    s.Desktop = std::move(desktop);
    // Stamped with the rig's clock, so a state has age zero until the test moves now.
    s.At = now;
    board.setDeskState(s);
  }
};

TEST(DeskBoard, VerdictIsNormalOutsideSystemModeAndLockedWhenStale) {
  BoardRig r;
  r.publish(V::Locked);
  // Outside system mode the published Locked has no effect, and capture stays "ok".
  EXPECT_EQ(r.board.verdictNow(), V::Normal);
  EXPECT_EQ(r.board.captureState().state, "ok");
  r.board.setSystemMode(true);
  // The state published before the switch does not count: after it the board reports that nothing
  // has been read, and locks until the next publish.
  EXPECT_EQ(r.board.verdictNow(), V::Locked) << "nothing read yet";
  EXPECT_EQ(r.board.deskNow().Err, "nothing has been read yet");
  r.publish(V::Normal);
  EXPECT_EQ(r.board.verdictNow(), V::Normal);
  // The limit itself is still fresh. At 2 s the verdict holds, and one millisecond later it is
  // locked although nobody published that.
  r.now += 2s;
  EXPECT_EQ(r.board.verdictNow(), V::Normal) << "2 s old is still fresh";
  r.now += 1ms;
  EXPECT_EQ(r.board.verdictNow(), V::Locked) << "the watcher stopped";
  r.board.setSystemMode(false);
  EXPECT_EQ(r.board.verdictNow(), V::Normal);
}

TEST(DeskBoard, PermissionsApplyAtOnceAndCaptureFollows) {
  struct Case {
    V published;
    bool prompts;
    V verdict;
    const char* state;
    bool capture;
    const char* desktop;
  };
  // Without permission, Prompt and Signin turn into their refused forms, which also ends capture
  // and empties the desktop name. Permission does not open Locked: the last row allows prompts and
  // still captures nothing.
  const Case cases[] = {
      {V::Normal, false, V::Normal, "ok", true, "Default"},
      {V::Prompt, false, V::PromptRefused, "prompt-refused", false, ""},
      {V::Prompt, true, V::Prompt, "prompt", true, "Winlogon"},
      {V::Signin, false, V::SigninRefused, "signin-refused", false, ""},
      {V::Signin, true, V::Signin, "signin", true, "Winlogon"},
      {V::Locked, true, V::Locked, "locked", false, ""},
  };
  for (const auto& c : cases) {
    BoardRig r;
    r.board.setSystemMode(true);
    r.prompts = c.prompts;
    // The blanks around "Default" are there to show that captureDesktop() returns the trimmed
    // name.
    r.publish(c.published, c.published == V::Normal ? " Default " : "Winlogon");
    EXPECT_EQ(r.board.verdictNow(), c.verdict) << verdictName(c.published);
    EXPECT_EQ(r.board.captureState().state, c.state);
    EXPECT_EQ(r.board.captureState().ok, c.capture);
    EXPECT_EQ(r.board.captureDesktop(), c.desktop);
  }
}

TEST(DeskBoard, UnsubscribingRemovesExactlyThatOne) {
  DeskBoard board;
  std::vector<int> calls;
  auto off1 = board.onDeskLeaving([&](const deskState&) { calls.push_back(1); });
  auto off2 = board.onDeskLeaving([&](const deskState&) { calls.push_back(2); });
  Signal changed;
  auto off3 = board.onDeskChange([&](const deskState& s) {
    if (s.Desktop == "Winlogon") changed.close();
  });
  // Dropping the first of two subscribers shows that the handle is tied to its own callback: the
  // next call must reach 2 and not 1.
  off1();
  board.notifyDeskLeaving(deskState{});
  EXPECT_EQ(calls, std::vector<int>{2});
  deskState s;
  s.Desktop = "Winlogon";
  board.notifyDeskChange(s);
  // Waiting on the signal, with a limit, works whether the callback runs on this thread or on
  // another one.
  EXPECT_TRUE(changed.waitFor(5s));
  off2();
  off3();
  board.notifyDeskLeaving(deskState{});
  // Still a single 2, so the last call reached nobody.
  EXPECT_EQ(calls, std::vector<int>{2});
}

// The desk input thread on a board of its own, with desktops the test names.
struct ThreadRig {
  BoardRig b;
  std::vector<std::string> opened;
  // Any text here makes opening the desktop fail with it; empty means the opening succeeds.
  std::string openError;
  struct FakeDesk : platform::DesktopHandle {
    explicit FakeDesk(std::string n) : n_(std::move(n)) {}
    const std::string& name() const override { return n_; }
    std::string n_;
  };
  // Declared last so that it is destroyed first. Its Host points at the board and its callbacks
  // use opened and openError, which must still be there while the thread winds down.
  std::unique_ptr<DeskInputThread> t;
  // The defaults are the limits from the header. A test that has to run into them passes shorter
  // ones.
  explicit ThreadRig(std::chrono::nanoseconds handOver = kHandOverLimit, std::chrono::nanoseconds jobLimit = kJobLimit) {
    b.now = std::chrono::system_clock::now();
    b.board.setSystemMode(true);
    DeskInputThread::Host h;
    h.board = &b.board;
    h.openInputDesktop = [this]() -> Result<std::unique_ptr<platform::DesktopHandle>> {
      if (!openError.empty()) return fail(openError);
      // The name comes from the board, so opened records which published desktop the thread was
      // following at that moment.
      std::string name = b.board.deskNow().Desktop;
      opened.push_back(name);
      return std::unique_ptr<platform::DesktopHandle>(std::make_unique<FakeDesk>(name));
    };
    h.setThreadDesktop = [](platform::DesktopHandle&) -> Result<void> { return {}; };
    h.foregroundWhat = [] { return std::string("consent.exe (pid 7, window class \"C\")"); };
    h.handOver = handOver;
    h.jobLimit = jobLimit;
    t = std::make_unique<DeskInputThread>(h);
  }
  void publish(V v, std::string desktop) {
    // The board's clock moves here and nowhere else in the rig, so a published state stays fresh
    // however long a job keeps the test waiting.
    b.now = std::chrono::system_clock::now();
    b.publish(v, std::move(desktop));
  }
};

TEST(DeskInputThread, OutsideSystemModeRunsOnTheCaller) {
  ThreadRig r;
  r.b.board.setSystemMode(false);
  LogCapture log;
  std::thread::id ranOn;
  EXPECT_TRUE(r.t->run([&] { ranOn = std::this_thread::get_id(); }));
  // Equal ids prove the job did not go through the desk thread, and the empty log below that no
  // desktop was followed.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(log.messages().empty());
}

TEST(DeskInputThread, FollowsThePublishedDesktopAndLogsEachSwitchOnce) {
  ThreadRig r;
  r.b.prompts = true;
  LogCapture log;
  r.publish(V::Prompt, "Winlogon");
  std::thread::id ranOn;
  EXPECT_TRUE(r.t->run([&ranOn] { ranOn = std::this_thread::get_id(); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // The second job finds the thread already on "Winlogon", so it must neither open the desktop
  // again nor log.
  EXPECT_TRUE(r.t->run([] {}));
  r.publish(V::Normal, "Default");
  EXPECT_TRUE(r.t->run([] {}));
  // Three jobs, but two desktops opened: one for each switch.
  EXPECT_EQ(r.opened, (std::vector<std::string>{"Winlogon", "Default"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"system mode: input now goes to the \"Winlogon\" desktop",
                                                      "system mode: input now goes to the \"Default\" desktop"}));
}

TEST(DeskInputThread, DropsJobsTheVerdictForbidsAndLogsFollowFailuresOnce) {
  ThreadRig r;
  LogCapture log;
  r.openError = "OpenInputDesktop: access denied";
  r.publish(V::Locked, "Winlogon");
  bool ran = false;
  // Both calls are refused and counted, yet each kind of message appears once. The drop line says
  // 1 because it was written at the first drop.
  EXPECT_FALSE(r.t->run([&ran] { ran = true; }));
  EXPECT_FALSE(r.t->run([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.t->dropped(), 2);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "system mode: cannot follow the screen to \"Winlogon\": OpenInputDesktop: access denied",
                "system mode: dropped 1 input event(s): the PC is locked and system mode may not touch it"}));
}

TEST(DeskInputThread, AJobThatOutlivesItsCallerKeepsItsOwnData) {
  // The limits are 150 ms to hand a job over and 300 ms to finish it, which keeps the test short.
  ThreadRig r(150ms, 300ms);
  r.publish(V::Normal, "Default");
  LogCapture log;
  Signal release;
  auto data = std::make_shared<std::vector<int>>(1000, 7);
  // Watches the vector without owning it, so the end of the test can tell whether the job let go
  // of it.
  std::weak_ptr<std::vector<int>> watch = data;
  auto sum = std::make_shared<std::atomic<int>>(0);
  // Moving data in leaves the job as the sole owner. run() gives up after 300 ms while the job is
  // still waiting, so anything the job borrowed from its caller's stack could be gone by the time
  // it goes on. release is borrowed, and this test keeps it alive until the job has ended.
  EXPECT_FALSE(r.t->run([data = std::move(data), sum, &release] {
    release.wait();
    int s = 0;
    for (int x : *data) s += x;
    *sum = s;
  }));
  // The wording keeps its 5 s and does not follow the shorter limit passed in.
  EXPECT_TRUE(log.contains("system mode: an input event took longer than 5 s on the desktop thread"));
  // The thread is still busy: the next caller cannot hand its job over.
  EXPECT_FALSE(r.t->run([] {}));
  EXPECT_TRUE(log.contains("system mode: the input thread did not take 1 event(s) in time; dropped"));
  release.close();
  // This also acts as a barrier. The thread takes one job at a time, so once this one has run, the
  // earlier job has finished, and its sum of 1000 sevens can be read.
  EXPECT_TRUE(r.t->run([] {})) << "the thread takes jobs again";
  EXPECT_EQ(sum->load(), 7000);
  EXPECT_TRUE(watch.expired()) << "the job's data went with the job";
}

TEST(DeskInputThread, PromptInputIsLoggedOnceAndPartialDeliveriesEveryFiftieth) {
  ThreadRig r;
  r.b.prompts = true;
  r.publish(V::Prompt, "Winlogon");
  LogCapture log;
  // The first complete delivery is logged, and the same result again is not.
  r.t->notePromptInput(2, 2, std::nullopt);
  r.t->notePromptInput(2, 2, std::nullopt);
  // Fifty partial deliveries give two lines, so a blocked prompt stays visible in the log without
  // filling it.
  for (int i = 0; i < 50; ++i) r.t->notePromptInput(0, 3, Error("SendInput: access denied"));
  const std::string partial =
      "system mode: input on \"Winlogon\": Windows accepted 0 of 3; focus: consent.exe (pid 7, window class \"C\") "
      "[SendInput: access denied]";
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "system mode: input on \"Winlogon\": Windows accepted 2 of 2; focus: consent.exe (pid 7, window class \"C\")",
                partial, partial}));
  r.publish(V::Normal, "Default");
  // Also a partial delivery, but on the user's own desktop, so the count stays at the three lines
  // from before.
  r.t->notePromptInput(0, 3, Error("x"));
  EXPECT_EQ(log.messages().size(), 3u) << "nothing on the user's own desktop";
}

}  // namespace
}  // namespace quor::desk

namespace quor::platform {
namespace {

TEST(DesktopFacility, SessionFlagsAndCommandLineQuoting) {
  struct Flags {
    int32_t flags;
    bool reversed;
    LockState want;
  };
  // Only 0 and 1 carry a meaning, and reversed swaps the two. Other numbers stay Unknown with or
  // without it, as -1 and 2 show.
  const Flags flags[] = {{0, false, LockState::Locked},   {1, false, LockState::Unlocked}, {0, true, LockState::Unlocked},
                         {1, true, LockState::Locked},    {-1, false, LockState::Unknown}, {2, true, LockState::Unknown}};
  for (const auto& f : flags) EXPECT_EQ(lockFromSessionFlags(f.flags, f.reversed), f.want) << f.flags << f.reversed;

  struct Arg {
    const char* in;
    const char* out;
  };
  const Arg args[] = {{"plain", "plain"},           {"", "\"\""},
                      {"two words", "\"two words\""}, {"a\"b", "\"a\\\"b\""},
                      {"back\\slash", "back\\slash"}, {"tail\\ x\\", "\"tail\\ x\\\\\""},
                      {"q\\\"m", "\"q\\\\\\\"m\""}};
  for (const auto& a : args) EXPECT_EQ(escapeArg(a.in), a.out) << a.in;
  // The program path and the file name contain blanks and get quotes, while -config stays bare.
  EXPECT_EQ(commandLine("C:\\Program Files\\q.exe", {"-config", "C:\\x y\\q.json"}),
            "\"C:\\Program Files\\q.exe\" -config \"C:\\x y\\q.json\"");
  EXPECT_EQ(joinFailures({"a: x", "b: y"}), "a: x; b: y");
}

}  // namespace
}  // namespace quor::platform
