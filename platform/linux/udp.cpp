/*
 * Opens an IPv4 datagram socket on the loopback address and hands it out as an object that owns
 * the descriptor. One thread can block in recv while another calls shutDown, which sets a flag and
 * then wakes the reader. The descriptor stays open until the destructor, so the reader must have
 * returned before the object is destroyed.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::platform {
namespace {

class LinuxUdp final : public LoopbackUdp {
 public:
  LinuxUdp(int fd, int port) : fd_(fd), port_(port) {}
  ~LinuxUdp() override { ::close(fd_); }
  int port() const override { return port_; }

  Result<size_t> recv(std::span<uint8_t> buf) override {
    for (;;) {
      if (down_) return fail("read udp: use of closed network connection");
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Checked again after the call, because the 0 that a shutdown produces would otherwise pass
      // for an empty datagram.
      if (down_) return fail("read udp: use of closed network connection");
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(Error::fromErrno(errno, "read udp"));
    }
  }

  void shutDown() override {
    // Shutting a UDP socket down wakes a reader blocked in recv (which then returns 0).
    if (!down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  const int port_;
  std::atomic<bool> down_{false};
};

}  // namespace

Result<std::unique_ptr<LoopbackUdp>> openLoopbackUdp(int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "socket"));
  // Asked for, not required: the system caps it at its own limit unless we may exceed it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  // The port stays 0, so bind picks a free one and getsockname writes it back into this structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err, "listen udp", "127.0.0.1:0"));
  }
  return std::make_unique<LinuxUdp>(fd, ntohs(a.sin_port));
}

}  // namespace quor::platform
