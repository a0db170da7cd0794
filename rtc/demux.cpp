#include "rtc/demux.h"

namespace quor::rtc {
namespace {

// The shortest packets worth handing on: an RTP header is 12 bytes, an RTCP header 8.
constexpr size_t kRtpHeader = 12;
constexpr size_t kRtcpHeader = 8;

}  // namespace

std::string_view toString(PacketKind k) {
  switch (k) {
    case PacketKind::Stun: return "stun";
    case PacketKind::Zrtp: return "zrtp";
    case PacketKind::Dtls: return "dtls";
    case PacketKind::TurnChannel: return "turn-channel";
    case PacketKind::Rtp: return "rtp";
    case PacketKind::Rtcp: return "rtcp";
    case PacketKind::Unknown: return "unknown";
  }
  return "unknown";
}

PacketKind classifyPacket(std::span<const uint8_t> d) {
  if (d.empty()) return PacketKind::Unknown;
  uint8_t b = d[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 16 && b <= 19) return PacketKind::Zrtp;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 64 && b <= 79) return PacketKind::TurnChannel;
  if (b >= 128 && b <= 191) {
    // RTCP packet types 192-223 sit where RTP's marker bit and payload types 64-95
    // would (RFC 5761), which is why those payload types are never used for RTP.
    if (d.size() >= 2 && d[1] >= 192 && d[1] <= 223) return d.size() >= kRtcpHeader ? PacketKind::Rtcp : PacketKind::Unknown;
    return d.size() >= kRtpHeader ? PacketKind::Rtp : PacketKind::Unknown;
  }
  return PacketKind::Unknown;
}

void Demuxer::setHandler(PacketKind kind, Handler h) { handlers_[static_cast<size_t>(kind)] = std::move(h); }

void Demuxer::dispatch(std::span<const uint8_t> datagram) {
  const Handler& h = handlers_[static_cast<size_t>(classifyPacket(datagram))];
  if (h) h(datagram);
  else dropped_.fetch_add(1);
}

}  // namespace quor::rtc
