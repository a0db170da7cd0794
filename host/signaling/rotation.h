// Token rotation: a background loop asks the server which token this device should use;
// a different one is adopted only after the server confirms that it opens this machine,
// then written into the configuration file, and the agent ends (status 0) to be started
// again with it.
//
// Threads: runRotationWatch runs on its own thread until quit closes (or the process
// ends); the other functions block their caller for at most one HTTP exchange.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "common/sync.h"
#include "host/config/config.h"

namespace quor {

inline constexpr Duration kRotationFirstCheck = std::chrono::seconds(45);
inline constexpr Duration kRotationEvery = std::chrono::minutes(15);
inline constexpr Duration kRotationBusyRecheck = std::chrono::seconds(60);  // while a session is connected
inline constexpr Duration kRotationHttpTimeout = std::chrono::seconds(20);
inline constexpr size_t kRotationBodyMax = 4096;  // a longer answer is cut and then does not parse

// GET /agent/token with the current token: the token the server offers.
Result<std::string> fetchCurrentToken(const Config& cfg);
// GET /agent/whoami with the new token: none when it opens this machine.
Result<void> proveToken(const Config& cfg, const std::string& token);
// Sets "token" in the configuration file (the previous bytes kept in ".prev").
Result<void> writeToken(const std::filesystem::path& configPath, const std::string& token);

struct RotationOptions {
  Duration firstCheck = kRotationFirstCheck;  // QUOR_TEST_ROTATION_AFTER replaces it
  Duration every = kRotationEvery;
  Duration busyRecheck = kRotationBusyRecheck;
  std::function<bool()> busy;              // a session is connected; default: the session count
  std::function<void(int)> exitProcess;    // default: flush and end the process
};

// The first check's delay: the knob's value when it parses and is positive.
Duration rotationFirstCheck(const std::string& knob);

void runRotationWatch(const Config& cfg, const std::filesystem::path& configPath, const Signal& quit,
                      RotationOptions opts = {});

}  // namespace quor
