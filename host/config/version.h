// The agent's version, sent to the server and shown in the log.
#pragma once

#include <string_view>

namespace quor {

inline constexpr std::string_view agentVersion = "1.0.49";

}  // namespace quor
