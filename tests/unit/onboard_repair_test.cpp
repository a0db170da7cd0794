// The agent's repair of the desktop app: nothing on the first sighting of a missing
// program, a repair on the second in a row, a reset when a check finds nothing to do, and
// a failed repair logged once until one succeeds.
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/onboard/onboard.h"
#include "host/onboard/repair.h"
#include "tests/fakes/temp_dir.h"

namespace quor::onboard {
namespace {

// Runs OpenerRepair against a folder that SetUp fills with a working installation. The placing
// callback notes each address it is given and then really places the files, unless placeWorks_ is
// false; log_ collects the lines logged meanwhile.
class RepairLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logSinks();
    setLogSinks({[this](std::string_view line) { log_.emplace_back(line); }});
    ASSERT_TRUE(onboardPlaceOpener(folder_, dir_ / "self", "P", "https://acme.halvoran.app/", "I", false));
  }
  void TearDown() override { setLogSinks(saved_); }
  // Removes only the program; the settings file with the address stays, and the repair takes its
  // address from there.
  void removeProgram() { std::filesystem::remove(folder_ / std::string(systemNames().opener)); }

  testing::TempDir dir_;
  // Members are initialised in the order they are declared: folder_ needs dir_, and repair_ needs
  // folder_.
  std::filesystem::path folder_ = dir_ / "Halvoran";
  std::vector<std::string> log_;
  std::vector<LogSink> saved_;
  std::vector<std::string> placed_;
  bool placeWorks_ = true;
  OpenerRepair repair_{folder_, nullptr, [this](const std::string& address) -> Result<void> {
                         placed_.push_back(address);
                         if (!placeWorks_) return fail("access denied");
                         auto placed = onboardPlaceOpener(folder_, dir_ / "self", "P", address, "I", false);
                         if (!placed) return fail(placed.error());
                         return {};
                       }};
};

TEST_F(RepairLoop, RepairsOnTheSecondSightingInARow) {
  repair_.check();
  EXPECT_TRUE(placed_.empty());
  removeProgram();
  repair_.check();
  EXPECT_TRUE(placed_.empty()) << "the first sighting does nothing";
  repair_.check();
  ASSERT_EQ(placed_, std::vector<std::string>{"https://acme.halvoran.app/"});
  EXPECT_TRUE(std::filesystem::exists(folder_ / std::string(systemNames().opener)));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("opener: put the Halvoran program and its icons back in " + folder_.string() +
                         " for https://acme.halvoran.app/"),
            std::string::npos)
      << log_[0];
}

TEST_F(RepairLoop, ACheckWithNothingToDoResetsTheCount) {
  removeProgram();
  repair_.check();
  // Puts the program back without the repair; the check that follows sees it and forgets the first
  // sighting. Without that, the check after the next removal would already repair.
  ASSERT_TRUE(onboardPlaceOpener(folder_, dir_ / "self", "P", "https://acme.halvoran.app/", "I", false));
  repair_.check();  // back by itself
  removeProgram();
  repair_.check();
  EXPECT_TRUE(placed_.empty());
  repair_.check();
  EXPECT_EQ(placed_.size(), 1u);
}

TEST_F(RepairLoop, AFailedRepairIsLoggedOnceUntilOneSucceeds) {
  placeWorks_ = false;
  removeProgram();
  for (int i = 0; i < 6; ++i) repair_.check();
  // Every attempt starts the count again, so six checks give attempts at the second, fourth and
  // sixth.
  EXPECT_EQ(placed_.size(), 3u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("opener: Halvoran.exe is gone from " + folder_.string() +
                         " (the Store's Halvoran was removed?) and could not be put back: access denied"),
            std::string::npos)
      << log_[0];
  placeWorks_ = true;
  // One sighting and one repair; the success adds the second log line and lets the next failure be
  // logged.
  repair_.check();
  repair_.check();
  EXPECT_EQ(log_.size(), 2u);
  removeProgram();
  placeWorks_ = false;
  repair_.check();
  repair_.check();
  EXPECT_EQ(log_.size(), 3u) << "logged again after a success";
}

TEST_F(RepairLoop, SkippedWhileTheInstallerPackageOwnsTheFolder) {
  // A predicate that returns true stops the repair however many checks see the program missing;
  // the fixture's own repair_ passes nullptr and so has no such condition.
  OpenerRepair skipped(folder_, [] { return true; }, [this](const std::string& a) -> Result<void> {
    placed_.push_back(a);
    return {};
  });
  removeProgram();
  for (int i = 0; i < 4; ++i) skipped.check();
  EXPECT_TRUE(placed_.empty());
}

}  // namespace
}  // namespace quor::onboard
