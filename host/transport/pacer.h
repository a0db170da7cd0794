// The pacer: spreads the video packets of one session over time with a token bucket whose
// rate follows the quality level's bit rate and the measured input rate, never holding a
// packet longer than 150 ms. It sits in the RTP write path nearest the network (registered
// first), so retransmissions and FEC packets of video streams are paced too. Mode "off"
// (the default) only counts; "always" paces every packet; "lossy" paces from the first
// loss report of the session on.
//
// Threads: write() is called by the writing tasks of every video stream, concurrently;
// a packet that finds the queue empty and the bucket holding it is written downstream at
// once on the caller's thread; the others queue, and one sending task of the pacer's own
// drains the queue and writes them downstream outside the lock. setKbps, noteLoss, hadLoss and summary may be called from
// any thread. close() ends the sending task; call it from any thread but the pacer's own
// downstream writers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "host/transport/env.h"
#include "rtc/interceptor.h"

namespace quor::transport {

// A packet's size on the wire: the header (fixed part, CSRCs, the extension block rounded
// up to a multiple of 4) plus the payload.
size_t rtpWireSize(const rtc::RtpHeader& h, size_t payloadLen);

// The longest a packet waits in the queue.
inline constexpr auto kMaxPacerWait = std::chrono::milliseconds(150);

struct PacerOptions {
  std::string mode = "off";  // "off", "always" or "lossy"
  double factor = 2;         // pacing rate as a multiple of the target bit rate
  Clock now;                 // empty: the steady clock
  // False: no sending task; the owner drains with drainOnce (tests step their own clock).
  bool runTask = true;
};

// "QUOR_TEST_PACE" ("always" or "lossy" set the mode) and "QUOR_TEST_PACE_FACTOR" (a
// number above 0 sets the factor).
PacerOptions pacerOptionsFromEnv(const GetEnv& getenv);

class pacer {
 public:
  explicit pacer(PacerOptions options);
  ~pacer();  // closes
  pacer(const pacer&) = delete;
  pacer& operator=(const pacer&) = delete;

  // Ends the sending task once; queued packets are dropped. Safe to call twice.
  void close();
  void setKbps(int64_t kbps);
  // The phone reported a loss; never cleared.
  void noteLoss();
  bool hadLoss() const;
  // Empty when nothing went through the queue; else "paced N packets (longest wait D),
  // sent M at once".
  std::string summary() const;
  const std::string& mode() const;

  // Writes one packet downstream now (not pacing, or it fits the bucket with nothing queued
  // ahead), or queues a copy of it and returns its wire size.
  Result<size_t> write(const rtc::RtpWriter& next, const rtc::RtpHeader& h, std::span<const uint8_t> payload,
                       const rtc::Attributes& a);

  // One step of the sending task at `now`: sends the head packet when it may go (and
  // returns 0), or returns how long it should wait; nothing when the queue is empty.
  std::optional<std::chrono::nanoseconds> drainOnce(TimePoint now);
  // The pacing rate in bytes per second at this moment (0: not pacing).
  double rate() const;
  size_t queued() const;

  // One interceptor per peer connection, wrapping the writers of video streams.
  rtc::InterceptorFactory factory();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::thread task_;
};

// newPacer: the process's knobs and a running sending task.
std::shared_ptr<pacer> newPacer();

}  // namespace quor::transport
