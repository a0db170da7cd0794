/*
 * Starts an ffmpeg child, keeps the end of its standard error and reports how it ended.
 * startFFmpeg asks the host whether capture is allowed and on which desktop, then hands over to
 * the host's own starter or to startCapture, which wraps the child with watch. From then on two
 * detached tasks work on one shared State: one drains standard error, the other waits for the
 * process and publishes its exit. exitWhy and firstLine turn an ending and its output into short
 * text for messages.
 */
#include "host/video/ffproc.h"

#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "platform/desktop.h"

namespace quor::video {

namespace {

// The longest standard-error line kept whole; the rest of a longer line is read and dropped.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kReadChunk = 4096;
constexpr size_t kFirstLineMax = 160;
// How long an exit waits for standard error to be read to its end (a child of the process
// could keep the pipe open).
constexpr std::chrono::milliseconds kErrDrainLimit{1000};

const char* const kNotShowable = "the screen is one system mode may not show";

}  // namespace

// Shared by the handle and both tasks, so it lasts until the last of them lets go. The child
// pointer, pid and debug are set before the tasks start and do not change afterwards, which is why
// they are read without the lock.
struct ffproc::State {
  std::unique_ptr<platform::Child> child;
  int64_t pid = 0;
  bool debug = false;
  Signal exited;
  Signal errClosed;  // standard error was read to its end
  mutable std::mutex mu;  // guards lines and exit
  std::deque<std::string> lines;
  std::optional<platform::ChildExit> exit;

  // Removes the carriage return of a CRLF ending and logs before taking the lock, so a slow log
  // does not hold up readers of the tail.
  void addLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (debug) logPrintf("ffmpeg: %s", line);
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
    while (lines.size() > kStderrTailLines) lines.pop_front();
  }

  // Reads standard error until it closes, so the process never blocks on a full pipe.
  void readErr() {
    std::array<char, kReadChunk> buf;
    std::string line;
    // A chunk can end in the middle of a line, so line carries over between reads: "ab" followed
    // by "c\n" gives the one line "abc".
    for (;;) {
      auto n = child->readErr(buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; i++) {
        char c = buf[i];
        if (c == '\n') {
          addLine(std::move(line));
          line.clear();
        } else if (line.size() < kMaxLine) {
          line += c;
        }
      }
    }
    // Text after the last newline still counts as a line; otherwise the final words of a process
    // that died in mid-line would be lost.
    if (!line.empty()) addLine(std::move(line));
    errClosed.close();
  }

  void waitExit() {
    platform::ChildExit e = child->wait();
    // The last lines it wrote belong to the tail that is read once it has exited.
    errClosed.waitFor(kErrDrainLimit);
    {
      // Stored before exited closes, so whoever waits on exited() finds exitStatus() filled.
      std::lock_guard lk(mu);
      exit = e;
    }
    exited.close();
  }
};

namespace {

void task(std::function<void()> fn, const char* what) { detachedThread(std::string("ffmpeg ") + what, std::move(fn)); }

}  // namespace

// The tasks capture the State, not the ffproc. If they held the handle, its destructor, which
// kills the process, could not run while the process lived.
std::shared_ptr<ffproc> ffproc::watch(std::unique_ptr<platform::Child> child, bool debug) {
  auto s = std::make_shared<State>();
  s->pid = child->pid();
  s->child = std::move(child);
  s->debug = debug;
  task([s] { s->readErr(); }, "reading standard error");
  task([s] { s->waitExit(); }, "waiting");
  return std::shared_ptr<ffproc>(new ffproc(s));
}

// The last owner ends the process; the watching tasks keep the state until it has ended.
ffproc::~ffproc() { s_->child->kill(); }

int64_t ffproc::pid() const { return s_->pid; }
void ffproc::kill() { s_->child->kill(); }
bool ffproc::hasStdin() const { return s_->child->hasStdin(); }
Result<void> ffproc::writeStdin(std::string_view data) { return s_->child->writeStdin(data); }
void ffproc::closeStdin() { s_->child->closeStdin(); }

std::vector<std::string> ffproc::lines() const {
  std::lock_guard lk(s_->mu);
  return {s_->lines.begin(), s_->lines.end()};
}

// Works on the copy that lines() returns, so the lock is not held while joining.
std::string ffproc::tail() const {
  auto ls = lines();
  if (ls.empty()) return "(no stderr)";
  std::string out;
  for (size_t i = 0; i < ls.size(); i++) {
    if (i > 0) out += " | ";
    out += ls[i];
  }
  return out;
}

const Signal& ffproc::exited() const { return s_->exited; }

std::optional<platform::ChildExit> ffproc::exitStatus() const {
  std::lock_guard lk(s_->mu);
  return s_->exit;
}

Result<std::shared_ptr<ffproc>> startCapture(const Config& cfg, const std::vector<std::string>& args, bool withStdin,
                                             const std::string& desktop) {
  if (!desktop.empty()) {
    // System mode: on the desktop that has input (startFFmpegOn).
    auto child = platform::startOnDesktop(cfg.FFmpeg, args, desktop, withStdin);
    if (!child) return fail(child.error());
    return ffproc::watch(std::move(*child), cfg.FFmpegDebug);
  }
  platform::ChildOptions opts;
  opts.pipeStdin = withStdin;
  auto child = platform::startChild(cfg.FFmpeg, args, opts);
  if (!child) return fail(child.error());
  return ffproc::watch(std::move(*child), cfg.FFmpegDebug);
}

Result<std::shared_ptr<ffproc>> startFFmpeg(const Config& cfg, const std::vector<std::string>& args, bool withStdin,
                                            const FFmpegHost& host) {
  // An empty captureState function counts as capture allowed, and an empty captureDesktop as no
  // desktop name.
  CaptureState st = host.captureState ? host.captureState() : CaptureState{};
  if (!st.ok) return fail(gofmt("%w (%s)", Error(kNotShowable), st.state));
  std::string desktop = host.captureDesktop ? host.captureDesktop() : std::string();
  if (host.start) return host.start(cfg, args, withStdin, desktop);
  return startCapture(cfg, args, withStdin, desktop);
}

// A waiting error comes first, then the signal, and the exit code only for a process that exited
// by itself.
std::string exitWhy(const platform::ChildExit& e) {
  if (!e.error.empty()) return e.error;
  if (!e.exited) {
    switch (e.signal) {
      case 9: return "signal: killed";
      case 15: return "signal: terminated";
      case 11: return "signal: segmentation fault";
      case 6: return "signal: aborted";
      default: return gofmt("signal: %d", e.signal);
    }
  }
  const auto code = static_cast<uint32_t>(e.code);
  switch (code) {
    case 0xC0000005: return "exit 0xC0000005: it crashed (access violation)";
    case 0xC000001D: return "exit 0xC000001D: an instruction this processor does not have";
    case 0xC0000135: return "exit 0xC0000135: a DLL it needs is missing";
    case 0xC0000139: return "exit 0xC0000139: a function it needs is missing from a DLL";
    default: break;
  }
  // Codes with the top bit set are printed as eight hexadecimal digits: -1 gives "exit
  // 0xFFFFFFFF", while 3 gives "exit 3".
  if (code & 0x80000000u) return gofmt("exit 0x%08X", code);
  return gofmt("exit %d", e.code);
}

// Skips lines of white space only: "\r\n  bad option \r\n" gives ": bad option". The leading colon
// lets callers append the result directly to exitWhy's text.
std::string firstLine(std::string_view out) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    size_t b = line.find_first_not_of(" \t\r\v\f");
    if (b != std::string_view::npos) {
      size_t e = line.find_last_not_of(" \t\r\v\f");
      line = line.substr(b, e - b + 1);
      if (line.size() > kFirstLineMax) line = line.substr(0, kFirstLineMax);
      return ": " + std::string(line);
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace quor::video
