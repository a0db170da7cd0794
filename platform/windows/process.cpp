#include "platform/process.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "common/log.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// The extended limit record is 144 bytes on x86-64; the system rejects any other size.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(JobObjectExtendedLimitInformation == 9);
static_assert(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE == 0x2000);

constexpr int kStdout = 1;
constexpr int kStderr = 2;

std::atomic<bool> inKillJob{false};

}  // namespace

void killChildrenWithUs() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) {
    logPrintf("job object: %v", win::lastError());
    return;
  }
  // The handle is never closed: closing the last one would end every process in the job,
  // this one included. The system closes it when the process ends, taking the children along.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    logPrintf("job limits: %v", win::lastError());
    return;
  }
  if (!AssignProcessToJobObject(job, GetCurrentProcess())) {
    logPrintf("job assign: %v", win::lastError());
    return;
  }
  inKillJob = true;
}

bool childrenDieWithUs() { return inKillJob; }

Result<void> redirectStdio(const std::filesystem::path& path) {
  win::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!win::valid(h)) return fail(win::lastError("open", win::pathText(path)));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_BINARY);
  if (fd < 0) return fail("open " + win::pathText(path) + ": no descriptor left for the file");
  h.release();  // the descriptor owns the handle now
  std::fflush(stdout);
  std::fflush(stderr);
  // The C runtime's 1 and 2 get their own copies of the handle; the system's standard
  // handles are pointed at those, so output written either way lands in the file.
  bool ok = _dup2(fd, kStdout) == 0 && _dup2(fd, kStderr) == 0;
  _close(fd);
  if (!ok) return fail("dup2 " + win::pathText(path) + ": the C runtime refused the descriptor");
  HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(kStdout));
  HANDLE err = reinterpret_cast<HANDLE>(_get_osfhandle(kStderr));
  if (!SetStdHandle(STD_OUTPUT_HANDLE, out) || !SetStdHandle(STD_ERROR_HANDLE, err)) {
    return fail(win::lastError("set standard handles", win::pathText(path)));
  }
  return {};
}

}  // namespace quor::platform
