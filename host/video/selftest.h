// The command-line self-test of the video path ("-selftest 5s"): the encoder runs at the
// configured level with the chosen family and options, sends RTP to a private loopback
// port, and the packets are counted: frames, frame rate, bit rate, packets over 1200
// bytes, H.264 parameter sets and IDR slices. The report goes to standard output; the
// test passes with a frame, at least 75 % of the level's frame rate, no oversize packet,
// and at least one SPS and one IDR.
//
// Threads: runSelfTest blocks its caller; a reader thread of its own drains the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/sync.h"
#include "host/config/config.h"
#include "host/video/encrun.h"
#include "host/video/levels.h"

namespace quor::video {

// The packets of one self-test, counted as they arrive (RTCP already left out).
class selfTestCount {
 public:
  explicit selfTestCount(std::chrono::nanoseconds d) : d_(d) {}
  void add(std::span<const uint8_t> rtp, Deadline at);
  // The first frame has arrived and d has passed since.
  bool done(Deadline now) const { return first_ && now - *first_ >= d_; }
  bool sawFrame() const { return first_.has_value(); }
  // Frames per second over d: the frames that arrived within d of the first one.
  double fps() const;
  // kbit/s from the first frame to the last packet.
  double kbps() const;
  std::optional<std::chrono::nanoseconds> firstFrameAfter(Deadline start) const;

  int64_t frames = 0, framesInD = 0, packets = 0, bytes = 0, bytesSinceFirst = 0, oversize = 0, sps = 0, idr = 0;

 private:
  void nal(uint8_t type);
  std::chrono::nanoseconds d_;
  std::optional<Deadline> first_;
  Deadline last_{};
};

// The verdict lines and the exit code for the counts: "SELFTEST PASS" (0) or "SELFTEST
// FAIL" (1), with the frame-rate warning before it when below 90 %.
int selfTestVerdict(const selfTestCount& c, const Level& level, const std::function<void(const std::string&)>& out);

// The whole self-test; prints to out and returns the exit code.
int runSelfTest(const Config& cfg, std::chrono::nanoseconds d, const encOpts& opts, const ProbeEnv& env,
                const std::function<void(const std::string&)>& out);

}  // namespace quor::video
