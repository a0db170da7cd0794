// The send path of one video packet: the interceptor chain (the stack's default set and
// a pass-through standing in for the agent's own), serialisation and SRTP protection,
// for 1200-byte payloads; and the whole way from a local track's writeRtp through a
// negotiated connection's media session to a UDP send on loopback (the hand-off to ICE).
// Prints packets per second per core and what an 8 Mbit/s stream costs of one core. The
// full chain adds the agent's own interceptors as a session registers them: the pacer
// (off, or always on with its own sending task), the retransmission responder, the
// stack's default set, and FlexFEC on every frame.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "host/transport/fec.h"
#include "host/transport/pacer.h"
#include "host/transport/rtx.h"
#include "rtc/mediasession.h"

#include "rtc/interceptor.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"

namespace quor::rtc {
namespace {

constexpr size_t kPayloadSize = 1200;
constexpr uint32_t kSsrc = 0x11223344;

StreamInfo videoStream() {
  StreamInfo info;
  info.ssrc = kSsrc;
  info.payloadType = 112;
  info.mimeType = "video/H264";
  info.clockRate = 90000;
  info.rtcpFeedback = {{"nack", ""}, {"nack", "pli"}};
  return info;
}

std::unique_ptr<SrtpSession> session(SrtpProfile profile) {
  std::vector<uint8_t> material(srtpKeyingMaterialSize(profile), 0x5A);
  auto s = SrtpSession::create(profile, material, DtlsRole::Client);
  if (!s) std::abort();
  return std::move(*s);
}

RtpHeader videoHeader() {
  RtpHeader h;
  h.payloadType = 112;
  h.ssrc = kSsrc;
  return h;
}

// The network end: serialise into a reused buffer and protect it.
RtpWriter protectingWriter(SrtpSession& srtp, std::vector<uint8_t>& buf) {
  return [&srtp, &buf](const RtpHeader& h, std::span<const uint8_t> payload, const Attributes&) -> Result<size_t> {
    buf.clear();
    if (auto r = appendRtp(buf, h, payload); !r) return fail(r.error());
    if (auto r = srtp.protectRtp(buf); !r) return fail(r.error());
    return buf.size();
  };
}

// The stack's default set with a pass-through on either side.
std::shared_ptr<Chain> defaultChain() {
  Registry registry;
  registry.add([]() -> Result<std::shared_ptr<Interceptor>> { return std::make_shared<NoOpInterceptor>(); });
  DefaultInterceptorOptions opts;
  opts.senderReports.runTimer = false;
  if (!registerDefaultInterceptors(registry, opts)) std::abort();
  registry.add([]() -> Result<std::shared_ptr<Interceptor>> { return std::make_shared<NoOpInterceptor>(); });
  auto chain = registry.build();
  if (!chain) std::abort();
  return *chain;
}

void sendLoop(benchmark::State& state, const RtpWriter& write) {
  RtpHeader h = videoHeader();
  std::vector<uint8_t> payload(kPayloadSize, 0x42);
  for (auto _ : state) {
    ++h.sequenceNumber;
    h.timestamp += 3000;
    auto r = write(h, payload, Attributes{});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}

void BM_ProtectOnly(benchmark::State& state) {
  auto srtp = session(static_cast<SrtpProfile>(state.range(0)));
  std::vector<uint8_t> buf;
  sendLoop(state, protectingWriter(*srtp, buf));
}

void BM_ChainOnly(benchmark::State& state) {
  auto chain = defaultChain();
  auto write = chain->bindLocalStream(videoStream(), [](const RtpHeader& h, std::span<const uint8_t> payload,
                                                         const Attributes&) -> Result<size_t> {
    return h.marshalSize() + payload.size();
  });
  sendLoop(state, write);
  chain->close();
}

void BM_ChainAndProtect(benchmark::State& state) {
  auto srtp = session(static_cast<SrtpProfile>(state.range(0)));
  std::vector<uint8_t> buf;
  auto chain = defaultChain();
  sendLoop(state, chain->bindLocalStream(videoStream(), protectingWriter(*srtp, buf)));
  chain->close();
}

// A datagram socket that sends to a second one on loopback, which nobody reads: the
// kernel drops what overflows its buffer, as a congested link would.
struct LoopbackPair {
  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  int in = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  LoopbackPair() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(in, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    ::getsockname(in, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~LoopbackPair() {
    ::close(out);
    ::close(in);
  }
  void send(std::span<const uint8_t> d) const {
    ::sendto(out, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// A browser's receive-only video section with one H.264 payload type.
SessionDescription videoOffer() {
  MediaSection m;
  m.kind = "video";
  m.protocol = "UDP/TLS/RTP/SAVPF";
  m.mid = "0";
  m.direction = Direction::RecvOnly;
  m.rtcpMux = true;
  m.codecs = {{108, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
               {"nack", "nack pli"}}};
  SessionDescription d;
  d.media.push_back(m);
  return d;
}

void BM_TrackToSocket(benchmark::State& state) {
  auto profile = static_cast<SrtpProfile>(state.range(0));
  auto engine = std::make_shared<MediaEngine>();
  CodecCapability h264{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                       {{"nack", ""}, {"nack", "pli"}}};
  if (!engine->registerCodec({h264, 106})) std::abort();
  Registry registry;
  DefaultInterceptorOptions opts;
  opts.senderReports.runTimer = false;
  if (!registerDefaultInterceptors(registry, opts)) std::abort();
  LoopbackPair net;
  auto media = MediaSession::create(engine, &registry, [&net](std::span<const uint8_t> d) { net.send(d); });
  if (!media) std::abort();
  auto track = std::make_shared<LocalTrack>(h264, "video", "quor");
  if (!(*media)->addTrack(track)) std::abort();
  (*media)->answer(videoOffer(), {0});
  (*media)->commit();
  std::vector<uint8_t> material(srtpKeyingMaterialSize(profile), 0x5A);
  if (!(*media)->secure(profile, material, DtlsRole::Client)) std::abort();

  RtpHeader h = videoHeader();
  std::vector<uint8_t> payload(kPayloadSize, 0x42);
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (auto _ : state) {
    ++h.sequenceNumber;
    h.timestamp += 3000;
    auto r = track->writeRtp(h, payload);
    benchmark::DoNotOptimize(r);
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
  // One core's worth of packets (this thread's processor time, the send call included),
  // and an 8 Mbit/s stream of 1200-byte payloads as a share of it, in percent.
  double cpu = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  double perCore = static_cast<double>(state.iterations()) / cpu;
  constexpr double kStreamPacketsPerSecond = 8e6 / 8 / kPayloadSize;
  state.counters["pkts_per_core_s"] = perCore;
  state.counters["8Mbps_core_pct"] = 100 * kStreamPacketsPerSecond / perCore;
  (*media)->close();
}

// A browser's receive-only video section with H.264 and FlexFEC.
SessionDescription videoOfferWithFec() {
  SessionDescription d = videoOffer();
  d.media[0].codecs.push_back({49, "flexfec-03", 90000, 0, "repair-window=10000000", {}});
  return d;
}

// The whole way with the agent's interceptors; arg 0: SRTP profile, arg 1: pacer on.
// The processor time is the process's (the pacer's sending task included), and the
// pacer's queue is drained before the clock stops.
void BM_FullChainToSocket(benchmark::State& state) {
  auto profile = static_cast<SrtpProfile>(state.range(0));
  bool paced = state.range(1) != 0;
  auto engine = std::make_shared<MediaEngine>();
  CodecCapability h264{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                       {{"nack", ""}, {"nack", "pli"}}};
  if (!engine->registerCodec({h264, 106})) std::abort();
  if (!engine->registerCodec({{"video/flexfec-03", 90000, 0, "repair-window=10000000", {}}, 113})) std::abort();
  transport::PacerOptions po;
  po.mode = paced ? "always" : "off";
  auto pacer = std::make_shared<transport::pacer>(po);
  pacer->setKbps(8'000'000);  // a rate far above the stream's: the cost of pacing, not its waiting
  Registry registry;
  registry.add(pacer->factory());
  registry.add(transport::rtxFactory({}));
  DefaultInterceptorOptions opts;
  opts.senderReports.runTimer = false;
  opts.nack.streamFilter = refuseEveryStream();
  if (!registerDefaultInterceptors(registry, opts)) std::abort();
  registry.add(transport::fecFactory({"always", nullptr}));
  LoopbackPair net;
  auto media = MediaSession::create(engine, &registry, [&net](std::span<const uint8_t> d) { net.send(d); });
  if (!media) std::abort();
  auto track = std::make_shared<LocalTrack>(h264, "video", "quor");
  if (!(*media)->addTrack(track)) std::abort();
  (*media)->answer(videoOfferWithFec(), {0});
  (*media)->commit();
  std::vector<uint8_t> material(srtpKeyingMaterialSize(profile), 0x5A);
  if (!(*media)->secure(profile, material, DtlsRole::Client)) std::abort();

  RtpHeader h = videoHeader();
  std::vector<uint8_t> payload(kPayloadSize, 0x42);
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  int64_t n = 0;
  for (auto _ : state) {
    ++h.sequenceNumber;
    h.marker = ++n % 8 == 0;  // frames of 8 packets: 2 repair packets each
    if (h.marker) h.timestamp += 3000;
    auto r = track->writeRtp(h, payload);
    benchmark::DoNotOptimize(r);
  }
  while (pacer->queued() > 0) std::this_thread::yield();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
  double cpu = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  double perCore = static_cast<double>(state.iterations()) / cpu;
  constexpr double kStreamPacketsPerSecond = 8e6 / 8 / kPayloadSize;
  state.counters["pkts_per_core_s"] = perCore;
  state.counters["8Mbps_core_pct"] = 100 * kStreamPacketsPerSecond / perCore;
  (*media)->close();
  pacer->close();
}

constexpr int kCm = static_cast<int>(SrtpProfile::Aes128CmHmacSha1_80);
constexpr int kGcm = static_cast<int>(SrtpProfile::AeadAes128Gcm);

BENCHMARK(BM_ChainOnly);
BENCHMARK(BM_ProtectOnly)->Arg(kCm)->Arg(kGcm);
BENCHMARK(BM_ChainAndProtect)->Arg(kCm)->Arg(kGcm);
BENCHMARK(BM_TrackToSocket)->Arg(kCm)->Arg(kGcm);
BENCHMARK(BM_FullChainToSocket)->Args({kGcm, 0})->Args({kGcm, 1})->UseRealTime();

}  // namespace
}  // namespace quor::rtc

BENCHMARK_MAIN();
