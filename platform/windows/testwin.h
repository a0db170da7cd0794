// What the Windows test windows share (the key check's, the touch check's and the latency
// check's): a pop-up of a class of their own, and the message pump of the thread that owns it.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "common/error.h"

namespace quor::platform::win {

// Registers the class (procedure proc, the background brush) and opens a visible pop-up of
// it with the extended style; the class is unregistered again when the window cannot open.
Result<HWND> openTestWindow(const wchar_t* cls, WNDPROC proc, const std::string& title, DWORD exStyle, int x, int y,
                            int w, int h, HBRUSH background);
// Dispatches the calling thread's window messages for the span.
void pumpMessagesFor(std::chrono::milliseconds span);

}  // namespace quor::platform::win
