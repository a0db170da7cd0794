// The desktop app's controller, the same on every system: which page the web view shows
// (the company's or the start page), what a page's messages may do, which navigations
// the view follows and which go to the desktop's default handler, which permission a
// page gets, and the computer-name script that follows the chosen company. Each system's
// main only translates its web view's events into these calls and implements WebView
// and Shell (webview.h).
//
// Threads: the window's thread only (the web view's events arrive through its loop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/applog.h"
#include "app/core/webview.h"

namespace quor::app {

struct ControllerSettings {
  std::optional<std::filesystem::path> appData;  // none: nothing is kept
  bool setupBeside = false;
  std::string address;  // the company address chosen at start; may be empty
  // A script function expression taking one text that posts it through the web view's
  // message channel (see linkScript).
  std::string postText;
};

// A navigation the web view is about to make, of its document or of a frame in it (the
// same rules hold for both).
struct Navigation {
  std::string uri;
  bool byUser = false;  // a person followed a link or sent a form
};

enum class PermissionKind { kClipboardRead, kOther };
enum class PermissionAnswer { kDefault, kAllow, kDeny };

class Controller {
 public:
  Controller(ControllerSettings settings, const AppLog& log, WebView& view, Shell& shell);

  // Adds the scripts and shows the first page: the company's, or the start page.
  void start();
  // The start page ("Change company address...").
  void showStart();
  // Starts the setup program when it lies beside ("Set up this computer...").
  void runSetup();

  // A web message's text and the address of the document that posted it.
  void onMessage(std::string_view text, std::string_view source);
  // Whether the view may follow the navigation: schemes other than the web's and the
  // page's own are refused (and logged); a link a person follows to another site goes to
  // the default handler instead.
  bool allowNavigation(const Navigation& n);
  // The view's own document is being replaced by the one at uri (a navigation it
  // follows, the back button, a dropped link): leaving the start page clears its flag.
  void pageChanging(std::string_view uri);
  // A page asked for a new window: never one; a web or mail address goes to the default
  // handler, anything else is refused and logged.
  void onNewWindow(std::string_view uri);
  // A page of the given address asks for a permission: clipboard reading only for the
  // company's own origin, refused (and logged) for every other; the rest is left to the
  // web view.
  PermissionAnswer onPermission(PermissionKind kind, std::string_view uri);

  const std::string& address() const { return s_.address; }
  bool onStartPage() const { return startPage_; }

 private:
  void setAddress(const std::string& address);
  void openOutside(const std::string& address);
  void onStartRequest(std::string_view text);

  ControllerSettings s_;
  const AppLog& log_;
  WebView& view_;
  Shell& shell_;
  bool startPage_ = false;
  bool startLoadPending_ = false;  // the start page's own load has not begun yet
  std::optional<uint64_t> computerScript_;
};

}  // namespace quor::app
