// One continuous RTP stream out of many encoder runs. Every ffmpeg run numbers its own
// packets; the switcher decides whose packets go out, holds a starting run's packets
// until the running one has finished its frame, and swaps without a gap. The rewriter
// gives all runs one unbroken sequence-number space and a timestamp line that follows
// wall-clock time across runs. Packets are RTP bytes, changed in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quor::video {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class rewriter {
 public:
  // Starts at random values.
  rewriter();
  // Starts at the given values: the first packet gets seqStart + 1 and, when it is the
  // first of all, the timestamp tsStart.
  rewriter(uint16_t seqStart, uint32_t tsStart);

  // Renumbers one packet in place; false (and nothing changed) when it is too short for
  // an RTP header.
  bool rewrite(std::span<uint8_t> packet, TimePoint now);
  // The next packet starts a new run: its timestamp maps to just after the last one sent
  // plus the wall-clock time in between.
  void newRun() { inRun_ = false; }

 private:
  uint16_t seq_ = 0;
  uint32_t outTS_ = 0;
  std::optional<TimePoint> lastWall_;
  uint32_t srcBase_ = 0;
  uint32_t outBase_ = 0;
  bool inRun_ = false;
};

class switcher {
 public:
  // Sends one rewritten packet on. Called one at a time and in the order the packets
  // were rewritten, but never under the switcher's lock: rewritten packets wait in a
  // hand-off queue that one thread at a time empties (the live run's packet goes out
  // directly when nothing waits), so the send path (interceptors, SRTP, the socket) runs
  // outside it.
  using Out = std::function<void(std::span<uint8_t> packet)>;
  // Disposes of a run the switcher has replaced; always called on a task of its own.
  using Retired = std::function<void(int64_t runId)>;
  // Runs a task (by default on a new detached thread); tests run them when they choose.
  using Spawn = std::function<void(std::function<void()> task)>;

  switcher(rewriter rw, Out out, Retired retired, Spawn spawn = {});
  switcher(const switcher&) = delete;
  switcher& operator=(const switcher&) = delete;

  // A run with this id (> 0) has been started.
  void start(int64_t id);
  // A packet of run id arrived at now. A packet of the live run is rewritten in place.
  void packet(int64_t id, std::span<uint8_t> pkt, TimePoint now);
  // Run id is gone (exited, stopped, or failed to start).
  void ended(int64_t id, TimePoint now);
  // Swaps now if a pending run has packets held.
  bool forceSwap(TimePoint now);
  // id is the run whose packets go out.
  bool live(int64_t id);
  // A pending run has at least one packet held.
  bool ready();

 private:
  void swapLocked(TimePoint now);
  void releaseHeldLocked(TimePoint now);
  void flush(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  int64_t active_ = 0;
  int64_t pending_ = 0;
  std::deque<std::vector<uint8_t>> held_;
  std::deque<std::vector<uint8_t>> outQ_;  // rewritten, waiting to go out
  bool draining_ = false;                  // a thread is sending outside the lock
  std::vector<int64_t> retireQ_;           // replaced runs to hand to retired_
  rewriter rw_;
  Out out_;
  Retired retired_;
  Spawn spawn_;
};

}  // namespace quor::video
