#include "platform/eventlog.h"

#include <syslog.h>

#include <mutex>

namespace quor::platform {
namespace {

// syslog keeps one identity per process; the last source opened names the lines.
class Syslog final : public EventLog {
 public:
  explicit Syslog(std::string source) : ident_(std::move(source)) { ::openlog(ident_.c_str(), LOG_PID, LOG_AUTHPRIV); }
  ~Syslog() override { ::closelog(); }
  Result<void> info(uint32_t id, std::string_view text) override { return put(LOG_INFO, id, text); }
  Result<void> warning(uint32_t id, std::string_view text) override { return put(LOG_WARNING, id, text); }

 private:
  Result<void> put(int prio, uint32_t id, std::string_view text) {
    ::syslog(prio, "%u %.*s", id, static_cast<int>(text.size()), text.data());
    return {};
  }
  std::string ident_;  // openlog keeps the pointer
};

}  // namespace

Result<std::unique_ptr<EventLog>> openEventLog(const std::string& source, bool* registered) {
  if (registered) *registered = false;
  return std::unique_ptr<EventLog>(new Syslog(source));
}

}  // namespace quor::platform
