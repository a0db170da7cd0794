// The process-wide log: one line per event, "YYYY/MM/DD HH:MM:SS message", written to
// every sink (standard error until the role sets its own). Thread-safe; a line is
// written whole.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/gofmt.h"

namespace quor {

using LogSink = std::function<void(std::string_view line)>;

// Writes one message (a newline is added when it does not end in one).
void logLine(std::string_view message);

template <class... A>
void logPrintf(std::string_view format, const A&... args) {
  logLine(gofmt(format, args...));
}

// The line prefix for a local time: "2026/12/15 01:54:39 ".
std::string logPrefix(std::time_t t);

// The local calendar time of t. std::localtime shares one buffer; every user in the
// process goes through this lock.
std::tm localTime(std::time_t t);

// Replaces the sinks; each receives whole lines including the prefix and newline.
void setLogSinks(std::vector<LogSink> sinks);
std::vector<LogSink> logSinks();
// A sink that writes to a C stream (not owned; flushed after each line).
LogSink streamSink(std::FILE* f);
// A sink that owns its stream and closes it when the last copy goes.
LogSink ownedStreamSink(std::FILE* f);

// Collects the lines logged while it lives (in place of the sinks it found) so tests
// can read them.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The messages, without prefix and newline.
  std::vector<std::string> messages() const;
  bool contains(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<LogSink> saved_;
};

}  // namespace quor
