// Zip packages as the owner publishes them: the agent's programs from a build, plus any
// extra files (the install script), each under its own name at the top of the archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quor::release {

struct ZipEntry {
  std::string name;                          // the entry's name in the archive, as given
  std::optional<std::filesystem::path> file;  // its content from a file...
  std::string bytes;                         // ...or these bytes
  bool executable = false;                   // marked 0755 in the archive (0644 otherwise)
  bool stored = false;                       // kept as it is instead of deflated
};

// Writes the archive (deflated entries) to path, replacing what was there.
Result<void> writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace quor::release
