// The key check ("-keytest"): a small test window, a click into it for the focus, then
// every key of the phone's buttons pressed and released through the injector, and what
// the window received compared with what was sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/input/inject.h"
#include "platform/testwindow.h"

namespace quor::input {

inline constexpr char kKeyTestTitle[] = "Halvoran key check - closes by itself";

// The verdict for one key from the messages received for it and the two send outcomes:
// "ok", "SendInput refused (...)", "arrived with extended=..., want ..." or
// "NOT RECEIVED (saw ...)".
std::string keyVerdict(int vk, const std::vector<platform::KeySeen>& seen, const platform::SendOutcome& down,
                       const platform::SendOutcome& up);

struct KeyCheck {
  std::string report;
  bool passed = false;
};

using OpenKeyWindow =
    std::function<Result<std::unique_ptr<platform::KeyTestWindow>>(const std::string& title, int x, int y, int w, int h)>;

// Runs the check through sender on a window that open makes; at the end the window that
// had the focus before gets it back, and the pointer goes back where it was.
KeyCheck keyEffectCheck(InputSender& sender, const OpenKeyWindow& open);

}  // namespace quor::input
