// Clipboard sync with the phone: text copied on the PC goes to the phone, text from the
// phone goes on the PC's clipboard, and neither is echoed back. One watcher per session
// (not for a view-only one), over the platform's clipboard.
//
// Threads: Run on a task of its own until Stop; Set on the control channel's task; Stop
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "platform/clipboard.h"

namespace quor::extras {

// Text larger than this (as UTF-8) is neither sent to the phone nor taken from it: it
// fits in one control message with room to spare.
inline constexpr size_t kClipTextLimit = 49152;
// The control channel takes no message larger than this, in either direction; text
// within kClipTextLimit can still exceed it once escaped (a control character takes six
// bytes in JSON).
inline constexpr size_t kControlMessageLimit = 65536;
// How often the watcher looks at the clipboard's sequence number.
inline constexpr std::chrono::milliseconds kClipTick{400};

class ClipboardWatcher {
 public:
  using OnText = std::function<void(const std::string& text)>;
  ClipboardWatcher(std::shared_ptr<platform::Clipboard> clip, OnText onText,
                   std::chrono::milliseconds tick = kClipTick);
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

  // The watching loop: what is on the clipboard when it starts is not sent; every later
  // change of text is, once. Returns when Stop is called.
  void Run();
  // Puts the phone's text on the clipboard; the change is not sent back to the phone.
  Result<void> Set(const std::string& text);
  void Stop() { stop_.close(); }

 private:
  void check();

  std::shared_ptr<platform::Clipboard> clip_;
  OnText onText_;
  const std::chrono::milliseconds tick_;
  std::mutex mu_;
  uint32_t lastSeq_ = 0;
  std::string lastTxt_;
  Signal stop_;
};

// The session's text callback: text over the limit, or whose message would be over the
// control channel's, is logged and answered with clipTooLarge(); otherwise
// {"type":"clip","s":text} goes out through send.
ClipboardWatcher::OnText clipToPhone(std::function<void(const Json&)> send);

// The phone's "clip" message with text s (the session has checked the desk verdict and
// the configuration): over the limit it is answered "clipboard text too large"; with a
// watcher the text is set, and a failure is logged and answered. Answers go through send.
void clipFromPhone(ClipboardWatcher* watcher, const std::string& s, const std::function<void(const Json&)>& send);

// {"type":"err","id":0,"msg":"clipboard text too large"}.
Json clipTooLarge();
// Whether a control message too large to take is the phone's clipboard text (so that the
// phone is told why it was not set). Looks at messages up to the data channel's largest.
bool isClipMessage(std::string_view bytes);

}  // namespace quor::extras
