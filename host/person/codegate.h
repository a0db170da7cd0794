// The access-code gate: with consent "code" a phone comes in only with the short code on
// the PC's screen, which the person at the PC reads to the caller. One code at a time for
// the whole process; it works once, for 120 s and three tries.
//
// Threads: check and codeGateOK run on the signaling loop; the box that shows the code
// runs on its own thread (the platform's). The gate has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quor::person {

using CodeClock = std::chrono::steady_clock;

// 25 characters without the look-alikes (no B/8, I/1, L, O/0, S/5, Z/2).
inline constexpr std::string_view kCodeAlphabet = "ACDEFGHJKMNPQRTUVWXY34679";
inline constexpr size_t kCodeLength = 9;  // three groups of three, joined by "-"
inline constexpr std::chrono::seconds kCodeLife{120};
inline constexpr int kCodeTries = 3;
// A request without a code this soon after the last code reuses it (no flood of codes).
inline constexpr std::chrono::seconds kCodeReuseWithin{5};

// Fills the buffer from the system's cryptographic random source; false when it fails.
using RandomSource = std::function<bool(std::span<uint8_t>)>;
bool secureRandom(std::span<uint8_t> out);

// A fresh code such as "ACD-EFG-HJK"; "" when the random source fails. Bytes of 250 and
// above are drawn again, so that every character is equally likely (250 = 10 × 25).
std::string newCode(const RandomSource& random = secureRandom);
// Trimmed, upper case, only A-Z and 0-9 kept.
std::string normalizeCode(std::string_view typed);
// Both normalise to 9 characters and agree; all 9 are compared whatever differs first.
bool codesMatch(std::string_view a, std::string_view b);

struct CodeCheck {
  bool allowed = false;
  std::string state;   // "code", "badcode", "newcode", "nocode"; empty when allowed
  std::string reason;
  std::string show;    // a fresh code to put on the screen; empty: nothing new
};

class CodeGate {
 public:
  explicit CodeGate(RandomSource random = secureRandom) : random_(std::move(random)) {}

  CodeCheck check(const std::string& name, const std::string& typed, CodeClock::time_point now);
  void forget();
  int64_t secondsLeft(CodeClock::time_point now) const;
  int triesLeft() const;

 private:
  CodeCheck fresh(const std::string& name, CodeClock::time_point now, std::string state, std::string reason);

  RandomSource random_;
  mutable std::mutex mu_;
  std::string code_;
  std::string who_;
  CodeClock::time_point shownAt_{};
  CodeClock::time_point expires_{};
  int tries_ = 0;
};

// The process's gate.
CodeGate& codeGate();

// What the gate needs around it.
struct CodeGateIO {
  std::function<void(const Json&)> send;  // to the phone, through the server
  // Puts the code on the PC's screen for the seconds given; false when it cannot.
  std::function<bool(const std::string& code, const std::string& peerName, int seconds)> show;
};

// Runs the gate for one offer; true lets it through. When false, the phone has been told
// why. typed is the offer's "code".
bool codeGateOK(CodeGate& gate, const CodeGateIO& io, const std::string& peerName, const std::string& consentName,
                const std::string& typed, CodeClock::time_point now);

}  // namespace quor::person
