// The memory of failed sessions over UDP: failures in a row ("strikes") and the time of
// the last one, kept in "udpfail.json" beside the configuration so that it survives a
// restart. While the avoidance window of the last failure runs, new sessions go through
// the relay over TCP/TLS (when the server offers relays).
//
// Threads: every function may be called from any thread (one lock; the file is written
// under it). loadUDPFail runs once at start-up, before the sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "host/signaling/udprecords.h"

namespace quor {

inline constexpr std::string_view kUdpFailFileName = "udpfail.json";
// A session over UDP that stayed connected this long proves UDP works again.
inline constexpr Duration kUdpHeldAfter = std::chrono::minutes(2);
// The avoidance window grows from this by a factor of 4 per strike, up to the longest.
inline constexpr std::chrono::seconds kUdpFirstWindow = std::chrono::minutes(10);
inline constexpr std::chrono::seconds kUdpLongestWindow = std::chrono::hours(7 * 24);

// How long sessions avoid UDP after n failures in a row: 10 min x 4^(n-1), at most 7 days.
std::chrono::seconds udpAvoidWindow(int64_t strikes);

// Remembers dir/udpfail.json and takes the memory from it. A missing, unreadable or
// malformed file (negative, non-numeric or out-of-range values) means no memory.
void loadUDPFail(const std::filesystem::path& dir,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A session over UDP failed (why: "failed", "never connected in 20s", ...): one more
// strike, saved and logged with the new window.
void noteUDPSessionFailed(std::chrono::system_clock::time_point now, std::string_view why);
// A session over UDP held for two minutes: the strikes are forgotten.
void noteUDPSessionHeld();
// The last failure is within the window of the current strikes.
bool udpRecentlyFailed(std::chrono::system_clock::time_point now);
// Why sessions avoid UDP, for the log.
std::string udpFailReason();

struct UdpFailMemory {
  int64_t strikes = 0;
  std::chrono::system_clock::time_point lastFailAt{};  // epoch: none
};
UdpFailMemory udpFailMemory();
// Forgets the memory and the file's path (tests).
void resetUDPFail();

// A phone that retries its offer quickly replaces sessions that never had a chance to
// connect; counting each of those against UDP once gave 14 strikes for ten offers in a
// second. A replaced session counts only when it had been trying for a while, and a
// burst of retries (replacements less than kRetryBurstGap apart) counts at most once.
inline constexpr Duration kReplacedTriedEnough = std::chrono::seconds(5);
inline constexpr Duration kRetryBurstGap = std::chrono::seconds(20);  // the never-connected limit

class RetryBurstFilter {
 public:
  // A session that had been trying for `tryingFor` was replaced by the phone's next
  // offer at `now`: whether that counts as a UDP failure.
  bool counts(std::chrono::steady_clock::time_point now, Duration tryingFor);

 private:
  bool seen_ = false;
  std::chrono::steady_clock::time_point last_{};
  bool counted_ = false;  // this burst has counted already
};

// The process-wide filter (its own lock); logs when a replaced session is not counted.
bool replacedSessionCounts(Duration tryingFor);
void resetReplacedSessionFilter();  // tests

}  // namespace quor
