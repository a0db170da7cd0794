// A stand-in for the Windows ffmpeg, which this machine has no build of, so that the agent
// under Wine gets past its encoder probes to the signaling server and a phone. It is no
// encoder: for a run whose output is rtp://127.0.0.1:<port> it sends one small H.264-shaped
// frame (parameter sets and a slice, the last packet marked) 30 times a second for a few
// seconds, then fails the way ffmpeg does when the screen grabber loses the desktop. The
// agent's probes (1.5 s) see working frames; its capture sees an encoder that keeps
// failing, which it must log and restart with back-off. "-version" answers with a version
// line; anything else is refused as an unknown option.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How long a run sends frames before it fails.
constexpr auto kRunTime = 4s;
constexpr auto kFrameInterval = 33ms;
constexpr uint32_t kClockPerFrame = 90000 / 30;
constexpr uint32_t kSsrc = 0x51a7d1e5;

std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, bool marker, std::initializer_list<uint8_t> nal) {
  std::vector<uint8_t> p = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                            static_cast<uint8_t>(kSsrc >> 24), static_cast<uint8_t>(kSsrc >> 16),
                            static_cast<uint8_t>(kSsrc >> 8), static_cast<uint8_t>(kSsrc)};
  p.insert(p.end(), nal);
  return p;
}

// The port of an "rtp://127.0.0.1:<port>..." argument, or 0.
int rtpPort(const std::vector<std::string>& args) {
  const std::string prefix = "rtp://127.0.0.1:";
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return std::atoi(a.c_str() + prefix.size());
  }
  return 0;
}

int sendFrames(int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::fprintf(stderr, "WSAStartup failed\n");
    return 1;
  }
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t seq = 1;
  uint32_t ts = 0;
  const auto end = std::chrono::steady_clock::now() + kRunTime;
  for (; std::chrono::steady_clock::now() < end; ts += kClockPerFrame) {
    const std::vector<std::vector<uint8_t>> packets = {
        rtpPacket(seq++, ts, false, {0x67, 0x42, 0xe0, 0x1f, 0x8c, 0x8d, 0x40}),  // sequence parameters
        rtpPacket(seq++, ts, false, {0x68, 0xce, 0x3c, 0x80}),                    // picture parameters
        rtpPacket(seq++, ts, true, {0x65, 0x88, 0x84, 0x00, 0x33, 0xff}),         // a slice of a keyframe
    };
    for (const auto& p : packets) {
      sendto(s, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(kFrameInterval);
  }
  closesocket(s);
  WSACleanup();
  std::fprintf(stderr, "[ddagrab @ 0000000000000000] DuplicateOutput failed: the desktop is not available\n"
                       "Error while filtering: Generic error in an external library\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "-version") {
      std::printf("ffmpeg version 0.0-standin Copyright (c) the FFmpeg developers\n"
                  "configuration: --enable-gpl --enable-libx264\n");
      return 0;
    }
  }
  if (int port = rtpPort(args)) return sendFrames(port);
  std::fprintf(stderr, "Unrecognized option in this stand-in for ffmpeg.\n");
  return 1;
}
