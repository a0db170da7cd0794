// The setup window's logic: its fields, boxes and buttons, the Install and Add icon
// actions and what the window shows as a run goes on. The window itself is the
// platform's (platform/setupwindow.h); a run goes on in its own task and reaches the
// window only through the guarded progress fields and a wake-up.
#include "host/onboard/window.h"

#include <mutex>
#include <thread>

#include "common/log.h"
#include "host/embedded/desktop_app.h"
#include "host/onboard/release_check.h"
#include "host/onboard/system.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quor::onboard {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// The window closes itself this long after a run that needs nothing more read.
constexpr auto kCloseAfter = std::chrono::milliseconds(2500);
// Both kinds of run show this line: runInstall once the install itself has succeeded, addIcon as
// its first word.
constexpr std::string_view kPlacing = "Putting Halvoran on the desktop and in the Start menu...";

}  // namespace

// Cuts the setup down to what the window's texts and buttons depend on. The local package is
// reduced to whether its path is empty, and the optional agent becomes a flag with two strings
// that stay empty when there is none.
WindowFacts windowFacts(const WindowSetup& w) {
  WindowFacts f;
  f.stage = w.stage;
  f.local = !w.local.empty();
  f.existing = w.existing.has_value();
  if (w.existing) {
    f.existingAddress = w.existing->address;
    f.existingName = w.existing->name;
  }
  f.hostName = w.hostName;
  f.signer = w.signer;
  return f;
}

SetupForm::SetupForm(WindowSetup setup) : setup_(std::move(setup)) {}

// The task captures this, so it must end before the members go. Destroying a std::thread that is
// still joinable would also end the whole process.
SetupForm::~SetupForm() {
  if (task_.joinable()) task_.join();
}

// The wake-up goes out under the lock that mayClose takes: a window that may close has
// been forgotten first, so no run wakes a window that is gone.
void SetupForm::progress(const std::string& text, bool done, bool succeeded, bool warn) {
  // Only the latest text is kept, so lines that follow each other quickly may reach the window as
  // one. The three result flags change only on the last call of a run; an ordinary line leaves
  // them alone.
  std::lock_guard lk(m_);
  text_ = text;
  if (done) {
    done_ = true;
    succeeded_ = succeeded;
    warn_ = warn;
  }
  // With no window known the text is still stored, but nobody is woken.
  if (SetupWindow* w = window_.load()) w->wake();
}

// Cancel is not in the list, so it can be pressed during a run; mayClose then decides what it
// does.
void SetupForm::setInputsEnabled(SetupWindow& w, bool on) {
  for (int id : {kSetupAddress, kSetupCode, kSetupName, kSetupBoxFiles, kSetupBoxPower, kSetupBoxIcon, kSetupBoxOpen,
                 kSetupInstall, kSetupAddIcon}) {
    w.enable(id, on);
  }
}

// Runs on the window's thread. The window is recorded before anything starts, so that the first
// progress line of a new run finds something to wake.
void SetupForm::onCommand(SetupWindow& w, int id) {
  window_ = &w;
  // Cancel comes before the busy check because it must also work once a run has reported its end.
  if (id == kSetupCancel) {
    if (mayClose()) w.close();
    return;
  }
  {
    // The lock is let go before start or addIcon is called: both take m_ themselves, and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lk(m_);
    if (busy_) return;
  }
  if (id == kSetupInstall) start(w);
  // addIcon reads setup_.existing without testing it, so this condition is its precondition.
  if (id == kSetupAddIcon && setup_.existing) addIcon(w);
}

// Closing is refused from the start of a run until its last progress call. Between that call and
// onWake busy_ is still set, but done_ already lets the window close.
bool SetupForm::mayClose() {
  std::lock_guard lk(m_);
  bool may = !busy_ || done_;
  if (may) window_ = nullptr;  // it closes now
  return may;
}

// Checks address, code and name in that order; the first bad one puts its message in the window,
// takes the focus and starts nothing. All that the run needs from the controls is read here, on
// the window's thread, because the task never touches them.
void SetupForm::start(SetupWindow& w) {
  auto origin = onboardAddress(w.text(kSetupAddress));
  if (!origin) {
    w.setText(0, origin.error().text());
    return w.focus(kSetupAddress);
  }
  std::string code = onboardCode(w.text(kSetupCode));
  // An empty result is how onboardCode reports a code it does not accept.
  if (code.empty()) {
    w.setText(0, std::string(kBadCodeWindow));
    return w.focus(kSetupCode);
  }
  auto name = onboardMachineName(w.text(kSetupName), setup_.hostName);
  if (!name) {
    w.setText(0, name.error().text());
    return w.focus(kSetupName);
  }
  bool files = w.ticked(kSetupBoxFiles), power = w.ticked(kSetupBoxPower);
  // With a local package both are off whatever the boxes show.
  bool icon = setup_.local.empty() && w.ticked(kSetupBoxIcon), open = setup_.local.empty() && w.ticked(kSetupBoxOpen);
  setInputsEnabled(w, false);
  {
    // The flags are set before the thread exists. Set afterwards, they could wipe out the done_ of
    // a run that failed at once, and onWake would then never give the inputs back.
    std::lock_guard lk(m_);
    busy_ = true;
    done_ = false;
  }
  // After a failed run the old thread has finished its work but is still joinable, and assigning
  // over a joinable std::thread ends the process.
  if (task_.joinable()) task_.join();
  // The values are copied into the task since start returns long before the install ends. The
  // captured this stays valid because run and the destructor both join.
  task_ = std::thread([this, origin = *origin, code, name = *name, files, power, icon, open] {
    runInstall(origin, code, name, files, power, icon, open);
  });
}

// The body of the install task. Only the result of execute decides between success and failure;
// trouble in the later steps adds a sentence to extra and sets warn, which keeps the window open
// for reading.
void SetupForm::runInstall(const std::string& origin, const std::string& code, const std::string& name, bool files,
                           bool power, bool icon, bool open) {
  onboardRun run;
  run.Origin = origin;
  run.Code = code;
  run.Name = name;
  run.Files = files;
  run.Power = power;
  run.Stage = setup_.stage;
  run.Local = setup_.local;
  run.RunInstaller = setup_.installer ? setup_.installer : Installer(runSystemInstaller);
  run.CheckRelease = setup_.checkRelease ? setup_.checkRelease : systemReleaseCheck();
  run.FetchFFmpeg = fetchReleaseFFmpeg;
  run.Say = [this](const std::string& line) { progress(line, false, false, false); };
  auto ok = run.execute();
  std::string extra;
  bool warn = false;
  // The mark is made only for an agent that came from the local package and was not there before
  // setup, and only when the setup program's path is known.
  if (ok && !setup_.local.empty() && !setup_.agentBefore && !setup_.program.empty()) {
    if (auto m = onboardMarkAdded(setup_.program.parent_path()); !m) {
      extra += " (Uninstalling Halvoran will not remove this computer's agent by itself: " + m.error().text() + ")";
      warn = true;
    }
  }
  if (ok) {
    std::string address = origin + "/";
    if (icon) {
      progress(std::string(kPlacing), false, false, false);
      // A failed icon does not stop the opening step below.
      if (auto s = setup_.placeApp ? setup_.placeApp(address) : obShortcut(address); !s) {
        extra += " The Halvoran icon could not be added: " + s.error().text();
        warn = true;
      }
    }
    if (open) extra += openAfter(address, " Opening Halvoran in your browser...", warn);
  }
  std::string final;
  // extra is still empty here, as both blocks that fill it need ok. The used-up sentence depends
  // on run.claimed, so a failure before that point leaves the user with a code to try again.
  if (!ok) {
    final = "The install did not finish: " + ok.error().text();
    if (run.claimed) final += " The setup code is used up: ask for a new one to try again.";
  } else if (!run.FFmpegLater) {
    // Each piece of extra starts with its own space, so it can follow the full stop directly. For
    // the name Desk 2 and no extra the text ends in "list as Desk 2."
    final = "Installed. This computer now appears in your Halvoran list as " + name + "." + extra;
  } else {
    final = "Installed. Halvoran is fetching its video part in the background: this computer appears in your Halvoran "
            "list as " + name + " in a few minutes." + extra;
  }
  // This must stay the last step: once done is set, the window may close and the user may start
  // another run.
  progress(final, true, ok.has_value(), warn);
}

// What opening after setup gives: the result file for the unelevated setup to open, the
// app window at once (a setup that runs unelevated), or a hint to open it by hand.
std::string SetupForm::openAfter(const std::string& address, const std::string& opening, bool& warn) {
  // The three ways are tried in order, and a result file that cannot be written falls through to
  // the next one.
  if (!setup_.resultFile.empty() && onboardWriteResult(setup_.resultFile, address)) return opening;
  if (setup_.openAtOnce) {
    if (setup_.openApp) {
      setup_.openApp(address);
    } else {
      obAppWindow(address);
    }
    return "";
  }
  // The user has to read this address, so warn stops the window from closing itself.
  warn = true;
  return " To sign in, open " + address + " in your browser.";
}

// Follows the same order as start, but has no fields to check: inputs off, flags set, old thread
// joined, new task started.
void SetupForm::addIcon(SetupWindow& w) {
  bool open = w.ticked(kSetupBoxOpen);
  setInputsEnabled(w, false);
  {
    std::lock_guard lk(m_);
    busy_ = true;
    done_ = false;
  }
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, open] {
    progress(std::string(kPlacing), false, false, false);
    auto address = onboardOpenURL(setup_.existing->address);
    // A bad address is turned into a failed placing, so both kinds of failure end in the one
    // message below.
    Result<void> placed = address ? (setup_.placeApp ? setup_.placeApp(*address) : obShortcut(*address))
                                  : Result<void>(fail(address.error()));
    bool warn = false;
    std::string final;
    if (!placed) {
      final = "The Halvoran icon could not be added: " + placed.error().text();
    } else {
      final = "Done: Halvoran is on the desktop and in the Start menu.";
      // placed can hold only when address did, which is what makes reading *address valid here.
      if (open) final += openAfter(*address, " Opening Halvoran...", warn);
    }
    progress(final, true, placed.has_value(), warn);
  });
}

// Runs on the window's thread after a wake-up. It copies the fields under the lock and lets go
// before it calls the window, so a running task is not held up by the drawing.
void SetupForm::onWake(SetupWindow& w) {
  std::string text;
  bool done, succeeded, warn;
  {
    std::lock_guard lk(m_);
    text = text_;
    done = done_;
    succeeded = succeeded_;
    warn = warn_;
  }
  w.setText(0, text);
  // A line from the middle of a run ends here; what follows happens only for a finished one.
  if (!done) return;
  {
    std::lock_guard lk(m_);
    busy_ = false;
  }
  w.setText(kSetupCancel, "Close");
  if (succeeded) {
    ranOK_ = true;
    // The other inputs were switched off when the run began and are not switched on again after a
    // success.
    w.enable(kSetupInstall, false);
    if (!warn) {
      {
        std::lock_guard lk(m_);
        window_ = nullptr;  // the timer closes it without asking
      }
      w.startCloseTimer(kCloseAfter);
    }
    return;
  }
  // After a failure the form can be used again, so the label and the inputs go back to what a new
  // try needs.
  w.setText(kSetupCancel, "Cancel");
  setInputsEnabled(w, true);
  std::lock_guard lk(m_);
  // With done_ cleared, a second wake-up from the same run only sets the same text again.
  done_ = false;
}

// Builds the window, stays in runSetupWindow until it closes, then waits for the task before it
// returns.
int SetupForm::run() {
  SetupWindowSpec spec = setupWindowSpec(windowFacts(setup_));
  auto icon = embedded::desktopAppIcon();
  // The icon is optional: without a stage folder, without embedded data or after a failed write,
  // spec.icon stays unset and the window opens all the same.
  if (!setup_.stage.empty() && !icon.empty()) {
    fs::path file = setup_.stage / "Halvoran.ico";
    if (writeFile(file, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()), 0644)) spec.icon = file;
  }
  SetupHandlers h;
  h.onCommand = [this](SetupWindow& w, int id) { onCommand(w, id); };
  h.onWake = [this](SetupWindow& w) {
    window_ = &w;
    onWake(w);
  };
  h.mayClose = [this] { return mayClose(); };
  window_ = nullptr;
  auto shown = runSetupWindow(spec, h);
  window_ = nullptr;
  // A window may close as soon as done_ is set, while the task is still on its way out, so it is
  // waited for here.
  if (task_.joinable()) task_.join();
  if (!shown) {
    setupMessage("Halvoran Setup could not open its window.", true);
    return 1;
  }
  // ranOK_ is set in onWake, so a success counts once the window's thread has taken it in.
  return ranOK_ ? 0 : 1;
}

}  // namespace quor::onboard
