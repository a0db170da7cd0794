// A hook under the stack: every datagram a peer connection sends or receives on its ICE
// transport (DTLS, SRTP, SRTCP) passes it, so tests can lose, delay or cut traffic.
// libnice's own connectivity checks and keep-alives do not pass it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace quor::rtc {

class NetworkHook {
 public:
  // Moves a datagram on: to the wire for outbound ones, up the stack for inbound ones.
  // It may be kept and called later, from any thread; after the connection has closed it
  // does nothing.
  using Forward = std::function<void(std::span<const uint8_t>)>;
  virtual ~NetworkHook() = default;
  // A datagram the stack sends: forward it now, later, or never (lost). The bytes are
  // valid only during the call.
  virtual void outbound(std::span<const uint8_t> datagram, const Forward& forward) = 0;
  // A datagram that arrived: the same, towards the stack.
  virtual void inbound(std::span<const uint8_t> datagram, const Forward& forward) = 0;
};

}  // namespace quor::rtc
