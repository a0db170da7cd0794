// The agent's version, sent to the server and shown in the log.
#pragma once

#include <string_view>

namespace quor {

// A constant of the build (host/config/version.cpp, "1.0.49"). It lives in an object of its
// own so that a program can link another value in its place: the update tests build the
// same agent a second time under a different version.
extern const std::string_view agentVersion;

// The version also stands in the program's bytes as this prefix, the version and a NUL, so
// the release tool reads it from a built program of any platform without running it.
#define QUOR_VERSION_STAMP_PREFIX "quor-agent-version="
// Defines agentVersion as the tail of the stamp (the stamp then stays in the program).
#define QUOR_DEFINE_AGENT_VERSION(text)                                                    \
  namespace {                                                                              \
  constexpr char kVersionStamp[] = QUOR_VERSION_STAMP_PREFIX text;                         \
  }                                                                                        \
  extern const std::string_view agentVersion =                                             \
      std::string_view(kVersionStamp).substr(sizeof(QUOR_VERSION_STAMP_PREFIX) - 1)

}  // namespace quor
