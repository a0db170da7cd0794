// How many admin requests the helper can decode and verify per second on one core: a
// flood of forged requests should cost it next to nothing (the goal is over 10 000).
//   bin/admin_verify_bench
#include <benchmark/benchmark.h>

#include "host/admin/request.h"
#include "tests/fakes/admin_sign.h"

namespace {

using namespace quor;

constexpr int64_t kNow = 1'800'000'000;

std::string signedRequest(const std::string& key) {
  testing::AdminAsk a;
  a.action = "port-who";
  a.args = {{"port", "8443"}};
  a.iat = kNow;
  a.exp = kNow + 60;
  return testing::signAdminRequest(a, key).dump();
}

// A forged request: signed by a key the helper does not trust. It fails at the signature,
// after the full Ed25519 check, which is the costly part of every request.
void BM_VerifyForged(benchmark::State& state) {
  std::string bytes = signedRequest(testing::kAdminOtherPrivate);
  auto keys = admin::parseAdminKeys({testing::kAdminTestPublic});
  admin::adminNonces nonces;
  auto now = admin::Clock::time_point(std::chrono::seconds(kNow));
  for (auto _ : state) {
    auto r = admin::decodeAdminReq(bytes);
    auto e = admin::adminVerify(&*r, "front-desk", keys, nonces, now);
    benchmark::DoNotOptimize(e);
  }
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyForged);

// A good request up to the replay check (a fresh store each time, so it always passes).
void BM_VerifyGood(benchmark::State& state) {
  std::string bytes = signedRequest(testing::kAdminTestPrivate);
  auto keys = admin::parseAdminKeys({testing::kAdminTestPublic});
  auto now = admin::Clock::time_point(std::chrono::seconds(kNow));
  for (auto _ : state) {
    admin::adminNonces nonces;
    auto r = admin::decodeAdminReq(bytes);
    auto e = admin::adminVerify(&*r, "front-desk", keys, nonces, now);
    if (e) state.SkipWithError(e->text().c_str());
  }
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyGood);

// The library's own verification alone, the ceiling for the two above, measured in the
// same run so that the machine's load shows in both.
void BM_Ed25519Only(benchmark::State& state) {
  std::string bytes = signedRequest(testing::kAdminTestPrivate);
  auto r = admin::decodeAdminReq(bytes);
  auto keys = admin::parseAdminKeys({testing::kAdminTestPublic});
  auto sig = admin::base64Decode(r->Sig);
  std::string msg = admin::signedMessage(*r);
  for (auto _ : state) {
    if (!admin::ed25519Verify(keys[0], msg, sig->data(), sig->size())) state.SkipWithError("does not verify");
  }
  state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Only);

}  // namespace

BENCHMARK_MAIN();
