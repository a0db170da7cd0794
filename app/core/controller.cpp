/*
 * Decides what the web view shows and what pages may cause, in answer to the host's calls. start
 * installs the link script and the name script before it loads a page. startPage_ gates the start
 * page's requests: showStart raises it, and an accepted address or pageChanging lowers it.
 * Navigations and permissions are judged against s_.address, which setAddress changes together
 * with the name script.
 */
#include "app/core/controller.h"

#include "app/core/account.h"
#include "app/core/links.h"
#include "app/core/startpage.h"

namespace quor::app {
namespace {

// The start page is served from memory under this address.
constexpr std::string_view kStartSource = "about:blank";

// How a refused address is logged: its scheme only, since the rest is the page's.
std::string schemeOnly(std::string_view address) {
  return std::string(address.substr(0, address.find(':'))) + ":...";
}

}  // namespace

Controller::Controller(ControllerSettings settings, const AppLog& log, WebView& view, Shell& shell)
    : s_(std::move(settings)), log_(log), view_(view), shell_(shell) {}

void Controller::start() {
  view_.addDocumentScript(linkScript(s_.postText));
  // Needed even though the address is already held, because this call installs the name script. An
  // empty address has no origin, so no script is added.
  setAddress(s_.address);
  if (!s_.address.empty()) {
    startPage_ = false;
    view_.navigate(s_.address);
    log_.logf("started on %s", s_.address);
  } else {
    showStart();
    log_.logf("started on the start page (no company address yet; setup beside: %v)", s_.setupBeside);
  }
}

// The computer's name goes to the chosen company's origin only: the script made for the
// address before is taken out.
void Controller::setAddress(const std::string& address) {
  if (computerScript_) view_.removeDocumentScript(*computerScript_);
  computerScript_.reset();
  s_.address = address;
  std::string script = computerScript(pageOrigin(address), computerName());
  if (!script.empty()) computerScript_ = view_.addDocumentScript(script);
}

void Controller::showStart() {
  startPage_ = true;
  // Set before showPage, so that a pageChanging call arriving during it is recognised as the start
  // page's own load.
  startLoadPending_ = true;
  view_.showPage(startPageHtml(s_.setupBeside));
}

void Controller::runSetup() {
  if (!s_.setupBeside) return;
  if (auto why = shell_.startSetup(); !why.empty()) {
    log_.logf("setup did not start: %v", why);
    shell_.box("Halvoran Setup did not start: " + why);
  }
}

void Controller::openOutside(const std::string& address) {
  if (auto err = shell_.open(address); !err.empty()) log_.logf("could not open %s: %v", address, err);
}

void Controller::onMessage(std::string_view text, std::string_view source) {
  // Handled before the start-page test because any page may ask to open a link. A message with a
  // non-empty "open" never reaches startRequest.
  if (auto open = openField(text)) {
    if (auto ok = externalOK(*open)) {
      openOutside(*ok);
    } else {
      log_.logf("did not open %s", schemeOnly(*open));
    }
    return;
  }
  if (!startPage_ || source != kStartSource) return;
  auto r = startRequest(text);
  if (!r) return;
  if (r->kind == StartRequest::Kind::Setup) {
    runSetup();
    return;
  }
  onStartRequest(r->text);
}

void Controller::onStartRequest(std::string_view text) {
  auto choice = takeStartPageAddress(s_.appData, text, log_);
  if (!choice) {
    // jsString keeps quotes in the refusal inside the literal; the "if" tolerates a page that has
    // not defined the function.
    view_.runScript("if (window.__halvoranSay) window.__halvoranSay(" + jsString(choice.error().text()) + ");");
    return;
  }
  // Must precede navigate, so that the new page meets the right name script and allowNavigation
  // compares with the new address.
  setAddress(choice->keep);
  startPage_ = false;
  view_.navigate(choice->open);
}

bool Controller::allowNavigation(const Navigation& n) {
  if (!navigationAllowed(n.uri)) {
    log_.logf("did not follow %s", schemeOnly(n.uri));
    return false;
  }
  bool leaves = pageOrigin(n.uri) != pageOrigin(s_.address);
  // Only a person's own step is diverted; redirects and script navigations to another origin are
  // followed in the view.
  if (n.byUser && leaves) {
    onNewWindow(n.uri);
    return false;
  }
  return true;
}

void Controller::pageChanging(std::string_view uri) {
  if (!startPage_) return;
  bool ownLoad = uri == kStartSource || uri.starts_with("data:");
  // The pending flag excuses one load. A later "about:blank" or "data:" load counts as leaving the
  // start page.
  if (startLoadPending_ && ownLoad) {
    startLoadPending_ = false;
    return;
  }
  startPage_ = false;
  startLoadPending_ = false;
}

void Controller::onNewWindow(std::string_view uri) {
  if (auto ok = externalOK(uri)) {
    openOutside(*ok);
  } else {
    log_.logf("did not open %s", schemeOnly(uri));
  }
}

PermissionAnswer Controller::onPermission(PermissionKind kind, std::string_view uri) {
  if (kind != PermissionKind::kClipboardRead) return PermissionAnswer::kDefault;
  std::string origin = pageOrigin(uri);
  // The tests for empty matter: two addresses without an origin would otherwise compare equal and
  // be allowed.
  if (!s_.address.empty() && !origin.empty() && origin == pageOrigin(s_.address)) return PermissionAnswer::kAllow;
  log_.logf("refused clipboard reading to %s", origin.empty() ? schemeOnly(uri) : origin);
  return PermissionAnswer::kDeny;
}

}  // namespace quor::app
