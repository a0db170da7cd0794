// The agent's configuration: "quor-host.json" loaded into Config, validated, and
// rewritten in place when remote settings or the encoder component change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace quor {

struct Config {
  std::string Signal;
  std::string Token;
  std::string FFmpeg;
  std::string FFmpegPrev;
  std::string FFmpegSHA;
  std::string FFmpegPrevSHA;
  bool FFmpegMissing = false;  // not in the file
  int64_t Monitor = 0;
  std::string Quality = "hi";
  bool DryInput = false;
  bool FFmpegDebug = false;
  std::string Encoder = "auto";
  std::optional<bool> RealTouch;
  bool GPUConvert = false;
  int64_t MFQuality = 0;
  int64_t MaxFPS = 0;
  std::string RateMode;
  std::string FEC;
  std::string HEVC;
  std::string Consent;
  std::optional<bool> Notice;
  std::optional<bool> AutoUpdate;
  std::optional<bool> SystemMode;
  std::string DeviceID;
  std::string DeviceName;
  bool TokenFromEnv = false;  // not in the file
  bool AdminFreeForm = false;
  bool Audio = false;
  int64_t AudioKbps = 0;
  bool Clipboard = false;
  bool Files = false;
  std::vector<std::string> ShareRoots;
  std::string Incoming;
  int64_t MaxUploadMB = 0;
};

// What loading asks of the machine; tests give their own.
struct ConfigHost {
  std::function<std::string(const std::string&)> getEnv;
  std::function<std::string()> hostName;
  std::function<std::optional<std::filesystem::path>()> homeDir;
};
ConfigHost systemConfigHost();

// Set by loadConfig: real touch was turned off in the configuration.
extern std::atomic<bool> touchForcedOff;

Result<Config> loadConfig(const std::filesystem::path& path, const ConfigHost& host = systemConfigHost());

// The device-id normaliser: "Front Desk_PC.2" gives "front-desk-pc-2".
std::string slugify(std::string_view s);

// The HTTP base of the signaling address: "wss://h:1/ws?x" gives "https://h:1".
std::string httpBase(std::string_view signal);

// Rewrites the configuration file: edit receives the whole object (unknown keys kept).
// Unless skipCheck, the result must load with loadConfig before it replaces the file;
// the previous bytes are kept in path + ".prev".
Result<void> rewriteConfig(const std::filesystem::path& path, const std::function<void(Json&)>& edit,
                           bool skipCheck = false, const ConfigHost& host = systemConfigHost());

}  // namespace quor
