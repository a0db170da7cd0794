// Where an encoder run's pictures come from: the part of the ffmpeg command line that
// differs between Windows (Desktop Duplication frames on the GPU) and Linux (the X
// display grabbed into system memory). Both builders are plain functions so that either
// command line can be checked anywhere; the build picks one as platformCaptureInput.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace quor::video {

struct CaptureSpec {
  int64_t monitor = 0;          // Config.Monitor (Windows output index)
  int64_t fps = 0;              // the level's frame rate
  platform::ScreenSize screen;  // the primary screen in pixels
  bool testSource = false;      // "QUOR_TEST_SOURCE" is "testsrc": a synthetic picture
  std::string display;          // the X display to grab (Linux; "DISPLAY")
  std::string grab;             // the capture source (kGrabDDA or kGrabGDI on Windows); empty: the first
};

struct CaptureInput {
  std::vector<std::string> args;  // the input arguments ("-f", ..., "-i", source)
  bool gpuFrames = false;         // frames arrive as GPU surfaces and are converted from there
  std::string chainHead;          // a filter put in front of the chain ("hwupload"), or empty
};

// The capture sources of Windows: Desktop Duplication, and GDI where Desktop Duplication is
// refused (remote desktop sessions, basic display adapters, some hybrid-graphics laptops).
inline constexpr std::string_view kGrabDDA = "dda";
inline constexpr std::string_view kGrabGDI = "gdi";
// The X display of Linux.
inline constexpr std::string_view kGrabX11 = "x11";

// Desktop Duplication of the monitor (lavfi "ddagrab"), or testsrc2 uploaded to the GPU;
// with grab "gdi" the desktop through GDI ("gdigrab") at the same frame rate with the
// pointer drawn, in system memory.
CaptureInput windowsCaptureInput(const CaptureSpec& spec);
// x11grab of the X display at the screen size, or testsrc2 in system memory.
CaptureInput linuxCaptureInput(const CaptureSpec& spec);

// The builder of the system this program is built for.
CaptureInput platformCaptureInput(const CaptureSpec& spec);
// The capture sources of this system, the preferred first.
std::vector<std::string_view> platformGrabs();

using CaptureInputFn = CaptureInput (*)(const CaptureSpec& spec);

}  // namespace quor::video
