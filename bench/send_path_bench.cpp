// The send path of one video packet: the interceptor chain (the stack's default set and
// a pass-through standing in for the agent's own), serialisation and SRTP protection,
// for 1200-byte payloads.
#include <benchmark/benchmark.h>

#include <cstdlib>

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

constexpr int kCm = static_cast<int>(SrtpProfile::Aes128CmHmacSha1_80);
constexpr int kGcm = static_cast<int>(SrtpProfile::AeadAes128Gcm);

BENCHMARK(BM_ChainOnly);
BENCHMARK(BM_ProtectOnly)->Arg(kCm)->Arg(kGcm);
BENCHMARK(BM_ChainAndProtect)->Arg(kCm)->Arg(kGcm);

}  // namespace
}  // namespace quor::rtc

BENCHMARK_MAIN();
