// The choice of capture source at start-up: Desktop Duplication where it gives a frame,
// GDI where it is refused, and the one-frame command lines that decide it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host/video/capture_input.h"
#include "host/video/grab.h"

namespace quor::video {
namespace {

using Args = std::vector<std::string>;

// Splits on white space, so an expected command line written this way cannot hold an argument with
// a space in it.
Args words(const std::string& s) {
  Args out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

CmdlineEnv windowsEnv(bool testSource = false) {
  CmdlineEnv e;
  // testSource is captured by value because the lambda leaves this function inside the returned
  // environment. Any other variable name reads as empty.
  e.getenv = [testSource](const std::string& name) {
    return name == "QUOR_TEST_SOURCE" && testSource ? std::string("testsrc") : std::string();
  };
  e.screen = {1366, 768};
  e.captureInput = windowsCaptureInput;
  return e;
}

// Whole argument lists are compared, so order counts as well as content. The second monitor shows
// up as output_idx=1 for Desktop Duplication, while the GDI line stays at offset 0,0 with the
// environment's 1366x768.
TEST(GrabCheck, OneFrameOfEachSource) {
  Config second;
  second.Monitor = 1;
  struct {
    const char* name;
    std::string grab;
    bool testSource;
    Config cfg;
    std::string want;
  } cases[] = {
      {"desktop duplication of the configured monitor", "dda", false, second,
       "-hide_banner -loglevel error -f lavfi -i ddagrab=output_idx=1:framerate=20:draw_mouse=1 -frames:v 1 -f null -"},
      {"gdi at the screen size", "gdi", false, second,
       "-hide_banner -loglevel error -f gdigrab -framerate 20 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size 1366x768 "
       "-i desktop -frames:v 1 -f null -"},
      {"the test picture travels through the GPU as duplicated frames do", "dda", true, {},
       "-hide_banner -loglevel error -init_hw_device d3d11va=lab -filter_hw_device lab -re -f lavfi "
       "-i testsrc2=size=1366x768:rate=20,format=bgra -vf hwupload -frames:v 1 -f null -"},
      {"the test picture in system memory for gdi", "gdi", true, {},
       "-hide_banner -loglevel error -re -f lavfi -i testsrc2=size=1366x768:rate=20,format=bgra -frames:v 1 -f null -"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grabCheckArgs(c.cfg, c.grab, windowsEnv(c.testSource)), words(c.want)) << c.name;
  }
}

// Sources are tried in order until one gives a frame, and wantRuns pins that nothing is run after
// a success. When each one is refused the first is returned and nothing is logged. With a single
// source there is no choice to make, so it is returned without a run even though it would be
// refused.
TEST(ChooseGrab, FirstSourceThatGivesAFrame) {
  struct {
    const char* name;
    std::vector<std::string_view> grabs;
    std::map<std::string, std::string> refusals;  // source -> ffmpeg's complaint
    std::string want;
    std::vector<std::string> wantRuns;
    std::vector<std::string> wantLog;
  } cases[] = {
      {"desktop duplication works", {kGrabDDA, kGrabGDI}, {}, "dda", {"dda"}, {}},
      {"refused desktop duplication falls back to gdi",
       {kGrabDDA, kGrabGDI},
       {{"dda", "exit status 1: DuplicateOutput failed"}},
       "gdi",
       {"dda", "gdi"},
       {"capture: Desktop Duplication is not available here (exit status 1: DuplicateOutput failed); capturing "
        "through GDI"}},
      {"no desktop at all keeps desktop duplication for the encoder probes to report",
       {kGrabDDA, kGrabGDI},
       {{"dda", "no desktop"}, {"gdi", "no desktop either"}},
       "dda",
       {"dda", "gdi"},
       {}},
      {"a single source is not run", {kGrabX11}, {{"x11", "cannot open display"}}, "x11", {}, {}},
      {"no sources", {}, {}, "", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> runs, log;
    GrabHost h;
    h.grabs = c.grabs;
    h.run = [&](const Args& args) -> Result<void> {
      // The source is told by its input format.
      std::string source = "x11";
      // Desktop Duplication is a lavfi filter, so it is recognised by its -i value, whereas GDI
      // has a format name of its own after -f. The scan covers the whole list because -f occurs
      // again for the null output.
      for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "-f" && args[i + 1] == "gdigrab") source = "gdi";
        if (args[i] == "-i" && args[i + 1].rfind("ddagrab=", 0) == 0) source = "dda";
      }
      runs.push_back(source);
      auto r = c.refusals.find(source);
      // A source without an entry in refusals succeeds.
      if (r == c.refusals.end()) return {};
      return fail(r->second);
    };
    h.log = [&](const std::string& line) { log.push_back(line); };
    EXPECT_EQ(chooseGrab(Config{}, windowsEnv(), h), c.want) << c.name;
    EXPECT_EQ(runs, c.wantRuns) << c.name;
    EXPECT_EQ(log, c.wantLog) << c.name;
  }
}

}  // namespace
}  // namespace quor::video
