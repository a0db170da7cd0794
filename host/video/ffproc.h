// The one way the agent starts ffmpeg: hidden, no console window, ended with the agent,
// standard error kept as an 8-line tail (and logged as "ffmpeg: ..." when FFmpegDebug is
// set), standard input piped only when asked for. Used by the capture runner, the probes
// and the sound encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "host/config/config.h"
#include "platform/child.h"

namespace quor::video {

// How many of the last standard-error lines are kept.
inline constexpr size_t kStderrTailLines = 8;

// One running ffmpeg process.
class ffproc {
 public:
  // Watches a started child: one task reads its standard error to the end (keeping the
  // tail, logging lines when debug), another waits for it and then closes exited().
  static std::shared_ptr<ffproc> watch(std::unique_ptr<platform::Child> child, bool debug);
  ~ffproc();
  ffproc(const ffproc&) = delete;
  ffproc& operator=(const ffproc&) = delete;

  int64_t pid() const;
  // Ends the process; any number of times.
  void kill();
  bool hasStdin() const;
  Result<void> writeStdin(std::string_view data);
  void closeStdin();
  // The kept standard-error lines joined with " | ", or "(no stderr)".
  std::string tail() const;
  std::vector<std::string> lines() const;
  // Closed once the process has been waited for.
  const Signal& exited() const;
  // How it ended, once exited() is closed.
  std::optional<platform::ChildExit> exitStatus() const;

  struct State;

 private:
  explicit ffproc(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// What the desktop allows (the desktop watcher's capture state): the state text and
// whether the screen may be captured.
struct CaptureState {
  std::string state = "ok";
  bool ok = true;
};

// The replaceable process starter: configuration, arguments, with-stdin flag, desktop name.
using StartFn = std::function<Result<std::shared_ptr<ffproc>>(const Config& cfg, const std::vector<std::string>& args,
                                                               bool withStdin, const std::string& desktop)>;

// What starting ffmpeg asks of the rest of the agent. The defaults are those of an agent
// outside system mode: capture always allowed, no desktop named, the ordinary starter.
struct FFmpegHost {
  std::function<CaptureState()> captureState = [] { return CaptureState{}; };
  std::function<std::string()> captureDesktop = [] { return std::string(); };
  StartFn start;  // empty: startCapture
};

// Starts Config.FFmpeg hidden with standard error piped, standard input piped when asked
// for, standard output not connected. With a desktop name it delegates to startFFmpegOn
// (system mode: started on that desktop).
Result<std::shared_ptr<ffproc>> startCapture(const Config& cfg, const std::vector<std::string>& args, bool withStdin,
                                             const std::string& desktop);

// Fails when the desktop state forbids capture; otherwise starts on the desktop that
// captureDesktop names, through host.start.
Result<std::shared_ptr<ffproc>> startFFmpeg(const Config& cfg, const std::vector<std::string>& args, bool withStdin,
                                            const FFmpegHost& host = {});

// The description of how a program ended: "exit 0", "exit 3", "exit 0xC0000005: it
// crashed (access violation)", "signal: killed", or the waiting error.
std::string exitWhy(const platform::ChildExit& e);
// ": " and the first non-empty trimmed line of out, cut to 160 bytes; empty when none.
std::string firstLine(std::string_view out);

}  // namespace quor::video
