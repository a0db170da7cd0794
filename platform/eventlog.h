// The system's own log, for records an administrator reads with the system's tools:
// the Windows event log (a source named after the service), syslog on Linux.
//
// Threads: an EventLog may be used from any thread; its owner serialises close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Result<void> info(uint32_t eventId, std::string_view text) = 0;
  virtual Result<void> warning(uint32_t eventId, std::string_view text) = 0;
};

// Opens the source. Windows: when it will not open, registers it (message file
// EventCreate.exe) and tries once more; `registered` then says the registration happened.
// Linux: syslog under that name, facility "auth" (privileged actions).
Result<std::unique_ptr<EventLog>> openEventLog(const std::string& source, bool* registered = nullptr);

}  // namespace quor::platform
