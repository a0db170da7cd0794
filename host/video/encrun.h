// A short encoder run whose pictures are counted: ffmpeg encodes with the command line of
// a family and level and sends RTP to a private loopback port, where a reader notes the
// arrival of every complete frame (an RTP packet with the marker bit). The encoder probes
// and the live capacity measurement are built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "host/config/config.h"
#include "host/video/ffargs.h"
#include "host/video/ffproc.h"
#include "host/video/levels.h"

namespace quor::video {

// Each read of the loopback socket waits at most this long before the process is looked at.
inline constexpr std::chrono::milliseconds kProbeReadDeadline{300};

// What a probe's command line and process are made with.
struct ProbeEnv {
  CmdlineEnv cmdline;  // the screen must be set
  FFmpegHost host;     // desktop state and the process starter
  // The process's environment and knobs, the keyframe mode and capture source start-up
  // chose (empty: "restart", the platform's preferred source), and captureScreen's size.
  static ProbeEnv standard(const std::string& kfMode = "", const std::string& grab = "");
};

// The primary screen; when it cannot be read and "QUOR_TEST_SOURCE" is "testsrc" (no X
// display needed for the synthetic picture), the test picture's fixed size 1280x720.
platform::ScreenSize captureScreen(const GetEnv& getenv);

class countedRun {
 public:
  // Opens the loopback socket and starts the encoder without standard input.
  static Result<std::unique_ptr<countedRun>> start(const Config& cfg, std::string_view family, const Level& level,
                                                   const encOpts& opts, const ProbeEnv& env);
  // Kills the process, waits for it to end and closes the socket.
  ~countedRun();
  countedRun(const countedRun&) = delete;
  countedRun& operator=(const countedRun&) = delete;

  // The arrival time of the next complete frame, or nothing when the deadline passed first.
  std::optional<Deadline> nextFrame(Deadline deadline);
  bool exited() const;
  // The process's standard-error tail.
  std::string tail() const;
  int64_t pid() const;

  struct Impl;

 private:
  explicit countedRun(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::video
