// Keyframes on request. The phone asks for one when it cannot decode, and the
// retransmission responder reports a loss it could not repair; these rules decide
// whether a request is honoured now, and the controller places a keyframe a learned
// number of frames ahead when the running encoder takes commands ("command" mode).
// Otherwise ("restart" mode) a fresh encoder run is started and spliced in. Also the
// tests that recognise the first packet of a keyframe in H.264 and H.265 payloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/video/switcher.h"

namespace quor::video {

// The first packet of a keyframe: an IDR slice or a sequence parameter set, alone, first
// in a STAP-A, or starting an FU-A.
bool isKeyframeStart(std::span<const uint8_t> payload);
// The same for H.265: an IRAP picture or VPS/SPS/PPS, alone, first in an aggregation
// packet, or an IRAP picture starting a fragmentation unit.
bool isKeyframeStartH265(std::span<const uint8_t> payload);

// The start-up log line for a mode.
std::string kfModeLine(std::string_view mode);

struct KeyframeProbe {
  std::string mode;    // "command" or "restart"
  std::string reason;  // why not "command"; empty for "command"
};
// Can this ffmpeg be told at run time to make a keyframe? Runs it on a tiny synthetic
// picture with the keyframe filter and options; killed when the limit passes.
KeyframeProbe keyframeProbe(const std::string& ffmpegPath, std::chrono::nanoseconds limit);

// The wait after the last keyframe seen before another one is made: 1 s doubled per
// strike, at most 4 s.
std::chrono::nanoseconds keyframeWait(int64_t strikes);
// Is a keyframe due now? lastKF: when the most recent run started; lastSeen: when a
// keyframe start was last seen; broken: a packet the phone needs was refused.
bool keyframeDue(TimePoint now, TimePoint lastKF, TimePoint lastSeen, bool broken, int64_t strikes);

// The current burst of keyframes made on request.
struct kfEpisode {
  std::optional<TimePoint> made;  // the last one made
  int64_t strikes = 0;            // how many in a row
  // strikes while the last one is less than 5 s old, else 0.
  int64_t current(TimePoint now) const;
};

// The capture's keyframe timing: the fields a request is judged by.
struct kfTiming {
  TimePoint lastKF{};      // when the most recent run was started
  TimePoint lastKFSeen{};  // when a keyframe start was last seen
  bool broken = false;     // a packet the phone needs was refused since the last keyframe
  kfEpisode ep;

  // A keyframe request at now: the line to log when one is to be made, nothing when the
  // request comes too soon and is dropped.
  std::optional<std::string> request(TimePoint now, bool brokenFlag);
  // A keyframe start was seen at t.
  void seen(TimePoint t) {
    lastKFSeen = t;
    broken = false;
  }
};

// The margins controllers reached, per encoder family and frame rate, for the life of the
// process.
class kfMemory {
 public:
  struct Margins {
    int64_t margin = 0;
    int64_t floor = 0;
  };
  std::optional<Margins> get(const std::string& key) const;
  void put(const std::string& key, Margins m);
  // The process's own memory.
  static kfMemory& process();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Margins> m_;
};

class kfController {
 public:
  kfController(std::string_view family, int64_t fps, kfMemory& memory = kfMemory::process());

  struct Request {
    int64_t frame = 0;  // the frame number to make a keyframe
    bool asked = false;
  };
  // Asks for a keyframe frames + margin; not while an earlier one is pending and not yet due.
  Request request(TimePoint now, int64_t frames, int64_t fps);
  // A keyframe start was seen at t.
  void saw(TimePoint t);
  // Keeps the margins for the next controller of this family and frame rate.
  void remember();
  // "keyframes on request: ..." or empty when nothing was asked.
  std::string summary() const;

  int64_t margin() const;
  int64_t floor() const;
  const std::string& key() const { return key_; }

 private:
  kfMemory& memory_;
  const std::string key_;
  mutable std::mutex mu_;
  int64_t margin_ = 0;
  int64_t floor_ = 0;
  bool pending_ = false;
  TimePoint sentAt_{};
  TimePoint due_{};
  int64_t successes_ = 0;
  int64_t asked_ = 0;
  int64_t landed_ = 0;
  int64_t missed_ = 0;
};

// The interactive command that makes frame n a keyframe.
std::string keyframeCommand(int64_t frame);

}  // namespace quor::video
