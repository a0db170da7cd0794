// The desktop app on a test X server, driven as a person would: the start page takes a
// typed address, the company's page (a small web application of the test's own on
// 127.0.0.1) gets the computer's name on its own origin and not on a foreign one, a link
// to another site goes to the desktop's opener (a stand-in for xdg-open that records its
// arguments), the next start goes straight to the company and puts the window back at
// its place, and a second start shows the first window and ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "app/core/account.h"
#include "platform/fs.h"
#include "tests/e2e/support/http_server.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using quor::testing::Subprocess;
using quor::testing::TempDir;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

// A web application on 127.0.0.1 that answers every request with one page and remembers
// the requests it saw ("path?query").
class TinyWeb {
 public:
  explicit TinyWeb(std::string page) {
    auto s = quor::testing::HttpServer::start([this, page](const quor::testing::HttpServer::Request& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
      }
      return quor::testing::HttpServer::Response{200, "text/html; charset=utf-8", page};
    });
    if (s) server_ = std::move(*s);
  }
  int port() const { return server_ ? server_->port() : 0; }
  // Whether a request that matches arrived within the wait.
  bool waitFor(const std::regex& re, std::chrono::milliseconds wait) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu_);
        for (const auto& l : seen_) {
          if (std::regex_search(l, re)) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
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

}  // namespace
}  // namespace quor
