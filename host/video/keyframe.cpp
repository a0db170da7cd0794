/*
 * Recognises keyframes in RTP payloads and decides when and how a new one is asked for.
 * keyframeProbe finds out whether ffmpeg can force a keyframe at run time. kfTiming spaces the
 * requests, waiting longer as they repeat, and kfController picks the frame number that
 * keyframeCommand writes into the command. The controller learns from hits and misses how far
 * ahead to aim, and kfMemory carries that to later controllers with the same family and frame
 * rate.
 */
#include "host/video/keyframe.h"

#include <algorithm>
#include <array>

#include "common/gofmt.h"
#include "host/video/ffproc.h"
#include "host/video/levels.h"

namespace quor::video {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

constexpr uint8_t kH264Idr = 5, kH264Sps = 7, kH264StapA = 24, kH264FuA = 28;
constexpr uint8_t kH265IrapFirst = 16, kH265IrapLast = 21, kH265VpsFirst = 32, kH265PpsLast = 34;
constexpr uint8_t kH265Ap = 48, kH265Fu = 49;
constexpr uint8_t kFuStart = 0x80;

// Without a keyframe since the latest run started, wait this long for the run's own.
constexpr nanoseconds kRestartKeyframeWait = 2s;
constexpr nanoseconds kSeenWaitBase = 1s;
constexpr nanoseconds kBrokenWaitBase = 400ms;
// Stays below kEpisodeSpan, so that strikes are still remembered when the longest wait ends.
constexpr nanoseconds kMaxWait = 4s;
// A burst of keyframes ends when the last one is this old.
constexpr nanoseconds kEpisodeSpan = 5s;

// How late an encoder delivers a frame after it is asked, in milliseconds, plus the
// time a command takes to reach it; the margin covers both.
constexpr int64_t kCommandLatencyMs = 120;
int64_t encoderLatencyMs(std::string_view family) {
  if (family == "mf") return 350;
  if (family == "mfhw") return 100;
  return 30;
}
constexpr int64_t kMinFloor = 2;
constexpr int64_t kMaxMargin = 60;
// A keyframe counts as missed this long after the frames of the margin would have passed.
constexpr nanoseconds kDueSlack = 300ms;
// Hits in a row that lower the margin by one frame.
constexpr int64_t kHitsToShrink = 3;

bool h264Key(uint8_t t) { return t == kH264Idr || t == kH264Sps; }
bool h265Key(uint8_t t) { return (t >= kH265IrapFirst && t <= kH265IrapLast) || (t >= kH265VpsFirst && t <= kH265PpsLast); }
// The H.265 type is the six bits after the top bit: 0x26 gives 19, inside the IRAP range.
uint8_t h265Type(uint8_t b) { return (b >> 1) & 63; }

// With a 1 s base, strikes 0, 1, 2 and 3 give 1, 2, 4 and 4 s. The loop stops at the cap, so a
// large strike count cannot overflow.
nanoseconds doubled(nanoseconds base, int64_t strikes) {
  nanoseconds w = base;
  for (int64_t i = 0; i < strikes && w < kMaxWait; i++) w *= 2;
  return std::min(w, kMaxWait);
}

nanoseconds toMillis(nanoseconds d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

// An aggregation packet has a two-byte size after its header, so its first unit's type is in byte
// 3; later units are not looked at. A fragment counts only with the start bit: 0x7C 0x85 is the
// start of an IDR, 0x7C 0x05 a later piece of one.
bool isKeyframeStart(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  uint8_t t = p[0] & 0x1F;
  if (h264Key(t)) return true;
  if (t == kH264StapA) return p.size() >= 4 && h264Key(p[3] & 0x1F);
  if (t == kH264FuA) return p.size() >= 2 && (p[1] & kFuStart) != 0 && h264Key(p[1] & 0x1F);
  return false;
}

// H.265 headers take two bytes, which moves each field one further: the first aggregated unit
// starts at byte 4 and the fragment header is byte 2.
bool isKeyframeStartH265(std::span<const uint8_t> p) {
  if (p.size() < 2) return false;
  uint8_t t = h265Type(p[0]);
  if (h265Key(t)) return true;
  if (t == kH265Ap) return p.size() >= 5 && h265Key(h265Type(p[4]));
  if (t == kH265Fu) {
    if (p.size() < 3 || (p[2] & kFuStart) == 0) return false;
    uint8_t ft = p[2] & 63;
    return ft >= kH265IrapFirst && ft <= kH265IrapLast;
  }
  return false;
}

std::string kfModeLine(std::string_view mode) {
  if (mode == "command") return "keyframes: on request, made by the running encoder";
  return "keyframes: on request, by starting a fresh encoder (this ffmpeg cannot be told at run time)";
}

// Runs three generated frames with the named metadata filter and scd_metadata forcing; a
// successful exit means this ffmpeg accepts both. Every failure falls back to "restart" together
// with its reason.
KeyframeProbe keyframeProbe(const std::string& ffmpegPath, nanoseconds limit) {
  const std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "nullsrc=s=64x64:r=10",
                                      "-frames:v", "3", "-vf", "metadata@kf=mode=add:key=lavfi.scd.time:value=1:enable=0",
                                      "-force_key_frames", "scd_metadata", "-f", "null", "-"};
  platform::ChildOptions opts;
  opts.mergeStdout = true;
  auto child = platform::startChild(ffmpegPath, args, opts);
  if (!child) return {"restart", "it could not be started: " + child.error().text()};
  auto p = ffproc::watch(std::move(*child), false);
  if (!p->exited().waitFor(limit)) {
    p->kill();
    // Waits for the killed process to be reaped, so none is left running when the probe returns.
    p->exited().wait();
    return {"restart", gofmt("no answer in %s", limit)};
  }
  auto e = p->exitStatus();
  if (e && e->success()) return {"command", ""};
  std::string out;
  for (const auto& l : p->lines()) out += l + "\n";
  return {"restart", exitWhy(e.value_or(platform::ChildExit{})) + firstLine(out)};
}

nanoseconds keyframeWait(int64_t strikes) { return doubled(kSeenWaitBase, strikes); }

// If no keyframe was seen after lastKF, the fixed restart wait applies, whatever broken and
// strikes say. Otherwise one strike means 2 s, or 800 ms when broken.
bool keyframeDue(TimePoint now, TimePoint lastKF, TimePoint lastSeen, bool broken, int64_t strikes) {
  if (!(lastSeen > lastKF)) return now - lastKF >= kRestartKeyframeWait;
  nanoseconds e = now - lastSeen;
  if (e >= keyframeWait(strikes)) return true;
  return broken && e >= doubled(kBrokenWaitBase, strikes);
}

int64_t kfEpisode::current(TimePoint now) const {
  if (made && now - *made < kEpisodeSpan) return strikes;
  return 0;
}

std::optional<std::string> kfTiming::request(TimePoint now, bool brokenFlag) {
  // Kept even when this call is refused, so a later call without the flag still gets the shorter
  // wait.
  if (brokenFlag) broken = true;
  int64_t s = ep.current(now);
  if (!keyframeDue(now, lastKF, lastKFSeen, broken, s)) return std::nullopt;
  ep.strikes = s + 1;
  ep.made = now;
  // The second request of a burst has s = 1 and reports "2 in a row", with keyframeWait(2), 4 s,
  // as the next wait.
  std::string suffix = s == 0 ? "" : gofmt("; %d in a row, the next waits up to %s", s + 1, keyframeWait(s + 1));
  if (!(lastKFSeen > lastKF)) {
    return gofmt("keyframe: new one (the restart's keyframe had not left after %s%s)", toMillis(now - lastKF), suffix);
  }
  if (broken) {
    return gofmt("keyframe: new one (a packet the phone needs was refused, %s after the last%s)",
                 toMillis(now - lastKFSeen), suffix);
  }
  return gofmt("keyframe: new one (still asked for %s after the last%s)", toMillis(now - lastKFSeen), suffix);
}

std::optional<kfMemory::Margins> kfMemory::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void kfMemory::put(const std::string& key, Margins m) {
  std::lock_guard lk(mu_);
  m_[key] = m;
}

kfMemory& kfMemory::process() {
  static kfMemory memory;
  return memory;
}

kfController::kfController(std::string_view family, int64_t fps, kfMemory& memory)
    : memory_(memory), key_(gofmt("%s/%d", family, fps)) {
  int64_t f = std::max<int64_t>(fps, 0);
  int64_t ms = (encoderLatencyMs(family) + kCommandLatencyMs) * f;
  // Rounds up to whole frames and adds one: "mf" at 60 fps gives 470 ms * 60 = 28200, so 29 + 1 =
  // 30 frames. Margins remembered for the key replace this estimate.
  margin_ = (ms + 999) / 1000 + 1;
  floor_ = kMinFloor;
  if (auto m = memory_.get(key_)) {
    margin_ = m->margin;
    floor_ = m->floor;
  }
}

kfController::Request kfController::request(TimePoint now, int64_t frames, int64_t fps) {
  std::lock_guard lk(mu_);
  // One request at a time: until the pending one is due, nothing new is sent.
  if (pending_ && now < due_) return {0, false};
  if (pending_) {
    missed_++;
    successes_ = 0;
    // Must run before the margin grows, because it records the margin that just failed as too
    // small. A miss at 30 sets the floor to 31 and the margin to 46.
    floor_ = std::max(floor_, margin_ + 1);
    margin_ = std::min(margin_ + margin_ / 2 + 1, kMaxMargin);
  }
  pending_ = true;
  sentAt_ = now;
  due_ = now + nanoseconds(margin_ * 1'000'000'000 / std::max<int64_t>(fps, 1)) + kDueSlack;
  asked_++;
  return {frames + margin_, true};
}

void kfController::saw(TimePoint t) {
  std::lock_guard lk(mu_);
  // A keyframe from before the request was sent is no answer to it.
  if (!pending_ || t < sentAt_) return;
  pending_ = false;
  landed_++;
  successes_++;
  if (successes_ % kHitsToShrink == 0 && floor_ < margin_) margin_--;
}

// Margins are stored only if a keyframe landed, so a run without any hit passes nothing on.
void kfController::remember() {
  std::lock_guard lk(mu_);
  if (landed_ > 0) memory_.put(key_, {margin_, floor_});
}

std::string kfController::summary() const {
  std::lock_guard lk(mu_);
  if (asked_ == 0) return "";
  return gofmt("keyframes on request: %d asked, %d landed, %d missed; now aiming %d frames ahead", asked_, landed_,
               missed_, margin_);
}

int64_t kfController::margin() const {
  std::lock_guard lk(mu_);
  return margin_;
}

int64_t kfController::floor() const {
  std::lock_guard lk(mu_);
  return floor_;
}

// The leading c is ffmpeg's key for a filter command, and -1 applies it at once. The new enable
// expression is true only at that frame number, so the filter named kf tags that single frame.
std::string keyframeCommand(int64_t frame) { return gofmt("cmetadata@kf -1 enable eq(n,%d)\n", frame); }

}  // namespace quor::video
