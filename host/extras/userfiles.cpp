// The worker that does file work as the person signed in at the PC (system mode): one
// thread, started once per process, that takes on the person's identity for good and
// then runs every function it is handed, one after the other.
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "host/extras/files.h"

namespace quor::extras {
namespace {

// Work waiting for the worker; the hand-over blocks beyond this many.
constexpr size_t kQueuedWork = 16;

struct Job {
  const std::function<void()>* fn;
  std::promise<void> done;
};

class UserWorker {
 public:
  // Starts the thread and waits until it acts as the person (or could not).
  Result<void> start(platform::UserIdentity who) {
    std::promise<Result<void>> ready;
    auto outcome = ready.get_future();
    std::thread([this, who = std::move(who), ready = std::move(ready)]() mutable {
      auto acting = platform::actAsUser(who);
      bool ok = acting.has_value();
      ready.set_value(std::move(acting));
      if (ok) loop();
    }).detach();  // runs for the life of the process
    return outcome.get();
  }

  void runAs(const std::function<void()>& fn) {
    Job job{&fn, {}};
    auto done = job.done.get_future();
    queue_.send(&job);
    try {
      done.get();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("files (as the signed-in person): ") + e.what());
    }
  }

 private:
  void loop() {
    while (auto job = queue_.recv()) {
      try {
        (*(*job)->fn)();
        (*job)->done.set_value();
      } catch (...) {
        (*job)->done.set_exception(std::current_exception());
      }
    }
  }

  Chan<Job*> queue_{kQueuedWork};
};

struct Started {
  std::optional<Result<fileRunner>> outcome;
  std::mutex mu;
};

Result<fileRunner> startUserFiles() {
  auto who = platform::signedInUser();
  if (!who) return fail(who.error());
  auto* worker = new UserWorker();  // kept for the life of the process, as its thread is
  if (auto r = worker->start(std::move(*who)); !r) {
    return fail(r.error());  // the thread has ended; the worker object stays unused
  }
  return fileRunner([worker](const std::function<void()>& fn) { worker->runAs(fn); });
}

}  // namespace

Result<std::optional<fileRunner>> filesAsUser(bool systemMode) {
  if (!systemMode) return std::optional<fileRunner>();
  static Started started;
  std::lock_guard lk(started.mu);
  if (!started.outcome) {
    started.outcome = startUserFiles();
    if (*started.outcome) logPrintf("files: in system mode, as the person signed in at the PC");
    else logPrintf("files: off in system mode -- cannot act as the person signed in at the PC: %v", started.outcome->error());
  }
  if (!*started.outcome) return fail(started.outcome->error());
  return std::optional<fileRunner>(**started.outcome);
}

}  // namespace quor::extras
