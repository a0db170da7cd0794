/*
 * Appends time-stamped lines to a log file, quietly doing nothing when no folder was given or the
 * file cannot be opened.
 */
#include "app/core/applog.h"

#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "platform/fs.h"

namespace quor::app {

AppLog::AppLog(std::optional<std::filesystem::path> appData) {
  if (appData) path_ = *appData / "app.log";
}

void AppLog::line(std::string_view message) const {
  if (!path_) return;
  std::tm tm = localTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
  std::string text = stamp + std::string(message);
  // A message that brings its own newline gets no second one.
  if (!text.ends_with('\n')) text += '\n';
  auto f = openAppend(*path_, 0600);
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), *f);
  std::fclose(*f);
}

}  // namespace quor::app
