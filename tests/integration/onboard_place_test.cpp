// Placing the desktop app on a PC (into a temporary setup root): the carried program, its
// icon, the company address and the menu entry; when the app's own package is installed,
// that package's program and menu entry stay as they are and only the address changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/embedded/desktop_app.h"
#include "host/onboard/system.h"
#include "host/onboard/window.h"
#include "platform/fs.h"
#include "tests/fakes/temp_dir.h"

namespace quor::onboard {
namespace {

namespace fs = std::filesystem;

constexpr char kInstalled[] = "Package: halvoran\nStatus: install ok installed\nVersion: 2.1\n";
constexpr char kRemoved[] = "Package: halvoran\nStatus: deinstall ok config-files\n";

class PlaceApp : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HALVORAN_SETUP_ROOT", root_.c_str(), 1); }
  void TearDown() override { ::unsetenv("HALVORAN_SETUP_ROOT"); }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path app_ = root_ / "opt/halvoran";
  fs::path menu_ = root_ / "usr/share/applications/halvoran.desktop";
};

TEST_F(PlaceApp, TheCarriedAppOrThePackagesOwn) {
  auto carried = embedded::desktopAppProgram();
  std::string carriedBytes(reinterpret_cast<const char*>(carried.data()), carried.size());
  ASSERT_FALSE(carriedBytes.empty());
  struct Case {
    const char* name;
    const char* status;           // dpkg's status file; null: none
    const char* programBefore;    // the program already in the folder (with an icon); null: none
    bool keptProgram;             // the program before is still there
    bool menuEntry;               // setup wrote the menu entry
  };
  const Case cases[] = {
      {"no package database", nullptr, nullptr, false, true},
      {"the package removed, an old program left", kRemoved, "OLD", false, true},
      {"the package installed", kInstalled, "PACKAGED", true, false},
      // a package whose program has gone is not trusted to bring it back
      {"the package installed, its program gone", kInstalled, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "var/lib/dpkg");
    fs::create_directories(app_);
    if (c.status) ASSERT_TRUE(writeFile(root_ / "var/lib/dpkg/status", c.status, 0644));
    if (c.programBefore) {
      ASSERT_TRUE(writeFile(app_ / "Halvoran", c.programBefore, 0755));
      ASSERT_TRUE(writeFile(app_ / "Halvoran.ico", "ICON", 0644));
    }
    EXPECT_EQ(appPackageInstalled(), c.status == kInstalled);

    auto placed = obShortcut("https://acme.halvoran.app");
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(readFile(app_ / "Halvoran").value_or(""), c.keptProgram ? c.programBefore : carriedBytes);
    EXPECT_EQ(readFile(app_ / "halvoran-open.json").value_or(""), R"({"url":"https://acme.halvoran.app/"})");
    EXPECT_EQ(fs::exists(menu_), c.menuEntry);
    if (c.menuEntry) {
      EXPECT_NE(readFile(menu_).value_or("").find("Exec=" + (app_ / "Halvoran").string() + "\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quor::onboard
