// The default browser on Linux, as the desktop's own lookup finds it: the first desktop
// entry that the mimeapps.list files name for https addresses, its Exec line, and the
// program of that line found on the PATH.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/strings.h"
#include "platform/fs.h"
#include "platform/setupwindow.h"
#include "platform/system.h"

namespace quor::platform {
namespace {

namespace fs = std::filesystem;

// A base folder of the user's and the system's (XDG_CONFIG_HOME and XDG_CONFIG_DIRS, or
// the data ones), in the order they are asked.
std::vector<fs::path> xdgFolders(const char* homeVar, const char* homeRel, const char* dirsVar, const char* dirsDefault) {
  std::vector<fs::path> out;
  std::string home = getEnv(homeVar);
  if (!home.empty()) {
    out.emplace_back(home);
  } else if (std::string h = getEnv("HOME"); !h.empty()) {
    out.push_back(fs::path(h) / homeRel);
  }
  std::string dirs = getEnv(dirsVar);
  if (dirs.empty()) dirs = dirsDefault;
  for (std::string_view dir : splitFields(dirs, ':')) out.emplace_back(dir);
  return out;
}

// The value of a key in a group of a desktop-entry style file; empty when absent.
std::string entryValue(std::string_view text, std::string_view group, std::string_view key) {
  bool inGroup = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inGroup = line.size() == group.size() + 2 && line.substr(1, group.size()) == group && line.back() == ']';
      continue;
    }
    if (!inGroup || !line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    return std::string(rest);
  }
  return "";
}

// A program name without a folder, found on the PATH; empty when it is not there.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = getEnv("PATH");
  for (std::string_view dir : splitFields(path, ':')) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

}  // namespace

std::string defaultBrowserCommand() {
  std::vector<fs::path> lists;
  for (const auto& dir : xdgFolders("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg")) {
    lists.push_back(dir / "mimeapps.list");
  }
  std::vector<fs::path> data = xdgFolders("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (const auto& dir : data) lists.push_back(dir / "applications" / "mimeapps.list");

  for (const auto& list : lists) {
    auto text = readFile(list);
    if (!text) continue;
    std::string ids = entryValue(*text, "Default Applications", "x-scheme-handler/https");
    for (std::string_view id : splitFields(ids, ';')) {
      if (id.find('/') != std::string_view::npos) continue;
      for (const auto& dir : data) {
        auto entry = readFile(dir / "applications" / id);
        if (!entry) continue;
        std::string exec = entryValue(*entry, "Desktop Entry", "Exec");
        // The program is the first word, or a quoted first part.
        std::string program, rest;
        if (exec.starts_with('"')) {
          size_t close = exec.find('"', 1);
          if (close == std::string::npos) break;
          program = exec.substr(1, close - 1);
          rest = exec.substr(close + 1);
        } else {
          size_t space = exec.find(' ');
          program = exec.substr(0, space);
          rest = space == std::string::npos ? "" : exec.substr(space);
        }
        program = onPath(program);
        if (program.empty()) break;  // named, but not on this machine: the next one
        return "\"" + program + "\"" + rest;
      }
    }
  }
  return "";
}

}  // namespace quor::platform
