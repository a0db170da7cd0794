// The setup window on Xvfb, filled in and submitted as a person would (xdotool): a wrong
// code is answered in the status line and claims nothing; the right one runs the same
// flow as unattended setup, places the desktop app with its menu entry, and the window
// closes itself after a run with nothing more to read.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/fs.h"
#include "platform/system.h"
#include "tests/e2e/support/agent_process.h"
#include "tests/fakes/onboard_package.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OnboardWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::isElevated()) << "setup installs as root; run the end-to-end tests as root";
    auto xvfb = findProgram("Xvfb");
    ASSERT_TRUE(xvfb) << "Xvfb is not installed (scripts/deps)";
    ASSERT_TRUE(findProgram("xdotool")) << "xdotool is not installed (scripts/deps)";
    x_ = std::make_unique<Xvfb>(*xvfb, 1024, 768);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    fs::create_directories(dl_);
    signaldev::ServerOptions o;
    o.hostTokens = {kAgentToken};
    o.dlDir = dl_;
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    std::string zip = makeZip(linuxPackageEntries(QUOR_SOURCE_DIR));
    nlohmann::json d = releaseFor(zip);
    signRelease(d);
    ASSERT_TRUE(writeFile(dl_ / "quor-agent.zip", zip, 0644));
    ASSERT_TRUE(writeFile(dl_ / "agent.json", d.dump(), 0644));
    fs::create_directories(dir_ / "setup");
    fs::copy_file(binDir() / "quor-host-testkeys", setup_);
  }

  RunResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), *findProgram("xdotool"));
    return runProgram(args, {{"DISPLAY", x_->display()}}, 20s);
  }
  std::string window() {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto r = xdotool({"search", "--onlyvisible", "--name", "^Halvoran Setup$"});
      std::smatch m;
      if (std::regex_search(r.output, m, std::regex(R"((\d+)\n)"))) return m[1];
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }
  // Keys and text go to the focused window through the X test extension, as a keyboard's would.
  void keys(const std::string&, std::vector<std::string> ks) {
    for (auto& k : ks) xdotool({"key", "--clearmodifiers", k});
  }
  void type(const std::string&, const std::string& text) { xdotool({"type", "--delay", "20", text}); }
  // A picture of the screen, kept when QUOR_SCREENSHOTS names a folder.
  void screenshot(const std::string& name) {
    std::string dirName = std::getenv("QUOR_SCREENSHOTS") ? std::getenv("QUOR_SCREENSHOTS") : "";
    auto ffmpeg = findProgram("ffmpeg");
    if (dirName.empty() || !ffmpeg) return;
    runProgram({*ffmpeg, "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1024x768", "-i", x_->display(),
                "-frames:v", "1", (fs::path(dirName) / (name + ".png")).string()},
               {}, 30s);
  }

  TempDir dir_;
  fs::path dl_ = dir_ / "dl";
  fs::path setup_ = dir_ / "setup" / "HalvoranSetup";
  fs::path root_ = dir_ / "root";
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<signaldev::Server> server_;
};

TEST_F(OnboardWindow, FilledInAndSubmittedItInstallsAndPlacesTheApp) {
  Subprocess setup({setup_.string()}, {{"DISPLAY", x_->display()},
                                       {"HOME", dir_.path().string()},
                                       {"HALVORAN_SETUP_ROOT", root_.string()},
                                       {"ProgramData", (dir_ / "programdata").string()},
                                       // a test stop point is for unattended runs only: the window installs
                                       {"HALVORAN_SETUP_STOP", "claim"}});
  std::string w = window();
  ASSERT_FALSE(w.empty()) << setup.output();
  xdotool({"windowfocus", "--sync", w});
  std::this_thread::sleep_for(500ms);
  screenshot("setup-window-empty");

  // The address field has the focus. A code with a letter O in it is answered in the
  // status line and nothing is claimed.
  type(w, server_->httpBase());
  keys(w, {"Tab"});
  type(w, "abcde-fghjo");
  keys(w, {"Tab", "ctrl+a"});
  type(w, "Window PC");
  keys(w, {"Return"});
  std::this_thread::sleep_for(1s);
  screenshot("setup-window-bad-code");
  EXPECT_TRUE(server_->claimedNames().empty());
  EXPECT_FALSE(setup.wait(0ms)) << setup.output();

  // The right code, typed in lower case with a blank: the field takes capitals.
  std::string code = server_->mintSetupCode();
  std::string typed = code;
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  typed[5] = ' ';
  keys(w, {"ctrl+a"});  // the code field has the focus again
  type(w, typed);
  // Untick "Open Halvoran when setup is done": nobody here opens the address afterwards.
  keys(w, {"Tab", "Tab", "Tab", "Tab", "Tab", "space", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Return"});

  // The window closes itself 2.5 s after a run that leaves nothing to read.
  auto status = setup.wait(180s);
  screenshot("setup-window-after");
  ASSERT_TRUE(status) << setup.output();
  EXPECT_EQ(*status, 0) << setup.output();
  EXPECT_EQ(server_->claimedNames(), std::vector<std::string>{"Window PC"});
  auto cfg = nlohmann::json::parse(readFile(root_ / "opt/quor-remote/quor-host.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(cfg.value("deviceName", ""), "Window PC");
  EXPECT_EQ(cfg.value("signal", ""), server_->wsBase());
  // The desktop app, its icon and the company address; the menu entry.
  fs::path app = root_ / "opt/halvoran";
  EXPECT_TRUE(fs::exists(app / "Halvoran"));
  EXPECT_TRUE(fs::exists(app / "Halvoran.ico"));
  EXPECT_EQ(readFile(app / "halvoran-open.json").value_or(""), "{\"url\":\"" + server_->httpBase() + "/\"}");
  std::string entry = readFile(root_ / "usr/share/applications/halvoran.desktop").value_or("");
  EXPECT_NE(entry.find("Exec=" + (app / "Halvoran").string()), std::string::npos) << entry;
}

}  // namespace
}  // namespace quor::testing
