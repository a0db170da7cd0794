#include "platform/udp.h"

#include <atomic>
#include <mutex>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

Result<void> startWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return fail(win::systemError(static_cast<DWORD>(rc), "WSAStartup"));
  return {};
}

// The socket is closed only when the object goes, which its owner does after the reader
// has returned: closing it under a blocked reader would let the reader's next call use a
// handle value the system may already have given to another socket.
class WinUdp final : public LoopbackUdp {
 public:
  WinUdp(SOCKET s, int port) : s_(s), port_(port) {}
  ~WinUdp() override {
    shutDown();
    closesocket(s_);
  }
  int port() const override { return port_; }

  Result<size_t> recv(std::span<uint8_t> buf) override {
    if (down_) return fail("read udp: use of closed network connection");
    int n = ::recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (down_) return fail("read udp: use of closed network connection");
    if (n == SOCKET_ERROR) {
      int code = WSAGetLastError();
      // A datagram larger than the buffer is cut; the part read is what the caller gets.
      if (code == WSAEMSGSIZE) return buf.size();
      return fail(win::systemError(static_cast<DWORD>(code), "read udp"));
    }
    return static_cast<size_t>(n);
  }

  // Wakes a reader blocked in recv with an empty datagram sent to the socket itself; the
  // reader then sees the flag.
  void shutDown() override {
    if (down_.exchange(true)) return;
    SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (w == INVALID_SOCKET) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port_));
    sendto(w, "", 0, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    closesocket(w);
  }

 private:
  const SOCKET s_;
  const int port_;
  std::atomic<bool> down_{false};
};

}  // namespace

Result<std::unique_ptr<LoopbackUdp>> openLoopbackUdp(int rcvbuf) {
  if (auto ok = startWinsock(); !ok) return fail(ok.error());
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(win::systemError(static_cast<DWORD>(WSAGetLastError()), "socket"));
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    auto e = win::systemError(static_cast<DWORD>(WSAGetLastError()), "listen udp", "127.0.0.1:0");
    closesocket(s);
    return fail(e);
  }
  return std::make_unique<WinUdp>(s, ntohs(a.sin_port));
}

}  // namespace quor::platform
