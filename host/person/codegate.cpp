/*
 * Lets a caller in only after the code shown on this machine has been read back. For each offer
 * codeGateOK asks the gate, has a fresh code put on the screen if there is one, and tells the
 * phone the outcome. The gate holds a single code with its times and its count of wrong tries, all
 * under one lock; making a new code replaces the old one. Whenever a code cannot be made or shown,
 * the offer is refused.
 */
#include "host/person/codegate.h"

#include <openssl/rand.h>

#include <array>

#include "common/log.h"
#include "host/config/asking.h"

namespace quor::person {
namespace {

// The largest multiple of the alphabet's size that a byte can hold; bytes from here up
// would favour the first six characters, so they are drawn again.
constexpr unsigned kUnbiasedBelow = 256 / kCodeAlphabet.size() * kCodeAlphabet.size();
// Enough bytes that a code almost never needs a second draw (2.3 % of bytes are refused).
constexpr size_t kDrawBatch = 32;

// A fixed list, so the answer depends neither on the locale nor on the sign of char.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// RAND_bytes returns 1 only on success; 0 and negative values both count as failure. The size is
// cast to int, so a buffer must stay within that range; newCode asks for 32 bytes.
bool secureRandom(std::span<uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Each accepted byte picks one character by its remainder: 52 % 25 = 2 gives D, 249 % 25 = 24
// gives 9, and 250 to 255 are skipped.
std::string newCode(const RandomSource& random) {
  std::string raw;
  std::array<uint8_t, kDrawBatch> batch{};
  // If a batch holds too few usable bytes, the characters found so far are kept and another batch
  // is drawn.
  while (raw.size() < kCodeLength) {
    // Characters already drawn are dropped, so a caller gets a whole code or an empty string.
    if (!random(batch)) return "";
    for (uint8_t b : batch) {
      if (b >= kUnbiasedBelow) continue;
      raw += kCodeAlphabet[b % kCodeAlphabet.size()];
      if (raw.size() == kCodeLength) break;
    }
  }
  return raw.substr(0, 3) + "-" + raw.substr(3, 3) + "-" + raw.substr(6, 3);
}

// " acd-efg hjk" becomes "ACDEFGHJK". Letters and digits outside the code alphabet are kept and
// simply fail to match later. Input made only of blanks or dashes comes out empty, which check
// takes as a request for a code.
std::string normalizeCode(std::string_view typed) {
  while (!typed.empty() && isBlank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && isBlank(typed.back())) typed.remove_suffix(1);
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool codesMatch(std::string_view a, std::string_view b) {
  std::string x = normalizeCode(a), y = normalizeCode(b);
  // The loop below indexes nine characters in both strings, so the lengths come first. It also
  // means that two empty strings do not match.
  if (x.size() != kCodeLength || y.size() != kCodeLength) return false;
  unsigned diff = 0;
  // A difference once found stays in diff: A against C is 0x41 ^ 0x43 = 2, and later equal
  // characters cannot clear it.
  for (size_t i = 0; i < kCodeLength; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

// Replaces the current code and restarts its life, its reuse time and its tries. The caller must
// hold mu_, as check does; locking here again would hang.
CodeCheck CodeGate::fresh(const std::string& name, CodeClock::time_point now, std::string state, std::string reason) {
  std::string code = newCode(random_);
  // The old code goes as well, so after a failed draw no code is left that could match.
  if (code.empty()) {
    code_.clear();
    tries_ = 0;
    return {false, "nocode", "this machine could not make a code (its random source failed), so nobody is let in", ""};
  }
  code_ = code;
  who_ = name;
  shownAt_ = now;
  expires_ = now + kCodeLife;
  tries_ = 0;
  return {false, std::move(state), std::move(reason), code};
}

// Decides one request under the lock: an empty code asks for one to be shown, anything else is a
// try. Only results that come from fresh carry a code in show, which tells codeGateOK to put it on
// the screen.
CodeCheck CodeGate::check(const std::string& name, const std::string& typed, CodeClock::time_point now) {
  std::lock_guard lk(mu_);
  bool live = !code_.empty() && now < expires_;
  if (normalizeCode(typed).empty()) {
    // With a code shown at second 0, a request at second 4 leaves it alone, while one at second 5
    // replaces it.
    if (live && now - shownAt_ < kCodeReuseWithin) return {false, "code", "a code is already on the machine's screen", ""};
    return fresh(name, now, "code", "a code is on the machine's screen");
  }
  // Expiry is tested before the code is compared, so the right code typed at second 120 or later
  // only brings up a new one.
  if (!live) return fresh(name, now, "newcode", "the code had expired; a new one is on the machine's screen");
  if (codesMatch(typed, code_)) {
    // Cleared before the caller is let in, so the same code cannot be used a second time.
    code_.clear();
    tries_ = 0;
    return {true, "", "the code shown at the machine was read back correctly", ""};
  }
  // The first and second wrong tries make the count 1 and 2 and keep the code. The third makes it
  // 3, which is no longer below the limit, and a new code starts again at 0.
  if (++tries_ < kCodeTries) return {false, "badcode", "that is not the code on the machine's screen", ""};
  return fresh(name, now, "newcode", "three wrong tries; that code is burned and a new one is on the machine's screen");
}

// codeGateOK calls this when the code could not be shown, so that a code nobody has seen does not
// stay valid.
void CodeGate::forget() {
  std::lock_guard lk(mu_);
  code_.clear();
  tries_ = 0;
}

// Rounds down: 119.4 seconds give 119, and in its last second a code that is still valid gives 0.
int64_t CodeGate::secondsLeft(CodeClock::time_point now) const {
  std::lock_guard lk(mu_);
  if (code_.empty() || now >= expires_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(expires_ - now).count();
}

// Takes no time and so does not look at expiry: an expired code still reports its tries until
// check replaces it.
int CodeGate::triesLeft() const {
  std::lock_guard lk(mu_);
  if (code_.empty()) return 0;
  return std::max(0, kCodeTries - tries_);
}

// The static is built on the first call, which the language guarantees happens once even with
// several threads, and all callers then share its code and its lock.
CodeGate& codeGate() {
  static CodeGate g;
  return g;
}

// The gate's lock is held only inside check and the small queries, not while the code is put on
// the screen or a message is sent.
bool codeGateOK(CodeGate& gate, const CodeGateIO& io, const std::string& peerName, const std::string& consentName,
                const std::string& typed, CodeClock::time_point now) {
  CodeCheck c = gate.check(consentName, typed, now);
  if (c.allowed) {
    logPrintf("code: %s", c.reason);
    return true;
  }
  // True for a fresh code only, whether it was asked for, followed an expired one or replaced one
  // after the third wrong try.
  if (!c.show.empty()) {
    asking = true;
    bool shown = io.show(c.show, peerName, static_cast<int>(kCodeLife.count()));
    asking = false;
    if (!shown) {
      gate.forget();
      logPrintf("code: this machine cannot show a code, so %q is refused", consentName);
      io.send(Json{{"type", "refused"}, {"why", "this PC cannot show the code needed to connect to it"}});
      return false;
    }
    logPrintf("code: a connection code is on this machine's screen for %q", peerName.empty() ? "Someone" : peerName);
  }
  // fresh gives this state with an empty show, so the screen step above was skipped. It must be
  // caught before the consent message, which would invite the phone to type a code that does not
  // exist.
  if (c.state == "nocode") {
    logPrintf("code: %s", c.reason);
    io.send(Json{{"type", "refused"}, {"why", c.reason}});
    return false;
  }
  logPrintf("code: %s (%q)", c.reason, consentName);
  // The phone learns the state, the seconds and the tries, but not the code itself. After a fresh
  // code that is 120 and 3; after a first wrong try tries is 2.
  io.send(Json{{"type", "consent"},
               {"state", c.state},
               {"why", c.reason},
               {"left", gate.secondsLeft(now)},
               {"tries", gate.triesLeft()}});
  return false;
}

}  // namespace quor::person
