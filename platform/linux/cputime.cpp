#include "platform/cputime.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "common/gofmt.h"
#include "platform/fs.h"

namespace quor::platform {
namespace {

// /proc/<pid>/stat: after the command name in parentheses come the state (field 3) and
// further fields; utime and stime are fields 14 and 15, in clock ticks.
constexpr int kUtimeField = 14;

}  // namespace

Result<std::chrono::nanoseconds> processCPU(int64_t pid) {
  auto stat = readFile(gofmt("/proc/%d/stat", pid));
  if (!stat) return fail(stat.error());
  // The command name may itself hold blanks and parentheses: the last ")" ends it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return fail(gofmt("process %d: unreadable /proc stat", pid));
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  int index = 2;  // the next word is field 3
  unsigned long long utime = 0, stime = 0;
  while (index < kUtimeField - 1 && in >> field) index++;
  if (!(in >> utime >> stime)) return fail(gofmt("process %d: unreadable /proc stat", pid));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return fail("sysconf(_SC_CLK_TCK) failed");
  const unsigned long long total = utime + stime;
  const auto perTick = std::chrono::nanoseconds(std::chrono::seconds(1)) / ticks;
  return std::chrono::nanoseconds(static_cast<int64_t>(total) * perTick.count());
}

int64_t logicalCPUs() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int64_t>(n);
}

int64_t ownPid() { return static_cast<int64_t>(::getpid()); }

}  // namespace quor::platform
