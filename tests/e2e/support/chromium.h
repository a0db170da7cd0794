// Headless Chromium for end-to-end tests, and the private network it runs in.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "common/error.h"
#include "tests/fakes/temp_dir.h"

namespace quor::testing {

// Moves this process into a network namespace of its own, before it starts any thread:
// the threads and children it starts later live there too. Inside are loopback and one
// veth pair with a private address and a default route (a browser gathers candidates
// only on a network that looks connected), so ICE traffic never reaches the machine's
// real interfaces. Needs root.
Result<void> enterPrivateNetwork();

// The private address the namespace gives the browser's interface.
inline constexpr char kPrivateAddress[] = "10.99.0.1";

class Chromium {
 public:
  static constexpr char kProgram[] = "/usr/bin/chromium";

  // Starts the browser on the address with a new profile folder; it runs in a process
  // group of its own, which is ended (by its id) when the object goes.
  static Result<std::unique_ptr<Chromium>> launch(const std::string& url);
  // The same with more switches before the address (a window size, a debugging port).
  static Result<std::unique_ptr<Chromium>> launch(const std::string& url, const std::vector<std::string>& extraArgs);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Whether the browser still runs.
  bool running();
  // The tail of what it wrote to standard output and error.
  std::string logTail(size_t bytes = 4000) const;

 private:
  Chromium() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace quor::testing
