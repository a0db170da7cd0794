// libFuzzer target for the FlexFEC encoder's input: any list of RTP packets is either
// refused or encoded, and then every repair packet parses back, names only packets it was
// given, and rebuilds each one of them byte for byte from the others.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/flexfec.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::rtc;
  if (size < 1) return 0;
  size_t count = data[0] % 8;
  std::span<const uint8_t> rest(data + 1, size - 1);
  // Packets, each preceded by a one-byte length.
  std::vector<RtpPacketView> views;
  while (!rest.empty() && views.size() < 40) {
    size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    auto p = parseRtp(rest.subspan(1, n));
    rest = rest.subspan(1 + n);
    if (p) views.push_back(*p);
  }
  std::vector<MediaPacketRef> refs;
  std::vector<std::vector<uint8_t>> wire;
  for (const auto& v : views) {
    refs.push_back({&v.header, v.payload});
    auto w = serializeRtp(v.header, v.payload);
    if (!w) return 0;
    wire.push_back(*w);
  }
  FlexfecEncoder enc(113, 0x55667788, 1000);
  auto fec = enc.encode(refs, count);
  if (!fec) return 0;
  if (fec->size() != count) __builtin_trap();
  std::vector<uint16_t> seqs;
  for (const auto& v : views) seqs.push_back(v.header.sequenceNumber);
  std::vector<uint16_t> sorted = seqs;
  std::sort(sorted.begin(), sorted.end());
  bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  for (const auto& f : *fec) {
    auto h = parseFlexfec(f.payload);
    if (!h) __builtin_trap();
    for (uint16_t s : h->protectedSeqs) {
      if (std::find(seqs.begin(), seqs.end(), s) == seqs.end()) __builtin_trap();
    }
    if (!distinct) continue;
    for (uint16_t lost : h->protectedSeqs) {
      std::vector<std::vector<uint8_t>> others;
      size_t lostAt = 0;
      for (size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i] == lost) lostAt = i;
        else if (std::find(h->protectedSeqs.begin(), h->protectedSeqs.end(), seqs[i]) != h->protectedSeqs.end())
          others.push_back(wire[i]);
      }
      auto rec = recoverFlexfec(*h, others);
      if (!rec || *rec != wire[lostAt]) __builtin_trap();
    }
  }
  return 0;
}
