// Process-wide helpers of the start-up: the single-instance lock, the keep-awake switch
// and the one-line machine summary.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/system.h"

namespace quor {

// "quor-remote-host-" + the first 8 bytes of SHA-256(key) as 16 lower-case hex digits.
std::string instanceLockName(std::string_view key);

// How the lock is taken: true held, false held by another process (platform::holdNamedLock).
using NamedLockFn = std::function<Result<bool>(const std::string& name)>;

// True when this process holds the single-instance lock for the key (or already held one).
// The lock ties one signaling server and one device id to one agent; two agents for
// different devices may run side by side.
bool singleInstance(std::string_view key);
bool singleInstance(std::string_view key, const NamedLockFn& hold);

// Keeps the system and the display awake while on; the last call wins.
void keepAwake(bool on);
bool keepAwakeActive();

// "<processor>; SSE4.2 yes, POPCNT yes, AVX yes, AVX2 no; Windows 10.0 build 22631".
std::string machineSummary();
std::string formatMachineSummary(const platform::MachineFacts& f);

}  // namespace quor
