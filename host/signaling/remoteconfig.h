// Remote settings: the owner's "set-config" may change a short whitelist of encoder and
// consent settings. The change is checked key by key; a refused key changes nothing.
//
// Threads: called on the signaling loop's thread while no session is live.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "host/config/config.h"

namespace quor {

// The "config" object's keys and values as they would be stored, or the refusal of the
// first key that may not be set ("nothing to change" for an empty or absent object).
Result<Json> checkConfigChange(const Json& change);

// Applies the "config" object of the message to the configuration file (previous bytes
// kept in ".prev"); the result must still start the agent. Returns the summary of what
// was set ("encoder=qsv, maxFps=30") or why nothing was.
Result<std::string> applyConfigChange(const std::filesystem::path& configPath, const Json& change,
                                      const ConfigHost& host = systemConfigHost());

}  // namespace quor
