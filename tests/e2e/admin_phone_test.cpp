// Admin actions from the web phone against the whole system: the development signaling
// server serving the phone, the quor-host program, the privileged helper in its own
// process on its own socket, and headless Chromium signing requests with WebCrypto.
// A support bundle comes back as a zip holding the logs without the token, port-who names
// the dev server's port, a replayed request and one signed by another key are refused,
// and each request leaves one audit line.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/e2e/support/agent_process.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/admin_sign.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tests/fakes/zip_read.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::Chromium;
using quor::testing::findProgram;
using quor::testing::PrivateNetwork;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(AdminPhone, SignedRequestsFromThePhoneReachTheHelperAndAreAudited) {
  if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
  auto ffmpeg = findProgram("ffmpeg");
  auto xvfbProgram = findProgram("Xvfb");
  ASSERT_TRUE(ffmpeg && xvfbProgram && findProgram("ss")) << "scripts/deps installs them";
  Xvfb x(*xvfbProgram, 1280, 720);
  ASSERT_FALSE(x.display().empty()) << x.output();
  auto server = quor::testing::startDevServer();
  ASSERT_TRUE(server) << server.error().text();

  TempDir dir;
  std::string pipe = (dir / "run" / "admin.sock").string();
  auto started = quor::testing::startAgent(**server, dir.path(), *ffmpeg, json{{"quality", "lo"}},
                                           {{"DISPLAY", x.display()}, {"HOME", dir.path().string()},
                                            {"QUOR_ADMIN_PIPE", pipe}});
  ASSERT_TRUE(started) << started.error().text();
  Subprocess& agent = **started;
  Subprocess helper({(quor::testing::binDir() / "quor-admin-helper-test").string(), (dir / "quor-host.json").string(),
                     pipe, quor::testing::kAdminTestPublic});
  ASSERT_TRUE(helper.waitForOutput("admin helper: listening on", 10s)) << helper.output();
  for (int i = 0; i < 200 && !std::filesystem::exists(pipe); ++i) std::this_thread::sleep_for(10ms);

  auto browser = Chromium::launch((*server)->httpBase() + "/?device=" + quor::testing::kAgentDevice +
                                  "&secret=" + quor::testing::kPhoneSecret + "&report=1&scenario=admin&adminkey=" +
                                  urlEncode(quor::testing::kAdminTestPrivate) +
                                  "&otherkey=" + urlEncode(quor::testing::kAdminOtherPrivate));
  if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();
  auto done = (*server)->waitPhoneReport(
      [](const json& r) { return r.contains("scenario") && r["scenario"].is_object() && r["scenario"].value("done", false); },
      120s);
  ASSERT_TRUE(done) << "the admin scenario never finished\n" << agent.output() << helper.output() << (*browser)->logTail();
  const json& sc = (*done)["scenario"];
  std::printf("phone: admin scenario %s\n", sc.dump().c_str());
  EXPECT_TRUE((*done)["admin"].value("helper", false));

  // The bundle: a zip beside the configuration with the logs and no token.
  ASSERT_FALSE(sc["bundle"].contains("error")) << sc["bundle"].dump();
  std::string output = sc["bundle"].value("output", "");
  std::string zip = output.substr(0, output.find('\n'));
  auto entries = quor::testing::readZip(zip);
  EXPECT_TRUE(entries.contains("quor-host.log")) << output;
  EXPECT_TRUE(entries.contains("quor-host.json")) << output;
  for (const auto& [name, body] : entries) {
    EXPECT_EQ(body.find(quor::testing::kAgentToken), std::string::npos) << name;
  }
  // port-who names the dev server's own port.
  std::string port = sc.value("port", "");
  ASSERT_FALSE(port.empty());
  EXPECT_NE(sc["portWho"].value("output", "").find(":" + port), std::string::npos) << sc["portWho"].dump();
  EXPECT_EQ(sc["replay"].value("error", ""), "this request has been seen before");
  EXPECT_EQ(sc["forged"].value("error", ""), "the signature does not verify");

  std::ifstream trail(dir / "quor-admin-audit.log");
  std::vector<json> lines;
  for (std::string l; std::getline(trail, l);) lines.push_back(json::parse(l));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["action"], "support-bundle");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[3]["why"], "the signature does not verify");

  browser->reset();
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(agent.wait(20s)) << agent.output();
}

}  // namespace
}  // namespace quor
