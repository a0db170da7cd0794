// libFuzzer target for what arrives on the ICE transport: the demultiplexer sorts any
// datagram into exactly one kind, and the RTP and RTCP parsers behind it take whatever
// it hands them without reading outside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/demux.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  std::span<const uint8_t> d(data, size);
  int handled = 0;
  Demuxer demux;
  demux.setHandler(PacketKind::Rtp, [&](std::span<const uint8_t> p) {
    ++handled;
    if (auto r = parseRtp(p); r && r->payload.size() > p.size()) __builtin_trap();
  });
  demux.setHandler(PacketKind::Rtcp, [&](std::span<const uint8_t> p) {
    ++handled;
    if (auto r = parseRtcp(p)) {
      for (const auto& pkt : *r) (void)destinationSsrcs(pkt);
    }
  });
  for (PacketKind k : {PacketKind::Stun, PacketKind::Dtls, PacketKind::Zrtp, PacketKind::TurnChannel}) {
    demux.setHandler(k, [&](std::span<const uint8_t>) { ++handled; });
  }
  demux.dispatch(d);
  bool unknown = classifyPacket(d) == PacketKind::Unknown;
  if (handled != (unknown ? 0 : 1) || demux.dropped() != (unknown ? 1u : 0u)) __builtin_trap();
  return 0;
}
