// What a session in system mode is handed from the desk board, as function values: the
// verdict, the capture state, and the subscription to the desktop leaving and changing.
//
// Threads: the functions may be called from any thread; the board outlives them.
#pragma once

#include <functional>

#include "host/desktop/desktop.h"
#include "host/video/ffproc.h"

namespace quor::desk {

inline input::VerdictNow verdictFrom(DeskBoard& board) {
  return [&board] { return board.verdictNow(); };
}

inline std::function<video::CaptureState()> captureStateFrom(DeskBoard& board) {
  return [&board] {
    DeskCapture c = board.captureState();
    return video::CaptureState{c.state, c.ok};
  };
}

// Subscribes leaving (run on the watcher's thread before the new state is published) and
// changed; returns what removes both.
inline std::function<std::function<void()>(std::function<void()>, std::function<void()>)> watchDeskOn(
    DeskBoard& board) {
  return [&board](std::function<void()> leaving, std::function<void()> changed) {
    auto offLeaving = board.onDeskLeaving([leaving](const deskState&) { leaving(); });
    auto offChange = board.onDeskChange([changed](const deskState&) { changed(); });
    return std::function<void()>([offLeaving, offChange] {
      offLeaving();
      offChange();
    });
  };
}

}  // namespace quor::desk
