#include "host/embedded/desktop_app.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace quor::embedded {
namespace {

// The agent carries exactly the stripped program the build made, and the icon file.
TEST(DesktopApp, TheAgentCarriesTheProgramAndItsIcon) {
  auto carried = desktopAppProgram();
  auto file = readFile(QUOR_DESKTOP_APP_FILE);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(carried.size(), file->size());
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), reinterpret_cast<const uint8_t*>(file->data())));
  ASSERT_GE(carried.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(carried.data()) + 1, 3), "ELF");
  auto icon = desktopAppIcon();
  ASSERT_GE(icon.size(), 6u);
  EXPECT_EQ(icon[2], 1) << "an icon file";
}

}  // namespace
}  // namespace quor::embedded
