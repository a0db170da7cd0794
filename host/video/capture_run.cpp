// The capture's supervising loop: starting runs, reading their RTP, the output to the
// track, hand-overs and the back-off.
#include <array>
#include <exception>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "host/video/capture_run.h"
#include "rtc/rtp.h"

namespace quor::video {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// The loopback socket's receive buffer: room for bursts of large keyframes.
constexpr int kReceiveBuffer = 8 << 20;
// One datagram; ffmpeg sends at most 1200 bytes.
constexpr size_t kReadBuffer = 2048;
// While capture is not allowed, the desktop state is looked at again this often.
constexpr nanoseconds kForbiddenPoll = 250ms;
// A replacement run has this long to produce its first packets.
constexpr nanoseconds kHandOverLimit = 3s;
constexpr nanoseconds kHandOverPoll = 10ms;
// A replacement holding packets is swapped in after this long without a natural swap.
constexpr nanoseconds kForceSwapAfter = 100ms;
// RTCP packet types (second byte) that ffmpeg sends on the same port.
constexpr uint8_t kRtcpFirst = 200, kRtcpLast = 207;
// What ffmpeg writes when Windows refuses Desktop Duplication.
constexpr std::string_view kDuplicationDenied = "Desktop duplication access denied";

// Rounded for the log but still held in nanoseconds: 1234.6 ms becomes 1235 ms.
nanoseconds toMillis(nanoseconds d) { return std::chrono::round<std::chrono::milliseconds>(d); }

void detached(std::function<void()> fn) { detachedThread("capture", std::move(fn)); }

}  // namespace

void capture::Impl::run() {
  std::weak_ptr<Impl> weak = weak_from_this();
  // The state owns the switcher, so the retire callback holds the state weakly to avoid a cycle.
  // The bare this stays valid because the loop and each reader hold a shared pointer to the state
  // while they call the switcher.
  sw = std::make_shared<switcher>(
      rw, [this](std::span<uint8_t> p) { output(p); },
      [weak](int64_t id) {
        if (auto self = weak.lock()) self->retire(id);
      });
  std::string first;
  {
    std::lock_guard lk(mu);
    first = level;
  }
  if (auto lv = findLevel(first); lv && setup.pace) setup.pace(lv->Kbps);

  int64_t failures = 0;
  for (;;) {
    std::string lv;
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      lv = level;
    }
    CaptureState st = setup.host.captureState ? setup.host.captureState() : CaptureState{};
    // A screen that refused to be captured stays "protected" until the next complete
    // frame arrives (the reader notes "ok" then), not merely until the next try.
    if (!(st.ok && screenIs("protected"))) noteScreen(st.state);
    if (!st.ok) {
      if (!waitOrRestart(kForbiddenPoll)) return;
      continue;
    }
    std::optional<nanoseconds> ranFor;
    auto r = startRun(lv);
    if (!r) {
      logPrintf("capture: start ffmpeg: %v", r.error());
    } else {
      std::shared_ptr<ffrun> cur = *r;
      if (supervise(cur, failures) == Outcome::Stopped) return;
      // supervise may have put a replacement in cur, so this is the last run's time: a first run
      // of 60 s replaced by one that dies after 2 s counts as a failure.
      ranFor = Clock::now() - cur->t0;
    }
    failures = nextFailures(failures, ranFor);
    if (!waitOrRestart(backoffDelay(failures))) return;
  }
}

bool capture::Impl::waitOrRestart(nanoseconds d) {
  std::optional<bool> req;
  // Index 0 is done. A timeout and a restart request both let the loop go on, so a level change
  // cuts the back-off short.
  return select(deadlineIn(d), {onClosed(done), onRecv(restart, req)}) != 0;
}

capture::Impl::Outcome capture::Impl::supervise(std::shared_ptr<ffrun>& cur, int64_t& failures) {
  for (;;) {
    std::optional<bool> req;
    int which = select({onClosed(done), onClosed(cur->p->exited()), onRecv(restart, req)});
    if (which == 0) return Outcome::Stopped;
    if (which == 1) {
      int64_t frames;
      {
        std::lock_guard lk(mu);
        frames = cur->frames;
      }
      std::string tail = cur->p->tail();
      logPrintf("capture: ffmpeg exited after %s (%d frames): %s", toMillis(Clock::now() - cur->t0), frames, tail);
      if (tail.find(kDuplicationDenied) != std::string::npos) noteScreen("protected");
      sw->ended(cur->id, Clock::now());
      retire(cur->id);
      return Outcome::Ended;
    }
    std::string lv;
    {
      std::lock_guard lk(mu);
      // The request carries no level; reading it here picks up one set after the request was
      // posted.
      lv = level;
    }
    CaptureState st = setup.host.captureState ? setup.host.captureState() : CaptureState{};
    if (!st.ok) {
      logPrintf("capture: stopped on purpose -- the screen is one system mode may not show (%s)", st.state);
      sw->ended(cur->id, Clock::now());
      retire(cur->id);
      noteScreen(st.state);
      // Ended, not Stopped: run goes back to polling the desktop state and starts a new encoder
      // once capture is allowed again.
      return Outcome::Ended;
    }
    noteScreen(st.state);
    if (setup.switchBreak) {
      // The old run goes first; a failed start then counts as its exit.
      sw->ended(cur->id, Clock::now());
      retire(cur->id);
      auto next = startRun(lv);
      if (!next) {
        logPrintf("capture: start ffmpeg: %v", next.error());
        return Outcome::Ended;
      }
      cur = *next;
      continue;
    }
    auto next = startRun(lv);
    if (!next) {
      logPrintf("capture: start ffmpeg for %s: %v; keeping the current picture", lv, next.error());
      continue;
    }
    // On false cur stays as it is; if it exited meanwhile, the next select sees that. Success
    // shows that the new encoder delivers, so the back-off starts over.
    if (handOver(cur, *next)) {
      cur = *next;
      failures = 0;
    }
  }
}

Result<std::shared_ptr<ffrun>> capture::Impl::startRun(const std::string& lv) {
  auto lvl = findLevel(lv);
  if (!lvl) return fail(gofmt("unknown quality level %q", lv));
  CmdlineEnv env = setup.cmdline;
  if (env.screen.width == 0 || env.screen.height == 0) {
    auto size = platform::primaryScreenSize();
    if (!size) return fail(size.error());
    env.screen = *size;
  }
  auto conn = platform::openLoopbackUdp(kReceiveBuffer);
  if (!conn) return fail(conn.error());
  auto r = std::make_shared<ffrun>();
  r->conn = std::move(*conn);
  r->level = lv;
  const int port = r->conn->port();
  // RTP and RTCP share one port, so the reader has to tell them apart. The socket is opened first
  // because its port goes into ffmpeg's output address.
  const std::string url = gofmt("rtp://127.0.0.1:%d?pkt_size=1200&rtcpport=%d", port, port);
  encOpts opts = setup.encoder;
  opts.HEVC = setup.hevc;
  auto args = buildFFmpegArgsOpt(setup.cfg, *lvl, setup.cfg.Encoder, url, opts, env);
  {
    std::lock_guard lk(mu);
    r->id = ++runCounter;
  }
  r->t0 = Clock::now();
  // Announced before the process exists, so that its first packet cannot reach the switcher under
  // an id it was not told of.
  sw->start(r->id);
  auto p = startFFmpeg(setup.cfg, args, commandMode, setup.host);
  if (!p) {
    r->conn->shutDown();
    sw->ended(r->id, Clock::now());
    return fail(p.error());
  }
  r->p = *p;
  {
    std::lock_guard lk(mu);
    // stop may have emptied the map while ffmpeg was starting. This run was not in it, so it has
    // to be disposed of here or its process would live on.
    if (stopped) {
      r->dispose();
      return fail("the capture has stopped");
    }
    runs[r->id] = r;
    timing.lastKF = Clock::now();
  }
  std::string desktop = setup.host.captureDesktop ? setup.host.captureDesktop() : "";
  if (!desktop.empty()) logPrintf("capture: ffmpeg started (%s) on the %q desktop", lv, desktop);
  else logPrintf("capture: ffmpeg started (%s)", lv);
  // The detached thread shares ownership of all it touches and ends when dispose closes the
  // socket.
  detached([self = shared_from_this(), r, s = sw] { self->reader(r, s); });
  return r;
}

void capture::Impl::reader(std::shared_ptr<ffrun> r, std::shared_ptr<switcher> s) {
  std::array<uint8_t, kReadBuffer> buf;
  for (;;) {
    auto n = r->conn->recv(buf);
    if (!n) return;  // the socket was closed
    std::span<uint8_t> pkt(buf.data(), *n);
    // The second byte of RTP is the marker bit plus the payload type: a type of 96 gives 96, or
    // 224 with the marker, both outside 200 to 207.
    if (pkt.size() > 1 && pkt[1] >= kRtcpFirst && pkt[1] <= kRtcpLast) continue;
    auto v = rtc::parseRtp(pkt);
    if (!v) continue;
    TimePoint now = Clock::now();
    if (v->header.marker) {
      bool wasProtected;
      {
        std::lock_guard lk(mu);
        r->frames++;
        wasProtected = screen == "protected";
      }
      // Called after the lock is released, since noteScreen takes mu itself.
      if (wasProtected) noteScreen("ok");
    }
    const uint32_t ts = v->header.timestamp;
    // A keyframe can span several packets with one timestamp and is reported once. haveKey covers
    // the first one, whose timestamp could equal the initial 0.
    if (isKeyStart(v->payload) && (!r->haveKey || ts != r->keyTS)) {
      r->haveKey = true;
      r->keyTS = ts;
      sawKeyframe(now);
    }
    s->packet(r->id, pkt, now);
  }
}

void capture::Impl::output(std::span<uint8_t> pkt) {
  // Asked again for each packet, so that what an encoder still sends after the desktop became
  // forbidden is dropped before the track.
  if (setup.host.captureState && !setup.host.captureState().ok) return;
  if (setup.track) setup.track->writeRtp(pkt);
}

// The readers feed both runs to the switcher on their own threads; this loop polls until b is live
// or one side fails.
bool capture::Impl::handOver(const std::shared_ptr<ffrun>& a, const std::shared_ptr<ffrun>& b) {
  const TimePoint deadline = Clock::now() + kHandOverLimit;
  std::optional<TimePoint> readySince;
  while (!sw->live(b->id)) {
    if (done.closed()) return false;
    // Telling the switcher that a ended may itself make b live, hence the second look before
    // giving up.
    if (a->p->exited().closed()) {
      sw->ended(a->id, Clock::now());
      retire(a->id);
      if (!sw->live(b->id)) return false;
      break;
    }
    if (b->p->exited().closed()) {
      logPrintf("capture: the %s encoder stopped before taking over (%s); keeping %s", b->level, b->p->tail(),
                a->level);
      sw->ended(b->id, Clock::now());
      retire(b->id);
      return false;
    }
    TimePoint now = Clock::now();
    if (sw->ready()) {
      // The 100 ms count from the first poll that found the switcher ready: ready at 0.40 s, the
      // swap is forced from about 0.50 s unless a natural one came first.
      if (!readySince) readySince = now;
      else if (now - *readySince > kForceSwapAfter && sw->forceSwap(now)) continue;
    }
    if (now > deadline) {
      logPrintf("capture: the %s encoder produced nothing in 3 s; keeping %s", b->level, a->level);
      sw->ended(b->id, now);
      retire(b->id);
      return false;
    }
    // Waits on done instead of sleeping, so that stop cuts the pause short.
    done.waitFor(kHandOverPoll);
  }
  logPrintf("capture: switched to %s without a gap", b->level);
  return true;
}

}  // namespace quor::video
