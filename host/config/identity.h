// The machine's persistent DTLS identity: one certificate kept beside the configuration
// and used for every session, so a phone can pin its fingerprint.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "rtc/certificate.h"

namespace quor {

inline constexpr std::string_view kIdentityFile = "dtls-identity.pem";
// A certificate with less than this left is replaced at start.
inline constexpr auto kIdentityRenewBefore = std::chrono::hours(24 * 30);

// Loads "dtls-identity.pem" beside the configuration, replacing it when it is unreadable
// (kept as ".bad") or ends within 30 days (kept as ".old").
Result<rtc::Certificate> loadIdentity(const std::filesystem::path& configPath,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
Result<rtc::Certificate> newIdentity();
// "sha-256 AB:CD:…".
std::string identityFingerprint(const rtc::Certificate& c);

}  // namespace quor
