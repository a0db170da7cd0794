// The desktop app on a test X server, driven as a person would: the start page takes a
// typed address, the company's page (a small web application of the test's own on
// 127.0.0.1) gets the computer's name on its own origin and not on a foreign one, a link
// to another site goes to the desktop's opener (a stand-in for xdg-open that records its
// arguments), the next start goes straight to the company and puts the window back at
// its place, and a second start shows the first window and ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "app/core/account.h"
#include "app/core/placement.h"
#include "platform/clipboard.h"
#include "platform/fs.h"
#include "tests/e2e/support/http_server.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::testing::Subprocess;
using quor::testing::TempDir;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

// A web application on 127.0.0.1 that answers every request with one page (or with what
// its handler gives) and remembers the requests it saw ("path?query") with their cookies.
class TinyWeb {
 public:
  using Request = quor::testing::HttpServer::Request;
  using Response = quor::testing::HttpServer::Response;
  explicit TinyWeb(std::string page)
      : TinyWeb([page](const Request&) { return Response{200, "text/html; charset=utf-8", page, ""}; }) {}
  explicit TinyWeb(std::function<Response(const Request&)> handler) {
    auto s = quor::testing::HttpServer::start([this, handler](const Request& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
        cookies_.push_back(r.cookie);
      }
      return handler(r);
    });
    if (s) server_ = std::move(*s);
  }
  int port() const { return server_ ? server_->port() : 0; }
  // Whether a request that matches arrived within the wait; its cookie header too.
  bool waitFor(const std::regex& re, std::chrono::milliseconds wait, std::string* cookie = nullptr) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < seen_.size(); ++i) {
          if (!std::regex_search(seen_[i], re)) continue;
          if (cookie) *cookie = cookies_[i];
          return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lk(mu_);
    seen_.clear();
    cookies_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_, cookies_;
  std::unique_ptr<quor::testing::HttpServer> server_;  // last: stops before the rest goes
};

// The company's page reports the name it was given, then follows a link to another site
// (which must go to the opener) and, a moment later, goes there by script (which loads
// the foreign page in the window, where the name must be missing).
std::string companyPage(int foreignPort) {
  std::string foreign = "http://localhost:" + std::to_string(foreignPort);
  return "<!doctype html><html><body><a id=out href=\"" + foreign + "/away\">away</a><script>\n"
         "fetch('/report?c=' + encodeURIComponent(String(window.__halvoranComputer))).then(function () {\n"
         "  document.getElementById('out').click();\n"
         "  setTimeout(function () { location.href = '" + foreign + "/visit'; }, 800);\n"
         "});\n</script></body></html>";
}
constexpr char kForeignPage[] =
    "<!doctype html><html><body><script>\n"
    "if (location.pathname === '/visit') fetch('/report?c=' + encodeURIComponent(String(window.__halvoranComputer)));\n"
    "</script></body></html>";

class HalvoranApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quor::testing::PrivateNetwork::error, "");
    auto xvfb = quor::testing::findProgram("Xvfb");
    ASSERT_TRUE(xvfb) << "Xvfb is not installed (scripts/deps)";
    ASSERT_TRUE(quor::testing::findProgram("xdotool")) << "xdotool is not installed (scripts/deps)";
    x_ = std::make_unique<quor::testing::Xvfb>(*xvfb, 1600, 1000);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    std::filesystem::create_directories(dir_ / "stub");
    opened_ = dir_ / "opened.txt";
    auto stub = dir_ / "stub" / "xdg-open";
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    appLog_ = dir_ / "data" / "Halvoran" / "app.log";
  }
  std::unique_ptr<Subprocess> start() {
    std::string path = (dir_ / "stub").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return std::make_unique<Subprocess>(std::vector<std::string>{(quor::testing::binDir() / "Halvoran").string()},
                                        std::map<std::string, std::string>{{"DISPLAY", x_->display()},
                                                                           {"HOME", dir_.path().string()},
                                                                           {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                                                           {"PATH", path}});
  }
  std::string log() const { return readFile(appLog_).value_or(""); }
  bool waitLog(const std::string& text, std::chrono::milliseconds wait = 30s) const {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  quor::testing::RunResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), *quor::testing::findProgram("xdotool"));
    return quor::testing::runProgram(args, {{"DISPLAY", x_->display()}}, 20s);
  }
  // The app's main window (the last one named "Halvoran") once it is mapped.
  std::string window() {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto r = xdotool({"search", "--onlyvisible", "--name", "^Halvoran$"});
      static const std::regex id(R"((\d+)\n)");
      std::string out = r.output;
      std::string last;
      for (std::sregex_iterator it(out.begin(), out.end(), id), end; it != end; ++it) last = (*it)[1];
      if (!last.empty()) return last;
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }
  std::pair<int, int> position(const std::string& w) {
    auto r = xdotool({"getwindowgeometry", w});
    std::smatch m;
    if (!std::regex_search(r.output, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
  }
  // A click inside the page (a person's gesture, which reading the clipboard needs).
  void clickPage(const std::string& w) {
    xdotool({"mousemove", "--window", w, "400", "400"});
    xdotool({"click", "1"});
  }
  fs::path data() const { return dir_ / "data" / "Halvoran"; }
  // Types into the focused field of the page and presses Enter.
  void typeLine(const std::string& w, const std::string& text) {
    xdotool({"mousemove", "--window", w, "400", "300"});
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "15", text});
    xdotool({"key", "Return"});
  }
  static int stop(Subprocess& p) {
    ::kill(p.pid(), SIGTERM);
    return p.wait(20s).value_or(-1);
  }

  TempDir dir_;
  std::unique_ptr<quor::testing::Xvfb> x_;
  std::filesystem::path opened_, appLog_;
};

TEST_F(HalvoranApp, FromTheStartPageToTheCompanyAndBackToItsPlace) {
  TinyWeb foreign(kForeignPage);
  TinyWeb company(companyPage(foreign.port()));
  ASSERT_GT(company.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(company.port()) + "/";
  const std::string name = app::computerName();
  ASSERT_FALSE(name.empty());

  auto first = start();
  ASSERT_TRUE(waitLog("started on the start page (no company address yet; setup beside: false)")) << first->output();
  std::string w = window();
  ASSERT_FALSE(w.empty()) << first->output();

  // A wrong address is answered on the page, and nothing is kept.
  std::this_thread::sleep_for(1s);  // the page's script has run and focused the field
  typeLine(w, "not an address!");
  EXPECT_TRUE(waitLog("start page: refused an address (That is not a Halvoran address. It looks like yourcompany.")) << log();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "Halvoran" / "account.json"));

  typeLine(w, "http://127.0.0.1:" + std::to_string(company.port()));
  ASSERT_TRUE(waitLog("account chosen on the start page: " + address)) << log() << first->output();
  EXPECT_EQ(readFile(dir_ / "data" / "Halvoran" / "account.json").value_or(""), "{\"url\":\"" + address + "\"}");

  // The company's page has the name; the foreign link went to the opener, not the window;
  // the foreign page, once loaded by script, has no name.
  EXPECT_TRUE(company.waitFor(std::regex("^/report\\?c=" + name + "$"), 20s)) << "the company's page got the computer's name";
  auto away = "http://localhost:" + std::to_string(foreign.port()) + "/away";
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (readFile(opened_).value_or("").find(away) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readFile(opened_).value_or(""), away + "\n") << "the foreign link went to the opener, once";
  EXPECT_TRUE(foreign.waitFor(std::regex("^/report\\?c=undefined$"), 20s)) << "a foreign page gets no name";
  EXPECT_FALSE(foreign.waitFor(std::regex("^/away"), 1s)) << "the foreign link was not loaded in the window";

  // Moved, then closed: the place is kept.
  xdotool({"windowmove", w, "210", "120"});
  std::this_thread::sleep_for(500ms);
  auto moved = position(w);
  EXPECT_EQ(stop(*first), 0);

  auto second = start();
  ASSERT_TRUE(waitLog("started on " + address)) << log() << second->output();
  std::string w2 = window();
  ASSERT_FALSE(w2.empty());
  EXPECT_EQ(position(w2), moved) << "the window came back at its place";

  // A third start shows the running window and ends at once.
  auto third = start();
  EXPECT_EQ(third->wait(20s), 0) << third->output();
  EXPECT_TRUE(waitLog("another start: showing this window")) << log();
  EXPECT_EQ(stop(*second), 0);
}


// A page that, on each click, reads the clipboard and reports what it got (or the error's
// name), then runs `after`.
std::string clipboardReader(const std::string& after) {
  return "document.addEventListener('click', function () {\n"
         "  navigator.clipboard.readText().then(function (t) { return fetch('/clip?got=' + encodeURIComponent(t)); },\n"
         "    function (e) { return fetch('/clip?err=' + encodeURIComponent(e.name)); }).then(function () { " + after + " });\n"
         "});\n";
}

// The company's page that reads the clipboard on a click and then sends the view to a
// foreign site by script.
std::string clipboardCompany(int foreignPort) {
  return "<!doctype html><html><body style='height:100vh'><script>\n" +
         clipboardReader("location.href = 'http://localhost:" + std::to_string(foreignPort) + "/visit';") + "fetch('/ready');\n" +
         "</script></body></html>";
}

// The clipboard is read by the company's own page and refused to the site its script
// sends the view to.
TEST_F(HalvoranApp, OnlyTheCompanyReadsTheClipboard) {
  const std::string secret = "clipboard text " + std::to_string(::getpid());
  TinyWeb foreign("<!doctype html><html><body style='height:100vh'><script>\n" + clipboardReader("") + "</script></body></html>");
  TinyWeb company(clipboardCompany(foreign.port()));
  ASSERT_GT(company.port(), 0);
  ASSERT_GT(foreign.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(company.port()) + "/";
  fs::create_directories(data());
  ASSERT_TRUE(app::saveUserAccount(data(), address));
  ::setenv("DISPLAY", x_->display().c_str(), 1);
  auto clip = platform::newClipboard();
  ASSERT_TRUE(clip) << clip.error().text();
  ASSERT_TRUE((*clip)->writeText(secret));

  auto first = start();
  ASSERT_TRUE(waitLog("started on " + address)) << log() << first->output();
  std::string w = window();
  ASSERT_FALSE(w.empty()) << first->output();
  ASSERT_TRUE(company.waitFor(std::regex("^/ready$"), 20s));
  std::string escaped = std::regex_replace(secret, std::regex(" "), "%20");
  clickPage(w);
  EXPECT_TRUE(company.waitFor(std::regex("^/clip\\?got=" + escaped + "$"), 20s)) << ::testing::PrintToString(company.seen());
  ASSERT_TRUE(foreign.waitFor(std::regex("^/visit$"), 20s));
  std::this_thread::sleep_for(1s);  // the foreign page's script has run
  clickPage(w);
  EXPECT_TRUE(foreign.waitFor(std::regex("^/clip\\?err="), 20s)) << ::testing::PrintToString(foreign.seen());
  EXPECT_FALSE(foreign.waitFor(std::regex("^/clip\\?got="), 1s)) << "the foreign site read the clipboard";
  EXPECT_TRUE(waitLog("refused clipboard reading to http://localhost:" + std::to_string(foreign.port()))) << log();
  EXPECT_EQ(stop(*first), 0);
}

// The company's page, kept at its place off every monitor: the window comes back on the
// screen; the page's login cookie lasts to the next start; a file link and a mail link
// with quotes and blanks are handled as outside input.
TEST_F(HalvoranApp, ThePlaceTheLoginAndTheLinksOfTheCompanysPage) {
  TinyWeb company([](const TinyWeb::Request& r) {
    std::string page = "<!doctype html><html><body><a id=f href='file:///etc/passwd'>f</a><script>\n"
                       "window.__halvoranPost({open: 'mailto:x@example.org?subject=a \"b\" c'});\n"
                       "document.getElementById('f').click();\n"
                       "fetch('/ready');\n</script></body></html>";
    TinyWeb::Response resp{200, "text/html; charset=utf-8", page, ""};
    if (r.path == "/") resp.setCookie = "login=kept; Max-Age=3600; Path=/";
    return resp;
  });
  ASSERT_GT(company.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(company.port()) + "/";
  fs::create_directories(data());
  ASSERT_TRUE(app::saveUserAccount(data(), address));
  ASSERT_TRUE(app::writePlacement(data(), {5000, 4000, 800, 600, false}));

  auto first = start();
  ASSERT_TRUE(waitLog("started on " + address)) << log() << first->output();
  std::string cookie = "unset";
  ASSERT_TRUE(company.waitFor(std::regex("^/$"), 20s, &cookie));
  EXPECT_EQ(cookie, "") << "nothing kept yet";
  std::string w = window();
  ASSERT_FALSE(w.empty()) << first->output();
  EXPECT_TRUE(waitLog("the remembered place 5000,4000 800x600 is on no monitor; the window opens at 400,200 800x600")) << log();
  auto [x, y] = position(w);
  EXPECT_TRUE(x >= 0 && x <= 1600 - app::kGripWidth && y >= 0 && y <= 1000 - app::kGripHeight)
      << "the window is on the screen: " << x << "," << y;
  ASSERT_TRUE(company.waitFor(std::regex("^/ready$"), 20s));

  // Outside input: the file link is refused and logged; the mail address reaches the
  // opener as one argument, its quotes and blanks encoded.
  EXPECT_TRUE(waitLog("did not open file:...")) << log();
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (!readFile(opened_).value_or("").empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readFile(opened_).value_or(""), "mailto:x@example.org?subject=a%20%22b%22%20c\n");
  EXPECT_EQ(stop(*first), 0);

  // The login lasts: the next start sends the cookie, kept in a file only the user reads.
  company.forget();
  auto second = start();
  ASSERT_TRUE(company.waitFor(std::regex("^/$"), 30s, &cookie)) << log() << second->output();
  EXPECT_EQ(cookie, "login=kept");
  struct stat st {};
  ASSERT_EQ(::stat((data() / "cookies.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stop(*second), 0);
}

// "Change company address..." to a second company, whose page then sends the view to the
// first company's site by script: the first company no longer gets the computer's name.
TEST_F(HalvoranApp, TheComputersNameGoesOnlyToTheChosenCompany) {
  const std::string name = app::computerName();
  ASSERT_FALSE(name.empty());
  TinyWeb first("<!doctype html><html><body><script>\n"
                "fetch('/report?c=' + encodeURIComponent(String(window.__halvoranComputer)));\n</script></body></html>");
  int firstPort = first.port();
  TinyWeb second("<!doctype html><html><body><script>\n"
                 "fetch('/report?c=' + encodeURIComponent(String(window.__halvoranComputer))).then(function () {\n"
                 "  location.href = 'http://127.0.0.1:" + std::to_string(firstPort) + "/visit';\n});\n</script></body></html>");
  ASSERT_GT(firstPort, 0);
  ASSERT_GT(second.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(firstPort) + "/";
  const std::string next = "http://localhost:" + std::to_string(second.port()) + "/";
  fs::create_directories(data());
  ASSERT_TRUE(app::saveUserAccount(data(), address));

  auto run = start();
  ASSERT_TRUE(waitLog("started on " + address)) << log() << run->output();
  std::string w = window();
  ASSERT_FALSE(w.empty()) << run->output();
  ASSERT_TRUE(first.waitFor(std::regex("^/report\\?c=" + name + "$"), 20s)) << "the first company has the name";

  // The window's menu: the title bar's menu button, left of the three window buttons
  // that the title bar shows when no window manager runs.
  auto geometry = xdotool({"getwindowgeometry", w}).output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
  int width = std::stoi(m[1]);
  xdotool({"mousemove", "--window", w, std::to_string(width - 156), "28"});
  xdotool({"click", "1"});
  std::this_thread::sleep_for(500ms);
  xdotool({"key", "Down"});
  xdotool({"key", "Return"});
  std::this_thread::sleep_for(1500ms);  // the start page's script has run and focused the field
  typeLine(w, next);
  ASSERT_TRUE(waitLog("account chosen on the start page: " + next)) << log();
  EXPECT_TRUE(second.waitFor(std::regex("^/report\\?c=" + name + "$"), 20s)) << "the second company has the name";
  EXPECT_TRUE(first.waitFor(std::regex("^/visit$"), 20s));
  EXPECT_TRUE(first.waitFor(std::regex("^/report\\?c=undefined$"), 20s)) << ::testing::PrintToString(first.seen());
  auto seen = first.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/report?c=" + name), 1) << "the name went to the first company once";
  EXPECT_EQ(stop(*run), 0);
}

}  // namespace
}  // namespace quor
