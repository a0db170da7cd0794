// The web phone's clipboard panel and sound meter against the whole system: the
// development signaling server serving the web phone, the quor-host program with sound
// and clipboard on (a private Xvfb, a PulseAudio server of the test's own), and headless
// Chromium opening the phone. Text copied on the PC shows in the phone's panel; a tone
// played on the PC is measured at 440 Hz by the phone's own analyser. The phone reports
// its state once a second.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/e2e/support/agent_process.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/pulse.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::Chromium;
using quor::testing::findProgram;
using quor::testing::PrivateNetwork;
using quor::testing::PulseServer;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr const char* kSecret = quor::testing::kPhoneSecret;
constexpr const char* kDevice = quor::testing::kAgentDevice;

TEST(PhoneExtras, TheClipboardPanelAndTheSoundMeterFollowThePC) {
  if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
  auto ffmpeg = findProgram("ffmpeg");
  auto xvfbProgram = findProgram("Xvfb");
  ASSERT_TRUE(ffmpeg && xvfbProgram && findProgram("xclip") && findProgram("pacat")) << "scripts/deps installs them";
  Xvfb x(*xvfbProgram, 1280, 720);
  ASSERT_FALSE(x.display().empty()) << x.output();
  PulseServer pulse;
  ASSERT_FALSE(pulse.server().empty()) << pulse.output();

  auto server = quor::testing::startDevServer();
  ASSERT_TRUE(server) << server.error().text();

  TempDir dir;
  // Only the agent knows the sound server: the browser must not play into the PC's sink.
  auto started = quor::testing::startAgent(**server, dir.path(), *ffmpeg,
                                           json{{"quality", "med"}, {"audio", true}, {"clipboard", true}},
                                           {{"DISPLAY", x.display()}, {"HOME", dir.path().string()},
                                            {"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(started) << started.error().text();
  Subprocess& agent = **started;

  auto browser = Chromium::launch((*server)->httpBase() + "/?device=" + kDevice + "&secret=" + kSecret + "&report=1");
  if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();
  auto ready = (*server)->waitPhoneReport(
      [](const json& r) {
        return r.contains("clip") && r["clip"].value("available", false) && r["sound"].value("available", false);
      },
      60s);
  ASSERT_TRUE(ready) << "the phone never offered its panels\n" << agent.output() << (*browser)->logTail();
  std::this_thread::sleep_for(1s);  // the clipboard watcher has started

  auto file = dir.write("copied.txt", "copied on the PC for the phone");
  Subprocess copy({*findProgram("xclip"), "-selection", "clipboard", "-quiet", "-i", file.string()},
                  {{"DISPLAY", x.display()}});
  auto shown = (*server)->waitPhoneReport(
      [](const json& r) { return r.contains("clip") && r["clip"].value("pcText", "") == "copied on the PC for the phone"; },
      20s);
  ASSERT_TRUE(shown) << agent.output();
  EXPECT_EQ((*shown)["clip"].value("received", 0), 1);

  // Three seconds of 440 Hz on the PC's default device.
  std::string pcm;
  for (int i = 0; i < 3 * 48000; ++i) {
    auto v = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 440.0 * i / 48000)));
    for (int c = 0; c < 2; ++c) {
      pcm += static_cast<char>(v & 0xFF);
      pcm += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  auto tone = dir.write("tone.raw", pcm);
  Subprocess player({*findProgram("pacat"), "--playback", "--rate=48000", "--channels=2", "--format=s16le", tone.string()},
                    pulse.env());
  auto heard = (*server)->waitPhoneReport(
      [](const json& r) {
        return r.contains("sound") && std::abs(r["sound"].value("peakHz", 0) - 440) <= 10;
      },
      20s);
  ASSERT_TRUE(heard) << agent.output();
  std::printf("phone: sound meter %s\n", (*heard)["sound"].dump().c_str());
  std::string log = agent.output();
  EXPECT_NE(log.find("audio: 32-bit float 48000 Hz 2ch -> 48000 Hz 2 ch s16le (event-driven=true)"), std::string::npos)
      << log;

  browser->reset();
  EXPECT_TRUE(agent.waitForOutput("session closed: ", 30s)) << agent.output();
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(agent.wait(20s)) << agent.output();
}

}  // namespace
}  // namespace quor
