// FlexFEC against a real phone: the agent's Session streams to headless Chromium with
// retransmission off, while the network hook loses every 25th media packet (never a
// repair packet) on its way out. With forward error correction always on the phone counts
// the repair packets and rebuilds every lost packet from them: it never needs to ask for a
// packet or a new picture (its packetsLost still counts the packets that were rebuilt).
// With it off, the same losses make the phone ask for both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "common/log.h"
#include "host/session/session.h"
#include "rtc/demux.h"
#include "tests/e2e/support/session_page.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::SessionPage;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

// Loses every 25th outgoing media packet; packets of the FEC payload type pass.
class MediaLoss : public rtc::NetworkHook {
 public:
  void outbound(std::span<const uint8_t> d, const Forward& forward) override {
    int fec = fecPt.load();
    if (fec >= 0 && rtc::classifyPacket(d) == rtc::PacketKind::Rtp && (d[1] & 0x7F) == fec) {
      ++repair_;
    } else if (fec >= 0 && rtc::classifyPacket(d) == rtc::PacketKind::Rtp && ++media_ % 25 == 0) {
      ++dropped_;
      return;
    }
    forward(d);
  }
  void inbound(std::span<const uint8_t> d, const Forward& forward) override { forward(d); }
  int dropped() const { return dropped_; }
  int repair() const { return repair_; }
  std::atomic<int> fecPt{-1};

 private:
  std::atomic<int> media_{0}, dropped_{0}, repair_{0};
};

class FecSession : public SessionPage, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ::setenv("QUOR_FEC", GetParam(), 1);
    ::setenv("QUOR_TEST_NACK", "off", 1);
    network_ = loss_;
    SessionPage::SetUp();
  }
  void TearDown() override {
    SessionPage::TearDown();
    ::unsetenv("QUOR_FEC");
    ::unsetenv("QUOR_TEST_NACK");
  }
  std::shared_ptr<MediaLoss> loss_ = std::make_shared<MediaLoss>();
};

TEST_P(FecSession, ThePhoneRebuildsLostPacketsFromRepairPackets) {
  const bool fec = std::string(GetParam()) == "always";
  ASSERT_TRUE(connected()) << pageErrors();
  std::string offer;
  {
    std::lock_guard lk(mu);
    offer = offers_.at(0);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(offer, m, std::regex(R"(a=rtpmap:(\d+) flexfec-03/90000)")))
      << "Chromium offers FlexFEC";
  loss_->fecPt = std::stoi(m[1]);
  json stats;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    stats = freshStats();
    if (loss_->dropped() >= 30 && video(stats, "framesDecoded") > 200) break;
    if (loss_->dropped() >= 30 && std::string(GetParam()) == "off") break;
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  stats = freshStats();
  std::cout << "lost " << loss_->dropped() << " media packets on the way, sent " << loss_->repair()
            << " repair packets; phone: " << stats.dump() << "\n";
  ASSERT_GE(loss_->dropped(), 30) << stats.dump();
  if (fec) {
    EXPECT_GT(video(stats, "fecPacketsReceived"), loss_->dropped()) << "the phone counts the repair packets";
    EXPECT_EQ(video(stats, "nackCount"), 0) << "every gap was filled before the phone asked";
    EXPECT_EQ(video(stats, "pliCount"), 0) << "no picture was lost";
    EXPECT_GT(video(stats, "framesDecoded"), 200);
  } else {
    EXPECT_EQ(loss_->repair(), 0);
    EXPECT_GT(video(stats, "nackCount"), 0) << "without repair packets the phone asks again";
    EXPECT_GT(video(stats, "pliCount"), 0) << "and, with nobody resending, for new pictures";
  }
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();
}

INSTANTIATE_TEST_SUITE_P(Fec, FecSession, ::testing::Values("always", "off"));

}  // namespace
}  // namespace quor
