#include "platform/instance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quor::platform {

Result<bool> holdNamedLock(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return fail("lock name too long: " + name);
  // An abstract socket: the name starts with a zero byte and vanishes with the process.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "socket"));
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return false;
    return fail(Error::fromErrno(err, "bind", "@" + name));
  }
  // The descriptor stays open for the life of the process; the lock goes with it.
  return true;
}

}  // namespace quor::platform
