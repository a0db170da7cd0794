// The server's answers to the agent's own requests, read apart from the requests so that
// each can be checked on any bytes: the token the server offers (/agent/token) and
// whether a token opens this machine (/agent/whoami).
//
// Threads: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quor {

// The /agent/token answer: the offered token, or empty when none is offered. Errors:
// "status N", the JSON error, "json: cannot unmarshal ... into the token answer", "the
// server returned something that is not a token".
Result<std::string> tokenAnswer(int status, std::string_view body);
// The /agent/whoami answer for the device: none when the token opens it. Errors: "the new
// credential was refused (status N)", "could not read the server's answer: ...", "the
// server says the new credential (kind "id") cannot open this machine (device)".
Result<void> whoamiAnswer(int status, std::string_view body, const std::string& deviceId);

}  // namespace quor
