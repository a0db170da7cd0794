// Whether the PC must ask its user before a phone connects. A short memory spares the
// user a second question when the same phone comes back at once, and forces one for a
// while after the user ended a session at the PC.
//
// Threads: the signaling loop asks and records an allowed phone; a session's close and
// its End button record their ends from the session's queue. One lock guards it all.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quor::person {

using Clock = std::chrono::steady_clock;

// After the user ended a session at the PC, every phone is asked for this long.
inline constexpr std::chrono::minutes kAskAfterEndedHere{10};
// The phone last allowed may come back without a question within this time of its end.
inline constexpr std::chrono::minutes kSameReturnWithin{2};

inline constexpr char kWhyEndedHere[] = "the last session was ended at this PC";
inline constexpr char kWhyAsks[] = "this PC asks before anyone connects";

class ConsentMemory {
 public:
  // The reason the PC's user must be asked now, or nothing. mode is Config.Consent.
  std::optional<std::string> needed(const std::string& mode, const std::string& name, Clock::time_point now) const;
  // The phone was let in (after an answer or a code).
  void allowed(const std::string& name);
  // A session closed (every close).
  void sessionEnded(Clock::time_point now);
  // The user pressed End at the PC.
  void endedHere(Clock::time_point now);

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> endedHereAt_;
  std::string lastAllowedWho_;
  bool allowedLive_ = false;
  std::optional<Clock::time_point> lastEndedAt_;
};

// The process's memory.
ConsentMemory& consentMemory();

// What the PC's user said, and how it came about ("allowed at the PC", ...).
struct Answer {
  bool allowed = false;
  std::string text;
};

// Runs ask with the process-wide "asking" flag set (all remote input is dropped
// meanwhile); the flag is cleared however ask ends.
Answer whileAsking(const std::function<Answer()>& ask);

}  // namespace quor::person
