// The app's log: "app.log" in the app data folder, one line per event ("YYYY-MM-DD
// HH:MM:SS message"), opened for appending (0600) for each line and closed again. A log
// that cannot be written is ignored. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/gofmt.h"

namespace quor::app {

class AppLog {
 public:
  // No folder: nothing is written.
  explicit AppLog(std::optional<std::filesystem::path> appData);
  void line(std::string_view message) const;
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    line(gofmt(format, args...));
  }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace quor::app
