// A UDP socket on the loopback address that receives what a local program sends to it
// (the encoder's RTP and RTCP). IPv4 only, port chosen by the system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace quor::platform {

class LoopbackUdp {
 public:
  virtual ~LoopbackUdp() = default;
  virtual int port() const = 0;
  // Blocks for one datagram; an error once shutDown has been called (or the socket failed).
  virtual Result<size_t> recv(std::span<uint8_t> buf) = 0;
  // Wakes a recv blocked in another thread and makes every later one fail; idempotent.
  virtual void shutDown() = 0;
};

// Binds 127.0.0.1 with a system-chosen port and asks for a receive buffer of rcvbuf bytes.
Result<std::unique_ptr<LoopbackUdp>> openLoopbackUdp(int rcvbuf);

}  // namespace quor::platform
