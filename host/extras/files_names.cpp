// The path and name rules of the file service: containment, parents, and the names an
// upload may be saved under.
#include <array>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "host/extras/files.h"

namespace quor::extras {
namespace {

// An upload's name is cut to this many bytes ...
constexpr size_t kMaxNameBytes = 180;
// ... keeping its extension when that is at most this long.
constexpr size_t kMaxKeptExtension = 20;
// Collisions are numbered " (1)" to " (9999)".
constexpr int kMaxCollisionNumber = 9999;

// Names Windows gives to devices, with or without an extension.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Characters no Windows file name may hold (besides the control characters).
constexpr std::string_view kRefused = "<>:\"|?*";

std::string foldCase(std::string_view s) { return platform::pathsIgnoreCase() ? asciiLower(s) : std::string(s); }

// Unicode white space, as a text trimmer sees it.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = utf8Decode(s.substr(i), len);
    if (!isSpaceRune(r)) {
      if (first == s.size()) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

std::string_view trimSet(std::string_view s, std::string_view set) {
  size_t a = s.find_first_not_of(set);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(set);
  return s.substr(a, b - a + 1);
}

bool isDeviceName(std::string_view name) {
  std::string upper = asciiUpper(name);
  for (std::string_view dev : kDeviceNames) {
    if (upper == dev) return true;
    if (upper.size() > dev.size() && upper.starts_with(dev) && upper[dev.size()] == '.') return true;
  }
  return false;
}

// At most n bytes from the start of s, never ending inside a character (a character is
// at most 4 bytes long, so bytes that are not UTF-8 cost at most 3 more).
std::string_view cutAtCharacter(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  for (size_t back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

}  // namespace

bool pathWithin(std::string_view root, std::string_view path) {
  if (root.empty()) return false;
  std::string r = foldCase(root), p = foldCase(path);
  if (p == r) return true;
  if (!p.starts_with(r)) return false;
  if (platform::isPathSeparator(r.back())) return true;  // a whole drive
  return platform::isPathSeparator(p[r.size()]);
}

std::string parentOf(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !platform::isPathSeparator(path[i - 1])) --i;
  if (i == 0) return path;
  size_t cut = i - 1;  // the separator before the last element
  std::string parent = path.substr(0, cut);
  // "/x" -> "/", "C:\x" -> "C:\": a root keeps its separator.
  if (parent.empty() || parent.back() == ':') parent = path.substr(0, cut + 1);
  return parent;
}

std::string baseName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !platform::isPathSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && platform::isPathSeparator(folder.back())) return folder + name;
  return folder + platform::pathSeparator() + name;
}

Result<std::string> safeName(std::string_view raw) {
  std::string noNul;
  for (char c : raw) {
    if (c != '\0') noNul += c;
  }
  std::string_view name = trimUnicodeSpace(noNul);
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = trimSet(name, " .");
  if (name.empty() || name == "." || name == "..") return fail("bad file name");
  std::string out = isDeviceName(name) ? "_" + std::string(name) : std::string(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || kRefused.find(c) != std::string_view::npos) c = '_';
  }
  if (out.size() > kMaxNameBytes) {
    size_t dot = out.rfind('.');
    std::string ext = dot == std::string::npos ? "" : out.substr(dot);
    if (!ext.empty() && ext.size() <= kMaxKeptExtension) {
      out = std::string(cutAtCharacter(out, kMaxNameBytes - ext.size())) + ext;
    } else {
      out = std::string(cutAtCharacter(out, kMaxNameBytes));
    }
  }
  return out;
}

std::string uniquePath(const std::string& folder, const std::string& name) {
  // Anything but a clear "not there" counts as taken.
  auto taken = [](const std::string& p) {
    auto e = platform::pathExists(p);
    return !e || *e;
  };
  std::string first = joinPath(folder, name);
  if (!taken(first)) return first;
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n <= kMaxCollisionNumber; ++n) {
    std::string p = joinPath(folder, gofmt("%s (%d)%s", base, n, ext));
    if (!taken(p)) return p;
  }
  return joinPath(folder, gofmt("%s-%d%s", base, platform::ownProcessId(), ext));
}

}  // namespace quor::extras
