// The audit of admin requests: one JSON line per request in "quor-admin-audit.log"
// (mode 0600, rotated past 2 MiB) and one entry in the system's log.
//
// Threads: write and close may be called from any thread; mu serialises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/eventlog.h"

namespace quor::admin {

struct adminAudit {
  std::chrono::system_clock::time_point At;
  std::string Device;
  std::string Action;
  std::map<std::string, std::string> Args;
  uint32_t ClientPID = 0;
  bool Allowed = false;
  std::string Why;
  int64_t ExitCode = 0;
  int64_t TookMs = 0;
  bool TimedOut = false;
};

// The trail's line for one record (no line feed).
std::string auditLine(const adminAudit& a);

class adminAuditor {
 public:
  // The trail is larger than this before it is moved aside to ".1".
  static constexpr uint64_t kRotateBytes = 2097152;

  // elog may be empty: the file is then the only record.
  adminAuditor(const std::filesystem::path& dir, std::unique_ptr<platform::EventLog> elog);
  void write(const adminAudit& a);
  void close();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<platform::EventLog> elog_;
};

// Opens the event source named after the service and logs what went wrong with it.
std::unique_ptr<adminAuditor> newAdminAuditor(const std::filesystem::path& dir, const std::string& source);

}  // namespace quor::admin
