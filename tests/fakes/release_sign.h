// The test key pair for release descriptions, and signing as the owner's release tool
// does. The private halves live only here, in the tests; no build of the agent trusts
// them unless its release keys setting names the public half.
#pragma once

#include <string>
#include <vector>

#include "common/crypto.h"
#include "host/update/release.h"

namespace quor::testing {

// Standard Base64 of the raw 32-byte keys.
inline constexpr const char* kReleaseTestPublic = "1upDWC4Cen9uRv9xwuwpz8IQn1LQNtcFnL5JJhuHgKU=";
inline constexpr const char* kReleaseTestPrivate = "DrbcB7r12ks2szzKUumwLffp5iULiacR+6gfT+axMBE=";
// A foreign key, which no test trusts.
inline constexpr const char* kReleaseOtherPublic = "oiAI+uoSy3IYVLAWpwE6+whfWh+oLGB5+P2Z0zqlSBA=";
inline constexpr const char* kReleaseOtherPrivate = "pL+6S668gfuiKR6jaLyirHtbZzo4WC55FdOqqxSzaQs=";

// The test public key as a key list.
std::vector<PublicKey> releaseTestKeys();
// Signs all forms the description needs ("sig", and "sig2"/"sig3" when "ffmpegs" is not empty).
void signReleaseForTest(update::updateInfo& u, const std::string& privateKey = kReleaseTestPrivate);
// The Base64 signature of one message.
std::string releaseSigForTest(const std::string& message, const std::string& privateKey = kReleaseTestPrivate);

}  // namespace quor::testing
