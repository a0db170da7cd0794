// The PC's clipboard, text only: a change counter that grows with every change any program
// makes, reading the current text and putting text on it. Windows: the Win32 clipboard
// (CF_UNICODETEXT, GetClipboardSequenceNumber, OpenClipboard retried). Linux: the X11
// CLIPBOARD selection in UTF-8, changes seen through XFixes selection events, our text
// served to other programs (large texts incrementally) by a thread that owns the X
// connection.
//
// Threads: every function may be called from any thread; calls are serialised inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::platform {

// A clipboard holding more than this many bytes of text (as UTF-16 with its terminating
// NUL, as the Windows clipboard keeps it) is not read: it cannot be mirrored anyway, and
// copying it would cost more than it is worth.
inline constexpr size_t kClipboardReadLimit = 262144;
// CF_UNICODETEXT, the only format carried.
inline constexpr uint32_t kUnicodeTextFormat = 13;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard sequence number: changes whenever the clipboard's content changes,
  // by any program (including our own writeText).
  virtual uint32_t sequence() = 0;
  // The current text as UTF-8: empty when the clipboard holds no text. Ends at the first
  // NUL; invalid units become U+FFFD. More than kClipboardReadLimit gives "clipboard text
  // too large"; an owner that does not answer in time, or a clipboard held open by
  // another program, gives an error.
  virtual Result<std::string> readText() = 0;
  // Puts the text on the clipboard; a text containing a NUL is refused. When this
  // returns, sequence() already shows the change.
  virtual Result<void> writeText(std::string_view text) = 0;
};

// A new connection to the system's clipboard (Linux: the X display named by DISPLAY).
Result<std::unique_ptr<Clipboard>> newClipboard();

// The agent's one clipboard connection, made on first use and kept for the process's
// life: on X, text set from the phone stays pasteable after the session has ended (the
// selection lives only as long as its owner).
Result<std::shared_ptr<Clipboard>> systemClipboard();

// ---- Text conversions shared by the backends (portable) ----

// Clipboard bytes in UTF-8 as a program put them: cut at the first NUL, invalid bytes
// replaced by U+FFFD.
std::string clipTextFromUtf8(std::string_view bytes);
// UTF-16 units as the Windows clipboard holds them: cut at the first NUL unit, unpaired
// surrogates replaced by U+FFFD, returned as UTF-8.
std::string clipTextFromUtf16(const char16_t* units, size_t count);
// UTF-8 to UTF-16 with a terminating NUL. A NUL character is refused ("text contains a NUL
// character"); invalid bytes become U+FFFD.
Result<std::u16string> clipTextToUtf16(std::string_view utf8);
// The bytes the text takes as UTF-16 with its terminating NUL.
size_t clipUtf16Bytes(std::string_view utf8);

}  // namespace quor::platform
