/*
 * Keeps one agent running at a time by looping over launch, watch and back-off until the service
 * has to stop. run first records the clocks, the connection mark and the program's time, and the
 * later checks compare against those records. watch turns each wake-up into GoOn, which leads to
 * another launch, or Stop, which ends run. failures_ links the steps: failed launches and short
 * runs raise it, a longer run or a replacement clears it, and run derives the next delay from it.
 */
#include "host/service/supervisor.h"

#include <algorithm>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace quor::service {
namespace {

class RealClock final : public SupervisorClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  int wait(SteadyTime until, std::initializer_list<SelectCase> cases) override {
    auto left = until - std::chrono::steady_clock::now();
    Deadline d = left <= std::chrono::nanoseconds::zero() ? SteadyClock::now()
                                                          : deadlineIn(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    return select(d, cases);
  }
};

}  // namespace

SupervisorClock& realClock() {
  static RealClock c;
  return c;
}

Supervisor::Supervisor(SupervisorOps ops, SupervisorSettings settings, SupervisorClock& clock)
    : ops_(std::move(ops)), set_(settings), clock_(clock) {
  // Calling an empty std::function throws, so a default is set before log can be used.
  if (!ops_.logf) ops_.logf = [](std::string_view line) { logLine(line); };
}

// A mark dated after the start, or one that changed since the start (its date may lie
// before the start when the wall clock was stepped back meanwhile).
bool Supervisor::connectedSinceStart() {
  auto at = ops_.connectedAt();
  // With no mark at the start, any mark counts. A mark of 10:00 that becomes 09:58 counts too,
  // because it differs from the recorded one.
  return at && (*at > wallStart_ || !markAtStart_ || *at != *markAtStart_);
}

bool Supervisor::fallBackIfNothingWorks() {
  // The window runs from the start of run, so time without a session counts as well. The mark is
  // read last, only once the window has passed.
  if (fellBack_ || clock_.now() - start_ <= set_.giveUp || connectedSinceStart()) return false;
  fellBack_ = true;
  log(gofmt("service: no agent has reached the server in %s; putting the scheduled task back and stopping",
            formatDuration(set_.giveUp)));
  // The task is put back before the agent is ended and the stop requested, so the stop cannot
  // overtake it.
  ops_.restoreTask();
  ops_.kill();
  ops_.stopSelf();
  return true;
}

void Supervisor::run(const Signal& stop, Chan<std::string>& restarts) {
  start_ = clock_.now();
  wallStart_ = clock_.wallNow();
  // Taken before the first launch, so that a mark left by an earlier run is not credited to this
  // one.
  markAtStart_ = ops_.connectedAt();
  imageAtStart_ = ops_.imageTime();
  failures_ = 0;
  while (!stop.closed() && !fallBackIfNothingWorks()) {
    auto session = ops_.session();
    if (!session) {
      if (clock_.wait(clock_.now() + set_.noSession, {onClosed(stop)}) == 0) return;
      continue;
    }
    auto exited = ops_.launch(*session);
    if (!exited) {
      log(gofmt("service: could not start the agent in session %d: %v", *session, exited.error()));
      ++failures_;
    } else {
      ++started_;
      if (watch(stop, restarts, *exited, clock_.now()) == Next::Stop) return;
    }
    // With the defaults, no failures wait 1 s, three wait 8 s, and five or more wait 32 s.
    auto backoff = set_.backoffBase * (int64_t{1} << std::min<int64_t>(failures_, set_.backoffMaxShift));
    if (clock_.wait(clock_.now() + backoff, {onClosed(stop)}) == 0) return;
  }
}

// The restart for a replaced program is asked for once per service run.
void Supervisor::checkImage() {
  if (replaced_) return;
  // An unknown time on either side is no proof of a change; a file missing for a moment is looked
  // at again on the next poll.
  WallTime t = ops_.imageTime();
  // Any other time than at the start: a wall clock stepped back may date the new file earlier.
  if (t == WallTime{} || imageAtStart_ == WallTime{} || t == imageAtStart_) return;
  replaced_ = true;
  log("service: the program on disk has been replaced; asking a helper from the new one to restart me");
  ops_.restartSelf();
}

Supervisor::Next Supervisor::watch(const Signal& stop, Chan<std::string>& restarts,
                                   const std::shared_ptr<Signal>& exited, SteadyTime launched) {
  for (;;) {
    std::optional<std::string> reason;
    switch (clock_.wait(clock_.now() + set_.poll, {onClosed(stop), onRecv(restarts, reason), onClosed(*exited)})) {
      case 0: return Next::Stop;
      case 1:
        if (!reason) return Next::Stop;  // the queue is closed only on the way out
        return replace(stop, restarts, exited, *reason);
      case 2: {
        auto ran = clock_.now() - launched;
        // With the default limit, a run of exactly 30 s still adds a failure, while 31 s resets
        // the count.
        failures_ = ran <= set_.shortRun ? failures_ + 1 : 0;
        log(gofmt("service: the agent exited after %s",
                  formatDuration(std::chrono::round<std::chrono::milliseconds>(ran))));
        return Next::GoOn;
      }
      default:
        if (fallBackIfNothingWorks()) return Next::Stop;
        checkImage();
    }
  }
}

Supervisor::Next Supervisor::replace(const Signal& stop, Chan<std::string>& restarts,
                                     const std::shared_ptr<Signal>& exited, const std::string& reason) {
  log(gofmt("service: starting a new agent (%s)", reason));
  ops_.kill();
  switch (clock_.wait(clock_.now() + set_.killWait, {onClosed(stop), onClosed(*exited)})) {
    case 0: return Next::Stop;
    case 1: break;
    default: log("service: the old agent did not exit within 10 s; starting the new one anyway");
  }
  // Requests queued meanwhile are dropped, since the coming launch asks for the session afresh and
  // one new agent answers them all.
  while (restarts.tryRecv()) {
  }
  failures_ = 0;
  return Next::GoOn;
}

}  // namespace quor::service
