/*
 * Three fixed fractions of the screen go through the sender one at a time, and after a settle wait
 * the cursor is read back and compared with a pixel computed here. One miss fails the run, but the
 * remaining points are still tried so that the report is complete. The start position is read
 * before the first move because the pointer is returned to it at the end.
 */
#include "host/input/inputtest.h"

#include <cmath>
#include <cstdlib>

#include "common/gofmt.h"

namespace quor::input {
namespace {

struct Fraction {
  double x;
  double y;
};
constexpr Fraction kInputTestPoints[] = {{0.25, 0.25}, {0.5, 0.5}, {0.75, 0.9}};
// A point passes when both coordinates are this close to where they were asked to be.
constexpr int kInputTestSlack = 1;

// The last pixel is size - 1, so 0.5 on a width of 1920 gives trunc(959.5 + 0.5) = 960.
int pixelFor(double fraction, int size) { return static_cast<int>(std::trunc((size - 1) * fraction + 0.5)); }

}  // namespace

int runInputTest(InputSender& sender, const std::function<void(std::string_view line)>& print,
                 const std::function<void(std::chrono::milliseconds)>& wait) {
  platform::ScreenSize screen = sender.screenSize();
  platform::Point start = sender.cursorPos();
  print(gofmt("screen %dx%d (DPI-aware), cursor at %d,%d", screen.width, screen.height, start.x, start.y));
  bool readable = screen.width > 0 && screen.height > 0;
  if (!readable) print("  the screen's size cannot be read");
  bool passed = readable;
  for (const Fraction& f : kInputTestPoints) {
    sender.injectMove(f.x, f.y);
    wait(kInputTestSettle);
    platform::Point got = sender.cursorPos();
    int wantX = pixelFor(f.x, screen.width), wantY = pixelFor(f.y, screen.height);
    bool hit = readable && std::abs(got.x - wantX) <= kInputTestSlack && std::abs(got.y - wantY) <= kInputTestSlack;
    passed = passed && hit;
    print(gofmt("  asked %.2f,%.2f -> want %d,%d got %d,%d %s", f.x, f.y, wantX, wantY, got.x, got.y,
                hit ? "OK" : "MISS"));
  }
  // A failed restore is printed but does not change the verdict.
  if (auto back = sender.setCursorPos(start); !back) print(gofmt("  %v", back.error()));
  print(passed ? "INPUTTEST PASS" : "INPUTTEST FAIL");
  return passed ? 0 : 1;
}

}  // namespace quor::input
