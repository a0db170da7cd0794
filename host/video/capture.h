// The capture runner: one per session. It starts ffmpeg on the screen, reads the RTP that
// ffmpeg sends to a private loopback port, watches it for frame ends and keyframes, hands
// it through the stream switcher (which renumbers it) to the session's video track, and
// keeps the encoder running: it restarts a run that exits (backing off when runs keep
// failing), follows the desktop state, and replaces the running encoder without a gap
// when the quality changes or a fresh keyframe is wanted.
//
// Wiring: fill a CaptureSetup, make the capture, call run() on a thread of its own (it
// returns once stop() has been called), call setLevel/keyframe/desktopChanged
// from any thread, and stop() when the session ends. The playout-delay hint is not the
// capture's: an interceptor of the session's connection writes it (playout.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/config/config.h"
#include "host/video/ffargs.h"
#include "host/video/ffproc.h"
#include "host/video/keyframe.h"
#include "host/video/playout.h"

namespace quor::video {

// The session's local video track. writeRtp is called one packet at a time, in order.
struct VideoTrack {
  virtual ~VideoTrack() = default;
  virtual std::string mimeType() const = 0;  // "video/H264" or "video/H265"
  // A renumbered RTP packet; the stack stamps the negotiated payload type and SSRC.
  virtual void writeRtp(std::span<const uint8_t> rtpPacket) = 0;
};

// What the session gives a capture. Fields below the line have working defaults.
struct CaptureSetup {
  Config cfg;                                          // Config.FFmpeg, Encoder, FFmpegDebug, Monitor, RateMode
  std::shared_ptr<VideoTrack> track;                   // the video track
  std::string level = "hi";                            // the session's quality level
  std::function<void(const std::string&)> onScreen;    // told when the screen state changes
  bool hevc = false;                                   // the session's codec is H.265
  std::function<void(int64_t kbps)> pace;              // the pacer's target rate; empty without a pacer

  // ---
  FFmpegHost host;                                     // desktop state and the process starter
  // How command lines are built; kfMode "command" also pipes ffmpeg's standard input.
  // A screen of 0x0 is asked of the system at every run start.
  CmdlineEnv cmdline = defaultCmdline();
  encOpts encoder;                                     // the encoder options chosen at start-up
  int64_t fpsCeiling = 60;                             // the frame-rate ceiling of keyframe commands
  kfMemory* margins = &kfMemory::process();            // where keyframe margins are remembered
  bool switchBreak = switchBreakFromEnv();             // "QUOR_SWITCH_BREAK" is "1": end the old run first

  static CmdlineEnv defaultCmdline();
  static bool switchBreakFromEnv();
};

// The back-off after a run ends: the consecutive-failure count after a run that lasted
// ranFor (nothing: no run could be started), and the wait for a count.
int64_t nextFailures(int64_t failures, std::optional<std::chrono::nanoseconds> ranFor);
std::chrono::nanoseconds backoffDelay(int64_t failures);

class capture {
 public:
  explicit capture(CaptureSetup setup);
  ~capture();  // stops
  capture(const capture&) = delete;
  capture& operator=(const capture&) = delete;

  // The supervising loop; returns once stop() has been called.
  void run();
  // A quality change: new runs use the level; the running encoder is replaced.
  void setLevel(const std::string& level);
  // A keyframe is wanted; broken when a packet the phone needs was refused.
  void keyframe(bool broken);
  // The reader saw the first packet of a keyframe at t.
  void sawKeyframe(TimePoint t);
  // Asks the running encoder by command for a keyframe at frame rate fps.
  void forceKeyframe(int64_t fps);
  // Ends the capture: every run's process is killed.
  void stop();
  // The screen state ("ok", "prompt", "locked", "protected", ...).
  void noteScreen(const std::string& state);
  // The desktop changed: the loop looks at the desktop state again.
  void desktopChanged();

  std::string screen() const;
  std::string level() const;
  // Runs whose process is alive.
  size_t runCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quor::video
