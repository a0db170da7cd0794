/*
 * Remembers just enough about recent sessions to decide whether the user must be asked again.
 * needed only reads that memory; allowed, sessionEnded and endedHere write it as a phone is let in
 * and its session ends. The question itself runs through whileAsking, which holds the process-wide
 * flag for as long as it lasts.
 */
#include "host/person/consent.h"

#include "host/config/asking.h"

namespace quor::person {

std::optional<std::string> ConsentMemory::needed(const std::string& mode, const std::string& name,
                                                 Clock::time_point now) const {
  std::lock_guard lk(mu_);
  // Tested before the mode, so even a mode that does not normally ask will ask here. After an end
  // at 12:00 this holds until just before 12:10.
  if (endedHereAt_ && now - *endedHereAt_ < kAskAfterEndedHere) return std::string(kWhyEndedHere);
  if (mode != "ask" && mode != "code") return std::nullopt;
  // A phone without a name never counts as the same one, even while no name is remembered.
  bool same = !name.empty() && name == lastAllowedWho_;
  bool recent = allowedLive_ || (lastEndedAt_ && now - *lastEndedAt_ < kSameReturnWithin);
  if (same && recent) return std::nullopt;
  return std::string(kWhyAsks);
}

// Only one phone is remembered: letting in a second one makes the first be asked again.
void ConsentMemory::allowed(const std::string& name) {
  std::lock_guard lk(mu_);
  lastAllowedWho_ = name;
  allowedLive_ = true;
}

void ConsentMemory::sessionEnded(Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Without a remembered live session a close changes nothing, so a repeated close cannot stretch
  // the two minutes, nor can the close that follows endedHere start them.
  if (!allowedLive_) return;
  allowedLive_ = false;
  lastEndedAt_ = now;
}

// Forgetting the name makes the phone be asked even after the ten minutes are over, if the mode
// asks at all.
void ConsentMemory::endedHere(Clock::time_point now) {
  std::lock_guard lk(mu_);
  endedHereAt_ = now;
  lastAllowedWho_.clear();
  allowedLive_ = false;
}

ConsentMemory& consentMemory() {
  static ConsentMemory m;
  return m;
}

namespace {
// Clears the flag on every way out of the question, exceptions included.
struct AskingFlag {
  AskingFlag() { asking = true; }
  ~AskingFlag() { asking = false; }
};
}  // namespace

// The flag object lives until ask has returned or thrown, so its destructor clears the flag in
// both cases.
Answer whileAsking(const std::function<Answer()>& ask) {
  AskingFlag flag;
  return ask();
}

}  // namespace quor::person
