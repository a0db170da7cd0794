// The person at the PC: the consent memory, the question flag, the owner's policy, the
// idle check and the access-code gate.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "common/log.h"
#include "host/config/asking.h"
#include "host/config/policy.h"
#include "host/person/codegate.h"
#include "host/person/consent.h"
#include "host/person/policy.h"

namespace quor::person {
namespace {

using namespace std::chrono_literals;
// Every time in these tests is an offset from t0, so nothing sleeps. It lies 1000 hours from the
// clock's epoch, so a default-constructed time point can't pass for a recent moment.
const Clock::time_point t0 = Clock::time_point(1000h);

// Each row gets its own memory, allows one name, may end the session, then asks for a name. A
// result with no value means the phone comes in without a question; otherwise the value is the
// reason for it.
TEST(Consent, AskModeRemembersTheSamePhoneBriefly) {
  struct Case {
    const char* what;
    std::string mode, allowedName, askName;
    std::chrono::seconds endedAgo;  // < 0: still live
    bool needed;
  };
  // The rows at 119 s and 120 s fix the edge: the two minutes are over at exactly 120 s. An empty
  // name matches nothing, not even an earlier empty name.
  const Case cases[] = {
      {"same phone, still live", "ask", "Ann", "Ann", -1s, false},
      {"same phone back within 2 min", "ask", "Ann", "Ann", 119s, false},
      {"same phone after 2 min", "ask", "Ann", "Ann", 120s, true},
      {"another phone", "ask", "Ann", "Bob", -1s, true},
      {"view-only name differs", "ask", "Ann", "Ann (view only)", 10s, true},
      {"empty name", "ask", "", "", -1s, true},
      {"code mode, same phone", "code", "Ann", "Ann", 30s, false},
      {"auto", "auto", "Ann", "Bob", 30s, false},
      {"unset", "", "Ann", "Bob", 30s, false},
  };
  for (const Case& c : cases) {
    ConsentMemory m;
    m.allowed(c.allowedName);
    Clock::time_point now = t0;
    // For a negative endedAgo sessionEnded is never called, so the memory still holds a live
    // session and now stays at t0.
    if (c.endedAgo >= 0s) {
      m.sessionEnded(t0);
      now = t0 + c.endedAgo;
    }
    auto why = m.needed(c.mode, c.askName, now);
    EXPECT_EQ(why.has_value(), c.needed) << c.what;
    if (why) EXPECT_EQ(*why, kWhyAsks) << c.what;
  }
}

// The ten minutes run from endedHere, and the sessionEnded one second later neither clears nor
// restarts them: 599 s still gives kWhyEndedHere, 600 s no longer does.
TEST(Consent, EndedHereAsksEveryoneForTenMinutesWhateverTheMode) {
  for (std::string mode : {"auto", "", "ask", "code"}) {
    ConsentMemory m;
    m.allowed("Ann");
    m.endedHere(t0);
    m.sessionEnded(t0 + 1s);  // the close that follows the End button
    EXPECT_EQ(m.needed(mode, "Ann", t0 + 599s), std::optional<std::string>(kWhyEndedHere)) << mode;
    auto after = m.needed(mode, "Ann", t0 + 600s);
    // Once the block has run out the mode decides again: "ask" and "code" need a fresh answer,
    // while "auto" and the unset mode let the phone in.
    EXPECT_EQ(after.has_value(), mode == "ask" || mode == "code") << mode;
    if (after) EXPECT_EQ(*after, kWhyAsks) << mode << ": the End forgot who was allowed";
  }
}

// The flag is shared by the whole process, so it is reset first. whileAsking has to lower it on
// both ways out, the normal return and the exception.
TEST(Consent, WhileAskingHoldsTheFlagOnlyDuringTheQuestion) {
  resetAsking();
  bool seen = false;
  // The flag can only be seen raised from inside the callback, so it is sampled there and checked
  // after the call.
  Answer a = whileAsking([&] {
    seen = asking.load();
    return Answer{true, "allowed at the PC"};
  });
  EXPECT_TRUE(seen);
  EXPECT_TRUE(a.allowed);
  EXPECT_FALSE(asking.load());
  // The lambda names its return type because a body that only throws would be deduced as void,
  // which is not an Answer.
  EXPECT_THROW(whileAsking([]() -> Answer { throw std::runtime_error("box broke"); }), std::runtime_error);
  EXPECT_FALSE(asking.load()) << "a question that fails must not leave input blocked";
}

TEST(Policy, IdleLimitOnlyWithinRangeAndLockOnlyWhenSwitchedOn) {
  resetPolicy();
  struct Step {
    bool mfa;
    int64_t idle;
    bool switchedOn;
    int64_t limitAfter;
  };
  // The rows run in order on one shared state, so each builds on the one before. Limits 10 and 900
  // are taken while 5, 901 and 0 leave the previous value: after 60, the row with 0 still reads
  // 60. The result is true only when the requirement goes from off to on, which happens at {true,
  // 900} and again at {true, 30}.
  const Step steps[] = {
      {false, 5, false, 900}, {false, 901, false, 900}, {false, 10, false, 10}, {true, 900, true, 900},
      {true, 60, false, 60},  // already required: locks nothing
      {false, 0, false, 60},  {true, 30, true, 30},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(applyPolicy(s.mfa, s.idle), s.switchedOn) << s.mfa << " " << s.idle;
    EXPECT_EQ(idleLimit.load(), s.limitAfter) << s.mfa << " " << s.idle;
    EXPECT_EQ(mfaRequired.load(), s.mfa);
  }
  // The policy outlives this test, so it is put back for whatever runs next in the same process.
  resetPolicy();
}

// A true first argument wins over everything, even an hour of idling. Otherwise a lock needs a
// passkey and an idle time strictly above the limit: 11 s against 10 locks, 10 s does not.
TEST(Policy, IdleStep) {
  EXPECT_EQ(idleStep(true, true, 1h, 10), IdleStep::Stop);
  EXPECT_EQ(idleStep(false, true, 11s, 10), IdleStep::Lock);
  EXPECT_EQ(idleStep(false, true, 10s, 10), IdleStep::Again) << "the limit itself is not over it";
  EXPECT_EQ(idleStep(false, false, 1h, 10), IdleStep::Again) << "no passkey, no lock";
}

// ---- the access code ----

// A random source that plays back fixed bytes, then fails.
RandomSource playback(std::vector<uint8_t> bytes) {
  // The position sits behind a pointer because the lambda can't change its own captures, and so
  // that copies of the source go on from the same place.
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos](std::span<uint8_t> out) {
    for (uint8_t& b : out) {
      // Bytes copied before the data ran out stay in the output, so a caller must go by the result
      // and not by the buffer.
      if (*pos >= bytes.size()) return false;
      b = bytes[(*pos)++];
    }
    return true;
  };
}

TEST(Code, NewCodeFormatAndRejectsBiasedBytes) {
  std::vector<uint8_t> bytes(64, 0);
  // 250..255 are skipped; 24 is the last character, 25 wraps to the first.
  bytes[0] = 250, bytes[1] = 255, bytes[2] = 24, bytes[3] = 25, bytes[4] = 249;
  // 256 is not a multiple of 25, so keeping 250 to 255 would favour the first six characters. Here
  // 250 and 255 are dropped, 24 gives 9, 25 gives A, 249 gives 9 (249 mod 25 is 24), and the zeros
  // fill the rest with A.
  EXPECT_EQ(newCode(playback(bytes)), "9A9-AAA-AAA");
  EXPECT_EQ(newCode(playback({1, 2})), "") << "a failing source makes no code";
  // The default source is random, so only the shape can be checked: nine characters and two
  // hyphens make 11.
  std::string c = newCode();
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c[3], '-');
  EXPECT_EQ(c[7], '-');
  for (size_t i : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_NE(kCodeAlphabet.find(c[i]), std::string_view::npos) << c;
}

// Case, blanks and punctuation in the typed code don't count, but the length does: one character
// too few or too many fails like a wrong one.
TEST(Code, Matching) {
  struct Case {
    const char* typed;
    bool match;
  };
  const Case cases[] = {
      {"ACD-EFG-HJK", true},   {"acd-efg-hjk", true},    {"  ACD EFG HJK\t", true}, {"ACDEFGHJK", true},
      {"ACD-EFG-HJ", false},   {"ACD-EFG-HJKM", false},  {"ACD-EFG-HJM", false},    {"MCD-EFG-HJK", false},
      {"", false},             {"ACD.EFG.HJK", true},
  };
  for (const Case& c : cases) EXPECT_EQ(codesMatch(c.typed, "ACD-EFG-HJK"), c.match) << c.typed;
  EXPECT_FALSE(codesMatch("", "")) << "two empty codes never match";
  // Only ASCII letters and digits survive, so the accented letter vanishes instead of turning into
  // something else.
  EXPECT_EQ(normalizeCode(" a-b c9é "), "ABC9");
}

struct GateIO {
  std::vector<Json> sent;
  std::vector<std::string> shown;
  bool canShow = true;
  bool askingWhileShowing = false;
  // The callbacks hold a pointer to this object, so it must outlive the CodeGateIO it hands out
  // and stay where it is.
  CodeGateIO io() {
    return {[this](const Json& j) { sent.push_back(j); },
            [this](const std::string& code, const std::string&, int seconds) {
              // Sampled during the call, because the gate has lowered the flag again by the time
              // it returns.
              askingWhileShowing = asking.load();
              EXPECT_EQ(seconds, 120);
              if (canShow) shown.push_back(code);
              return canShow;
            }};
  }
};

TEST(Code, GateStates) {
  CodeGate gate;
  GateIO g;
  auto io = g.io();
  LogCapture log;
  // First request without a code: one shown, the phone told.
  EXPECT_FALSE(codeGateOK(gate, io, "Ann", "Ann", "", t0));
  ASSERT_EQ(g.shown.size(), 1u);
  EXPECT_TRUE(log.contains("code: a connection code is on this machine's screen for \"Ann\""));
  EXPECT_FALSE(log.contains(g.shown[0])) << "the code itself is never logged";
  EXPECT_TRUE(g.askingWhileShowing);
  EXPECT_FALSE(asking.load());
  EXPECT_EQ(g.sent.back(), (Json{{"type", "consent"}, {"state", "code"}, {"why", "a code is on the machine's screen"},
                                 {"left", 120}, {"tries", 3}}));
  // 3 s later without a code: the same one stays.
  EXPECT_FALSE(codeGateOK(gate, io, "Ann", "Ann", " ", t0 + 3s));
  EXPECT_EQ(g.shown.size(), 1u);
  EXPECT_EQ(g.sent.back()["why"], "a code is already on the machine's screen");
  // The 120 s count from the first showing and a repeated request doesn't extend them: 120 - 3 =
  // 117.
  EXPECT_EQ(g.sent.back()["left"], 117);
  // Two wrong tries, then the right one.
  EXPECT_FALSE(codeGateOK(gate, io, "Ann", "Ann", "XXX-XXX-XXX", t0 + 4s));
  EXPECT_EQ(g.sent.back()["state"], "badcode");
  EXPECT_EQ(g.sent.back()["tries"], 2);
  EXPECT_FALSE(codeGateOK(gate, io, "Ann", "Ann", "XXX", t0 + 5s));
  // A code of the wrong length costs a try like any other wrong one, while the blank request
  // before it cost none: 3, 2, 1.
  EXPECT_EQ(g.sent.back()["tries"], 1);
  std::string lower = g.shown[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_TRUE(codeGateOK(gate, io, "Ann", "Ann", lower, t0 + 6s));
  EXPECT_FALSE(codeGateOK(gate, io, "Ann", "Ann", g.shown[0], t0 + 7s)) << "a code works once";
  // The accepted code is gone at once, so sending it again finds no live code and puts a second
  // one on the screen.
  EXPECT_EQ(g.sent.back()["state"], "newcode");
  EXPECT_EQ(g.shown.size(), 2u);
}

TEST(Code, ThreeWrongTriesBurnTheCode) {
  CodeGate gate;
  GateIO g;
  auto io = g.io();
  codeGateOK(gate, io, "", "", "", t0);
  std::string first = g.shown.at(0);
  for (int i = 0; i < 2; ++i) codeGateOK(gate, io, "", "", "AAA-AAA-AAA", t0 + 1s);
  EXPECT_EQ(g.sent.back()["state"], "badcode");
  // The third miss burns the code and shows its successor within the same call, so the phone hears
  // "newcode" with three tries, not "badcode" with none.
  codeGateOK(gate, io, "", "", "AAA-AAA-AAA", t0 + 2s);
  EXPECT_EQ(g.sent.back()["state"], "newcode");
  EXPECT_EQ(g.sent.back()["why"], "three wrong tries; that code is burned and a new one is on the machine's screen");
  EXPECT_EQ(g.sent.back()["tries"], 3);
  ASSERT_EQ(g.shown.size(), 2u);
  EXPECT_FALSE(codeGateOK(gate, io, "", "", first, t0 + 3s)) << "the burned code no longer works";
  // The old code is now simply a wrong guess at the new one, hence "badcode" and no third code.
  EXPECT_EQ(g.sent.back()["state"], "badcode");
}

// A request without a code keeps the one on screen after 3 s, as GateStates shows, but replaces it
// after 6 s.
TEST(Code, ExpiryAndReuseWindow) {
  CodeGate gate;
  GateIO g;
  auto io = g.io();
  codeGateOK(gate, io, "", "", "", t0);
  codeGateOK(gate, io, "", "", "", t0 + 6s);
  EXPECT_EQ(g.shown.size(), 2u) << "6 s apart: a second code replaces the first";
  std::string second = g.shown[1];
  // Half a second remains of the 120 s, and whole seconds are rounded down.
  EXPECT_EQ(gate.secondsLeft(t0 + 6s + 119500ms), 0);
  EXPECT_FALSE(codeGateOK(gate, io, "", "", second, t0 + 6s + 121s));
  EXPECT_EQ(g.sent.back()["state"], "newcode");
  EXPECT_EQ(g.sent.back()["why"], "the code had expired; a new one is on the machine's screen");
  EXPECT_EQ(g.shown.size(), 3u);
}

// Both failures refuse the phone outright: a code nobody can read, or none at all, must not leave
// the gate waiting for an answer.
TEST(Code, RefusesWhenItCannotShowOrMakeACode) {
  {
    CodeGate gate;
    GateIO g;
    g.canShow = false;
    EXPECT_FALSE(codeGateOK(gate, g.io(), "Ann", "Ann", "", t0));
    EXPECT_EQ(g.sent.back(), (Json{{"type", "refused"}, {"why", "this PC cannot show the code needed to connect to it"}}));
    EXPECT_EQ(gate.triesLeft(), 0) << "the code that could not be shown is forgotten";
  }
  {
    // With no bytes to play back the source fails on its first call, so the gate never gets as far
    // as showing anything.
    CodeGate gate(playback({}));
    GateIO g;
    EXPECT_FALSE(codeGateOK(gate, g.io(), "Ann", "Ann", "", t0));
    EXPECT_TRUE(g.shown.empty());
    EXPECT_EQ(g.sent.back()["type"], "refused");
    EXPECT_EQ(g.sent.back()["why"], "this machine could not make a code (its random source failed), so nobody is let in");
  }
}

}  // namespace
}  // namespace quor::person
