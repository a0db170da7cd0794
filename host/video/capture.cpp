/*
 * Passes the public calls on to one shared state object and carries out those that arrive from
 * other threads. The level, screen state, run map and keyframe timing change under mu; the
 * supervising loop learns of a change through restart and of the end through done. A wanted
 * keyframe goes to the running encoder's standard input in command mode, and otherwise becomes a
 * restart request that has the encoder replaced. Callbacks, kills and pipe writes here come after
 * mu is released, because mu is not recursive.
 */
#include "host/video/capture.h"

#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "host/video/capture_run.h"

namespace quor::video {

using namespace std::chrono_literals;

CmdlineEnv CaptureSetup::defaultCmdline() {
  CmdlineEnv env;
  env.getenv = processEnv;
  env.knobs = readEncoderKnobs(processEnv);
  return env;
}

bool CaptureSetup::switchBreakFromEnv() {
  static const bool v = processEnv("QUOR_SWITCH_BREAK") == "1";
  return v;
}

// Exactly 10 s still counts as a failure: with 3 failures so far, a 12 s run gives 0 and a 2 s run
// gives 4.
int64_t nextFailures(int64_t failures, std::optional<std::chrono::nanoseconds> ranFor) {
  if (ranFor && *ranFor > kLongRun) return 0;
  return failures + 1;
}

// The clamp bounds the shift, since the count itself has no upper limit: 0 gives 250 ms, 1 gives
// 500 ms, 3 gives 2 s, and 4 or more stay at 4 s.
std::chrono::nanoseconds backoffDelay(int64_t failures) {
  int64_t n = std::clamp<int64_t>(failures, 0, kMaxBackoffDoublings);
  return kBackoffUnit * (int64_t{1} << n);
}

capture::capture(CaptureSetup setup) : impl_(std::make_shared<Impl>(std::move(setup))) {}
capture::~capture() { stop(); }

void capture::run() {
  std::shared_ptr<Impl> self = impl_;  // the loop keeps the state even if the capture goes
  try {
    self->run();
  } catch (const std::exception& e) {
    logPrintf("capture: %s", e.what());
  }
}

void capture::setLevel(const std::string& level) { impl_->setLevel(level); }
void capture::keyframe(bool broken) { impl_->keyframe(broken); }
void capture::sawKeyframe(TimePoint t) { impl_->sawKeyframe(t); }
void capture::forceKeyframe(int64_t fps) { impl_->forceKeyframe(fps); }
void capture::stop() { impl_->stop(); }
void capture::noteScreen(const std::string& state) { impl_->noteScreen(state); }
void capture::desktopChanged() { impl_->restart.offer(true); }

std::string capture::screen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->screen;
}

std::string capture::level() const {
  std::lock_guard lk(impl_->mu);
  return impl_->level;
}

size_t capture::runCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->runs.size();
}

// ---- state shared by the loop, the readers and the session's calls ----

capture::Impl::Impl(CaptureSetup s) : setup(std::move(s)), level(setup.level) {
  // Without a track the type is empty and isKeyframeStart is used. The encoder's codec comes from
  // setup.hevc instead, so the two must agree.
  std::string mime = setup.track ? setup.track->mimeType() : "";
  bool h265 = mime.size() == std::string_view("video/H265").size();
  for (size_t i = 0; h265 && i < mime.size(); i++) {
    h265 = std::tolower(static_cast<unsigned char>(mime[i])) == "video/h265"[i];
  }
  keyStart = h265 ? isKeyframeStartH265 : isKeyframeStart;
  commandMode = setup.cmdline.kfMode == "command";
}

bool capture::Impl::isKeyStart(std::span<const uint8_t> payload) const {
  return keyStart ? keyStart(payload) : isKeyframeStart(payload);
}

void capture::Impl::noteScreen(const std::string& state) {
  std::string old;
  {
    std::lock_guard lk(mu);
    if (state == "ok" && (screen.empty() || screen == "ok")) {
      screen = "ok";  // the first "ok" of a capture is silent
      return;
    }
    old = screen;
    screen = state;
  }
  // Repeats are dropped, so a state polled every 250 ms is reported once; going from "locked" back
  // to "ok" is a change and is reported.
  if (old != state && setup.onScreen) setup.onScreen(state);
}

bool capture::Impl::screenIs(std::string_view state) const {
  std::lock_guard lk(mu);
  return screen == state;
}

void capture::Impl::setLevel(const std::string& l) {
  {
    std::lock_guard lk(mu);
    level = l;
  }
  // An unknown level has been stored all the same: the pacer is left alone here, and startRun
  // refuses the name.
  if (auto lv = findLevel(l); lv && setup.pace) setup.pace(lv->Kbps);
  restart.offer(true);
}

void capture::Impl::stop() {
  std::map<int64_t, std::shared_ptr<ffrun>> taken;
  std::shared_ptr<kfController> controller;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    // startRun tests this flag under the same mutex before it adds a run, so a run is either in
    // the map taken here or disposed of by startRun itself.
    stopped = true;
    taken.swap(runs);
    controller = kf;
  }
  done.close();
  if (controller) {
    if (std::string s = controller->summary(); !s.empty()) logPrintf("capture: %s", s);
    controller->remember();
  }
  for (auto& [id, r] : taken) r->dispose();
}

// The loop and the switcher's callback may both retire one id; the call that erases the entry
// disposes of the run, a later one finds nothing.
void capture::Impl::retire(int64_t id) {
  std::shared_ptr<ffrun> r;
  {
    std::lock_guard lk(mu);
    auto it = runs.find(id);
    if (it == runs.end()) return;
    r = it->second;
    runs.erase(it);
  }
  r->dispose();
}

void capture::Impl::keyframe(bool broken) {
  std::optional<std::string> line;
  std::string lv;
  {
    std::lock_guard lk(mu);
    line = timing.request(Clock::now(), broken);
    lv = level;
  }
  if (!line) return;
  logLine(*line);
  if (!commandMode) {
    restart.offer(true);
    return;
  }
  auto chosen = findLevel(levelWithin(lv, setup.fpsCeiling));
  forceKeyframe(chosen ? chosen->FPS : kLevels.back().level.FPS);
}

void capture::Impl::sawKeyframe(TimePoint t) {
  std::shared_ptr<kfController> controller;
  {
    std::lock_guard lk(mu);
    timing.seen(t);
    controller = kf;
  }
  if (controller) controller->saw(t);
}

void capture::Impl::forceKeyframe(int64_t fps) {
  std::shared_ptr<kfController> controller;
  std::shared_ptr<ffproc> best;
  int64_t bestFrames = -1;
  {
    std::lock_guard lk(mu);
    if (!kf) kf = std::make_shared<kfController>(setup.cfg.Encoder, fps, *setup.margins);
    controller = kf;
    for (auto& [id, r] : runs) {
      // During a hand-over two runs are live: one with 900 frames is asked, not the newcomer with
      // 12. Starting at -1 lets a run with no frames yet qualify.
      if (r->p && r->frames > bestFrames) {  // the first one found wins a tie
        best = r->p;
        bestFrames = r->frames;
      }
    }
  }
  if (!best) return;
  auto req = controller->request(Clock::now(), bestFrames, fps);
  if (!req.asked) return;
  if (!best->hasStdin()) {
    logPrintf("keyframe: could not ask the encoder: %v", Error("its standard input is not open"));
    return;
  }
  if (auto ok = best->writeStdin(keyframeCommand(req.frame)); !ok) {
    logPrintf("keyframe: could not ask the encoder: %v", ok.error());
  }
}

}  // namespace quor::video
