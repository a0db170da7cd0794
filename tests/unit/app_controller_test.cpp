/*
 * Drives a Controller through recording doubles for its web view and shell, and checks the calls,
 * log lines and saved account file it leaves behind. The tests play the view's part: pageChanging
 * announces a new document, and onMessage hands over a page's request together with that page's
 * address. start() comes first, and a start page shown later takes requests once about:blank has
 * been announced for it. Recorded calls, the log and the data directory keep their contents from
 * step to step, so tests clear the lists or build fresh objects where earlier steps would blur a
 * result.
 */
#include "app/core/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/core/account.h"
#include "app/core/brand.h"
#include "platform/fs.h"
#include "tests/fakes/temp_dir.h"

namespace quor::app {
namespace {

using quor::testing::TempDir;

const std::string kCompany = "https://acme." + std::string(kAccountDomain) + "/";
// The address that the typed account "beta" must expand to. The trailing slash counts: navigation,
// address() and the saved file are compared with the whole string, while computerOrigins() gives
// the origin without it.
const std::string kOther = "https://beta." + std::string(kAccountDomain) + "/";

// A web view and shell that write down what the controller asks of them.
class Recorder final : public WebView, public Shell {
 public:
  void navigate(const std::string& address) override { calls.push_back("navigate " + address); }
  void showPage(const std::string&) override { calls.push_back("start page"); }
  void runScript(const std::string& script) override { calls.push_back("run " + script); }
  // The id is raised before use, so the first script gets 1 and 0 is never handed out. Removal
  // erases by the same id, which leaves the map holding just the scripts still in force.
  uint64_t addDocumentScript(const std::string& script) override {
    scripts[++last] = script;
    return last;
  }
  void removeDocumentScript(uint64_t id) override { scripts.erase(id); }
  // Kept apart from calls, so an address handed to the shell doesn't disturb checks on
  // calls.back(). The empty result means success; any other text is the reason for a failure, as
  // with startSetup.
  std::string open(const std::string& address) override {
    opened.push_back(address);
    return "";
  }
  std::string startSetup() override {
    calls.push_back("setup");
    return "";
  }
  void box(const std::string& text) override { calls.push_back("box " + text); }

  // The document scripts that give a page the computer's name, by the origin they name.
  std::vector<std::string> computerOrigins() const {
    std::vector<std::string> out;
    for (const auto& [id, s] : scripts) {
      auto at = s.find("window.location.origin===\"");
      // The link script is registered the same way but has no origin test, so it is passed over
      // here.
      if (at == std::string::npos) continue;
      at += 26;
      out.push_back(s.substr(at, s.find('"', at) - at));
    }
    return out;
  }

  std::vector<std::string> calls, opened;
  std::map<uint64_t, std::string> scripts;
  uint64_t last = 0;
};

class ControllerTest : public ::testing::Test {
 protected:
  // Builds and starts a controller, with r_ as both its view and its shell. A second call replaces
  // c_, so a reference from an earlier call must not be used after it.
  Controller& make(std::string address, bool setupBeside = false) {
    c_ = std::make_unique<Controller>(ControllerSettings{data_.path(), setupBeside, std::move(address), "post"}, log_, r_, r_);
    c_->start();
    return *c_;
  }
  std::string log() const { return readFile(data_ / "app.log").value_or(""); }

  // The order of these members matters: log_ needs the directory's path, and c_ comes last so that
  // it is destroyed before the log and the recorder it was given.
  TempDir data_;
  AppLog log_{data_.path()};
  Recorder r_;
  std::unique_ptr<Controller> c_;
};

// Permission depends on the whole origin, that is scheme, host and port, while path and query are
// free. Other kinds of permission get the default answer whatever the address, the company's own
// included.
TEST_F(ControllerTest, ClipboardReadingOnlyForTheCompanysOrigin) {
  using K = PermissionKind;
  using A = PermissionAnswer;
  struct {
    K kind;
    std::string uri;
    A want;
  } cases[] = {
      {K::kClipboardRead, kCompany, A::kAllow},
      {K::kClipboardRead, kCompany + "deep/page?x=1", A::kAllow},
      {K::kClipboardRead, "https://evil.example/", A::kDeny},       // a site the company's page sent the view to
      {K::kClipboardRead, "http://acme." + std::string(kAccountDomain) + "/", A::kDeny},  // another scheme
      {K::kClipboardRead, "https://acme." + std::string(kAccountDomain) + ":8443/", A::kDeny},  // another port
      {K::kClipboardRead, "about:blank", A::kDeny},
      {K::kClipboardRead, "", A::kDeny},
      {K::kOther, "https://evil.example/", A::kDefault},
      {K::kOther, kCompany, A::kDefault},
  };
  Controller& c = make(kCompany);
  for (const auto& tc : cases) EXPECT_EQ(c.onPermission(tc.kind, tc.uri), tc.want) << tc.uri;
  EXPECT_NE(log().find("refused clipboard reading to https://evil.example"), std::string::npos) << log();

  // Without a company address nobody reads the clipboard, the start page included.
  TempDir other;
  // A directory and log of its own keep this controller's files apart from those of the fixture's
  // controller.
  AppLog otherLog(other.path());
  Recorder r;
  Controller none(ControllerSettings{other.path(), false, "", "post"}, otherLog, r, r);
  none.start();
  EXPECT_EQ(none.onPermission(K::kClipboardRead, "about:blank"), A::kDeny);
  EXPECT_EQ(none.onPermission(K::kClipboardRead, kCompany), A::kDeny);
}

TEST_F(ControllerTest, TheComputersNameFollowsTheChosenCompany) {
  // Without a host name the origin checks below would have nothing to find, so the test fails here
  // with the cause and returns at once.
  if (computerName().empty()) GTEST_FAIL() << "this machine has no host name to give";
  Controller& c = make(kCompany);
  EXPECT_EQ(r_.computerOrigins(), std::vector<std::string>{"https://acme." + std::string(kAccountDomain)});
  c.showStart();
  // Stands for the view loading the start page. Until it is announced, a request from about:blank
  // is not yet known to come from that page.
  c.pageChanging("about:blank");
  c.onMessage(R"({"account":"beta"})", "about:blank");
  EXPECT_EQ(r_.calls.back(), "navigate " + kOther);
  EXPECT_EQ(r_.computerOrigins(), std::vector<std::string>{"https://beta." + std::string(kAccountDomain)})
      << "the old company's script is gone";
  EXPECT_EQ(c.address(), kOther);
  EXPECT_EQ(readAccountFile(data_.path(), kAccountFile).value_or(""), kOther);
  // The same company chosen again: still one script.
  c.showStart();
  c.pageChanging("about:blank");
  c.onMessage(R"({"account":"beta"})", "about:blank");
  // Choosing the same company must replace its script and not add a second one, or scripts would
  // pile up with every visit to the start page.
  EXPECT_EQ(r_.computerOrigins().size(), 1u);
  EXPECT_EQ(r_.scripts.size(), 2u) << "the link script and one computer-name script";
}

// The start page's requests count only while it is the document: every way of leaving it
// ends them.
TEST_F(ControllerTest, LeavingTheStartPageEndsItsRequests) {
  struct {
    const char* name;
    std::vector<std::string> changes;  // the view's documents after the start page's own load
    bool stillStartPage;
  } cases[] = {
      {"stays", {}, true},
      {"a dropped link", {"https://evil.example/drop"}, false},
      {"the back button to the company", {kCompany}, false},
      {"a page that makes itself blank", {"https://evil.example/", "about:blank"}, false},
      {"a data address", {"data:text/html,x"}, false},
  };
  // Each case gets its own directory, log and recorder, since the "stays" case saves an account
  // that would otherwise be found by the cases after it.
  for (const auto& tc : cases) {
    Recorder r;
    TempDir data;
    AppLog log(data.path());
    // Setup is marked as present, so when the setup request has no effect, the cause is the page
    // and not a missing setup.
    Controller c(ControllerSettings{data.path(), true, kCompany, "post"}, log, r, r);
    c.start();
    c.pageChanging(kCompany);
    c.showStart();
    c.pageChanging("about:blank");  // the start page's own load
    for (const auto& uri : tc.changes) c.pageChanging(uri);
    EXPECT_EQ(c.onStartPage(), tc.stillStartPage) << tc.name;
    r.calls.clear();
    // Both requests claim to come from about:blank in every case. The page that makes itself blank
    // shows why that address is not enough: the controller must remember that the start page was
    // left.
    c.onMessage(R"({"setup":true})", "about:blank");
    c.onMessage(R"({"account":"beta"})", "about:blank");
    if (tc.stillStartPage) {
      // The setup request leaves the start page in place, so the account request after it still
      // counts.
      EXPECT_EQ(r.calls, (std::vector<std::string>{"setup", "navigate " + kOther})) << tc.name;
    } else {
      EXPECT_TRUE(r.calls.empty()) << tc.name;
      // The company address came in through the settings and was not saved by start(), so a file
      // here could only come from the ignored request.
      EXPECT_FALSE(fileExists(data / kAccountFile)) << tc.name;
    }
  }
}

TEST_F(ControllerTest, StartPageRequestsAnsweredOnlyFromTheStartPage) {
  // With no company address start() itself brings up the start page, so showStart() isn't called
  // before the page's load is announced.
  Controller& c = make("", true);
  c.pageChanging("about:blank");
  c.onMessage(R"({"account":"beta"})", "https://evil.example/");  // another document
  c.onMessage(R"({"account":"not an address!"})", "about:blank");
  ASSERT_FALSE(r_.calls.empty());
  // rfind with position 0 compared to 0 means "starts with"; the rest of the message is left open.
  // The refusal is shown by a script in the page, which stays up for another try.
  EXPECT_EQ(r_.calls.back().rfind("run if (window.__halvoranSay) window.__halvoranSay(\"That is not a Halvoran address.", 0), 0u)
      << r_.calls.back();
  EXPECT_TRUE(c.onStartPage());
  c.onMessage(R"({"account":"beta"})", "about:blank");
  EXPECT_EQ(r_.calls.back(), "navigate " + kOther);
  // The accepted choice ends the start page at once, before the view announces the company's
  // document.
  EXPECT_FALSE(c.onStartPage());
}

// For a web address outside the company the user's part decides: a click goes to the shell and is
// refused in the view, a script's navigation stays in the view. Schemes that are not followed are
// logged by scheme alone, with "..." for the rest.
TEST_F(ControllerTest, NavigationsNewWindowsAndOpenRequests) {
  struct {
    std::string uri;
    bool byUser, allowed;
    std::string opened, logged;  // opened: what the shell gets; logged: a line of the log
  } cases[] = {
      {kCompany + "page", true, true, "", ""},
      {"https://other.example/x", false, true, "", ""},  // the page's own script (or a frame's) may go there
      {"https://other.example/x", true, false, "https://other.example/x", ""},
      {"about:blank", false, true, "", ""},
      {"file:///etc/passwd", false, false, "", "did not follow file:..."},
      {"file:///etc/passwd", true, false, "", "did not follow file:..."},
      {"javascript:alert(1)", true, false, "", "did not follow javascript:..."},
      {"ms-settings:privacy", false, false, "", "did not follow ms-settings:..."},
  };
  Controller& c = make(kCompany);
  for (const auto& tc : cases) {
    r_.opened.clear();
    EXPECT_EQ(c.allowNavigation(Navigation{tc.uri, tc.byUser}), tc.allowed) << tc.uri;
    EXPECT_EQ(r_.opened, tc.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.opened}) << tc.uri;
    if (!tc.logged.empty()) {
      EXPECT_NE(log().find(tc.logged), std::string::npos) << tc.logged;
    }
  }

  // New windows never carry a byUser flag: web and mail addresses go to the shell, the others are
  // logged. Spaces and quotes are escaped on the way, so a "b" leaves as a%20%22b%22.
  struct {
    std::string uri, opened, logged;
  } windows[] = {
      {"https://other.example/form?a=1", "https://other.example/form?a=1", ""},
      {"mailto:x@example.org?subject=a \"b\"", "mailto:x@example.org?subject=a%20%22b%22", ""},
      {"file:///C:/x", "", "did not open file:..."},
      {"myapp://open", "", "did not open myapp:..."},
  };
  for (const auto& w : windows) {
    r_.opened.clear();
    c.onNewWindow(w.uri);
    EXPECT_EQ(r_.opened, w.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{w.opened}) << w.uri;
    if (!w.logged.empty()) {
      EXPECT_NE(log().find(w.logged), std::string::npos) << w.logged;
    }
  }

  r_.opened.clear();
  // The backslashes belong to the JSON, so the decoded address ends in x="1 2" and reaches the
  // shell as x=%221%202%22.
  c.onMessage(R"({"open":"https://other.example/q?x=\"1 2\""})", kCompany);
  c.onMessage(R"({"open":"vbscript:msgbox"})", kCompany);
  EXPECT_EQ(r_.opened, std::vector<std::string>{"https://other.example/q?x=%221%202%22"});
  EXPECT_NE(log().find("did not open vbscript:..."), std::string::npos) << log();
}

TEST_F(ControllerTest, SetupOnlyWhenBesideAndItsFailureIsShown) {
  // A shell whose setup always fails, so that each attempt to start it leaves exactly one box to
  // count.
  class FailingSetup final : public Shell {
   public:
    std::string open(const std::string&) override { return ""; }
    std::string startSetup() override { return "no such file"; }
    void box(const std::string& text) override { boxes.push_back(text); }
    std::vector<std::string> boxes;
  } shell;
  Controller beside(ControllerSettings{data_.path(), true, kCompany, "post"}, log_, r_, shell);
  beside.runSetup();
  EXPECT_EQ(shell.boxes, std::vector<std::string>{"Halvoran Setup did not start: no such file"});
  EXPECT_NE(log().find("setup did not start: no such file"), std::string::npos);
  Controller notBeside(ControllerSettings{data_.path(), false, kCompany, "post"}, log_, r_, shell);
  notBeside.runSetup();
  // Still the one box from before: had the second controller tried to start setup, the same
  // failing shell would have added another.
  EXPECT_EQ(shell.boxes.size(), 1u);
}

}  // namespace
}  // namespace quor::app
