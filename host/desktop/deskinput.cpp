/*
 * Runs input jobs one at a time on a thread that follows the published desktop. A caller places
 * its job in the single slot under mu_, the loop takes it, moves to the wanted desktop, checks the
 * verdict and age, runs it and closes its reply. The condition variable serves both sides: callers
 * waiting for the slot and the thread waiting for work.
 */
#include "host/desktop/deskinput.h"

#include "common/log.h"
#include "common/strings.h"

namespace quor::desk {

// Shared by the caller and the thread, so the reply can still be closed after the caller has given
// up.
struct DeskInputThread::Job {
  std::function<void()> fn;
  Signal reply;
  SteadyClock::time_point at;
  std::atomic<bool> ran{false};
};

DeskInputThread::DeskInputThread(Host host) : host_(std::move(host)) {
  if (!host_.board) host_.board = &currentDesk();
  if (!host_.openInputDesktop) host_.openInputDesktop = [] { return platform::openInputDesktopHandle(); };
  if (!host_.setThreadDesktop) host_.setThreadDesktop = [](platform::DesktopHandle& d) {
    return platform::setThreadDesktop(d);
  };
  if (!host_.foregroundWhat) host_.foregroundWhat = [] { return platform::foregroundWhat(); };
}

// A job still in the slot is not run once ending_ is set, but the join waits for the one in
// progress.
DeskInputThread::~DeskInputThread() {
  {
    std::lock_guard lk(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

DeskInputThread& DeskInputThread::process() {
  // Lives until the process ends; never destroyed, so no exit waits for a hung injection.
  static auto* t = new DeskInputThread();
  return *t;
}

void DeskInputThread::start() {
  std::call_once(once_, [this] {
    Signal ready;
    thread_ = loggedThread("desk input", [this, &ready] {
      ready.close();
      loop();
    });
    ready.wait();
  });
}

void DeskInputThread::loop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ending_ || slot_; });
      if (ending_) return;
      // The move empties the slot, which is what the handing caller and those queued behind it
      // wait for.
      job = std::move(slot_);
    }
    cv_.notify_all();  // the caller learns that its job was taken
    follow();
    runDeskJob(*job);
  }
}

// Moves the thread to the published desktop when it is another one.
void DeskInputThread::follow() {
  std::string want(trimSpace(host_.board->deskNow().Desktop));
  // On an empty or unchanged name the thread stays where it is; names compare without case.
  if (want.empty() || asciiLower(want) == asciiLower(deskName_)) return;
  auto d = host_.openInputDesktop();
  if (!d) {
    std::string line = gofmt("system mode: cannot follow the screen to %q: %v", want, d.error());
    // Each job tries again after a failure, so a repeated message is logged once until it changes
    // or a move succeeds.
    if (line != lastFailure_) logLine(line);
    lastFailure_ = line;
    return;
  }
  if (auto r = host_.setThreadDesktop(**d); !r) {
    std::string line = gofmt("system mode: cannot inject on %q: %v", (*d)->name(), r.error());
    if (line != lastFailure_) logLine(line);
    lastFailure_ = line;
    return;  // the new handle goes with d
  }
  // The thread has already left the previous desktop here; Windows will not close a desktop handle
  // that a thread is still using.
  desk_ = std::move(*d);  // the previous handle is closed here
  deskName_ = desk_->name();
  lastFailure_.clear();
  promptLogged_ = false;
  logPrintf("system mode: input now goes to the %q desktop", deskName_);
}

void DeskInputThread::noteDropped(const char* format) {
  // The count is shared with runDeskJob, and lines appear at drops 1, 50, 100 and so on.
  int64_t n = ++dropped_;
  if (n == 1 || n % kDropLogEvery == 0) logPrintf(format, n);
}

void DeskInputThread::runDeskJob(Job& job) {
  // The verdict is read here, not when the job was queued, because the screen may have locked in
  // between.
  auto [ok, reason] = deskJobOK(job.at, host_.board->verdictNow(), SteadyClock::now());
  if (ok) {
    // Set before the call, so a job that throws still counts as run.
    job.ran = true;
    try {
      job.fn();
    } catch (const std::exception& e) {
      logPrintf("system mode: an injection panicked and was dropped: %v", e.what());
    } catch (...) {
      logPrintf("system mode: an injection panicked and was dropped: %v", "unknown exception");
    }
  } else {
    int64_t n = ++dropped_;
    if (n == 1 || n % kDropLogEvery == 0) logPrintf("system mode: dropped %d input event(s): %s", n, reason);
  }
  job.reply.close();
}

bool DeskInputThread::run(std::function<void()> fn) {
  if (!host_.board->systemMode()) {
    fn();
    return true;
  }
  start();
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  job->at = SteadyClock::now();
  {
    std::unique_lock lk(mu_);
    // One deadline covers both waits: after 1 s spent waiting for a free slot, 0.5 s is left for
    // the thread to take the job.
    Deadline until = deadlineIn(host_.handOver);
    bool handed = cv_.wait_until(lk, until, [&] { return !slot_ || ending_; }) && !ending_;
    if (handed) {
      slot_ = job;
      cv_.notify_all();
      // Another caller may already have filled the slot again, so the test is for this job, not
      // for an empty slot.
      handed = cv_.wait_until(lk, until, [&] { return slot_ != job; });
      if (!handed) slot_.reset();  // not taken: it never runs
    }
    if (!handed) {
      lk.unlock();
      noteDropped("system mode: the input thread did not take %d event(s) in time; dropped");
      return false;
    }
  }
  // False after this timeout does not mean the job was skipped; it may still be running or finish
  // later.
  if (!job->reply.waitFor(host_.jobLimit)) {
    logLine("system mode: an input event took longer than 5 s on the desktop thread");
    return false;
  }
  return job->ran.load();
}

void DeskInputThread::notePromptInput(uint32_t accepted, uint32_t requested, const std::optional<Error>& err) {
  if (!host_.board->systemMode()) return;
  deskState s = host_.board->deskNow();
  if (trimSpace(s.Desktop).empty() || s.Verdict == deskVerdict::Normal) return;
  // A new kind of prompt gets its own log line.
  if (promptSeen_ != s.Verdict) {
    promptSeen_ = s.Verdict;
    promptLogged_ = false;
  }
  bool partial = accepted < requested;
  // Partial deliveries log on the first and every 50th; a full one logs once until the verdict or
  // the desktop changes.
  bool log = partial ? (++partial_ == 1 || partial_ % kDropLogEvery == 0) : !promptLogged_;
  if (!log) return;
  std::string line = gofmt("system mode: input on %q: Windows accepted %d of %d; focus: %s", s.Desktop, accepted,
                           requested, host_.foregroundWhat());
  if (partial) line += gofmt(" [%v]", err);
  logLine(line);
  promptLogged_ = true;
}

}  // namespace quor::desk
