// The desk input thread: one dedicated thread that runs every injection and cursor query
// as a job, after moving itself to the desktop the desk board has published. Callers hand
// a job over (at most 1.5 s) and wait for it (at most 5 s); a job may finish after its
// caller gave up, so a job owns everything it touches (no references into the caller's
// stack). Outside system mode a job runs on the caller.
//
// Threads: run and notePromptInput's callers: any thread (run blocks as above);
// notePromptInput is meant for the jobs themselves, on the desk input thread. The
// thread's desktop handle and name, the prompt-log state are touched only by the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "host/desktop/desktop.h"
#include "platform/desktop.h"

namespace quor::desk {

// How long a caller waits for the thread to take its job, and then for the job to end.
inline constexpr std::chrono::milliseconds kHandOverLimit{1500};
inline constexpr std::chrono::seconds kJobLimit{5};
// Drops and partial deliveries are logged on the first and every this many.
inline constexpr int64_t kDropLogEvery = 50;

class DeskInputThread {
 public:
  struct Host {
    DeskBoard* board = nullptr;  // default: currentDesk()
    std::function<Result<std::unique_ptr<platform::DesktopHandle>>()> openInputDesktop;  // default: the platform's
    std::function<Result<void>(platform::DesktopHandle&)> setThreadDesktop;            // default: the platform's
    std::function<std::string()> foregroundWhat;                                          // default: the platform's
    std::chrono::nanoseconds handOver = kHandOverLimit;
    std::chrono::nanoseconds jobLimit = kJobLimit;
  };
  DeskInputThread() : DeskInputThread(Host{}) {}
  explicit DeskInputThread(Host host);
  // Ends the thread once its current job is over.
  ~DeskInputThread();
  DeskInputThread(const DeskInputThread&) = delete;
  DeskInputThread& operator=(const DeskInputThread&) = delete;

  // Starts the thread once; later calls do nothing. Returns once the thread is ready.
  void start();
  // Runs the job (onDeskInputThread); true when it ran.
  bool run(std::function<void()> job);
  // Told by a job right after the system took a batch of input.
  void notePromptInput(uint32_t accepted, uint32_t requested, const std::optional<Error>& err);

  int64_t dropped() const { return dropped_.load(); }

  // The process's thread.
  static DeskInputThread& process();

 private:
  struct Job;
  void loop();
  void follow();
  void runDeskJob(Job& job);
  void noteDropped(const char* format);

  Host host_;
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Job> slot_;  // the job being handed over
  bool ending_ = false;
  std::thread thread_;

  std::atomic<int64_t> dropped_{0};
  // The thread's own.
  std::unique_ptr<platform::DesktopHandle> desk_;
  std::string deskName_;
  std::string lastFailure_;
  std::optional<deskVerdict> promptSeen_;
  bool promptLogged_ = false;
  int64_t partial_ = 0;
};

}  // namespace quor::desk
