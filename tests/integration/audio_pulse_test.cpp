// The sound path on a real PulseAudio server of the test's own (a null sink as the
// default device): the loopback capture hears a 440 Hz tone played into the sink and
// fills silence in real time around it; the audio pipe feeds a real ffmpeg and forwards
// its Opus RTP renumbered; and what goes wrong (no server, the device unloaded
// mid-session, an ffmpeg that cannot start or dies) is logged and ends the sound only.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "host/extras/audiopipe.h"
#include "platform/fs.h"
#include "tests/fakes/notes.h"
#include "tests/fakes/pulse.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

namespace quor::extras {
namespace {

using namespace std::chrono_literals;
using quor::testing::findProgram;
using quor::testing::PulseServer;
using quor::testing::runProgram;
using quor::testing::Subprocess;
using quor::testing::TempDir;

constexpr int kRate = 48000;
constexpr double kTone = 440.0;

PulseServer* pulse = nullptr;

// Everything logged so far, one message a line.
std::string logText(const LogCapture& log) {
  std::string out;
  for (const auto& m : log.messages()) out += m + "\n";
  return out;
}
// Waits until a logged message contains the text.
bool logShows(const LogCapture& log, const std::string& part, std::chrono::milliseconds d) {
  for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
    if (log.contains(part)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class AudioPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse = new PulseServer();
    ASSERT_FALSE(pulse->server().empty()) << "pulseaudio did not start (scripts/deps)\n" << pulse->output();
    ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pulse;
    pulse = nullptr;
  }

  // Plays `seconds` of a sine at `freq` (stereo, half scale) into the default sink.
  std::unique_ptr<Subprocess> play(double seconds, double freq = kTone) {
    std::string pcm;
    auto frames = static_cast<int>(seconds * kRate);
    for (int i = 0; i < frames; ++i) {
      auto v = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * freq * i / kRate)));
      for (int c = 0; c < 2; ++c) {
        pcm += static_cast<char>(v & 0xFF);
        pcm += static_cast<char>((v >> 8) & 0xFF);
      }
    }
    auto file = dir.write("tone.raw", pcm);
    // A player buffer large enough not to run dry on a busy machine (a gap would tear the tone).
    return std::make_unique<Subprocess>(std::vector<std::string>{*findProgram("pacat"), "--playback", "--rate=48000",
                                                                 "--channels=2", "--format=s16le", "--latency-msec=200",
                                                                 file.string()},
                                        pulse->env());
  }

  TempDir dir;
};

// The first channel of interleaved stereo 16-bit PCM.
std::vector<int16_t> leftChannel(const std::vector<uint8_t>& b) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 3 < b.size(); i += 4) out.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return out;
}

// The frequency of the loud stretch of samples by its zero crossings; 0 when nothing is loud.
double toneFrequency(const std::vector<int16_t>& s, size_t* loudFrames = nullptr) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) > 4000) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return 0;
  int crossings = 0;
  for (size_t i = first + 1; i <= last; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  if (loudFrames) *loudFrames = last - first;
  return crossings / 2.0 / (static_cast<double>(last - first) / kRate);
}

TEST_F(AudioPulse, TheCaptureHearsAToneAndFillsSilenceAroundIt) {
  auto cap = AudioCapture::NewAudioCapture();
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ((*cap)->source(), "32-bit float 48000 Hz 2ch");
  EXPECT_TRUE((*cap)->eventDriven());
  auto q = (*cap)->Start();
  ASSERT_TRUE(q);
  std::vector<uint8_t> pcm;
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<Subprocess> player;
  while (std::chrono::steady_clock::now() - t0 < 3s) {
    auto c = (*q)->recvUntil(deadlineIn(500ms));
    ASSERT_TRUE(c) << "the capture stalled";
    pcm.insert(pcm.end(), c->begin(), c->end());
    if (!player && std::chrono::steady_clock::now() - t0 > 700ms) player = play(1.0);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (*cap)->Stop();
  EXPECT_FALSE((*cap)->Err());
  auto left = leftChannel(pcm);
  // Real time: silence while nothing plays keeps the count near the clock.
  EXPECT_NEAR(static_cast<double>(left.size()), took * kRate, 0.1 * kRate) << "frames over " << took << " s";
  size_t loud = 0;
  double f = toneFrequency(left, &loud);
  EXPECT_NEAR(f, kTone, 5.0);
  EXPECT_NEAR(static_cast<double>(loud), kRate, 0.1 * kRate) << "one second of tone";
  // Before the tone: silence, exactly zero.
  for (size_t i = 0; i < static_cast<size_t>(kRate / 2) && i < left.size(); ++i) ASSERT_EQ(left[i], 0) << i;
  std::printf("capture: %.2f s gave %zu frames (%.1f%% of real time), tone %.1f Hz over %zu frames\n", took,
              left.size(), 100.0 * static_cast<double>(left.size()) / (took * kRate), f, loud);
}

// What the pipe wrote to the track.
struct TrackLog : quor::testing::Notes {
  std::vector<std::vector<uint8_t>> packets;
  void write(std::span<uint8_t> p) {
    note([&] { packets.emplace_back(p.begin(), p.end()); });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return packets.size();
  }
};

uint16_t seqOf(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t tsOf(const std::vector<uint8_t>& p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
}

TEST_F(AudioPulse, ThePipeSendsOpusRtpThatGrowsWithTheTone) {
  auto ffmpeg = findProgram("ffmpeg");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is needed";
  Config cfg;
  cfg.FFmpeg = *ffmpeg;
  TrackLog track;
  LogCapture log;
  audioPipe pipe(cfg, AudioPipeDeps{[&](std::span<uint8_t> p) { track.write(p); }, {}, platform::openLoopback});
  std::thread run([&] { pipe.run(); });
  ASSERT_TRUE(track.waitFor([&] { return track.packets.size() >= 50; }, 10s)) << logText(log);
  size_t silentEnd = track.count();
  auto player = play(1.0);
  std::this_thread::sleep_for(1500ms);
  pipe.stop();
  run.join();
  std::string text = logText(log);
  EXPECT_NE(text.find("audio: 32-bit float 48000 Hz 2ch -> 48000 Hz 2 ch s16le (event-driven=true)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("audio: ffmpeg exited"), std::string::npos) << "a stop is no exit\n" << text;

  std::lock_guard lk(track.mu);
  const auto& ps = track.packets;
  ASSERT_GT(ps.size(), silentEnd + 50);
  size_t silentBytes = 0, loudest = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(seqOf(ps[i]), static_cast<uint16_t>(seqOf(ps[i - 1]) + 1)) << "continuous numbering at " << i;
      EXPECT_EQ(tsOf(ps[i]) - tsOf(ps[i - 1]), 960u) << "20 ms frames at 48 kHz, at " << i;
    }
    EXPECT_LE(ps[i].size(), 1200u);
    if (i < silentEnd) silentBytes = std::max(silentBytes, ps[i].size());
    else loudest = std::max(loudest, ps[i].size());
  }
  EXPECT_LT(silentBytes, 40u) << "silence encodes to almost nothing";
  EXPECT_GT(loudest, 100u) << "the tone reaches the encoder";
  std::printf("pipe: %zu packets, silence <= %zu bytes, tone up to %zu bytes\n", ps.size(), silentBytes, loudest);
}

// The default sink unloaded mid-session: the server moves the capture to the device that
// is left, and the sound goes on.
TEST_F(AudioPulse, AnUnloadedSinkMovesTheCaptureOn) {
  auto ffmpeg = findProgram("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  auto env = pulse->env();
  auto loaded = runProgram({*findProgram("pactl"), "load-module", "module-null-sink", "sink_name=quor_gone"}, env);
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  std::string module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  ASSERT_EQ(runProgram({*findProgram("pactl"), "set-default-sink", "quor_gone"}, env).status, 0);
  Config cfg;
  cfg.FFmpeg = *ffmpeg;
  TrackLog track;
  LogCapture log;
  audioPipe pipe(cfg, AudioPipeDeps{[&](std::span<uint8_t> p) { track.write(p); }, {}, platform::openLoopback});
  std::thread run([&] { pipe.run(); });
  ASSERT_TRUE(track.waitFor([&] { return track.packets.size() >= 10; }, 10s)) << logText(log);
  ASSERT_EQ(runProgram({*findProgram("pactl"), "unload-module", module}, env).status, 0);
  size_t at = track.count();
  EXPECT_TRUE(track.waitFor([&] { return track.packets.size() >= at + 50; }, 5s)) << logText(log);
  pipe.stop();
  run.join();
  EXPECT_EQ(logText(log).find("audio: capture ended"), std::string::npos) << logText(log);
}

// The sound server going away ends the capture: the pipe logs it, ffmpeg sees the end of
// its input, and the pipe ends by itself.
TEST_F(AudioPulse, TheServerGoingAwayEndsTheSoundOnly) {
  auto ffmpeg = findProgram("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  auto own = std::make_unique<PulseServer>();
  ASSERT_FALSE(own->server().empty()) << own->output();
  ::setenv("PULSE_SERVER", own->server().c_str(), 1);
  Config cfg;
  cfg.FFmpeg = *ffmpeg;
  TrackLog track;
  LogCapture log;
  audioPipe pipe(cfg, AudioPipeDeps{[&](std::span<uint8_t> p) { track.write(p); }, {}, platform::openLoopback});
  std::thread run([&] { pipe.run(); });
  bool flowing = track.waitFor([&] { return track.packets.size() >= 10; }, 10s);
  ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
  ASSERT_TRUE(flowing) << logText(log);
  own.reset();
  EXPECT_TRUE(logShows(log, "audio: capture ended: pa_stream: the recording stream ended", 5s)) << logText(log);
  EXPECT_TRUE(logShows(log, "audio: ffmpeg exited: ", 10s)) << logText(log);
  run.join();
}

TEST(AudioPipeFailures, EachIsLoggedAndTheSessionGoesOn) {
  TempDir dir;
  auto dying = dir.write("dying-ffmpeg", "#!/bin/sh\necho 'Unknown encoder libopus' >&2\nexit 1\n");
  std::filesystem::permissions(dying, std::filesystem::perms::owner_all);
  // A device that always gives silence, so these cases need no sound server.
  auto quiet = [](const platform::PlanFn& plan) -> Result<std::unique_ptr<platform::LoopbackStream>> {
    struct Quiet final : platform::LoopbackStream {
      bool eventDriven() const override { return false; }
      Result<void> startCapture() override { return {}; }
      void stopCapture() override {}
      Result<uint32_t> nextPacketSize() override { return 0u; }
      Result<platform::AudioPacket> getBuffer() override { return platform::AudioPacket{}; }
      void releaseBuffer(uint32_t) override {}
      void waitPacket() override { std::this_thread::sleep_for(10ms); }
    };
    platform::WaveFormatExt mix;
    mix.FormatTag = platform::kWaveFormatPcm;
    mix.Channels = 1;
    mix.SamplesPerSec = 44100;
    mix.BitsPerSample = 16;
    mix.BlockAlign = 2;
    if (auto p = plan(&mix); !p) return fail(p.error());
    return std::unique_ptr<platform::LoopbackStream>(new Quiet());
  };
  auto missing = [](const platform::PlanFn&) -> Result<std::unique_ptr<platform::LoopbackStream>> {
    return fail(platform::comErrorText("IMMDeviceEnumerator::GetDefaultAudioEndpoint", 0x80070490));
  };
  std::vector<std::string> startedWith;
  video::FFmpegHost recording;
  recording.start = [&](const Config&, const std::vector<std::string>& args, bool withStdin,
                        const std::string&) -> Result<std::shared_ptr<video::ffproc>> {
    startedWith = args;
    EXPECT_TRUE(withStdin);
    return fail("fork/exec /nowhere/ffmpeg: no such file or directory");
  };

  struct Case {
    const char* name;
    AudioCapture::Opener open;
    std::string ffmpeg;
    video::FFmpegHost host;
    std::string logged;
  } cases[] = {
      {"no playback device", missing, "ffmpeg", {},
       "audio: IMMDeviceEnumerator::GetDefaultAudioEndpoint: ERROR_NOT_FOUND (no default playback device?) (HRESULT "
       "0x80070490) (continuing without sound)"},
      {"ffmpeg cannot start", quiet, "ffmpeg", recording,
       "audio: ffmpeg: fork/exec /nowhere/ffmpeg: no such file or directory"},
      {"ffmpeg dies", quiet, dying.string(), {}, "audio: ffmpeg exited: Unknown encoder libopus"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.FFmpeg = c.ffmpeg;
    cfg.AudioKbps = 0;
    LogCapture log;
    audioPipe pipe(cfg, AudioPipeDeps{[](std::span<uint8_t>) {}, c.host, c.open});
    std::thread run([&] { pipe.run(); });
    bool logged = logShows(log, c.logged, 10s);
    EXPECT_TRUE(logged) << logText(log);
    run.join();  // ends by itself
  }
  // With no bit rate configured the encoder is asked for 96k.
  ASSERT_FALSE(startedWith.empty());
  EXPECT_EQ(startedWith[15], "96k");
  EXPECT_EQ(startedWith[7], "44100");
  EXPECT_EQ(startedWith[9], "1");
  EXPECT_TRUE(startedWith.back().starts_with("rtp://127.0.0.1:")) << startedWith.back();
}

}  // namespace
}  // namespace quor::extras

namespace quor::extras {
namespace {

// In system mode the sound follows the desktop as the screen does: once the desktop may
// no longer be captured (the lock or sign-in screen), the encoder is fed silence, so none
// of that screen's sound reaches the phone. A loud stand-in device, and a stand-in
// encoder that keeps what it is fed.
TEST(AudioPipeDesk, ALockedDesktopIsSilent) {
  TempDir dir;
  auto fed = dir / "fed.pcm";
  auto keeper = dir.write("keeper", "#!/bin/sh\nexec cat > '" + fed.string() + "'\n");
  std::filesystem::permissions(keeper, std::filesystem::perms::owner_all);
  static const std::vector<int16_t> loud(480, 12000);  // 10 ms of a loud mono signal
  auto device = [](const platform::PlanFn& plan) -> Result<std::unique_ptr<platform::LoopbackStream>> {
    struct Loud final : platform::LoopbackStream {
      bool pending = false;
      bool eventDriven() const override { return false; }
      Result<void> startCapture() override { return {}; }
      void stopCapture() override {}
      Result<uint32_t> nextPacketSize() override { return pending ? 480u : 0u; }
      Result<platform::AudioPacket> getBuffer() override {
        return platform::AudioPacket{reinterpret_cast<const uint8_t*>(loud.data()), 480, 0};
      }
      void releaseBuffer(uint32_t) override { pending = false; }
      void waitPacket() override {
        std::this_thread::sleep_for(10ms);
        pending = true;
      }
    };
    platform::WaveFormatExt mix;
    mix.FormatTag = platform::kWaveFormatPcm;
    mix.Channels = 1;
    mix.SamplesPerSec = 48000;
    mix.BitsPerSample = 16;
    mix.BlockAlign = 2;
    if (auto p = plan(&mix); !p) return fail(p.error());
    return std::unique_ptr<platform::LoopbackStream>(new Loud());
  };
  std::atomic<bool> locked{false};
  video::FFmpegHost desk;
  desk.captureState = [&] { return locked ? video::CaptureState{"locked", false} : video::CaptureState{"ok", true}; };
  Config cfg;
  cfg.FFmpeg = keeper.string();
  audioPipe pipe(cfg, AudioPipeDeps{[](std::span<uint8_t>) {}, desk, device});
  std::thread run([&] { pipe.run(); });
  auto size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(fed, ec);
    return ec ? uintmax_t{0} : n;
  };
  auto grows = [&](uintmax_t past) {
    for (int i = 0; i < 1000 && size() < past; ++i) std::this_thread::sleep_for(10ms);
    return size() >= past;
  };
  bool heard = grows(19200);  // 0.2 s
  locked = true;
  uintmax_t atLock = size();
  bool more = grows(atLock + 4 * 960 + 19200);  // past any chunk in flight, then 0.2 s
  pipe.stop();
  run.join();
  ASSERT_TRUE(heard && more);
  std::string pcm = readFile(fed).value_or("");
  ASSERT_GE(pcm.size(), atLock + 4 * 960 + 19200);
  EXPECT_NE(pcm.substr(0, 19200).find_first_not_of('\0'), std::string::npos) << "the sound before the lock";
  EXPECT_EQ(pcm.substr(atLock + 4 * 960).find_first_not_of('\0'), std::string::npos) << "sound after the lock";
}

}  // namespace
}  // namespace quor::extras
