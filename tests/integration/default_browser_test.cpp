// The default browser on Linux, found as the desktop finds it (the user's and the
// system's mimeapps.list, the desktop entry it names, that entry's program on the PATH),
// and the company address opened in that browser's app window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/onboard/window.h"
#include "platform/fs.h"
#include "platform/setupwindow.h"
#include "tests/fakes/temp_dir.h"

namespace quor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stops right after the [Default Applications] header, so whatever a case appends lands in that
// group. The https line for other.desktop sits in the group before it, and kList used alone must
// therefore give no browser.
constexpr char kList[] = "[Added Associations]\nx-scheme-handler/https=other.desktop;\n\n[Default Applications]\n";

// Points the XDG variables and PATH into a temporary directory, so a lookup depends on the files a
// test puts there and not on the machine's own desktop settings. The environment belongs to the
// whole process, hence the saving and restoring around each test.
class DefaultBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the first setenv below. An unset variable is kept as nullopt, so TearDown can
    // unset it again rather than leave it set to an empty string.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home-config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_ / "etc-xdg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home-data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((dir_ / "usr-local-share").string() + ":" + (dir_ / "usr-share").string()).c_str(), 1);
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    // A browser that writes down how it was started.
    fs::create_directories(dir_ / "bin");
    // The script writes its arguments one per line to started.tmp and then renames that file, so
    // once "started" exists it is complete. mv needs its full path because PATH holds nothing but
    // the temporary bin.
    ASSERT_TRUE(writeFile(dir_ / "bin" / "chromium",
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir_ / "started.tmp").string() + " && /bin/mv " +
                              (dir_ / "started.tmp").string() + " " + (dir_ / "started").string() + "\n",
                          0755));
    // Only has to exist and be executable: the cases compare the command found and never run it.
    ASSERT_TRUE(writeFile(dir_ / "bin" / "firefox", "#!/bin/sh\nexit 0\n", 0755));
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but carries
  // on.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(writeFile(dir_ / rel, text, 0644));
  }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DefaultBrowser, TheDesktopsChoiceWithItsProgramOnThePath) {
  const std::string bin = (dir_ / "bin").string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // The second Exec belongs to another group of the entry and must not win: the cases expect "%U",
  // not "--new".
  const std::string web = "[Desktop Entry]\nName=Web\nExec=chromium %U\n[Desktop Action new]\nExec=chromium --new\n";
  // The wanted command has the program as a quoted full path and the rest of the Exec line
  // untouched, field code included: "chromium %U" becomes "<bin>/chromium" in quotes followed by
  // %U.
  const Case cases[] = {
      {"nothing chosen", {}, ""},
      {"the user's choice, found in the system's entries",
       {{"home-config/mimeapps.list", std::string(kList) + "x-scheme-handler/https=web.desktop;\n"},
        {"usr-share/applications/web.desktop", web}},
       "\"" + bin + "/chromium\" %U"},
      {"an entry that is not installed, then one that is",
       {{"home-config/mimeapps.list", std::string(kList) + "x-scheme-handler/https=gone.desktop;web.desktop;\n"},
        {"usr-share/applications/web.desktop", web}},
       "\"" + bin + "/chromium\" %U"},
      {"an entry whose program is not on the path gives way to the system's choice",
       {{"home-config/mimeapps.list", std::string(kList) + "x-scheme-handler/https=odd.desktop\n"},
        {"usr-share/applications/odd.desktop", "[Desktop Entry]\nExec=not-here %u\n"},
        {"etc-xdg/mimeapps.list", std::string(kList) + "x-scheme-handler/https=fox.desktop\n"},
        {"usr-local-share/applications/fox.desktop", "[Desktop Entry]\nExec=\"" + bin + "/firefox\" %u\n"}},
       "\"" + bin + "/firefox\" %u"},
      {"the user's own entry comes before the system's of the same name",
       {{"home-data/applications/mimeapps.list", std::string(kList) + "x-scheme-handler/https = web.desktop\n"},
        {"home-data/applications/web.desktop", "[Desktop Entry]\nExec=firefox --private %u\n"},
        {"usr-share/applications/web.desktop", web}},
       "\"" + bin + "/firefox\" --private %u"},
      {"only the Default Applications group counts",
       {{"home-config/mimeapps.list", kList}, {"usr-share/applications/other.desktop", web}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary directory, so files of the previous case would otherwise
    // answer for this one. bin is left alone, since SetUp fills it once.
    for (const char* d : {"home-config", "etc-xdg", "home-data", "usr-local-share", "usr-share"}) fs::remove_all(dir_ / d);
    for (const auto& [rel, text] : c.files) put(rel, text);
    EXPECT_EQ(defaultBrowserCommand(), c.want);
  }
}

TEST_F(DefaultBrowser, TheAddressOpensInTheBrowsersAppWindow) {
  put("home-config/mimeapps.list", std::string(kList) + "x-scheme-handler/https=web.desktop\n");
  put("usr-share/applications/web.desktop", "[Desktop Entry]\nExec=chromium %U\n");
  ASSERT_TRUE(onboard::obAppWindow("https://acme.halvoran.app/"));
  // The browser is a separate process, so its file shows up some time after the call returns. The
  // loop ends at the file or after 10 s, and the check below tells the two apart.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !fs::exists(dir_ / "started") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // printf ends each argument with a newline, so this exact text also proves that the browser got
  // a single argument and that no "%U" was passed on.
  EXPECT_EQ(readFile(dir_ / "started").value_or("(not started)"), "--app=https://acme.halvoran.app/\n");
}

}  // namespace
}  // namespace quor::platform
