// The answer to the claim of a setup code (POST /enroll/claim), read apart from the
// request so that it can be checked on any bytes.
//
// Threads: a pure function, any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::onboard {

// The machine's credential from a 200 answer {"ok": true, "token": <64 lower-case hex>};
// otherwise the text to show: the server's own "error", "The setup code was refused.",
// "<origin> did not answer as a Halvoran account does. Check the address." or "the
// server's answer did not carry a valid credential". Busy answers are the caller's.
Result<std::string> claimAnswer(long status, std::string_view body, const std::string& origin);

}  // namespace quor::onboard
