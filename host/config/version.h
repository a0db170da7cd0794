// The agent's version, sent to the server and shown in the log.
#pragma once

#include <string_view>

namespace quor {

// A constant of the build (host/config/version.cpp, "1.0.49"). It lives in an object of its
// own so that a program can link another value in its place: the update tests build the
// same agent a second time under a different version.
extern const std::string_view agentVersion;

}  // namespace quor
