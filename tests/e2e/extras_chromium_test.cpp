// Clipboard and sound end to end: the agent's Session with sound and clipboard on, a
// private Xvfb (its clipboard driven with xclip), a PulseAudio server of the test's own
// with a null sink, and headless Chromium as the phone listening with a WebAudio
// analyser. Text copied on the PC reaches the phone once and fast; the phone's text can
// be pasted on the PC and is not echoed; an oversized copy sends nothing; a 440 Hz tone
// played into the sink is heard at 440 Hz while silence gives no peak, and the video
// keeps its frame rate. Prints the sound's latency (median of 10 onsets) and the CPU
// the agent and the sound encoder take.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "host/session/session.h"
#include "tests/e2e/support/session_page.h"
#include "tests/fakes/pulse.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::findProgram;
using quor::testing::PulseServer;
using quor::testing::runProgram;
using quor::testing::SessionPage;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

constexpr int kRate = 48000;
constexpr double kTone = 440.0;
// The tones of the latency measurement: after a lead-in of silence, one short tone a second.
constexpr int kOnsets = 10;
constexpr double kLeadIn = 1.5, kToneLength = 0.3, kTonePeriod = 1.0;

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Processor time (user + system) of a process in seconds; -1 when it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Our child whose command line contains the text (the sound encoder: "libopus").
pid_t childWith(const std::string& text) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && args.find(text) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

class Extras : public SessionPage {
 protected:
  void SetUp() override {
    auto ffmpeg = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    ASSERT_TRUE(ffmpeg && xvfb && findProgram("xclip") && findProgram("pacat")) << "scripts/deps installs them";
    ffmpeg_ = *ffmpeg;
    x_ = std::make_unique<Xvfb>(*xvfb, screenW_, screenH_);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    pulse_ = std::make_unique<PulseServer>();
    ASSERT_FALSE(pulse_->server().empty()) << pulse_->output();
    // The browser must not play what it hears into the PC's own sink (an echo loop): it
    // starts without the server's address, and the agent learns it once the browser runs.
    ::unsetenv("PULSE_SERVER");
    start("extras.html", rtc::PeerConnectionConfig{});
  }
  Result<std::string> answerOffer(const std::string& offer) override {
    ::setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
    return SessionPage::answerOffer(offer);
  }
  void TearDown() override {
    copies_.clear();
    SessionPage::TearDown();
    pulse_.reset();
  }

  Result<std::shared_ptr<rtc::PeerConnection>> makePeer(rtc::PeerConnectionConfig) override {
    Config cfg;
    cfg.FFmpeg = ffmpeg_;
    cfg.Encoder = "x264";
    cfg.DeviceID = "test-pc";
    cfg.DeviceName = "Test PC";
    cfg.Audio = true;
    cfg.Clipboard = true;
    SessionHooks hooks;
    hooks.keepAwake = [](bool) {};
    hooks.iceAddresses = {"127.0.0.1"};
    auto s = Session::NewSession(cfg, {}, level_, nullptr, "h264", hooks);
    if (!s) return fail(s.error());
    session_ = *s;
    return session_->peerConnection();
  }

  // Another program on the PC copies the text.
  void copyOnPC(const std::string& text) {
    auto file = dir_.write("copy" + std::to_string(copies_.size()), text);
    copies_.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{*findProgram("xclip"), "-selection", "clipboard", "-quiet", "-i", file.string()}));
  }
  static std::string pasteOnPC() {
    return runProgram({*findProgram("xclip"), "-selection", "clipboard", "-o"}, {}, 10s).output;
  }
  // The "clip" messages the phone got so far.
  std::vector<json> clipsReceived() {
    std::lock_guard lk(mu);
    return clipsLocked();
  }
  // The same with mu held (inside waitFor).
  std::vector<json> clipsLocked() {
    std::vector<json> out;
    for (const auto& r : reports_) {
      if (r.value("event", "") == "input" && r["msg"].value("type", "") == "clip") out.push_back(r);
    }
    return out;
  }
  std::vector<int64_t> timesOf(const std::string& event) {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (const auto& r : reports_) {
      if (r.value("event", "") == event) out.push_back(r["at"].get<int64_t>());
    }
    return out;
  }
  json ask(const std::string& cmd, const std::string& event) {
    size_t before;
    {
      std::lock_guard lk(mu);
      before = reports_.size();
    }
    command({{"cmd", cmd}});
    json out;
    waitFor([&] {
      for (size_t i = before; i < reports_.size(); ++i) {
        if (reports_[i].value("event", "") == event) {
          out = reports_[i];
          return true;
        }
      }
      return false;
    });
    return out;
  }
  double videoFps(std::chrono::seconds over) {
    json a = ask("stats", "stats");
    std::this_thread::sleep_for(over);
    json b = ask("stats", "stats");
    double secs = (b["at"].get<double>() - a["at"].get<double>()) / 1000;
    return static_cast<double>(video(b, "framesDecoded") - video(a, "framesDecoded")) / secs;
  }
  // Raw stereo s16le: silence, then `count` tones of the length, one each period.
  std::filesystem::path toneFile(double leadIn, int count, double length, double period) {
    auto total = static_cast<size_t>((leadIn + period * count) * kRate);
    std::string pcm(total * 4, '\0');
    for (int k = 0; k < count; ++k) {
      auto from = static_cast<size_t>((leadIn + period * k) * kRate);
      for (size_t i = 0; i < static_cast<size_t>(length * kRate); ++i) {
        auto v = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * kTone * static_cast<double>(i) / kRate)));
        for (size_t c = 0; c < 2; ++c) {
          pcm[(from + i) * 4 + c * 2] = static_cast<char>(v & 0xFF);
          pcm[(from + i) * 4 + c * 2 + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
      }
    }
    return dir_.write("tones" + std::to_string(files_++) + ".raw", pcm);
  }
  std::unique_ptr<Subprocess> play(const std::filesystem::path& file) {
    return std::make_unique<Subprocess>(std::vector<std::string>{*findProgram("pacat"), "--playback", "--rate=48000",
                                                                 "--channels=2", "--format=s16le",
                                                                 "--latency-msec=20", file.string()},
                                        pulse_->env());
  }

  TempDir dir_;
  std::unique_ptr<PulseServer> pulse_;
  std::vector<std::unique_ptr<Subprocess>> copies_;
  int files_ = 0;
};

TEST_F(Extras, ClipboardBothWaysOnceAndWithinTheLimits) {
  LogCapture log;
  ASSERT_TRUE(connected()) << pageErrors() << browser_->logTail();
  auto info = hostInfo("med");
  ASSERT_TRUE(info) << pageErrors();
  EXPECT_EQ((*info)["clip"], true);
  EXPECT_EQ((*info)["audio"], true);
  std::this_thread::sleep_for(1s);  // the watcher has started

  int64_t copiedAt = unixMillis();
  copyOnPC("copied on the PC: grüße ✓");
  ASSERT_TRUE(waitFor([&] { return !clipsLocked().empty(); }, 5s)) << pageErrors();
  json first = clipsReceived()[0];
  EXPECT_EQ(first["msg"]["s"], "copied on the PC: grüße ✓");
  int64_t took = first["at"].get<int64_t>() - copiedAt;
  std::printf("clipboard: PC -> phone in %lld ms\n", static_cast<long long>(took));
  EXPECT_LT(took, 1000);

  // The phone's text lands on the PC's clipboard and is not sent back.
  command({{"cmd", "send"}, {"label", "input"}, {"text", json{{"t", "clip"}, {"s", "typed on the phone"}}.dump()}});
  std::string pasted;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    pasted = pasteOnPC();
    if (pasted == "typed on the phone") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pasted, "typed on the phone");

  // 60 000 bytes copied on the PC: nothing is sent, the line is logged.
  copyOnPC(std::string(60000, 'x'));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(log.contains("clipboard: 60000 bytes is too large to mirror"));
  auto clips = clipsReceived();
  EXPECT_EQ(clips.size(), 1u) << "sent once, never echoed, nothing oversized";
  for (const auto& c : clips) EXPECT_NE(c["msg"]["s"], "typed on the phone");

  // The phone sending too much gets the error.
  command({{"cmd", "send"}, {"label", "input"}, {"text", json{{"t", "clip"}, {"s", std::string(49153, 'y')}}.dump()}});
  auto err = waitReportWhere("input", [](const json& r) { return r["msg"].value("type", "") == "err"; });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["msg"], (json{{"type", "err"}, {"id", 0}, {"msg", "clipboard text too large"}}));
}

TEST_F(Extras, ThePhoneHearsTheToneAndTheVideoKeepsItsRate) {
  ASSERT_TRUE(connected()) << pageErrors() << browser_->logTail();
  ASSERT_TRUE(waitReportWhere("track", [](const json& r) { return r.value("kind", "") == "audio"; }));
  std::this_thread::sleep_for(2s);  // sound flowing (silence), jitter buffer settled

  json quiet = ask("peak", "peak");
  EXPECT_EQ(quiet.value("hz", -1.0), 0.0) << "silence has no peak: " << quiet.dump();
  double fpsBefore = videoFps(4s);

  // A steady tone: the analyser names its pitch.
  auto steady = play(toneFile(0, 1, 3.0, 3.0));
  std::this_thread::sleep_for(1500ms);
  json tone = ask("peak", "peak");
  steady->wait(10s);
  std::this_thread::sleep_for(1s);

  // Ten tones: the onsets at the PC are known from the start of the player.
  auto file = toneFile(kLeadIn, kOnsets, kToneLength, kTonePeriod);
  pid_t encoder = childWith("libopus");
  ASSERT_GT(encoder, 0) << "no sound encoder runs";
  double agent0 = cpuSeconds(::getpid()), enc0 = cpuSeconds(encoder);
  auto wall0 = std::chrono::steady_clock::now();
  size_t soundsBefore = timesOf("sound").size();
  int64_t startedAt = unixMillis();
  auto player = play(file);
  double fpsDuring = videoFps(4s);
  player->wait(20s);
  std::this_thread::sleep_for(1s);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double agentCpu = (cpuSeconds(::getpid()) - agent0) / wall * 100;
  double encCpu = (cpuSeconds(encoder) - enc0) / wall * 100;

  EXPECT_NEAR(tone.value("hz", 0.0), kTone, 10.0) << tone.dump();
  auto sounds = timesOf("sound");
  std::string heard;
  for (auto t : sounds) heard += std::to_string(t - startedAt) + " ";
  heard += "/ quiet: ";
  for (auto t : timesOf("quiet")) heard += std::to_string(t - startedAt) + " ";
  ASSERT_GE(sounds.size(), soundsBefore + kOnsets) << "the phone heard " << sounds.size() - soundsBefore
                                                   << " onsets (ms after the player started): " << heard;
  std::vector<int64_t> latency;
  for (int k = 0; k < kOnsets; ++k) {
    int64_t playedAt = startedAt + static_cast<int64_t>((kLeadIn + kTonePeriod * k) * 1000);
    // The first onset the phone heard after this tone began.
    auto it = std::find_if(sounds.begin() + static_cast<long>(soundsBefore), sounds.end(),
                           [&](int64_t t) { return t >= playedAt; });
    ASSERT_NE(it, sounds.end());
    latency.push_back(*it - playedAt);
  }
  std::sort(latency.begin(), latency.end());
  std::printf("sound: tone heard at %.1f Hz (%.0f dB); latency median %lld ms (min %lld, max %lld) over %d onsets\n",
              tone.value("hz", 0.0), tone.value("db", 0.0), static_cast<long long>(latency[kOnsets / 2]),
              static_cast<long long>(latency.front()), static_cast<long long>(latency.back()), kOnsets);
  std::printf("cpu with sound on: agent %.1f%% of one core, audio ffmpeg %.1f%%; video %.1f fps before, %.1f during\n",
              agentCpu, encCpu, fpsBefore, fpsDuring);
  EXPECT_LT(latency[kOnsets / 2], 1000);
  EXPECT_GE(fpsDuring, 0.9 * fpsBefore);
}

}  // namespace
}  // namespace quor
