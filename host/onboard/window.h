// The setup window's logic (the window itself is platform/setupwindow.h): what it shows
// for this computer, and the Install and Add icon actions. One SetupForm per window;
// its handlers run on the window's thread, each run in a task of its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/onboard/onboard.h"
#include "host/onboard/windowspec.h"
#include "platform/setupwindow.h"

namespace quor::onboard {

// What the window starts from; the function values stand in for the system in tests.
struct WindowSetup {
  std::filesystem::path stage;
  std::filesystem::path local;    // the local package folder, or empty
  std::filesystem::path program;  // the setup program
  std::filesystem::path resultFile;  // named by -onboard-result, or empty
  bool agentBefore = false;       // an agent was installed before this setup
  std::optional<Installed> existing;  // its company address and name
  std::string hostName;
  std::string signer;             // who signed the installer (a build setting)
  bool openAtOnce = false;        // the build-time switch: open the address here
  Installer installer;            // none: the system's
  ReleaseCheck checkRelease;      // none: the system's
  std::function<Result<void>(const std::string& address)> placeApp;  // none: obShortcut
  std::function<void(const std::string& address)> openApp;           // none: obAppWindow
};

WindowFacts windowFacts(const WindowSetup& setup);

class SetupForm {
 public:
  explicit SetupForm(WindowSetup setup);
  ~SetupForm();
  // Shows the window until it closes: 0 when a run succeeded, else 1.
  int run();

  void onCommand(platform::SetupWindow& w, int id);
  void onWake(platform::SetupWindow& w);
  bool mayClose();

 private:
  void start(platform::SetupWindow& w);
  void addIcon(platform::SetupWindow& w);
  void runInstall(const std::string& origin, const std::string& code, const std::string& name, bool files, bool power,
                  bool icon, bool open);
  std::string openAfter(const std::string& address, const std::string& opening, bool& warn);
  void progress(const std::string& text, bool done, bool succeeded, bool warn);
  static void setInputsEnabled(platform::SetupWindow& w, bool on);

  WindowSetup setup_;
  std::atomic<platform::SetupWindow*> window_{nullptr};
  std::thread task_;
  std::mutex m_;  // guards the fields below
  std::string text_;
  bool busy_ = false, done_ = false, succeeded_ = false, warn_ = false;
  bool ranOK_ = false;  // window thread only
};

// Places the desktop app and its shortcuts for the address.
Result<void> obShortcut(const std::string& address);
// Opens the address in a browser's app window, or with the system's handler.
Result<void> obAppWindow(const std::string& address);
// After setup, in the unelevated process: the placed desktop app, else the app window.
void obOpenHalvoran(const std::string& address);

}  // namespace quor::onboard
