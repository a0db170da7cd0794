// Reads a zip archive's entries (names and contents) for tests that check what a program wrote.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quor::testing {

// Every entry's name and uncompressed bytes; empty when the archive cannot be opened.
std::map<std::string, std::string> readZip(const std::filesystem::path& path);

}  // namespace quor::testing
