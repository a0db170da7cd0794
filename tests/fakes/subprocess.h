// A child program started by a test, with its standard output and error collected into
// one text as it writes it (a reader thread keeps the pipe empty, so a chatty child never
// blocks on its own log); killed (by its own id) if still running when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace quor::testing {

class Subprocess {
 public:
  // argv[0] is the program's path; env entries are added to (or replace) the test's own.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The exit status (128 + signal for a killed child), or nothing when it still runs after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  // Everything the child wrote so far.
  std::string output() const;
  // Waits until the output contains the text; false at the timeout or when the child ended without it.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void readOutput();
  // After the child has ended: lets the reader take what is left in the pipe.
  void settleOutput();
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::optional<int> status_;
  mutable std::mutex outMu_;
  std::string out_;
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> readerDone_{false};
  std::thread reader_;
};

// Runs a program to its end (killed after the timeout) and returns status and output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult runProgram(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// build/bin, where the programs and tests land.
std::filesystem::path binDir();

}  // namespace quor::testing
