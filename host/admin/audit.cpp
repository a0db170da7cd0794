/*
 * Records each admin request as one JSON line, appended to a trail file and, when an event log is
 * open, sent there too. write builds the line before taking the mutex, then rotates, appends and
 * reports while holding it. A failure in one place is logged and does not stop the other.
 */
#include "host/admin/audit.h"

#include <ctime>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/fs.h"

namespace quor::admin {
namespace {

constexpr mode_t kTrailMode = 0600;
// Event ids: an allowed request is information, a refused one a warning.
constexpr uint32_t kAllowedEvent = 1000;
constexpr uint32_t kRefusedEvent = 1001;

std::string utc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The format below writes a literal Z, so the fields must be in UTC.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string auditLine(const adminAudit& a) {
  Json j = {{"at", utc3339(a.At)}, {"device", a.Device}, {"action", a.Action}, {"pid", a.ClientPID}, {"ok", a.Allowed}};
  if (!a.Args.empty()) j["args"] = a.Args;
  if (!a.Why.empty()) j["why"] = a.Why;
  // A refused request ran nothing, so its line carries no exit code or duration.
  if (a.Allowed) {
    j["exit"] = a.ExitCode;
    j["tookMs"] = a.TookMs;
    if (a.TimedOut) j["timedOut"] = true;
  }
  try {
    return jsonCompact(j);
  } catch (const std::exception&) {
    // Written by hand from a few fields, so a record that cannot be serialised still leaves a line
    // with its time and action.
    return gofmt(R"({"at":%q,"action":%q,"ok":false,"why":"the audit line could not be built"})", utc3339(a.At),
                 std::string(trimSpace(a.Action)));
  }
}

adminAuditor::adminAuditor(const std::filesystem::path& dir, std::unique_ptr<platform::EventLog> elog)
    : path_(dir / "quor-admin-audit.log"), elog_(std::move(elog)) {}

void adminAuditor::write(const adminAudit& a) {
  std::string line = auditLine(a);
  std::lock_guard lk(mu_);
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  // A missing file sets ec and skips the rotation. The size is tested before the append, so a file
  // of exactly 2097152 bytes still takes one more line. If the rename fails, the line goes to the
  // old file.
  if (!ec && size > kRotateBytes) {
    std::filesystem::path old = path_;
    old += ".1";
    if (auto r = renameFile(path_, old); !r) logPrintf("admin audit: could not open %s: %v", path_, r.error());
  }
  auto f = openAppend(path_, kTrailMode);
  if (!f) {
    logPrintf("admin audit: could not open %s: %v", path_, f.error());
  } else {
    std::string out = line + "\n";
    bool ok = std::fwrite(out.data(), 1, out.size(), *f) == out.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the file only here.
    ok = std::fclose(*f) == 0 && ok;
    if (!ok) logPrintf("admin audit: could not write the trail: %v", Error::fromErrno(errno, "write", path_.string()));
  }
  if (elog_) {
    auto r = a.Allowed ? elog_->info(kAllowedEvent, line) : elog_->warning(kRefusedEvent, line);
    if (!r) logPrintf("admin audit: could not write to the event log: %v", r.error());
  }
}

void adminAuditor::close() {
  std::lock_guard lk(mu_);
  // A later write still appends to the file, as it tests elog_ first.
  elog_.reset();
}

std::unique_ptr<adminAuditor> newAdminAuditor(const std::filesystem::path& dir, const std::string& source) {
  bool registered = false;
  auto elog = platform::openEventLog(source, &registered);
  if (!elog) {
    // Tells a source that exists but will not open from one that could not be registered; both end
    // with the file alone.
    if (registered) {
      logPrintf("admin audit: the event log source %q was registered but will not open (%v)", source, elog.error());
    } else {
      logPrintf("admin audit: the event log source %q could not be registered (%v); the file is the only record", source,
                elog.error());
    }
    return std::make_unique<adminAuditor>(dir, nullptr);
  }
  return std::make_unique<adminAuditor>(dir, std::move(*elog));
}

}  // namespace quor::admin
