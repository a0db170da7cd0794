// The connection mark: "quor-host.up" beside the configuration, rewritten each time the
// signaling connection comes up. The service and the install script read its
// modification time to learn that an agent has reached the server.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quor {

inline constexpr std::string_view kConnectionMarkName = "quor-host.up";

// Writes the mark for now; an empty configuration path does nothing. Failures are logged.
void noteConnected(const std::filesystem::path& configPath);
void noteConnectedAt(const std::filesystem::path& configPath, std::chrono::system_clock::time_point when);

// The local time as RFC 3339 with seconds and zone offset ("Z" for UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace quor
