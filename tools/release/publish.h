// The owner's release step in one call: the package zip from a build's programs (and any
// extra files), and the release description with its SHA-256, signed with the key file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/update/release.h"

namespace quor::release {

struct PublishOptions {
  std::filesystem::path buildDir;        // where the programs are (build/bin)
  std::vector<std::string> programs;     // their names; each must be there
  // Further files (the install script): each under `entry` in the package, or under its own
  // name at the top when `entry` is empty.
  struct Extra {
    std::filesystem::path file;
    std::string entry;
  };
  std::vector<Extra> extras;
  std::filesystem::path keyFile;
  std::string version;                   // the version the programs were built with; checked
  std::string buildLabel;
  std::string zipURL;                    // empty: the agent uses its server's default path
  std::optional<std::filesystem::path> ffmpegList;  // a JSON list of ffmpeg builds, best first
  std::filesystem::path outDir;          // gets the package and "agent.json"
  std::string packageName = "quor-agent.zip";
};

// The version a built agent program carries in its bytes (host/config/version.h).
Result<std::string> programVersion(const std::filesystem::path& program);

// Writes <outDir>/<packageName> and <outDir>/agent.json; returns the description written.
Result<update::updateInfo> publish(const PublishOptions& o);

}  // namespace quor::release
