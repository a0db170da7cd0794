/*
 * Checks small helpers used around startup: how a lock name is derived, that a named lock has one
 * holder at a time, how machine facts become one line of text, and that keep-awake is a plain
 * on/off state.
 */
#include "host/config/helpers.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "platform/instance.h"

namespace quor {
namespace {

TEST(InstanceLock, NameIsPrefixAndSixteenHexDigitsOfTheKeyDigest) {
  std::string key = "wss://signal.example.org#front-desk";
  std::string name = instanceLockName(key);
  EXPECT_EQ(name, "quor-remote-host-" + sha256Hex(key).substr(0, 16));
  EXPECT_NE(instanceLockName("wss://signal.example.org#other"), name);
}

TEST(InstanceLock, NamedLockRefusesASecondHolderOfTheSameName) {
  std::string name = "quor-test-lock-" + std::to_string(::getpid());
  auto first = platform::holdNamedLock(name);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  auto second = platform::holdNamedLock(name);
  // A lock that is already taken is a successful call with the value false, not an error. The
  // first result stays in scope, so the name is still held here.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto other = platform::holdNamedLock(name + "-b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

TEST(MachineSummary, Forms) {
  platform::MachineFacts f;
  f.cpuName = "  Intel(R)   Core(TM)\ti7-8650U  CPU ";
  f.sse42 = f.popcnt = f.avx = true;
  f.osName = "Windows";
  f.osMajor = 10;
  f.osBuild = 22631;
  EXPECT_EQ(formatMachineSummary(f), "Intel(R) Core(TM) i7-8650U CPU; SSE4.2 yes, POPCNT yes, AVX yes, AVX2 no; Windows 10.0 build 22631");
  // A name made only of blanks counts as missing. On Linux the build number becomes the third part
  // of the version.
  f.cpuName = " \t";
  f.osName = "Linux";
  f.osMajor = 6;
  f.osMinor = 1;
  f.osBuild = 0;
  EXPECT_EQ(formatMachineSummary(f), "unknown processor; SSE4.2 yes, POPCNT yes, AVX yes, AVX2 no; Linux 6.1.0");
  EXPECT_FALSE(machineSummary().empty());
}

TEST(KeepAwake, SwitchNotCounter) {
  keepAwake(true);
  keepAwake(true);
  EXPECT_TRUE(keepAwakeActive());
  keepAwake(false);
  EXPECT_FALSE(keepAwakeActive());
  keepAwake(false);
  EXPECT_FALSE(keepAwakeActive());
}

}  // namespace
}  // namespace quor
