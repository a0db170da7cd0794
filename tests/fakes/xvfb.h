// An X server of the test's own: Xvfb on a display it picks, ended (by its id) with the
// object; and a PATH lookup for the programs tests need.
#pragma once

#include <optional>
#include <string>

#include "tests/fakes/subprocess.h"

namespace quor::testing {

// The program's path on PATH, or nothing.
std::optional<std::string> findProgram(const std::string& name);

class Xvfb {
 public:
  // Starts Xvfb with one screen of the size; display() is empty when it did not start.
  Xvfb(const std::string& program, int width, int height);
  // Ended with a request to stop, so that it removes its socket and lock file.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  std::string output() const { return proc_.output(); }

 private:
  Subprocess proc_;
  std::string display_;
};

}  // namespace quor::testing
