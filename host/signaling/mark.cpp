/*
 * Writes the connection time into a small text file beside the configuration, then gives that file
 * the same instant as its modification time. The text comes from local calendar fields, and its
 * zone offset is worked out by comparing those fields with the true instant.
 */
#include "host/signaling/mark.h"

#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "platform/fs.h"

namespace quor {
namespace {

constexpr mode_t kMarkMode = 0644;  // the service and the install script read it

// Seconds east of UTC of the local time tm taken at instant t.
long zoneOffset(const std::tm& tm, std::time_t t) {
  using namespace std::chrono;
  auto day = sys_days{year{tm.tm_year + 1900} / month{unsigned(tm.tm_mon + 1)} / unsigned(tm.tm_mday)};
  auto asUtc = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  // Local fields of 14:00 read as if they were UTC lie 7200 seconds past an instant of 12:00 UTC,
  // so the offset is 7200 and is written as +02:00.
  return static_cast<long>(asUtc.time_since_epoch().count() - static_cast<long long>(t));
}

}  // namespace

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = localTime(secs);
  long off = zoneOffset(tm, secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, so that quotient and remainder are both positive: -12600 becomes
  // 12600 and is written as -03:30.
  long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return out + buf;
}

void noteConnected(const std::filesystem::path& configPath) {
  noteConnectedAt(configPath, std::chrono::system_clock::now());
}

void noteConnectedAt(const std::filesystem::path& configPath, std::chrono::system_clock::time_point when) {
  if (configPath.empty()) return;
  std::filesystem::path mark = configPath.parent_path() / kConnectionMarkName;
  if (auto w = writeFile(mark, rfc3339Local(when) + "\n", kMarkMode); !w) {
    logPrintf("could not mark the connection in %s: %v", kConnectionMarkName, w.error());
    return;
  }
  (void)setFileTimes(mark, when);
}

}  // namespace quor
