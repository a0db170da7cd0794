// Agent packages and release descriptions as the account server serves them, for the
// setup tests: a zip built from named entries, and a description that names it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A zip archive (deflated) with the entries in order; names are written as given.
std::string makeZip(const ZipEntries& entries);

// The Linux package: the programs from build/bin and the install script from the
// source tree, plus the notices.
ZipEntries linuxPackageEntries(const std::filesystem::path& sourceDir);

// {"version", "sha256" of the bytes, "zip": zipPath, an https "ffmpeg" entry}; unsigned.
nlohmann::json releaseFor(const std::string& zipBytes, const std::string& version = "1.0.49",
                          const std::string& zipPath = "/dl/quor-agent.zip");

// Signs the description with the test release key ("sig", and "sig2"/"sig3" for a list).
void signRelease(nlohmann::json& description);

}  // namespace quor::testing
