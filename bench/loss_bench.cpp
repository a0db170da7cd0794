// Repair under loss: a whole session against headless Chromium as the phone (needs root,
// chromium, ffmpeg and Xvfb; run: bin/loss_bench), 30 s each at level "med" with moving
// content, while the network fault knob loses 2 %, 5 % or 10 % of what the agent sends,
// for three set-ups: no repair, retransmission only, retransmission + FEC (and one run of
// the last without loss for reference). Prints one table row per run: frames decoded per
// second, the phone's freezes, what stayed lost after repair, FEC packets received and
// discarded, NACKs, and the repair overhead (resent + FEC bytes as a share of media bytes).
// Each run is a process of its own; the first one prints the whole table at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string_view>

#include "host/transport/netfault.h"
#include "rtc/demux.h"
#include "tests/e2e/support/session_page.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/fakes/moving_content.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

constexpr auto kRun = 30s;

struct RunSetup {
  const char* name;
  const char* nack;  // QUOR_TEST_NACK
  const char* fec;   // QUOR_FEC
  double loss;
};

// Counts what the agent sends (media, resent, FEC) and hands it to the fault network.
class Meter : public rtc::NetworkHook {
 public:
  explicit Meter(std::shared_ptr<rtc::NetworkHook> under) : under_(std::move(under)), seen_(65536, 0) {}
  void outbound(std::span<const uint8_t> d, const Forward& forward) override {
    if (rtc::classifyPacket(d) == rtc::PacketKind::Rtp) {
      std::lock_guard lk(mu_);
      uint16_t seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
      if ((d[1] & 0x7F) == fecPt.load()) fecBytes += d.size();
      else if (seen_[seq]++ > 0) resentBytes += d.size();
      else mediaBytes += d.size();
    }
    under_->outbound(d, forward);
  }
  void inbound(std::span<const uint8_t> d, const Forward& forward) override { under_->inbound(d, forward); }
  std::atomic<int> fecPt{-1};
  std::mutex mu_;
  uint64_t mediaBytes = 0, resentBytes = 0, fecBytes = 0;

 private:
  std::shared_ptr<rtc::NetworkHook> under_;
  std::vector<uint32_t> seen_;
};

struct Row {
  RunSetup s;
  double fps = 0;
  int64_t freezes = 0;
  double freezeSeconds = 0;
  int64_t lost = 0, fecReceived = 0, fecDiscarded = 0, nacks = 0;
  double overheadPct = 0;
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

class LossBench : public quor::testing::SessionPage, public ::testing::WithParamInterface<RunSetup> {
 protected:
  void SetUp() override {
    const RunSetup& s = GetParam();
    ::setenv("QUOR_TEST_NACK", s.nack, 1);
    ::setenv("QUOR_FEC", s.fec, 1);
    transport::faultSettings f;
    f.loss = s.loss;
    faults_ = s.loss > 0 ? transport::faultNet::make(f) : nullptr;
    meter_ = std::make_shared<Meter>(faults_ ? faults_->connection() : std::make_shared<PassThrough>());
    network_ = meter_;
    level_ = "med";
    SessionPage::SetUp();
  }
  void TearDown() override {
    SessionPage::TearDown();
    ::unsetenv("QUOR_TEST_NACK");
    ::unsetenv("QUOR_FEC");
  }
  static void TearDownTestSuite() {
    for (const auto& r : rows()) {
      std::printf("ROW %-18s %4.0f%% %8.1f %8lld %9.2f %6lld %8lld %9lld %6lld %8.1f%%\n", r.s.name, r.s.loss * 100, r.fps,
                  static_cast<long long>(r.freezes), r.freezeSeconds, static_cast<long long>(r.lost),
                  static_cast<long long>(r.fecReceived), static_cast<long long>(r.fecDiscarded),
                  static_cast<long long>(r.nacks), r.overheadPct);
    }
    std::fflush(stdout);
  }
  struct PassThrough : rtc::NetworkHook {
    void outbound(std::span<const uint8_t> d, const Forward& f) override { f(d); }
    void inbound(std::span<const uint8_t> d, const Forward& f) override { f(d); }
  };
  std::shared_ptr<transport::faultNet> faults_;
  std::shared_ptr<Meter> meter_;
};

double number(const json& stats, const char* key) {
  if (!stats.contains("video") || !stats["video"].contains(key)) return 0;
  return stats["video"][key].get<double>();
}

TEST_P(LossBench, ThirtySecondsAtMed) {
  ASSERT_TRUE(connected()) << pageErrors();
  {
    std::lock_guard lk(mu);
    std::smatch m;
    std::string offer = offers_.at(0);
    if (std::regex_search(offer, m, std::regex(R"(a=rtpmap:(\d+) flexfec-03/90000)"))) meter_->fecPt = std::stoi(m[1]);
  }
  // Moving content: a rectangle of changing colour every frame, as a moving window would make.
  auto content = std::make_unique<quor::testing::MovingContent>(x_->display(), quor::testing::MovingContent::Shape{});
  ASSERT_TRUE(content->ready());
  json first;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    first = freshStats();
    if (number(first, "framesDecoded") > 30) break;
    std::this_thread::sleep_for(300ms);
  }
  uint64_t media0, resent0, fec0;
  {
    std::lock_guard lk(meter_->mu_);
    media0 = meter_->mediaBytes;
    resent0 = meter_->resentBytes;
    fec0 = meter_->fecBytes;
  }
  std::this_thread::sleep_for(kRun);
  json second = freshStats();
  content.reset();
  Row r;
  r.s = GetParam();
  double seconds = (second["at"].get<double>() - first["at"].get<double>()) / 1000;
  r.fps = (number(second, "framesDecoded") - number(first, "framesDecoded")) / seconds;
  r.freezes = static_cast<int64_t>(number(second, "freezeCount") - number(first, "freezeCount"));
  r.freezeSeconds = number(second, "totalFreezesDuration") - number(first, "totalFreezesDuration");
  r.lost = static_cast<int64_t>(number(second, "packetsLost") - number(first, "packetsLost"));
  r.fecReceived = static_cast<int64_t>(number(second, "fecPacketsReceived") - number(first, "fecPacketsReceived"));
  r.fecDiscarded = static_cast<int64_t>(number(second, "fecPacketsDiscarded") - number(first, "fecPacketsDiscarded"));
  r.nacks = static_cast<int64_t>(number(second, "nackCount") - number(first, "nackCount"));
  {
    std::lock_guard lk(meter_->mu_);
    double media = static_cast<double>(meter_->mediaBytes - media0);
    double repair = static_cast<double>(meter_->resentBytes - resent0 + meter_->fecBytes - fec0);
    r.overheadPct = media > 0 ? 100 * repair / media : 0;
  }
  rows().push_back(r);
  std::cout << r.s.name << " at " << r.s.loss * 100 << "% loss: " << second.dump() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LossBench,
    ::testing::Values(RunSetup{"rtx+fec, no loss", "", "always", 0}, RunSetup{"no repair", "off", "off", 0.02},
                      RunSetup{"rtx only", "", "off", 0.02}, RunSetup{"rtx+fec", "", "always", 0.02},
                      RunSetup{"no repair", "off", "off", 0.05}, RunSetup{"rtx only", "", "off", 0.05},
                      RunSetup{"rtx+fec", "", "always", 0.05}, RunSetup{"no repair", "off", "off", 0.10},
                      RunSetup{"rtx only", "", "off", 0.10}, RunSetup{"rtx+fec", "", "always", 0.10}),
    [](const ::testing::TestParamInfo<RunSetup>& i) { return "run" + std::to_string(i.index); });

constexpr int kRuns = 10;

}  // namespace
}  // namespace quor

// Each run in a process of its own (a fresh screen, browser and agent), one after the
// other; the rows they print make the table. With --gtest_filter a single run is made here.
int main(int argc, char** argv) {
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered |= std::string_view(argv[i]).starts_with("--gtest_filter");
  if (filtered) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  std::vector<std::string> rows;
  for (int i = 0; i < quor::kRuns; ++i) {
    std::string cmd = std::string(argv[0]) + " --gtest_filter=Runs/LossBench.ThirtySecondsAtMed/run" + std::to_string(i);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      std::fputs(line, stderr);
      if (l.starts_with("ROW ")) rows.push_back(l.substr(4));
    }
    ::pclose(p);
  }
  std::printf("\n%-18s %5s %8s %8s %9s %6s %8s %9s %6s %9s\n", "setup", "loss", "fps", "freezes", "freeze s", "lost",
              "fec rx", "fec disc", "nacks", "overhead");
  for (const auto& r : rows) std::fputs(r.c_str(), stdout);
  return 0;
}
