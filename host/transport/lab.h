// Which retransmission responder a peer connection uses, and the observation aids of
// field tests. Normally the agent's own responder answers NACKs and the stack's built-in
// one refuses every stream; "QUOR_TEST_NACK" can switch retransmission off ("off") or
// hand it to the stack's responder without a budget ("stack").
//
// Threads: labInterceptors is called while a session builds its peer connection.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "host/transport/env.h"
#include "rtc/interceptor.h"

namespace quor::transport {

// The "QUOR_TEST_NACK" value that selects the stack's own responder.
inline constexpr char kStackNackResponder[] = "stack";

struct labChoice {
  rtc::InterceptorFactory nackResponder;  // the agent's responder, or empty
  // The stack's default responder refuses every stream (another answers, or none does).
  bool refuseStackResponder = true;
  // "QUOR_TEST_GCC" = "1": the congestion watch, which needs the transport-wide sequence
  // extension and the "transport-cc" feedback negotiated for video.
  rtc::InterceptorFactory lab;
  bool transportCC = false;
};

// onLost and onNack go to the agent's responder: the session's onKeyframeLost and onLossReport.
labChoice labInterceptors(const GetEnv& getenv, std::function<void()> onLost, std::function<void()> onNack,
                          Clock now = {});

}  // namespace quor::transport

namespace quor::transport {

// The phone's receiver-estimated maximum bitrate, logged for field tests when
// "QUOR_TEST_REMB" is "1": "REMB: %d kbps" at most every 2 s. Any thread.
class rembWatch {
 public:
  explicit rembWatch(const GetEnv& getenv, Clock now = {});
  void note(uint64_t bitsPerSecond);

 private:
  bool on_;
  Clock now_;
  std::mutex mu_;
  std::optional<TimePoint> loggedAt_;
};

}  // namespace quor::transport
