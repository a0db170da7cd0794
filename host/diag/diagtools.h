// Small pieces the diagnostic reports share: a private temporary folder, one desktop
// frame grabbed to a picture file, and the short forms of a failed ffmpeg run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "host/config/config.h"
#include "host/video/encoders.h"
#include "host/video/encrun.h"

namespace quor::diag {

// A folder of its own under the system's temp folder, removed with this object.
class TempDir {
 public:
  static Result<TempDir> make(std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The last non-empty trimmed line of out; empty when none.
std::string lastLine(std::string_view out);
// A failed run in a few words: its last output line (ffmpeg says why there), else the
// run's own error; empty when the run did not fail.
std::string orErr(const video::FFRun& r);

// One frame of the monitor, as the capture of this system sees it (the desktop, or the
// synthetic test picture), written to file (a .png). Errors carry orErr.
Result<void> grabFrame(const Config& cfg, const video::ProbeEnv& env, const std::filesystem::path& file);

}  // namespace quor::diag
