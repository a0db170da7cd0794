// System mode's start (join the interactive station, start the desk input thread and the
// desktop watcher) and the two desktop reports of the command line.
//
// Threads: startSystemMode is called once, on the start-up thread; the watcher then runs
// on a thread of its own for the life of the process. The reports run on the main thread.
#pragma once

#include <functional>
#include <string_view>

#include "host/desktop/desktop.h"
#include "host/desktop/deskinput.h"

namespace quor::desk {

// Joins "WinSta0" when the process is not on it, starts the desk input thread, ticks the
// watcher once, logs what the screen shows, and runs the watcher until the process ends.
void startSystemMode(DeskBoard& board, DeskInputThread& thread);

// The sentence for a verdict in the "system mode: on" line.
std::string_view verdictSentence(deskVerdict v);

using PrintLine = std::function<void(std::string_view line)>;
// -desktopstate: exit 1 for "locked" and "signin", else 0.
int desktopSelfTest(const PrintLine& print);
// -attachstate: exit 1 when attaching failed, else 0.
int attachSelfTest(const PrintLine& print);

}  // namespace quor::desk
