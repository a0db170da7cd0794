// The setup window and the few system facilities setup needs around it: message boxes,
// the elevated relaunch, opening an address, starting a program detached.
//
// The window is described by portable code (texts, fields, boxes, buttons and their
// places in 96-DPI units) and driven through SetupWindow on its own thread; the backend
// (Win32 on Windows, GTK 3 on Linux) only draws it and reports commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quor::platform {

// Control ids: the three fields, the four boxes (101-104), the buttons (1 Install,
// 2 Cancel, 105 Add icon).
enum SetupId : int {
  kSetupInstall = 1,
  kSetupCancel = 2,
  kSetupAddress = 10,
  kSetupCode = 11,
  kSetupName = 12,
  kSetupBoxFiles = 101,
  kSetupBoxPower = 102,
  kSetupBoxIcon = 103,
  kSetupBoxOpen = 104,
  kSetupAddIcon = 105,
};

struct SetupBox {
  int id = 0;
  std::string text;
  int top = 0, height = 20;
  bool ticked = true;
  bool visible = true;
};
struct SetupButton {
  int id = 0;
  std::string text;
  int left = 0;
  bool isDefault = false;
};
struct SetupFieldSpec {
  int id = 0;
  std::string label;
  int labelTop = 0, top = 0, width = 472, height = 24;
  std::string cue;   // shown while empty
  std::string text;  // the starting text
  int maxChars = 0;
  bool upperCase = false;
};

struct SetupWindowSpec {
  std::string className;  // "HalvoranSetup"
  std::string caption;    // "Halvoran Setup"
  int clientWidth = 520, clientHeight = 516;
  int left = 24, width = 472;
  std::string heading;
  int headingTop = 18, headingHeight = 30;
  std::string intro;
  int introTop = 54, introHeight = 36;
  std::vector<SetupFieldSpec> fields;
  std::vector<SetupBox> boxes;
  std::string status;
  int statusTop = 396, statusHeight = 60;
  std::vector<SetupButton> buttons;
  int buttonTop = 466, buttonWidth = 96, buttonHeight = 30;
  std::filesystem::path icon;   // icon file shown by the window (may be empty)
  std::filesystem::path stage;  // a private folder the backend may write into
};

// The open window, as its handlers see it. Every function but wake() is called on the
// window's thread (inside a handler).
class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  virtual std::string text(int id) = 0;
  virtual void setText(int id, const std::string& text) = 0;  // fields, buttons, the status line (id 0)
  virtual bool ticked(int box) = 0;
  virtual void enable(int id, bool on) = 0;
  virtual void focus(int id) = 0;
  virtual void startCloseTimer(std::chrono::milliseconds after) = 0;
  virtual void close() = 0;
  // Any thread: has onWake called on the window's thread soon.
  virtual void wake() = 0;
};

struct SetupHandlers {
  std::function<void(SetupWindow&, int id)> onCommand;  // a button pressed (Enter: the default one)
  std::function<void(SetupWindow&)> onWake;
  std::function<bool()> mayClose;  // the close box and Cancel while busy
};

// Shows the window and runs it on the calling thread until it is closed. An error when
// it cannot be opened.
Result<void> runSetupWindow(const SetupWindowSpec& spec, const SetupHandlers& handlers);

// A message box titled "Halvoran Setup" (error or warning icon).
void setupMessage(const std::string& text, bool error);
// Starts the program again with administrator rights and the arguments, waits for it and
// returns its exit code (nothing when no process came back). Errors: refused or failed.
Result<std::optional<int>> runElevated(const std::filesystem::path& program, const std::vector<std::string>& args);
// Opens the address with the system's default handler.
Result<void> openWithShell(const std::string& address);
// Starts a program with the arguments and does not wait for it.
Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args);
// The open command of the default browser for https addresses (empty when unknown).
std::string defaultBrowserCommand();
// A program's registered path ("msedge.exe"); empty when unknown.
std::string appPath(const std::string& name);
// The security identifier of the user this process runs as ("S-1-5-21-..."); empty
// where there is none (Linux).
std::string currentUserSid();
// The folder named by the known folder ProgramFiles (Linux: "/opt").
std::filesystem::path programFilesDir();

}  // namespace quor::platform
