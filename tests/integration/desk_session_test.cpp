// A session in system mode, wired to a desk board of its own the way the agent wires it:
// what each desktop allows of input, the clipboard, files and capture, and the input a
// phone holds being let go when the desktop that has input is left.
#include <gtest/gtest.h>

#include <mutex>

#include "common/log.h"
#include "host/desktop/deskhooks.h"
#include "host/desktop/deskinput.h"
#include "host/input/inject.h"
#include "host/session/session.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using desk::deskVerdict;

// Counts what reached the PC.
class CountingDevice final : public platform::InputDevice {
 public:
  // Reports the whole span as sent, so the sender has no partial send to deal with.
  platform::SendOutcome sendMouse(std::span<const platform::MouseInput> r) override {
    std::lock_guard lk(mu);
    mouse += r.size();
    return {static_cast<uint32_t>(r.size()), std::nullopt};
  }
  platform::SendOutcome sendKeys(std::span<const platform::KeyInput> r) override {
    std::lock_guard lk(mu);
    // The conditional yields the counter itself, not a copy, so the increment lands on keyUps or
    // keyDowns according to the flag.
    for (const auto& k : r) (k.Flags & platform::kKeyUp ? keyUps : keyDowns)++;
    return {static_cast<uint32_t>(r.size()), std::nullopt};
  }
  Result<platform::ScreenSize> screenSize() override { return platform::ScreenSize{1920, 1080}; }
  Result<platform::Point> cursorPos() override { return platform::Point{}; }
  Result<void> setCursorPos(platform::Point) override { return {}; }
  uint16_t scanCode(uint16_t) override { return 0; }
  size_t total() {
    std::lock_guard lk(mu);
    return mouse + keyDowns + keyUps;
  }
  std::mutex mu;
  size_t mouse = 0, keyDowns = 0, keyUps = 0;
};

struct FakeDesk : platform::DesktopHandle {
  explicit FakeDesk(std::string n) : n_(std::move(n)) {}
  const std::string& name() const override { return n_; }
  std::string n_;
};

// The board, the desk input thread on it, and a session wired to both.
struct Rig {
  // The board's seam reads this at each call, so a test can change it after the Rig is built.
  // Members are destroyed in reverse order: the session and the sender go before the device, the
  // thread and the board they point to.
  bool prompts = false;
  desk::DeskBoard board{desk::DeskBoard::Seams{nullptr, [this] { return prompts; }}};
  std::unique_ptr<desk::DeskInputThread> thread;
  CountingDevice device;
  std::unique_ptr<input::InputSender> sender;
  std::shared_ptr<std::vector<Json>> sent = std::make_shared<std::vector<Json>>();
  std::shared_ptr<Session> session;

  Rig() {
    board.setSystemMode(true);
    desk::DeskInputThread::Host h;
    h.board = &board;
    // Opens whatever desktop the board names at that moment, so the input thread follows each
    // publish without a real desktop behind it.
    h.openInputDesktop = [this]() -> Result<std::unique_ptr<platform::DesktopHandle>> {
      return std::unique_ptr<platform::DesktopHandle>(std::make_unique<FakeDesk>(board.deskNow().Desktop));
    };
    h.setThreadDesktop = [](platform::DesktopHandle&) -> Result<void> { return {}; };
    thread = std::make_unique<desk::DeskInputThread>(h);
    // Each injection job is handed to the desk input thread instead of running on the caller's.
    sender = std::make_unique<input::InputSender>(
        device, input::InputSender::Seams{[this](const std::function<void()>& job) { return thread->run(job); }, {}});
    SessionHooks hooks;
    hooks.keepAwake = [](bool) {};
    hooks.noteUDPFailed = [](const std::string&) {};
    hooks.tellStartOver = [](const std::string&) {};
    hooks.iceAddresses = {"127.0.0.1"};
    // Captures the shared vector by value, so the hook stays valid however long the session keeps
    // it.
    hooks.sentOnInput = [s = sent](const Json& v) { s->push_back(v); };
    hooks.verdictNow = desk::verdictFrom(board);
    hooks.inputSender = sender.get();
    hooks.watchDesk = desk::watchDeskOn(board);
    Config cfg;
    cfg.FFmpeg = "/nonexistent/ffmpeg";
    // Both features are on, so a refusal in these tests comes from the desktop and not from the
    // configuration.
    cfg.Clipboard = true;
    cfg.Files = true;
    auto s = Session::NewSession(cfg, {}, "hi", nullptr, "h264", std::move(hooks));
    // ASSERT cannot be used in a constructor. A failure leaves session null, which is why each
    // test checks it first.
    EXPECT_TRUE(s) << s.error().text();
    if (s) session = *s;
  }
  ~Rig() {
    if (session) session->Close("test");
  }
  // Returns the published state because notifyDeskLeaving takes the state being left.
  desk::deskState publish(deskVerdict v, std::string desktop) {
    desk::deskState st;
    st.Verdict = v;
    st.Desktop = std::move(desktop);
    st.SignedIn = true;
    board.setDeskState(st);
    return st;
  }
  // Clears older replies first, so a match can only answer this message. Replies are looked at as
  // soon as onInput returns, so they have to be sent during that call.
  bool refusedAsWindowsScreen(std::string_view msg) {
    sent->clear();
    session->onInput(msg);
    for (const auto& j : *sent) {
      if (j.value("msg", "").find("the PC is showing a Windows screen") != std::string::npos) return true;
    }
    return false;
  }
};

TEST(DeskSession, EachDesktopAllowsWhatItShould) {
  // extras stands for clipboard and files together; both are checked against it.
  struct Case {
    const char* name;
    deskVerdict published;
    const char* desktop;
    bool prompts;
    bool input, extras;
    const char* capture;
    bool captureOk;
  };
  // Sign-in and prompt screens follow the prompts switch: Signin gives "signin" with it on and
  // "signin-refused" with it off. Locked refuses everything even with the switch on, and the
  // clipboard and files are open on the user's desktop alone.
  const Case cases[] = {
      {"the user's desktop", deskVerdict::Normal, "Default", false, true, true, "ok", true},
      {"sign-in, allowed", deskVerdict::Signin, "Winlogon", true, true, false, "signin", true},
      {"sign-in, not allowed", deskVerdict::Signin, "Winlogon", false, false, false, "signin-refused", false},
      {"a prompt, allowed", deskVerdict::Prompt, "Winlogon", true, true, false, "prompt", true},
      {"a prompt, not allowed", deskVerdict::Prompt, "Winlogon", false, false, false, "prompt-refused", false},
      {"locked", deskVerdict::Locked, "", true, false, false, "locked", false},
  };
  for (const auto& c : cases) {
    // A new Rig for each case starts the device's counters at zero, so input let through earlier
    // cannot hide a refusal.
    Rig r;
    ASSERT_TRUE(r.session);
    r.prompts = c.prompts;
    r.publish(c.published, c.desktop);
    // One mouse move, then a key pressed and released. Where input is refused, not one of the
    // three may reach the device.
    r.session->onInput(R"({"t":"m","x":0.5,"y":0.5})");
    r.session->onInput(R"({"t":"k","vk":65,"d":1})");
    r.session->onInput(R"({"t":"k","vk":65,"d":0})");
    EXPECT_EQ(r.device.total() > 0, c.input) << c.name;
    EXPECT_EQ(r.refusedAsWindowsScreen(R"({"t":"clip","s":"secret"})"), !c.extras) << c.name;
    EXPECT_EQ(r.refusedAsWindowsScreen(R"({"t":"ls","id":1,"path":"/"})"), !c.extras) << c.name;
    auto capture = desk::captureStateFrom(r.board)();
    EXPECT_EQ(capture.state, c.capture) << c.name;
    EXPECT_EQ(capture.ok, c.captureOk) << c.name;
  }
}

TEST(DeskSession, LeavingADesktopLetsGoOfHeldKeysWhileItStillCounts) {
  Rig r;
  ASSERT_TRUE(r.session);
  r.prompts = true;
  desk::deskState user = r.publish(deskVerdict::Normal, "Default");
  // Pressed and not released, so the session now holds this key.
  r.session->onInput(R"({"t":"k","vk":16,"d":1})");
  ASSERT_EQ(r.device.keyDowns, 1u);
  // The watcher tells the leaving subscribers before it publishes the new desktop.
  r.board.notifyDeskLeaving(user);
  EXPECT_EQ(r.device.keyUps, 1u) << "the held key is released on the old desktop";
  r.session->Close("test");
  r.board.notifyDeskLeaving(user);
  // Still one: neither closing the session nor the second notice may release the same key again.
  EXPECT_EQ(r.device.keyUps, 1u) << "a closed session is no longer subscribed";
}

}  // namespace
}  // namespace quor
