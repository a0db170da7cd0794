// The input messages the phone sends on the "input" data channel: one small JSON object
// per message, naming its kind in "t".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::input {

// A checked message. Members a kind does not use, or that were absent, are zero or empty.
struct InputMsg {
  std::string T;  // kind: "m", "b", "k", "w", "tp", "txt", "q", "bye"
  double X = 0;   // position as fractions of the primary screen
  double Y = 0;
  int64_t B = 0;   // mouse button: 0 left, 1 right, 2 middle
  int64_t D = 0;   // 1 press, 0 release
  int64_t DX = 0;  // wheel units (a notch is 120), right
  int64_t DY = 0;  // wheel units, forward (up)
  int64_t VK = 0;  // virtual-key code
  std::string S;   // text to type
  std::string L;   // quality level name
  int64_t I = 0;   // touch contact number
  int64_t Ph = 0;  // touch phase: 0 down, 1 move, 2 up

  bool operator==(const InputMsg&) const = default;
};

// Longest message decoded at all.
inline constexpr size_t kMaxInputMessage = 8192;
// Longest text of one "txt" message, in bytes.
inline constexpr size_t kMaxInputText = 4096;
// Wheel amounts are clamped to ten notches either way.
inline constexpr int64_t kMaxWheel = 1200;

// Decodes and checks one message. Member names match without regard to case, unknown
// members are ignored, a later duplicate wins, and a member of the wrong JSON type makes
// the message malformed. The only error is "bad input".
Result<InputMsg> parseInput(std::string_view bytes);

// The short form the dry-run log uses: "m 0.5000 0.2500", "txt \"hi\"", ...
std::string describe(const InputMsg& m);

}  // namespace quor::input
