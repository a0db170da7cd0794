// Diagnostic reports: a text posted to the server under a kind name ("log", "lab",
// "config", ...), for the people who look after the PC.
#pragma once

#include <chrono>
#include <string_view>

#include "common/duration.h"
#include "host/config/config.h"

namespace quor {

inline constexpr Duration kDiagTimeout = std::chrono::seconds(30);

// POSTs {"id","name","kind","version","text"} to httpBase + "/agent/diag"; a failure is
// logged, the answer is not read. Blocks up to kDiagTimeout.
void reportDiag(const Config& cfg, std::string_view kind, std::string_view text);

}  // namespace quor
