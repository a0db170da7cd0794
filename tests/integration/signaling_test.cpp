// The signaling loop against the development signaling server, in-process on
// 127.0.0.1, with a fake session that records what the loop asks of it.
#include "host/signaling/signaling.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <array>

#include "common/log.h"
#include "host/signaling/diag.h"
#include "host/signaling/iceservers.h"
#include "host/signaling/udppolicy.h"
#include "tests/fakes/fake_session.h"
#include "tests/fakes/temp_dir.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signaldev::Server;
using signaldev::ServerOptions;

// The one host token the test server accepts. It travels in the connect address, so tests search
// the logged lines for this exact text to prove it stays out of them.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDevice = "pc-1";
// An upper bound, not a delay: waits return as soon as their condition holds, so the ten seconds
// are spent only when a test fails. Checks that something does not happen pass shorter times of
// their own.
constexpr auto kWait = 10s;

// The log lines of the test, with a wait for a line to appear.
class LogWatch {
 public:
  LogWatch() : saved_(logSinks()) {
    // This replaces the sinks rather than adding one, so lines reach only this object while it
    // lives. The callback runs on whichever thread logs, hence the lock, and it holds `this`, so
    // the object must stay where it is.
    setLogSinks({[this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    }});
  }
  // The old sinks go back before the members are destroyed, since the callback uses the mutex and
  // the list.
  ~LogWatch() { setLogSinks(saved_); }

  // Waits until `count` lines contain the text.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = kWait, size_t count = 1) {
    std::unique_lock lk(mu_);
    // The count covers all lines since construction, so a line logged before the call satisfies
    // the wait at once. Waiting for a repeat of the same text therefore needs a higher `count`.
    return cv_.wait_for(lk, timeout, [&] { return countLocked(text) >= count; });
  }
  // Returns copies in the order logged. Each line keeps the newline it was logged with, which
  // matters when comparing line endings.
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // The caller must hold mu_. The mutex is not recursive, so locking here would hang waitFor,
  // whose predicate already runs under the lock.
  size_t countLocked(const std::string& text) const {
    size_t n = 0;
    // Adds 0 or 1 for each line, so a line that contains the text twice counts once.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::vector<LogSink> saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Runs the real loop on its own thread against a real server. Tests change cfg, deps and opts
// before start(), because the new thread reads them without a lock.
class SignalingTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(ServerOptions{}); }

  // Overwrites only the tokens and the ICE answer in the given options; other settings, such as a
  // TLS certificate, pass through from the caller.
  void startServer(ServerOptions o) {
    o.hostTokens = {kToken};
    o.ice = json{{"iceServers", json::array({json{{"urls", {"stun:127.0.0.1:3478"}}}})}, {"turn", true}};
    auto s = Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    cfg.Signal = server->wsBase();
    cfg.Token = kToken;
    cfg.DeviceID = kDevice;
    cfg.DeviceName = "Front Desk";
    cfg.Quality = "med";
    deps.configPath = dir / "quor-host.json";
    deps.newSession = sessions.factory();
    // Stands in for ending the process. The status is stored before the signal closes, so a test
    // that has waited on `exited` reads the final value.
    deps.exitProcess = [this](int status) {
      exitStatus = status;
      exited.close();
    };
    deps.facts.encoder = "x264";
    deps.facts.ffmpegVersion = "5.1.2";
    deps.facts.ffmpegLicence = "gpl";
    // Short delays keep the tests quick: failed connects wait 20, 40, 80 and then 160 ms for each
    // further try.
    opts.backoffStart = 20ms;
    opts.backoffMax = 160ms;
    opts.reconnectDelay = 20ms;
  }

  // The loop thread uses the fixture's members, so it must be joined before they go; destroying a
  // std::thread that is still joinable would also terminate the test program.
  void TearDown() override { stop(); }

  // Runs the loop; with `connected`, waits for it to join its room.
  void start(bool connected = true) {
    // Pass connected = false where the server is meant to turn the agent away, or the wait below
    // would fail the test. loopEnded closes only when runSignaling has returned.
    loop = std::thread([this] {
      runSignaling(cfg, quit, deps, opts);
      loopEnded.close();
    });
    if (connected) {
      ASSERT_TRUE(server->waitHost(kDevice, kWait));
    }
  }

  // May run twice, as when a test calls it and TearDown follows: after the first join the thread
  // is no longer joinable.
  void stop() {
    quit.close();
    if (loop.joinable()) loop.join();
  }

  // A message from the agent that contains every one of the texts.
  std::optional<std::string> waitSent(std::vector<std::string> texts) {
    return server->waitFromHost(
        kDevice,
        [texts](const std::string& m) {
          // All texts must occur in one and the same message, in whatever order. They are plain
          // substrings, so quotes and spacing must match the JSON as sent.
          for (const auto& t : texts) {
            if (m.find(t) == std::string::npos) return false;
          }
          return true;
        },
        kWait);
  }

  // Something the loop handles after everything sent before it, and logs.
  void sync() {
    // Each call uses a new number, 1001, then 1002 and so on. LogWatch keeps old lines, so a
    // repeated number would be matched by an earlier call's line and the wait would prove nothing.
    int n = ++marks;
    ASSERT_TRUE(server->injectFromPhone(kDevice, json{{"type", "presence"}, {"clients", 1000 + n}}));
    ASSERT_TRUE(log.waitFor("presence: clients=" + std::to_string(1000 + n)));
  }

  // An offer from a phone; with `answered`, waits for the session's answer.
  void offer(const std::string& phone, json fields, int session = 0) {
    // The phone's name goes into the SDP, and the fake session echoes it: session 1 answering
    // phone-a gives "answer 1 to v=0 phone-a". Entries in `fields` are copied last and may
    // override the type or SDP.
    json m = {{"type", "offer"}, {"sdp", "v=0 " + phone}};
    for (auto& [k, v] : fields.items()) m[k] = v;
    ASSERT_TRUE(server->injectFromPhone(kDevice, m, phone));
    // Sessions are numbered from 1 in the order built, so a caller states which one must answer.
    // With 0 the call returns once the offer is injected, and the test needs its own wait or
    // sync().
    if (session > 0) {
      ASSERT_TRUE(waitSent({"\"type\":\"answer\"", "answer " + std::to_string(session) + " to v=0 " + phone}));
    }
  }

  // Polls the server's reports every 10 ms and returns the first of that kind in the list. Once
  // one such report exists, later ones of the same kind are not reachable through this helper.
  std::optional<json> waitDiag(const std::string& kind) {
    for (auto until = SteadyClock::now() + kWait; SteadyClock::now() < until;) {
      for (const auto& r : server->diagReports()) {
        if (r.value("kind", "") == kind) return r;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the server goes before `log` puts the old sinks
  // back, and both go before `dir`.
  testing::TempDir dir;
  LogWatch log;
  std::unique_ptr<Server> server;
  Config cfg;
  SignalingDeps deps;
  SignalingOptions opts;
  fakes::FakeSessionFactory sessions;
  Signal quit, exited, loopEnded;
  // Atomic because the loop's side writes it and the test reads it. -1 means exitProcess has not
  // been called; the statuses tested are 0 and 3.
  std::atomic<int> exitStatus{-1};
  std::thread loop;
  int marks = 0;
};

TEST_F(SignalingTest, ConnectsWithTheAgentsQueryAndMarksTheConnection) {
  // A space and an ampersand show the query encoding: they must arrive as "+" and "%26", since a
  // bare "&" would start a new parameter.
  cfg.DeviceName = "Front Desk & Co";
  // Global state set while there is no connection. The loop is expected to send the request once
  // connected and then clear the flag.
  pendingLockClients = true;
  start();
  auto targets = server->hostConnectTargets();
  ASSERT_EQ(targets.size(), 1u);
  // Compares the whole address, so adding, dropping or reordering a parameter breaks this test.
  EXPECT_EQ(targets[0], "/ws?role=host&token=" + kToken +
                            "&device=pc-1&name=Front+Desk+%26+Co&v=1.0.49&touch=false&enc=x264&codecs=h264"
                            "&ff=5.1.2&ffl=gpl&kf=restart&caps=view,kick,prompts&elev=0");
  EXPECT_TRUE(waitSent({"lock-clients"}));
  EXPECT_FALSE(pendingLockClients);
  EXPECT_TRUE(signalEverConnected);
  EXPECT_TRUE(log.waitFor("signal connected"));
  EXPECT_TRUE(std::filesystem::exists(dir / "quor-host.up"));
}

TEST_F(SignalingTest, RefusedConnectsBackOffAndNeverShowTheToken) {
  server->setRefuseHosts(401);
  start(false);
  // Waiting for six lines also guarantees that the indexes 0 to 5 used below exist.
  ASSERT_TRUE(log.waitFor("signal connect failed", kWait, 6));
  auto lines = log.matching("signal connect failed");
  // Each delay doubles from backoffStart until backoffMax: 20, 40, 80, 160, then 160 again rather
  // than 320.
  const char* delays[] = {"20ms", "40ms", "80ms", "160ms", "160ms", "160ms"};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_NE(lines[i].find("signal connect failed (status 401): "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(std::string("; retry in ") + delays[i] + "\n")) << lines[i];
  }
  for (const auto& l : log.all()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;

  // Once the server lets it in, the agent joins its room.
  server->setRefuseHosts(0);
  EXPECT_TRUE(server->waitHost(kDevice, kWait));
}

TEST_F(SignalingTest, AnAddressThatDoesNotParseIsLoggedWithTheTokenHidden) {
  deps.facts.ffmpegLicence = "gpl\x01";  // goes into the address as it stands
  start(false);
  ASSERT_TRUE(log.waitFor("signal connect failed", kWait, 2));
  auto lines = log.matching("signal connect failed");
  // Status 0 stands where no HTTP reply came back. Here the address was rejected before a
  // connection was made, and the message quotes it, which is why the token has to be masked.
  EXPECT_NE(lines[0].find("(status 0): parse \"ws://127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("token=<token>&device=pc-1"), std::string::npos) << lines[0];
  for (const auto& l : log.all()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(SignalingTest, SilentServerIsLeftAfterTheIdleLimitAndJoinedAgain) {
  // Six pings fit into one idle limit, so a few late answers do not end the connection.
  opts.pingEvery = 50ms;
  opts.idleLimit = 300ms;
  start();
  // While the server answers the pings the connection stays.
  EXPECT_TRUE(waitSent({"ping"}));
  // The count includes the connection made by start(), so 2 means one reconnect. 800 ms spans more
  // than two idle limits, which shows that answered pings keep the connection open.
  EXPECT_FALSE(server->waitHostConnects(2, 800ms));
  server->setAnswerPings(false);
  // The 300 ms limit is logged in whole seconds, hence "0s".
  EXPECT_TRUE(log.waitFor("signal idle 0s, reconnecting"));
  EXPECT_TRUE(server->waitHostConnects(2, kWait));
}

TEST_F(SignalingTest, BinaryMessagesNeitherCountAsHearingFromTheServerNorReachTheParser) {
  opts.pingEvery = 50ms;
  opts.idleLimit = 300ms;
  start();
  server->setAnswerPings(false);
  // An offer in a binary message is not read, and a stream of binary messages does not
  // keep a silent server's connection alive.
  std::string offerText = json{{"type", "offer"}, {"sdp", "v=0"}, {"mode", "control"}}.dump();
  // A binary message every 50 ms would keep the connection alive if it counted, given the 300 ms
  // limit. The loop stops at the first idle line and gives up after about 3 seconds.
  for (int i = 0; i < 60 && log.matching("signal idle").empty(); ++i) {
    server->sendBinaryToHost(kDevice, offerText);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(log.matching("signal idle 0s, reconnecting").empty());
  ASSERT_TRUE(server->waitHostConnects(2, kWait)) << "the agent joins again";
  sync();
  // sync() has shown that the loop is reading again, so an empty journal means none of the binary
  // offers built a session.
  EXPECT_TRUE(sessions.journal->entries().empty());
}

TEST_F(SignalingTest, ReplacedAgentEndsTheProcessWithStatus3) {
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
  // Close code 4000 must end the agent, unlike 4005 in the next test, after which it reconnects.
  ASSERT_TRUE(server->closeHost(kDevice, 4000));
  ASSERT_TRUE(exited.waitFor(kWait));
  EXPECT_EQ(exitStatus, 3);
  EXPECT_TRUE(log.waitFor("signal: replaced by another host agent; exiting"));
  // The fake exitProcess returns, so the loop has to end by itself after calling it. The 100 ms
  // below is five times the reconnect delay, enough for a wrong reconnect to show.
  EXPECT_TRUE(loopEnded.waitFor(kWait));
  EXPECT_FALSE(server->waitHostConnects(2, 100ms));
}

TEST_F(SignalingTest, ClosedRoomEndsTheSessionAndTheAgentComesBack) {
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}, {"prompts", true}}, 1);
  // This global flag follows an offer that carries "prompts": true, and it must drop again when
  // the session ends.
  EXPECT_TRUE(promptsLive);
  ASSERT_TRUE(server->closeHost(kDevice, 4005));
  EXPECT_TRUE(sessions.journal->waitFor("close 1 room closed by the server", kWait));
  EXPECT_TRUE(log.waitFor("signal read: closed by the server with code 4005"));
  EXPECT_FALSE(promptsLive);
  EXPECT_TRUE(server->waitHostConnects(2, kWait));
  // Still -1: a closed room leads to a reconnect, not to the end of the process.
  EXPECT_EQ(exitStatus, -1);
}

TEST_F(SignalingTest, OfferBuildsAndAnswersASession) {
  deps.identityInUse = true;
  start();
  // The loop remembers this name and view flag for an offer without "mode". The first offer below
  // brings its own, so it must come out as Ann with view=0 despite this message.
  ASSERT_TRUE(server->injectFromPhone(kDevice, json{{"type", "peer"}, {"who", " Old Phone "}, {"view", true}}, "phone-a"));
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}, {"q", "lo"}, {"codec", "h265"}}, 1);
  auto answer = waitSent({"answer 1"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"type":"answer","sdp":"answer 1 to v=0 phone-a","pin":true})");
  auto j = sessions.journal->entries();
  // Comparing the whole list fixes the order too: the notice and the identity are set before the
  // session answers. The phone asked for h265, but the session is built with h264.
  std::vector<std::string> want = {"new 1 q=lo codec=h264 ice=stun:127.0.0.1:3478", "notice 1 on",
                                   "identity 1 name=Ann view=0 device=phone-a stamped=1 prompts=0", "answer 1"};
  EXPECT_EQ(j, want);
  EXPECT_TRUE(log.waitFor("answered offer (turn=true, quality=lo, codec=h264, relay over tcp=false)"));

  // Candidates reach the session only from its own phone.
  json cand = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  // Three candidates: one from another phone, one with empty text, and one valid from phone-a.
  // Only the last may reach the session.
  server->injectFromPhone(kDevice, json{{"type", "ice"}, {"candidate", cand}}, "phone-b");
  server->injectFromPhone(kDevice, json{{"type", "ice"}, {"candidate", {{"candidate", ""}}}}, "phone-a");
  server->injectFromPhone(kDevice, json{{"type", "ice"}, {"candidate", cand}}, "phone-a");
  EXPECT_TRUE(sessions.journal->waitFor("candidate 1 candidate:1 1 udp 1 127.0.0.1 9 typ host", kWait));
  sync();
  // The journal grew by exactly one entry, so the first two candidates were dropped, not merely
  // late.
  EXPECT_EQ(sessions.journal->entries().size(), want.size() + 1);

  // An offer without "mode" takes the last peer's name and view flag; an unknown level
  // falls back to the configured quality.
  offer("phone-a", {{"q", "ultra"}}, 2);
  EXPECT_TRUE(sessions.journal->waitFor("new 2 q=med codec=h264 ice=stun:127.0.0.1:3478", kWait));
  // The name has lost the spaces sent around it. stamped=0 and the empty device mark an offer
  // without "mode", which later decides whose "bye" can end the session.
  EXPECT_TRUE(sessions.journal->waitFor("identity 2 name=Old Phone view=1 device= stamped=0 prompts=0", kWait));
}

TEST_F(SignalingTest, SecondOfferClosesTheFirstSessionBeforeBuildingTheNext) {
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 2);
  int closed = sessions.journal->indexOf("close 1 new offer");
  int built = sessions.journal->indexOf("new 2 q=med codec=h264 ice=stun:127.0.0.1:3478");
  // Both entries must be found first: a missing "close" has a negative index and would otherwise
  // pass as coming before the build.
  ASSERT_GE(closed, 0);
  ASSERT_GE(built, 0);
  EXPECT_LT(closed, built);
}

TEST_F(SignalingTest, FailedAnswerLeavesNoSession) {
  // The hook prepares a session as the factory makes it, so the failure is in place before the
  // loop asks for an answer.
  sessions.prepare = [](fakes::FakeSession& s) { s.failAnswer(Error("no codec in common")); };
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}, {"prompts", true}});
  EXPECT_TRUE(log.waitFor("answer: no codec in common"));
  EXPECT_TRUE(sessions.journal->waitFor("close 1 answer failed", kWait));
  // With no session, a "bye" finds nothing to end.
  server->injectFromPhone(kDevice, json{{"type", "bye"}}, "phone-a");
  sync();
  // The offer asked for prompts, but without a session the flag must not stay set.
  EXPECT_FALSE(promptsLive);
  EXPECT_EQ(sessions.journal->entries().back(), "close 1 answer failed");
}

// One row is one offer from phone-a followed by one "bye". `ends` says whether that "bye" must
// close the session.
struct ByeCase {
  const char* name;
  json offerFields;    // empty: an offer without "mode" after a "peer"
  std::string byePhone;  // "": sent raw without "device"
  bool onlyControl;
  bool ends;
};

TEST_F(SignalingTest, ByeEndsOnlyWhatItShould) {
  // A stamped session survives a "bye" that names another device, or an onlyControl one while it
  // is view-only. A "bye" with no device counts as matching. In the last row neither exception
  // applies: the unstamped session ends, although the "bye" comes from phone-b with onlyControl
  // and the peer was view-only.
  const ByeCase cases[] = {
      {"view-only session, onlyControl", {{"who", "V"}, {"mode", "view"}}, "phone-a", true, false},
      {"controlling session, onlyControl", {{"who", "C"}, {"mode", "control"}}, "phone-a", true, true},
      {"view-only session, plain bye", {{"who", "V"}, {"mode", "view"}}, "phone-a", false, true},
      {"another phone's bye", {{"who", "C"}, {"mode", "control"}}, "phone-b", false, false},
      {"bye without a device", {{"who", "C"}, {"mode", "control"}}, "", true, true},
      {"unstamped session, another phone", json::object(), "phone-b", true, true},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.offerFields.empty()) {
      server->injectFromPhone(kDevice, json{{"type", "peer"}, {"who", "Old"}, {"view", true}}, "phone-a");
    }
    // Each row builds a new session even if the previous one is still live, so n is both the row
    // and the session number. The "close n" entry checked below therefore cannot come from an
    // earlier row.
    offer("phone-a", c.offerFields, ++n);
    json bye = {{"type", "bye"}};
    if (c.onlyControl) bye["onlyControl"] = true;
    // Injecting through a phone adds its device name; the raw form is the way to send a "bye"
    // without one.
    if (c.byePhone.empty()) server->sendRawToHost(kDevice, bye.dump());
    else server->injectFromPhone(kDevice, bye, c.byePhone);
    // A session that stays open gives nothing to wait for, so the test first makes sure the "bye"
    // has been handled.
    sync();
    std::string closed = "close " + std::to_string(n) + " bye via signal";
    EXPECT_EQ(sessions.journal->indexOf(closed) >= 0, c.ends);
    if (!c.ends) {
      EXPECT_TRUE(sessions.session(n)->live());
    }
    if (c.byePhone == "phone-b" && !c.ends) {
      EXPECT_TRUE(log.waitFor("bye for device \"phone-b\": not this session's; it goes on"));
    }
  }
}

TEST_F(SignalingTest, IceRestartRenewsOnlyTheSamePhonesSession) {
  start();
  json ann = {{"who", "Ann"}, {"mode", "control"}};
  offer("phone-a", ann, 1);

  json restart = ann;
  restart["restart"] = true;
  offer("phone-b", restart);  // another device: no answer, the phone starts over
  EXPECT_TRUE(waitSent({R"({"type":"norestart"})"}));
  EXPECT_TRUE(log.waitFor("ICE restart could not be applied (no session of this phone's); the phone starts over"));
  EXPECT_TRUE(log.waitFor("start over: a renewal of a session that is gone -- the phone is told to make a new connection"));

  offer("phone-a", restart);
  auto renewed = waitSent({"renewed 1 to v=0 phone-a"});
  ASSERT_TRUE(renewed);
  // The number is still 1: a renewal goes through the existing session instead of building
  // another.
  EXPECT_EQ(*renewed, R"({"type":"answer","sdp":"renewed 1 to v=0 phone-a"})");
  EXPECT_TRUE(log.waitFor("ICE restart: renewed the path; the stream kept running"));

  sessions.session(1)->failRenegotiate(Error("ice restart refused"));
  offer("phone-a", restart);
  EXPECT_TRUE(log.waitFor("ICE restart could not be applied (ice restart refused); the phone starts over"));
  sync();
  // A refused renewal leaves the running session alone, and none of the restart offers may create
  // a second one.
  EXPECT_TRUE(sessions.session(1)->live());
  EXPECT_EQ(sessions.session(2), nullptr);
  auto sent = server->fromHost(kDevice);
  // Two answers in all: one to the first offer and one to the renewal that worked.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& m) { return m.find("\"answer\"") != std::string::npos; }),
            2);
}

TEST_F(SignalingTest, SettingsAndProbesWaitWhileSomeoneIsWorking) {
  std::atomic<int> applied{0};
  // Refuses changes to the token and accepts others. The returned text is what the loop quotes in
  // its log line and report.
  deps.applyConfigChange = [&](const std::filesystem::path& path, const Json& change) -> Result<std::string> {
    EXPECT_EQ(path, dir / "quor-host.json");
    applied++;
    if (change.contains("token")) return fail("\"token\" cannot be set remotely");
    return std::string("maxFps=30");
  };
  start();
  // With this session live, the three requests that follow must each be turned down with a report
  // of their own kind.
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
  server->injectFromPhone(kDevice, json{{"type", "set-config"}, {"config", {{"maxFps", 30}}}});
  server->injectFromPhone(kDevice, json{{"type", "probe-lab"}});
  server->injectFromPhone(kDevice, json{{"type", "probe-encode"}, {"level", "lo"}});
  auto busy = waitDiag("config");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["text"], "a session is live; not changing settings while someone is working\n");
  auto lab = waitDiag("lab");
  ASSERT_TRUE(lab);
  EXPECT_EQ((*lab)["text"], "a session is live; not probing while someone is working\n");
  auto encode = waitDiag("encode");
  ASSERT_TRUE(encode);
  EXPECT_EQ((*encode)["text"], "a session is live; not probing while someone is working\n");
  // The refusal comes before the hook is called, not from the hook.
  EXPECT_EQ(applied, 0);

  // The order matters: the "bye" frees the PC, the refused change and the touch probe leave the
  // agent running, and the accepted change comes last because it ends the process.
  server->injectFromPhone(kDevice, json{{"type", "bye"}}, "phone-a");
  server->injectFromPhone(kDevice, json{{"type", "set-config"}, {"config", {{"token", "x"}}}});
  server->injectFromPhone(kDevice, json{{"type", "probe-touch"}});
  server->injectFromPhone(kDevice, json{{"type", "set-config"}, {"config", {{"maxFps", 30}}}});
  ASSERT_TRUE(exited.waitFor(kWait));
  EXPECT_EQ(exitStatus, 0);
  EXPECT_TRUE(log.waitFor("config: owner set maxFps=30; restarting into it"));
  // waitDiag("config") would return the earlier "session is live" report again, so all reports are
  // searched. Nothing waits for the final one, so it must have been delivered before exitProcess
  // was called.
  std::vector<std::string> texts;
  for (const auto& r : server->diagReports()) texts.push_back(r["kind"].get<std::string>() + ": " + r["text"].get<std::string>());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "config: refused: \"token\" cannot be set remotely\n"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "config: set maxFps=30; restarting into it\n"), texts.end());
  auto touch = waitDiag("touch");
  ASSERT_TRUE(touch);
  EXPECT_EQ((*touch)["text"], "this build does not do the touch probe yet\n");
}

TEST_F(SignalingTest, LogProbeReportsTheMatchingTailRedacted) {
  // As long as the token and made only of a hex letter; the report must hide it even without
  // "token=" in front.
  const std::string secret(64, 'a');
  // The match "ice" must pick the first and third lines, so it ignores case, and must leave out
  // the second.
  dir.write("quor-host.log", "2024/01/01 00:00:00 ice fetch: status 500 (using STUN only)\n"
                             "2024/01/01 00:00:01 something else\n"
                             "2024/01/01 00:00:02 ICE with " + secret + " and token=abc&x=1\n");
  start();
  server->injectFromPhone(kDevice, json{{"type", "probe-log"}, {"match", "ice"}});
  auto r = waitDiag("log");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], kDevice);
  EXPECT_EQ((*r)["name"], "Front Desk");
  EXPECT_EQ((*r)["version"], "1.0.49");
  EXPECT_EQ((*r)["text"], "2024/01/01 00:00:00 ice fetch: status 500 (using STUN only)\n"
                          "2024/01/01 00:00:02 ICE with <hidden> and token=<hidden>&x=1\n");
}

TEST_F(SignalingTest, PolicyThatNowWantsAPasskeyLocksTheSession) {
  std::atomic<int> calls{0};
  // The result tells the loop whether a passkey is now needed; true is what leads to the lock.
  deps.applyPolicy = [&](bool mfa, int64_t idle) {
    calls++;
    return mfa && idle == 600;
  };
  start();
  server->injectFromPhone(kDevice, json{{"type", "policy"}, {"idle", 600}});  // no "mfa": nothing applied
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
  server->injectFromPhone(kDevice, json{{"type", "policy"}, {"mfa", true}, {"idle", 600}});
  EXPECT_TRUE(sessions.journal->waitFor("lock 1 policy", kWait));
  // One call for two policy messages: the one without "mfa" never reached the hook.
  EXPECT_EQ(calls, 1);
}

TEST_F(SignalingTest, ConsentRefusedAtThePCKeepsThePhoneOut) {
  // The returned text is the reason for asking. It goes to the phone as "why" and into the log.
  deps.consentNeeded = [](const Config&, const std::string&) {
    return std::optional<std::string>("Ann wants to see this PC");
  };
  // A plain string without a lock, so it is read only after sync(), when the loop has finished
  // with the offer.
  std::string asked;
  deps.askConsent = [&](const std::string& name, bool view, Duration limit) {
    asked = name + (view ? " view " : " control ") + formatDuration(limit);
    return ConsentOutcome{false, "declined at the PC"};
  };
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "view"}});
  EXPECT_TRUE(waitSent({R"({"type":"consent","state":"asking","why":"Ann wants to see this PC"})"}));
  EXPECT_TRUE(waitSent({R"({"type":"refused","why":"declined at the PC"})"}));
  EXPECT_TRUE(log.waitFor("consent: asking at the PC before \"Ann (view only)\" connects (Ann wants to see this PC)"));
  EXPECT_TRUE(log.waitFor("consent: declined at the PC"));
  sync();
  EXPECT_EQ(asked, "Ann view 30s");
  // Consent comes before the session is built, so a refusal leaves not even a "new" entry.
  EXPECT_TRUE(sessions.journal->entries().empty());
}

TEST_F(SignalingTest, AccessCodeModeUsesTheCodeGate) {
  cfg.Consent = "code";
  deps.consentNeeded = [](const Config&, const std::string&) { return std::optional<std::string>("someone wants in"); };
  start();  // the default gate cannot show a code and says so
  // The phone supplies a code, but this must not help when the PC had no way to show one.
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}, {"code", "123456"}});
  EXPECT_TRUE(waitSent({R"({"type":"refused","why":"this PC cannot show the code needed to connect to it"})"}));
  sync();
  EXPECT_TRUE(sessions.journal->entries().empty());
}

// A PC set to ask first, or to show a code, with nothing yet that can ask or show one:
// every phone is refused with a reason and a log line, never let in unasked.
class ConsentClosedTest : public SignalingTest, public ::testing::WithParamInterface<std::array<const char*, 3>> {};

TEST_P(ConsentClosedTest, RefusesWithAReasonAndALogLine) {
  auto [consent, refused, logged] = GetParam();
  // The consent hooks keep their defaults here, so the configured mode alone must lead to the
  // refusal.
  cfg.Consent = consent;
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}});
  EXPECT_TRUE(waitSent({refused}));
  EXPECT_TRUE(log.waitFor(logged));
  sync();
  EXPECT_TRUE(sessions.journal->entries().empty());
}

// The first element also becomes the test's name suffix, so new modes need unique names made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConsentClosedTest,
    ::testing::Values(
        std::array<const char*, 3>{"ask", R"({"type":"refused","why":"this PC cannot show the question"})",
                                   "consent: this PC cannot show the question"},
        std::array<const char*, 3>{"code",
                                   R"({"type":"refused","why":"this PC cannot show the code needed to connect to it"})",
                                   "consent: this PC cannot show the code needed to connect to it"}),
    [](const ::testing::TestParamInfo<std::array<const char*, 3>>& p) { return std::string(p.param[0]); });

TEST_F(SignalingTest, JunkAndUnknownFramesAreIgnored) {
  start();
  // Covers text that is not JSON, a cut-off object, a valid object inside an array, fields of the
  // wrong type and an empty frame. None of them may drop the connection or build a session.
  const std::string frames[] = {
      "not json", "pong", R"({"type":"ok"})", R"({"type":"offer","sdp":5,"mode":"control"})",
      R"({"type":"offer")", R"([{"type":"offer"}])", R"({"type":"bye","onlyControl":"yes"})", "",
  };
  for (const auto& f : frames) ASSERT_TRUE(server->sendRawToHost(kDevice, f));
  sync();
  EXPECT_TRUE(sessions.journal->entries().empty());
  EXPECT_FALSE(server->waitHostConnects(2, 50ms));
}

TEST_F(SignalingTest, OversizedFrameEndsTheConnectionAndTheAgentReconnects) {
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
  // 300 KiB, or 307,200 bytes, is more than the agent accepts in one message, so its read fails.
  // Unlike close code 4005, this must leave the session running.
  ASSERT_TRUE(server->sendRawToHost(kDevice, std::string(300 * 1024, 'x')));
  EXPECT_TRUE(log.waitFor("signal read: "));
  EXPECT_TRUE(server->waitHostConnects(2, kWait));
  // The session stays up across a reconnect.
  EXPECT_TRUE(sessions.session(1)->live());
}

TEST_F(SignalingTest, QuitClosesTheSessionWithShutdown) {
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
  // stop() joins the loop, so the close has been handled by the time it returns.
  stop();
  EXPECT_TRUE(sessions.journal->waitFor("close 1 shutdown", kWait));
}

// ---- the HTTP side: ICE servers and reports ----

std::unique_ptr<Server> startPlainServer(json ice) {
  ServerOptions o;
  o.hostTokens = {kToken};
  o.ice = std::move(ice);
  auto s = Server::start(std::move(o));
  // ASSERT macros need a function returning void, so this records the failure and returns null;
  // callers check the pointer before using it.
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? std::move(*s) : nullptr;
}

Config configFor(const Server& server, const std::string& token = kToken) {
  Config cfg;
  // The added slash checks that joining the base and the path still gives "/ice", not "//ice".
  cfg.Signal = server.wsBase() + "/";
  cfg.Token = token;
  cfg.DeviceID = kDevice;
  cfg.DeviceName = "Front Desk";
  return cfg;
}

const std::string kStunFallback = "stun:" + std::string(kPublicStunHost) + ":3478";

TEST(FetchICE, ReturnsTheServersList) {
  json relay = {{"urls", {"turns:127.0.0.1:5349?transport=tcp"}}, {"username", "u"}, {"credential", "c"}};
  auto server = startPlainServer(json{{"iceServers", json::array({relay})}, {"turn", true}});
  ASSERT_TRUE(server);
  IceAnswer a = fetchICE(configFor(*server));
  EXPECT_TRUE(a.turn);
  ASSERT_EQ(a.servers.size(), 1u);
  // The user name and credential must be carried over along with the address, or the relay would
  // be unusable.
  EXPECT_EQ(a.servers[0], (IceServer{{"turns:127.0.0.1:5349?transport=tcp"}, "u", "c", ""}));
  auto log = server->httpLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "GET /ice 200"), log.end());
}

TEST(FetchICE, FallsBackToPlainStunAndSaysWhy) {
  json many = json::array();
  // In compact JSON an entry takes about 34 bytes with its comma, so 2000 make some 68,000 bytes,
  // just over the 65,536 limit.
  for (int i = 0; i < 2000; i++) many.push_back(json{{"urls", {"stun:127.0.0.1:" + std::to_string(10000 + i)}}});
  struct Case {
    const char* name;
    json ice;
    std::string token;
    bool stopServer;
    std::string line;
  };
  const Case cases[] = {
      {"empty list", json{{"iceServers", json::array()}, {"turn", true}}, kToken, false,
       "ice fetch: bad body (using STUN only)"},
      {"answer over 64 KiB", json{{"iceServers", many}, {"turn", false}}, kToken, false,
       "ice fetch: bad body (using STUN only)"},
      {"refused token", json{{"iceServers", json::array()}}, std::string(64, '9'), false,
       "ice fetch: status 401 (using STUN only)"},
      {"no server", json(nullptr), kToken, true, "ice fetch: GET \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, so the single line expected below cannot be one from an earlier
    // case.
    LogWatch log;
    auto server = startPlainServer(c.ice);
    ASSERT_TRUE(server);
    Config cfg = configFor(*server, c.token);
    // The configuration is built first because it reads the server's address; after the reset
    // nothing listens there.
    if (c.stopServer) server.reset();
    IceAnswer a = fetchICE(cfg);
    // The relay flag must be false even where the server said "turn": true but sent an empty list.
    EXPECT_FALSE(a.turn);
    ASSERT_EQ(a.servers.size(), 1u);
    EXPECT_EQ(a.servers[0].urls, std::vector<std::string>{kStunFallback});
    auto lines = log.matching("ice fetch: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // Checked separately because the "no server" case gives only the start of its line; the port
    // and the error text vary.
    EXPECT_NE(lines[0].find("(using STUN only)"), std::string::npos) << lines[0];
  }
}

TEST(ReportDiag, PostsTheReportAndLogsAFailure) {
  auto server = startPlainServer(json(nullptr));
  ASSERT_TRUE(server);
  Config cfg = configFor(*server);
  // The byte \xff is not valid UTF-8, and the JSON library by default throws when writing such a
  // string. It must arrive as U+FFFD, the bytes EF BF BD.
  reportDiag(cfg, "lab", "line one\nline \xff two\n");
  auto reports = server->diagReports();
  // Read without waiting, so reportDiag must not return before the server has the report.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (json{{"id", kDevice}, {"name", "Front Desk"}, {"kind", "lab"}, {"version", "1.0.49"},
                              {"text", "line one\nline \xEF\xBF\xBD two\n"}}));

  LogWatch log;
  server.reset();
  reportDiag(cfg, "lab", "x");
  auto lines = log.matching("diag: could not report: POST \"http://127.0.0.1:");
  EXPECT_EQ(lines.size(), 1u);
}

// ---- wss:// ----

struct PemFiles {
  std::filesystem::path cert, key;
};

// A self-signed certificate (its own authority) for one subject alternative name.
PemFiles makeCert(const testing::TempDir& dir, const std::string& name, const std::string& altName) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quor test"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(x, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The alternative name is what the client compares with the address. CA:TRUE lets the same
  // certificate serve as the trusted authority in caFile.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, altName.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions; a later change
  // would make it invalid.
  X509_sign(x, key, EVP_sha256());
  PemFiles out{dir / (name + ".crt"), dir / (name + ".key")};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

class SecureSignalingTest : public SignalingTest {
 protected:
  // Skips the base class's plain server; each test starts its own through startTls. TearDown is
  // still inherited and stops the loop.
  void SetUp() override {}
  void startTls(const std::string& altName, bool trust) {
    PemFiles pem = makeCert(dir, "server", altName);
    ServerOptions o;
    o.tls = std::pair{pem.cert, pem.key};
    startServer(std::move(o));
    // Without this the self-signed certificate has no known authority, and the handshake must
    // fail.
    if (trust) opts.caFile = pem.cert.string();
  }
};

TEST_F(SecureSignalingTest, TrustedCertificateForTheAddressConnects) {
  startTls("IP:127.0.0.1", true);
  // Makes sure the test really runs over TLS and does not pass on a plain connection.
  ASSERT_TRUE(cfg.Signal.starts_with("wss://"));
  start();
  offer("phone-a", {{"who", "Ann"}, {"mode", "control"}}, 1);
}

TEST_F(SecureSignalingTest, UntrustedCertificateIsRefused) {
  startTls("IP:127.0.0.1", false);
  start(false);
  // Status 0 again: the handshake fails before an HTTP request is sent, so the token does not
  // leave the agent.
  ASSERT_TRUE(log.waitFor("signal connect failed (status 0): tls handshake"));
  EXPECT_FALSE(server->waitHost(kDevice, 100ms));
}

TEST_F(SecureSignalingTest, CertificateForAnotherNameIsRefused) {
  startTls("DNS:signal.example.com", true);
  start(false);
  ASSERT_TRUE(log.waitFor("signal connect failed (status 0): tls handshake"));
  EXPECT_FALSE(server->waitHost(kDevice, 100ms));
}

// Two sessions failing within two seconds: the phone is told to start over once; the
// second failure only logs how long ago it was told.
TEST_F(SignalingTest, TwoFailuresWithinTwoSecondsTellThePhoneToStartOverOnce) {
  // The limiter is shared by the whole process, so a start-over from an earlier test could
  // otherwise silence the one expected here.
  resetStartOverLimiter();
  start();
  // No session was ever built, so both offers ask to renew one that does not exist.
  json restart = {{"who", "Ann"}, {"mode", "control"}, {"restart", true}};
  offer("phone-a", restart);
  offer("phone-a", restart);
  EXPECT_TRUE(log.waitFor("start over (a renewal of a session that is gone): the phone was told "));
  // The second failure can log before the first one's message has reached the server.
  EXPECT_TRUE(waitSent({R"("type":"norestart")"}));
  sync();
  auto sent = server->fromHost(kDevice);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"type":"norestart"})"), 1);
  // The colon matters: "start over: " is logged when the phone is told, while the suppressed
  // second failure logs "start over (".
  EXPECT_EQ(log.matching("start over: ").size(), 1u);
  // Leaves the limiter clear for tests that run later in the same process.
  resetStartOverLimiter();
}

}  // namespace
}  // namespace quor
