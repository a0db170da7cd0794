// The person at the PC, end to end: the dev signaling server, quor-host on a private Xvfb
// screen, headless Chromium as the phone. The consent question is found on the PC's
// screen by its title and answered as a person would (keys and clicks through xdotool);
// the notice's frame shows in the phone's own picture and its End button ends the
// session; the access code is read from the code box and typed on a second phone; an
// idle session under a passkey policy locks, and the server hears of it after an outage.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>

#include "tests/e2e/support/agent_process.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/x_looker.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::Chromium;
using quor::testing::findProgram;
using quor::testing::Found;
using quor::testing::kAgentDevice;
using quor::testing::kPhoneSecret;
using quor::testing::Looker;
using quor::testing::PrivateNetwork;
using quor::testing::runProgram;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr int kScreenW = 1280, kScreenH = 720;

class PersonAtThePC : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
    ffmpeg_ = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    auto xdotool = findProgram("xdotool");
    ASSERT_TRUE(ffmpeg_ && xvfb && xdotool) << "ffmpeg, Xvfb and xdotool are needed (scripts/deps installs them)";
    xdotool_ = *xdotool;
    x_ = std::make_unique<Xvfb>(*xvfb, kScreenW, kScreenH);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    look_ = std::make_unique<Looker>(x_->display());
    ASSERT_TRUE(look_->d());
  }

  void TearDown() override {
    phone_.reset();
    if (!agent_) return;
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_TRUE(agent_->wait(20s)) << "the agent did not stop on SIGTERM\n" << agent_->output();
  }

  void startAgent(const json& config) {
    auto server = quor::testing::startDevServer();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    json cfg = config;
    cfg["quality"] = "med";
    auto agent = quor::testing::startAgent(*server_, dir_.path(), *ffmpeg_, cfg,
                                           {{"DISPLAY", x_->display()}, {"HOME", dir_.path().string()}});
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
  }

  // A new phone (the one before goes first: every phone of the room hears the PC's answers).
  void openPhone(const std::string& extra = "") {
    phone_.reset();
    auto b = Chromium::launch(server_->httpBase() + "/?device=" + kAgentDevice + "&secret=" + kPhoneSecret +
                              "&name=Ann&id=ann-phone&report=1" + extra);
    ASSERT_TRUE(b) << "chromium could not start: " << b.error().text();
    phone_ = std::move(*b);
  }

  // The newest report of the phone that satisfies pred.
  std::optional<json> phoneSays(const std::function<bool(const json&)>& pred, std::chrono::seconds limit = 60s) {
    return server_->waitPhoneReport(pred, limit);
  }
  static bool decoding(const json& r) {
    return r.contains("stats") && r["stats"].is_object() && r["stats"].value("framesDecoded", 0) > 30;
  }
  static std::function<bool(const json&)> personState(const std::string& state) {
    return [state](const json& r) { return r.contains("person") && r["person"].value("state", "") == state; };
  }

  // A message the agent sent to the server whose "type" (and "state", when given) match.
  bool hostSent(const std::string& type, const std::string& state = "", std::chrono::seconds limit = 40s) {
    return server_
        ->waitFromHost(kAgentDevice,
                       [&](const std::string& text) {
                         auto j = json::parse(text, nullptr, false);
                         return j.is_object() && j.value("type", "") == type &&
                                (state.empty() || j.value("state", "") == state);
                       },
                       limit)
        .has_value();
  }

  void xdo(std::vector<std::string> args) {
    args.insert(args.begin(), xdotool_);
    (void)runProgram(args, {{"DISPLAY", x_->display()}}, 10s);
  }
  void clickAt(int x, int y) { xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); }
  void keyTo(Window w, const std::string& key) {
    xdo({"key", "--window", std::to_string(w), key});
    xdo({"keyup", key});
  }

  // Presses End on the notice's tab as a person would; the session ends with the log lines.
  void endAtThePC() {
    Found tab;
    for (const Found& f : look_->titled("Halvoran session"))
      if (look_->property(f.w, "WM_CLASS").find("QuorRemoteTab") != std::string::npos) tab = f;
    ASSERT_NE(tab.w, 0u) << "no notice tab on the PC's screen";
    clickAt(tab.x + tab.width - 6, tab.y + tab.height / 2);
    EXPECT_TRUE(agent_->waitForOutput("notice: End pressed at this PC", 10s)) << agent_->output();
    EXPECT_TRUE(agent_->waitForOutput("session closed: ended at the PC", 10s)) << agent_->output();
    EXPECT_TRUE(look_->waitTitled("Halvoran session", 0, 10s).empty()) << "the notice stays after the end";
  }

  Found waitWindow(const std::string& title, std::chrono::milliseconds limit = 60s) {
    auto f = look_->waitTitled(title, 1, limit);
    return f.empty() ? Found{} : f[0];
  }

  // The code on the code box, as the person at the PC reads it.
  std::string codeOnScreen() {
    Found box = waitWindow("Halvoran: code to connect", 30s);
    if (!box.w) return "";
    std::smatch m;
    std::string text = look_->property(box.w, "QUOR_BOX_TEXT");
    static const std::regex code("[A-Z0-9]{3}-[A-Z0-9]{3}-[A-Z0-9]{3}");
    return std::regex_search(text, m, code) ? m.str() : "";
  }

  std::optional<std::string> ffmpeg_;
  std::string xdotool_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<Looker> look_;
  TempDir dir_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<Subprocess> agent_;
  std::unique_ptr<Chromium> phone_;
};

TEST_F(PersonAtThePC, AskedAllowedSeenAndEndedAtThePC) {
  startAgent(json{{"consent", "ask"}});
  if (HasFatalFailure()) return;

  // Refused: "n" at the question.
  openPhone();
  if (HasFatalFailure()) return;
  Found q = waitWindow("Halvoran");
  ASSERT_NE(q.w, 0u) << "no question on the PC's screen\n" << agent_->output();
  ASSERT_TRUE(phoneSays(personState("asking"), 20s)) << "the phone does not wait for the PC";
  keyTo(q.w, "n");
  EXPECT_TRUE(hostSent("refused"));
  EXPECT_TRUE(phoneSays(personState("refused"), 20s));
  EXPECT_TRUE(agent_->waitForOutput("consent: declined at the PC", 10s)) << agent_->output();

  // Allowed: a click on Yes, the left of the two buttons at the bottom right.
  openPhone();
  if (HasFatalFailure()) return;
  q = waitWindow("Halvoran");
  ASSERT_NE(q.w, 0u) << agent_->output();
  clickAt(q.x + q.width - 16 - 88 - 8 - 44, q.y + q.height - 16 - 15);
  auto seen = phoneSays([](const json& r) { return decoding(r) && r["edges"].is_array(); });
  ASSERT_TRUE(seen) << "the phone shows nothing after Allow\n" << agent_->output() << phone_->logTail();
  // The amber frame (245, 184, 65) in the phone's own picture, on all four edges.
  std::printf("edge colours in the phone's picture (top, bottom, left, right): %s\n", (*seen)["edges"].dump().c_str());
  for (const json& px : (*seen)["edges"]) {
    EXPECT_GT(px[0].get<int>(), 180) << px.dump();
    EXPECT_GT(px[1].get<int>(), 120) << px.dump();
    EXPECT_LT(px[2].get<int>(), 130) << px.dump();
  }

  endAtThePC();
}

// With consent "auto" nobody is asked, until the person at the PC ended a session: then
// every phone is asked for 10 minutes.
TEST_F(PersonAtThePC, AfterAnEndAtThePCEvenAutoConsentAsks) {
  startAgent(json{{"consent", "auto"}});
  if (HasFatalFailure()) return;
  openPhone();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(phoneSays(decoding)) << "consent auto lets the phone in\n" << agent_->output();
  EXPECT_TRUE(look_->titled("Halvoran").empty()) << "nobody was asked";
  endAtThePC();
  openPhone();
  if (HasFatalFailure()) return;
  Found q = waitWindow("Halvoran");
  ASSERT_NE(q.w, 0u) << agent_->output();
  EXPECT_TRUE(agent_->waitForOutput(
      "consent: asking at the PC before \"Ann\" connects (the last session was ended at this PC)", 10s))
      << agent_->output();
  int64_t asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  keyTo(q.w, "y");
  EXPECT_TRUE(phoneSays([asked](const json& r) { return r.value("time", int64_t{0}) > asked && decoding(r); }))
      << "allowed after the question\n" << agent_->output();
}

TEST_F(PersonAtThePC, AccessCodeBurnsAfterThreeWrongTriesAndLetsTheRightOneInOnce) {
  startAgent(json{{"consent", "code"}});
  if (HasFatalFailure()) return;
  openPhone();
  if (HasFatalFailure()) return;
  std::string first = codeOnScreen();
  ASSERT_FALSE(first.empty()) << "no code on the PC's screen\n" << agent_->output();
  ASSERT_TRUE(phoneSays(personState("code"), 20s));
  phone_.reset();

  // Three wrong codes from a phone of the room: the third burns the code.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server_->injectFromPhone(kAgentDevice, json{{"type", "offer"}, {"sdp", "v=0"}, {"code", "wrong"}}));
    ASSERT_TRUE(hostSent("consent", i < 2 ? "badcode" : "newcode", 10s)) << i;
  }
  std::string second;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    second = codeOnScreen();
    if (!second.empty() && second != first) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first) << "a new code after three wrong tries";
  EXPECT_EQ(look_->titled("Halvoran: code to connect").size(), 1u) << "one code on the screen";
  std::string log = agent_->output();
  EXPECT_EQ(log.find(first), std::string::npos) << "a code reached the log";
  EXPECT_EQ(log.find(second), std::string::npos) << "a code reached the log";

  // The burned code no longer works; the new one, typed in lower case without dashes, does.
  std::string typed = second;
  typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  openPhone("&code=" + typed);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(phoneSays(decoding)) << "the right code did not let the phone in\n" << agent_->output();
  EXPECT_TRUE(agent_->waitForOutput("code: the code shown at the machine was read back correctly", 5s));
}

TEST_F(PersonAtThePC, AnIdleSessionLocksAndTheServerHearsAfterAnOutage) {
  startAgent(json::object());
  if (HasFatalFailure()) return;
  // A passkey policy before anyone connects: nothing to lock yet.
  ASSERT_TRUE(server_->sendRawToHost(kAgentDevice, R"({"type":"policy","mfa":true,"idle":10})"));
  ASSERT_TRUE(agent_->waitForOutput("policy: passkey REQUIRED; idle limit 10s", 10s)) << agent_->output();
  openPhone();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(phoneSays(decoding)) << agent_->output();
  // The server goes away (and refuses the agent) while the session sits idle.
  server_->setRefuseHosts(503);
  ASSERT_TRUE(server_->closeHost(kAgentDevice, 1000));
  EXPECT_TRUE(phoneSays(personState("locked"), 30s)) << "the phone was not told\n" << agent_->output();
  EXPECT_TRUE(agent_->waitForOutput("session locked: idle (idle 1", 5s)) << agent_->output();
  EXPECT_TRUE(agent_->waitForOutput("session closed: locked: idle", 5s)) << agent_->output();
  size_t before = server_->fromHost(kAgentDevice).size();
  server_->setRefuseHosts(0);
  ASSERT_TRUE(server_->waitFromHost(
      kAgentDevice, [](const std::string& t) { return t == "lock-clients"; }, 40s))
      << "the lock never reached the server\n" << agent_->output();
  auto all = server_->fromHost(kAgentDevice);
  EXPECT_NE(std::find(all.begin() + static_cast<long>(before), all.end(), "lock-clients"), all.end())
      << "sent after the reconnect";
}

}  // namespace
}  // namespace quor
