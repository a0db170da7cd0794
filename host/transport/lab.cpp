/*
 * Turns test variables into a choice of interceptors for a peer connection, the agent's own
 * retransmission responder unless a variable says otherwise, and logs the receiver's bitrate
 * estimate at a limited pace.
 */
#include "host/transport/lab.h"

#include "common/log.h"
#include "host/transport/gcc.h"
#include "host/transport/rtx.h"

namespace quor::transport {

labChoice labInterceptors(const GetEnv& getenv, std::function<void()> onLost, std::function<void()> onNack,
                          Clock now) {
  labChoice c;
  if (getenv("QUOR_TEST_GCC") == "1") {
    c.lab = gccFactory();
    c.transportCC = true;
  }
  std::string nack = getenv("QUOR_TEST_NACK");
  // Both test values return before rtxFactory() is reached, so nackResponder stays empty and
  // onLost and onNack are dropped unused.
  if (nack == "off") {
    logPrintf("TEST: not answering retransmission requests");
    return c;
  }
  if (nack == kStackNackResponder) {
    logPrintf("TEST: the stack's own NACK responder answers retransmission requests (no budget)");
    c.refuseStackResponder = false;
    return c;
  }
  c.nackResponder = rtxFactory(rtxOptions{std::move(now), std::move(onLost), std::move(onNack)});
  return c;
}

}  // namespace quor::transport

namespace quor::transport {

namespace {
// REMB lines are logged at most this often per session.
constexpr auto kRembLogEvery = std::chrono::seconds(2);
}  // namespace

rembWatch::rembWatch(const GetEnv& getenv, Clock now)
    : on_(getenv("QUOR_TEST_REMB") == "1"), now_(now ? std::move(now) : systemClock()) {}

void rembWatch::note(uint64_t bitsPerSecond) {
  if (!on_) return;
  TimePoint t = now_();
  {
    // The check and the new time share one lock, so of several callers at once only one logs; the
    // printing stays outside it.
    std::lock_guard lk(mu_);
    if (loggedAt_ && t - *loggedAt_ < kRembLogEvery) return;
    loggedAt_ = t;
  }
  logPrintf("REMB: %d kbps", bitsPerSecond / 1000);
}

}  // namespace quor::transport
