// Audio capture: the PC's sound from the platform's loopback capture, converted to 16-bit
// PCM (device rate and channels kept) and handed out as a queue of buffers, with silence
// filled in while nothing plays so that the encoder is fed in real time.
//
// Threads: NewAudioCapture starts the capture thread, which opens the device, waits for
// Start and then runs the pump; Start, Stop and Err are called from any thread; the queue
// is read by one consumer (the audio pipe's feeder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "platform/audio.h"

namespace quor::extras {

struct AudioFormat {
  int SampleRate = 0;
  int Channels = 0;
  int Bits = 16;  // the delivered PCM is always 16-bit
};

// How the device's mix format is converted.
struct AudioPlan {
  AudioFormat format;      // delivered
  int srcBytes = 0;        // bytes per source sample
  bool srcFloat = false;
  int blockAlign = 0;      // bytes per source frame
};

// Checks the mix format and plans its conversion to 16-bit PCM.
Result<AudioPlan> planConversion(const platform::WaveFormatExt* mix);
// "32-bit float 48000 Hz 2ch".
std::string describe(const AudioPlan& p);

// Converts samples (little-endian) to 16-bit little-endian PCM, as many as both sides
// hold: float through floatToS16, integers of 2, 3 or 4 bytes by their two most
// significant bytes.
void pcmToS16(std::span<uint8_t> dst, std::span<const uint8_t> src, int bytesPerSample, bool isFloat);
// NaN gives 0; clamped to -1..1, times 32767, rounded half away from zero.
int16_t floatToS16(float v);
// Frames of silence owed after `elapsed` with `frames` delivered: 0 below 60 ms' worth,
// at most 120 ms' worth.
int64_t silenceOwed(std::chrono::nanoseconds elapsed, int64_t frames, int rate);

// The sound encoder's arguments.
std::vector<std::string> audioArgs(const AudioFormat& f, int kbps, const std::string& url);

// A buffer of PCM handed to the consumer: it stays valid until the pump has used 12 more.
using PcmChunk = std::span<const uint8_t>;

// The pump's reusable output buffers, used in turn.
class PcmRing {
 public:
  // Buffers in the ring: more than the queue holds plus one being read and one being filled.
  static constexpr size_t kBuffers = 12;
  // The next buffer, grown to `bytes` when smaller.
  std::span<uint8_t> next(size_t bytes);

 private:
  std::vector<uint8_t> bufs_[kBuffers];
  size_t at_ = 0;
};

// The PCM queue's capacity.
inline constexpr size_t kPcmQueue = 8;

using NowFn = std::function<std::chrono::steady_clock::time_point()>;

// Moves packets from the source to `out` until `stop` closes; silence fills the gaps
// while no packet comes. Returns the source's error that ended it.
Result<void> pump(const Signal& stop, Chan<PcmChunk>& out, PcmRing& ring, platform::PacketSource& src,
                  const AudioPlan& plan, const NowFn& now = std::chrono::steady_clock::now);

class AudioCapture {
 public:
  using Opener = std::function<Result<std::unique_ptr<platform::LoopbackStream>>(const platform::PlanFn&)>;
  // Opens the device on a new capture thread and waits for the outcome.
  static Result<std::unique_ptr<AudioCapture>> NewAudioCapture(Opener open = platform::openLoopback);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Lets the capture run; the queue closes when it ends.
  Result<Chan<PcmChunk>*> Start();
  // Ends the capture and waits until its thread has ended.
  void Stop();
  // The error that ended the pump, if any.
  std::optional<Error> Err();

  const AudioFormat& format() const { return plan_.format; }
  const std::string& source() const { return source_; }
  bool eventDriven() const { return eventDriven_; }

 private:
  AudioCapture() = default;
  void thread(Opener open, std::promise<Result<void>>& opened);

  AudioPlan plan_;
  std::string source_;
  bool eventDriven_ = false;
  Signal begin_, stop_, done_;
  Chan<PcmChunk> out_{kPcmQueue};
  PcmRing ring_;
  std::mutex mu_;
  bool started_ = false;
  std::optional<Error> pumpError_;
  std::thread thread_;
};

}  // namespace quor::extras
