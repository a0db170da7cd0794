/*
 * Keeps one process-wide atomic flag saying whether children die with this process, and points
 * stdout and stderr at a file that is emptied first.
 */
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quor::platform {
namespace {
std::atomic<bool> dieWithUs{false};
}

void killChildrenWithUs() { dieWithUs = true; }
bool childrenDieWithUs() { return dieWithUs; }

Result<void> redirectStdio(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path.string()));
  bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) return fail(Error::fromErrno(err, "dup2", path.string()));
  return {};
}

}  // namespace quor::platform
