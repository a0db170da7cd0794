// A child program started by a test, with its standard output and error collected into
// one text; killed (by its own id) if still running when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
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
  void drain();
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::optional<int> status_;
  std::string out_;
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
