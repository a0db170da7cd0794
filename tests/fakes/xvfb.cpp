#include "tests/fakes/xvfb.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace quor::testing {

using namespace std::chrono_literals;

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto p = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Xvfb picks a free display and names it once it accepts clients. It never resets: by
// default an X server resets when its last client leaves, and a client that connects
// during the reset is refused, which made a test's second connection fail now and then.
Xvfb::Xvfb(const std::string& program, int width, int height)
    : proc_({program, "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
             "-nolisten", "tcp", "-noreset"}) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (display_.empty() && std::chrono::steady_clock::now() < deadline) {
    if (proc_.wait(50ms)) break;
    std::istringstream lines(proc_.output());
    for (std::string l; std::getline(lines, l) && lines.good();) {
      if (!l.empty() && std::all_of(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); })) {
        display_ = ":" + l;
      }
    }
  }
}

Xvfb::~Xvfb() {
  ::kill(proc_.pid(), SIGTERM);
  proc_.wait(10s);
}

}  // namespace quor::testing
