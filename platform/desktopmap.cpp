// The portable pieces of the desktop facility: names and the session flags' meaning.
#include "platform/desktop.h"

namespace quor::platform {

std::string_view lockName(LockState s) {
  switch (s) {
    case LockState::Locked: return "locked";
    case LockState::Unlocked: return "unlocked";
    case LockState::Unknown: break;
  }
  return "unknown";
}

LockState lockFromSessionFlags(int32_t flags, bool reversed) {
  // 0 means locked and 1 unlocked, except on Windows 6.1 where the two are swapped.
  switch (flags) {
    case 0: return reversed ? LockState::Unlocked : LockState::Locked;
    case 1: return reversed ? LockState::Locked : LockState::Unlocked;
    default: return LockState::Unknown;
  }
}

std::string escapeArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Back slashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = escapeArg(program);
  for (const auto& a : args) out += " " + escapeArg(a);
  return out;
}

std::string joinFailures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

}  // namespace quor::platform
