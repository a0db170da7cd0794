/*
 * Picks the capture source by having ffmpeg grab one frame from each candidate in turn until one
 * succeeds. chooseGrab builds each trial with grabCheckArgs and runs it through the GrabHost,
 * whose standard form starts the real ffmpeg with a time limit and adds its last output line to
 * the error.
 */
#include "host/video/grab.h"

#include "common/gofmt.h"
#include "common/log.h"
#include "host/video/capture_input.h"
#include "host/video/encoders.h"
#include "host/video/levels.h"

namespace quor::video {

namespace {

// The last non-empty line of ffmpeg's output, which says why it stopped.
std::string lastLine(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.remove_suffix(1);
  // With the trailing line ends gone, what follows the last newline is the last line: "a\nb\r\n"
  // gives "b".
  size_t at = out.find_last_of('\n');
  return std::string(at == std::string_view::npos ? out : out.substr(at + 1));
}

}  // namespace

GrabHost GrabHost::standard(const std::string& ffmpeg) {
  GrabHost h;
  h.grabs = platformGrabs();
  // Captures the path by value, because the function outlives the reference passed to standard.
  h.run = [ffmpeg](const std::vector<std::string>& args) -> Result<void> {
    FFRun r = runFF(ffmpeg, args, kGrabCheckLimit);
    if (!r.err) return {};
    std::string said = lastLine(r.out);
    return fail(said.empty() ? r.err->text() : gofmt("%v: %s", *r.err, said));
  };
  h.log = [](const std::string& line) { logLine(line); };
  return h;
}

std::vector<std::string> grabCheckArgs(const Config& cfg, std::string_view grab, const CmdlineEnv& env) {
  CmdlineEnv one = env;
  // The override goes into a copy, so captureInput builds its input for the source on trial and
  // the caller's env keeps its own.
  one.grab = std::string(grab);
  CaptureInput in = captureInput(cfg, findLevel("lo").value_or(Level{}), one);
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), in.args.begin(), in.args.end());
  if (!in.chainHead.empty()) a.insert(a.end(), {"-vf", in.chainHead});
  a.insert(a.end(), {"-frames:v", "1", "-f", "null", "-"});
  return a;
}

std::string chooseGrab(const Config& cfg, const CmdlineEnv& env, const GrabHost& host) {
  if (host.grabs.empty()) return "";
  const std::string preferred(host.grabs.front());
  if (host.grabs.size() == 1) return preferred;  // nothing to choose between
  // Kept beyond the test because the log line below quotes the preferred source's error even when
  // a later source works.
  auto first = host.run(grabCheckArgs(cfg, preferred, env));
  if (first) return preferred;
  for (size_t i = 1; i < host.grabs.size(); i++) {
    if (!host.run(grabCheckArgs(cfg, host.grabs[i], env))) continue;
    if (host.log) host.log(gofmt("capture: Desktop Duplication is not available here (%v); capturing through GDI", first.error()));
    return std::string(host.grabs[i]);
  }
  return preferred;
}

}  // namespace quor::video
