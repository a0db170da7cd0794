// Sorting what arrives on the ICE transport by its first byte (RFC 7983): STUN, ZRTP,
// DTLS, TURN channel data, RTP and RTCP; one handler per protocol.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace quor::rtc {

enum class PacketKind { Stun, Zrtp, Dtls, TurnChannel, Rtp, Rtcp, Unknown };
inline constexpr size_t kPacketKinds = 7;

std::string_view toString(PacketKind k);
PacketKind classifyPacket(std::span<const uint8_t> datagram);

class Demuxer {
 public:
  using Handler = std::function<void(std::span<const uint8_t>)>;
  // Set before datagrams flow; not safe to change while dispatch runs.
  void setHandler(PacketKind kind, Handler h);
  // Hands the datagram to its protocol's handler; without one it is counted and dropped.
  void dispatch(std::span<const uint8_t> datagram);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  std::array<Handler, kPacketKinds> handlers_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace quor::rtc
