// Setup end to end on Linux: the agent program under the setup name, unattended, against
// the dev server as the company's account server. It claims a fresh code, checks the
// signed release and the package, runs the package's own install script as root into a
// temporary root, and the agent installed there starts and joins the dev server under the
// chosen name. A used code and a package with one byte changed are refused and install
// nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/url.h"
#include "host/config/config.h"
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

class OnboardSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::isElevated()) << "setup installs as root; run the end-to-end tests as root";
    fs::create_directories(dl_);
    auto s = startDevServerWithDl();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The setup program: quor-host under the setup name.
    fs::create_directories(dir_ / "setup");
    fs::copy_file(binDir() / "quor-host-testkeys", setup_);
  }

  Result<std::unique_ptr<signaldev::Server>> startDevServerWithDl() {
    signaldev::ServerOptions o;
    o.hostTokens = {kAgentToken};
    o.dlDir = dl_;
    o.stunPort = 0;
    return signaldev::Server::start(o);
  }

  void publish(bool damage) {
    std::string zip = makeZip(linuxPackageEntries(QUOR_SOURCE_DIR));
    nlohmann::json d = releaseFor(zip);
    signRelease(d);
    if (damage) zip[zip.size() / 3] ^= 0x01;
    ASSERT_TRUE(writeFile(dl_ / "quor-agent.zip", zip, 0644));
    ASSERT_TRUE(writeFile(dl_ / "agent.json", d.dump(), 0644));
  }

  RunResult runSetup(const std::string& code, const fs::path& root) {
    return runProgram({setup_.string(), "-onboard-test"},
                      {{"HALVORAN_SETUP_ADDRESS", server_->httpBase()},
                       {"HALVORAN_SETUP_CODE", code},
                       {"HALVORAN_SETUP_NAME", "Onboard PC 1"},
                       {"HALVORAN_SETUP_ROOT", root.string()},
                       {"ProgramData", (dir_ / "programdata").string()}},
                      120s);
  }

  TempDir dir_;
  fs::path dl_ = dir_ / "dl";
  fs::path setup_ = dir_ / "setup" / "HalvoranSetup";
  std::unique_ptr<signaldev::Server> server_;
};

TEST_F(OnboardSetup, UnattendedSetupInstallsAnAgentThatJoinsUnderItsName) {
  publish(false);
  fs::path root = dir_ / "root";
  std::string code = server_->mintSetupCode();
  RunResult r = runSetup(code, root);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"Checking your setup code...", "Checking the release signature...", "Downloading Halvoran 1.0.49...",
                           "Installing (this takes about a minute)...", "OK"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }

  // What the package's script installed: the agent, its private configuration, the
  // autostart entry; the setup log has the script's output.
  fs::path dir = root / "opt/quor-remote";
  EXPECT_EQ(fs::status(dir / "quor-host").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "quor-host.json").permissions() & fs::perms::all, fs::perms(0600));
  auto cfg = nlohmann::json::parse(readFile(dir / "quor-host.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(cfg.value("signal", ""), server_->wsBase());
  EXPECT_EQ(cfg.value("deviceName", ""), "Onboard PC 1");
  EXPECT_EQ(cfg.value("token", "").size(), 64u);
  EXPECT_EQ(cfg.value("files", false), true);
  std::string entry = readFile(root / "etc/xdg/autostart/quor-remote-host.desktop").value_or("");
  std::smatch exec;
  ASSERT_TRUE(std::regex_search(entry, exec, std::regex("\nExec=([^ \n]+) -config ([^ \n]+)\n"))) << entry;
  EXPECT_NE(readFile(dir_ / "programdata/Halvoran/setup.log").value_or("").find("installed the agent in"), std::string::npos);
  // The staging folder, with the credential, is gone.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("halvoran-setup-")) {
      EXPECT_FALSE(fs::exists(e.path() / "credential.txt")) << e.path();
    }
  }

  // The installed agent, started as its autostart entry says, joins under the name.
  auto xvfb = findProgram("Xvfb");
  ASSERT_TRUE(xvfb);
  Xvfb x(*xvfb, 640, 480);
  ASSERT_FALSE(x.display().empty()) << x.output();
  Subprocess agent({exec[1].str(), "-config", exec[2].str()},
                   {{"DISPLAY", x.display()},
                    {"HOME", dir_.path().string()},
                    {"QUOR_TEST_NO_IDENTITY", "1"},
                    {"QUOR_STUN_SERVER", "127.0.0.1:" + std::to_string(server_->stunPort())}});
  std::string device = slugify(platform::hostName().value_or(""));
  bool joined = false;
  for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until && !joined;) {
    joined = server_->waitHost(device, 500ms);
    if (agent.wait(0ms)) break;
  }
  ASSERT_TRUE(joined) << agent.output();
  bool named = false;
  for (const auto& target : server_->hostConnectTargets()) {
    if (target.find("name=Onboard+PC+1") != std::string::npos || target.find("name=Onboard%20PC%201") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(server_->hostConnectTargets());
  agent.kill();

  // The same code again: refused as the server answers, nothing installed.
  fs::path second = dir_ / "root2";
  RunResult again = runSetup(code, second);
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_NE(again.output.find("FAILED: The setup code was refused."), std::string::npos) << again.output;
  EXPECT_FALSE(fs::exists(second / "opt"));
}

TEST_F(OnboardSetup, PackageWithOneByteChangedIsRefusedAndNothingInstalled) {
  publish(true);
  fs::path root = dir_ / "root";
  RunResult r = runSetup(server_->mintSetupCode(), root);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("FAILED: refused: the Halvoran download does not match its signed checksum"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(OnboardSetup, BadInputIsRefusedBeforeTheCodeIsTried) {
  publish(false);
  std::string code = server_->mintSetupCode();
  const std::string base = server_->httpBase();
  struct Case {
    std::string address, code, name, line;
  } cases[] = {
      {"http://acme.halvoran.app", code, "PC", "REFUSED: Halvoran addresses start with https://."},
      {"https://acme.halvoran.app.evil.example", code, "PC", "REFUSED: Halvoran installs only into a Halvoran account"},
      {base, "ABCDE-FGHJI", "PC", "REFUSED: that is not a setup code"},
      {base, code, "Bob's PC", "REFUSED: The name cannot contain quote marks."},
  };
  for (const auto& c : cases) {
    RunResult r = runProgram({setup_.string(), "-onboard-test"},
                             {{"HALVORAN_SETUP_ADDRESS", c.address}, {"HALVORAN_SETUP_CODE", c.code},
                              {"HALVORAN_SETUP_NAME", c.name}, {"HALVORAN_SETUP_ROOT", (dir_ / "root").string()}},
                             60s);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
  }
  EXPECT_TRUE(server_->claimedNames().empty());
  // The code is still good.
  RunResult stop = runProgram({setup_.string(), "-onboard-test"},
                              {{"HALVORAN_SETUP_ADDRESS", server_->httpBase()}, {"HALVORAN_SETUP_CODE", code},
                               {"HALVORAN_SETUP_STOP", "stage"}},
                              60s);
  EXPECT_EQ(stop.status, 0) << stop.output;
  for (const char* line : {"STAGED credential.txt", "STAGED host/quor-host", "STAGED scripts/install-quor.sh", "\nOK\n"}) {
    EXPECT_NE(stop.output.find(line), std::string::npos) << line << "\n" << stop.output;
  }
}

}  // namespace
}  // namespace quor::testing
