/*
 * Writes time-stamped lines to a process-wide list of sinks that can be swapped at run time. One
 * mutex guards the list and is held while the sinks run, so lines do not mix. LogCapture puts a
 * collecting sink in place of the list and restores it on destruction.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>

namespace quor {
namespace {

struct LogState {
  std::mutex m;
  std::vector<LogSink> sinks{streamSink(stderr)};
};

LogState& state() {
  // Never deleted, so destructors of static objects can still log.
  static LogState* s = new LogState();  // lives to the end of the process
  return *s;
}

}  // namespace

std::tm localTime(std::time_t t) {
  // localtime may return a shared buffer, so it is copied under the lock.
  static std::mutex timeLock;
  std::lock_guard lk(timeLock);
  std::tm tm{};
  if (std::tm* p = std::localtime(&t)) tm = *p;
  return tm;
}

std::string logPrefix(std::time_t t) {
  std::tm tm = localTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = state();
  std::lock_guard lk(s.m);
  // A sink must not log or change the sinks itself: the mutex is not recursive.
  for (auto& sink : s.sinks) sink(line);
}

void setLogSinks(std::vector<LogSink> sinks) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.sinks = std::move(sinks);
}

std::vector<LogSink> logSinks() {
  auto& s = state();
  std::lock_guard lk(s.m);
  return s.sinks;
}

// Does not close f, which must stay open while the sink is in use.
LogSink streamSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

LogSink ownedStreamSink(std::FILE* f) {
  // Copies of the sink share the file; the last one closes it.
  std::shared_ptr<std::FILE> owned(f, [](std::FILE* p) { std::fclose(p); });
  return [owned](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), owned.get());
    std::fflush(owned.get());
  };
}

struct LogCapture::State {
  mutable std::mutex m;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()), saved_(logSinks()) {
  // The sink holds the state, not this, so it stays valid if a copy outlives the capture.
  auto st = state_;
  setLogSinks({[st](std::string_view line) {
    // Drop the date-and-time prefix (20 bytes) and the newline.
    std::string msg(line.size() > 20 ? line.substr(20) : std::string_view());
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::lock_guard lk(st->m);
    st->lines.push_back(std::move(msg));
  }});
}

// Nested captures must end in reverse order, or an ended one's sink is reinstated.
LogCapture::~LogCapture() { setLogSinks(std::move(saved_)); }

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lk(state_->m);
  return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lk(state_->m);
  for (const auto& l : state_->lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quor
