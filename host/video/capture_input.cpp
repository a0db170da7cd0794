#include "host/video/capture_input.h"

#include "common/gofmt.h"

namespace quor::video {

namespace {

// The X display grabbed when "DISPLAY" is not set.
constexpr const char* kDefaultDisplay = ":0";

// The synthetic picture: ffmpeg's test pattern at the screen size, paced in real time.
std::string testPicture(const CaptureSpec& s) {
  return gofmt("testsrc2=size=%dx%d:rate=%d,format=bgra", s.screen.width, s.screen.height, s.fps);
}

}  // namespace

CaptureInput windowsCaptureInput(const CaptureSpec& s) {
  if (s.grab == kGrabGDI) {
    // GDI copies the primary screen's rectangle of the desktop into system memory (the
    // size every chain scales from); the pointer is drawn as Desktop Duplication draws it.
    if (s.testSource) return {{"-re", "-f", "lavfi", "-i", testPicture(s)}, false, ""};
    return {{"-f", "gdigrab", "-framerate", gofmt("%d", s.fps), "-draw_mouse", "1", "-offset_x", "0", "-offset_y",
             "0", "-video_size", gofmt("%dx%d", s.screen.width, s.screen.height), "-i", "desktop"},
            false,
            ""};
  }
  if (s.testSource) {
    // The synthetic frames are uploaded to the GPU so they travel like Desktop Duplication's.
    return {{"-init_hw_device", "d3d11va=lab", "-filter_hw_device", "lab", "-re", "-f", "lavfi", "-i", testPicture(s)},
            true,
            "hwupload"};
  }
  return {{"-f", "lavfi", "-i", gofmt("ddagrab=output_idx=%d:framerate=%d:draw_mouse=1", s.monitor, s.fps)}, true, ""};
}

CaptureInput linuxCaptureInput(const CaptureSpec& s) {
  if (s.testSource) return {{"-re", "-f", "lavfi", "-i", testPicture(s)}, false, ""};
  return {{"-f", "x11grab", "-draw_mouse", "1", "-framerate", gofmt("%d", s.fps), "-video_size",
           gofmt("%dx%d", s.screen.width, s.screen.height), "-i", s.display.empty() ? kDefaultDisplay : s.display},
          false,
          ""};
}

}  // namespace quor::video
