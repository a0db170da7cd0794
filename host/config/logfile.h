// The agent's log file: where it lies, the size cap at start, and the filtered,
// redacted tail that the server may ask for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quor {

inline constexpr uint64_t kLogRotateBytes = 5 * 1024 * 1024;      // moved to ".1" at start past this
inline constexpr uint64_t kTailWindowMatch = 6 * 1024 * 1024;     // read back this far with a match
inline constexpr uint64_t kTailWindowPlain = 256 * 1024;          // and this far without one
inline constexpr size_t kTailMatchMax = 120;                      // bytes of the match used

// Directs the process-wide log to the file (appended, mode 0600) and standard output.
// Nothing when the path is empty; a file that cannot be opened leaves the log as it was.
void setupLog(const std::filesystem::path& path);

// "quor-host.log" beside the configuration file.
std::filesystem::path logPathFor(const std::filesystem::path& configPath);
// "quor-service.log" beside the configuration file.
std::filesystem::path serviceLogPathFor(const std::filesystem::path& configPath);

// The newest lines of the log that match (case-insensitive expression, or substring
// when it is not one), redacted, within budget bytes, in file order, ending in "\n".
std::string logTailMatching(const std::filesystem::path& path, size_t budget, std::string_view match);

// Hides 64-hex-digit words and the values of "token=" parameters.
std::string redactLine(std::string_view line);

}  // namespace quor
