// The agent's key check on a test X server: its window takes the focus from a click and
// every key of the phone's buttons arrives as sent.
#include <gtest/gtest.h>

#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

namespace quor {
namespace {

TEST(KeyTestOnX, EveryPhoneKeyArrives) {
  auto xvfb = testing::findProgram("Xvfb");
  ASSERT_TRUE(xvfb) << "Xvfb is not installed (scripts/deps)";
  testing::Xvfb x(*xvfb, 1280, 800);
  ASSERT_FALSE(x.display().empty()) << x.output();
  auto r = testing::runProgram({(testing::binDir() / "quor-host").string(), "-keytest"}, {{"DISPLAY", x.display()}},
                               std::chrono::seconds(30));
  std::cout << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("key check: 22/22 keys arrived as sent; test window focused by a click: true\n"), std::string::npos);
  EXPECT_NE(r.output.find("  PrtSc  vk  44: ok\n"), std::string::npos);
}

}  // namespace
}  // namespace quor
