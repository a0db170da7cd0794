// Inside the capture: one encoder run, and the state the loop, the readers and the
// session's calls share. Not part of the capture's public face.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/sync.h"
#include "host/video/capture.h"
#include "host/video/switcher.h"
#include "platform/udp.h"

namespace quor::video {

// A run that lasted longer than this was not a failure.
inline constexpr std::chrono::nanoseconds kLongRun = std::chrono::seconds(10);
// The back-off unit, doubled per consecutive failure up to 4 times (4 s).
inline constexpr std::chrono::nanoseconds kBackoffUnit = std::chrono::milliseconds(250);
inline constexpr int64_t kMaxBackoffDoublings = 4;

// One encoder run.
struct ffrun {
  int64_t id = 0;
  std::shared_ptr<ffproc> p;
  std::shared_ptr<platform::LoopbackUdp> conn;
  TimePoint t0{};
  std::string level;
  int64_t frames = 0;  // guarded by the capture's mutex
  // Touched by the run's reader only.
  uint32_t keyTS = 0;
  bool haveKey = false;

  // Kills the process and closes the socket, which ends the reader.
  void dispose() {
    if (p) p->kill();
    if (conn) conn->shutDown();
  }
};

struct capture::Impl : std::enable_shared_from_this<capture::Impl> {
  explicit Impl(CaptureSetup s);

  const CaptureSetup setup;
  bool (*keyStart)(std::span<const uint8_t>) = nullptr;
  bool commandMode = false;

  mutable std::mutex mu;  // guards the fields below up to the atomics
  std::string level;
  std::map<int64_t, std::shared_ptr<ffrun>> runs;
  bool stopped = false;
  std::string screen;
  kfTiming timing;
  std::shared_ptr<kfController> kf;
  int64_t runCounter = 0;

  Signal done;
  Slot<bool> restart;
  rewriter rw;
  std::shared_ptr<switcher> sw;  // made by run

  bool isKeyStart(std::span<const uint8_t> payload) const;
  void noteScreen(const std::string& state);
  bool screenIs(std::string_view state) const;
  void setLevel(const std::string& level);
  void stop();
  void retire(int64_t id);
  void keyframe(bool broken);
  void sawKeyframe(TimePoint t);
  void forceKeyframe(int64_t fps);

  // The supervising loop and its parts (capture_run.cpp).
  void run();
  Result<std::shared_ptr<ffrun>> startRun(const std::string& level);
  void reader(std::shared_ptr<ffrun> r, std::shared_ptr<switcher> s);
  void output(std::span<uint8_t> pkt);
  bool handOver(const std::shared_ptr<ffrun>& a, const std::shared_ptr<ffrun>& b);
  // Waits for the run to end or be replaced; the run that is current at the end (empty
  // when none is), or nothing when the capture stopped.
  enum class Outcome { Stopped, Ended };
  Outcome supervise(std::shared_ptr<ffrun>& cur, int64_t& failures);
  bool waitOrRestart(std::chrono::nanoseconds d);  // false when stopped
};

}  // namespace quor::video
