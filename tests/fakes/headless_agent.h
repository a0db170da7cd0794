// What the integration tests that start the agent program without a screen share: its
// environment and a free loopback port for a server of the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

namespace quor::testing {

// The agent encodes ffmpeg's synthetic picture (no X display needed), makes no machine
// identity, and sends its UDP probe to a loopback port, never to a public STUN server.
inline std::map<std::string, std::string> headlessAgentEnv() {
  return {{"QUOR_TEST_NO_IDENTITY", "1"}, {"QUOR_TEST_SOURCE", "testsrc"}, {"QUOR_STUN_SERVER", "127.0.0.1:9"}};
}

// A TCP socket listening on 127.0.0.1 at a port the system chose; `port` receives the port.
inline int listenOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freeLoopbackPort() {
  uint16_t port = 0;
  ::close(listenOnLoopback(port));
  return port;
}

}  // namespace quor::testing
