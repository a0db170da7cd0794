/*
 * Reads the CPU time a process has used, the number of logical processors and this process's own
 * id from Windows, keeping no state between calls.
 */
#include "platform/cputime.h"

#include "common/gofmt.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// FILETIME counts 100-nanosecond units.
constexpr int64_t kNsPerFiletimeUnit = 100;

uint64_t units(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

Result<std::chrono::nanoseconds> processCPU(int64_t pid) {
  win::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!win::valid(h)) return fail(win::lastError("OpenProcess", gofmt("%d", pid)));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return fail(win::lastError("GetProcessTimes"));
  // Both times are summed over the process's threads, so on several processors the total can grow
  // faster than the clock. 10000000 units make one second.
  const uint64_t total = units(kernel) + units(user);
  return std::chrono::nanoseconds(static_cast<int64_t>(total) * kNsPerFiletimeUnit);
}

int64_t logicalCPUs() {
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // Zero means the call failed; the answer is then 1, so it is never zero.
  return n == 0 ? 1 : static_cast<int64_t>(n);
}

int64_t ownPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace quor::platform
