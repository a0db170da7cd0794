// Programs the agent starts and watches (the encoder, probes, the sound encoder): started
// hidden with no console window, standard output discarded or merged into the error pipe,
// standard input piped only when asked for, and ended with the agent when
// killChildrenWithUs (platform/process.h) has been called.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quor::platform {

struct ChildOptions {
  bool pipeStdin = false;    // the caller writes to the child's standard input
  bool mergeStdout = false;  // standard output goes into the error pipe too (else it is discarded)
  // Variables set for the child on top of this process's environment (a name given here
  // replaces the inherited value). Values reach the child as they are, never as code.
  std::vector<std::pair<std::string, std::string>> env;
  // Windows: the desktop the child starts on ("winsta0\\default"); empty: this process's.
  std::string desktop;
};

// How a child ended.
struct ChildExit {
  bool exited = false;  // it returned an exit code (else it was ended by a signal, or could not be waited for)
  int64_t code = 0;     // the exit code (Windows: the 32-bit process exit code)
  int signal = 0;       // the signal that ended it (Linux)
  std::string error;    // waiting failed: why
  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  virtual ~Child() = default;
  virtual int64_t pid() const = 0;
  // Ends the process at once; safe any number of times, from any thread, before or after
  // it has been waited for (a process already reaped is never signalled).
  virtual void kill() = 0;
  // Reads what the child wrote to its error pipe; 0 once the pipe is closed.
  virtual Result<size_t> readErr(std::span<char> buf) = 0;
  virtual bool hasStdin() const = 0;
  virtual Result<void> writeStdin(std::string_view data) = 0;
  virtual void closeStdin() = 0;
  // Waits until the process has ended; called once.
  virtual ChildExit wait() = 0;
};

// Starts program with args (the program's own name is not among them).
Result<std::unique_ptr<Child>> startChild(const std::string& program, const std::vector<std::string>& args,
                                          const ChildOptions& opts = {});

}  // namespace quor::platform
