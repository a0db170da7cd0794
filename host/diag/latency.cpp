/*
 * Times how long a repaint of the noise window takes to come back as a large encoded frame.
 * pipelineLatency opens the window and a loopback socket, then starts ffmpeg, which sends RTP to
 * that socket. A reader thread adds the packets up into frames and passes them through a channel
 * to latencyRun, which repaints and pumps the window on the caller's thread. latencyRun first
 * learns the size of still frames, then takes the first frame over the resulting threshold as the
 * flip. Shutdown has a fixed order, so that the reader can always be joined.
 */
#include "host/diag/latency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <thread>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/sync.h"
#include "host/video/ffproc.h"
#include "platform/udp.h"
#include "rtc/rtp.h"

namespace quor::diag {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// The "no frame within 20 s" text in measure() is written out by hand and must change with this
// value.
constexpr auto kFirstFrameWait = 20s;
// At 30 fps this gives about 45 still frames, enough to fill the window of 30 that the threshold
// looks at.
constexpr auto kStillTime = 1500ms;
constexpr auto kFlipWait = 3s;
constexpr auto kFlipPause = 300ms;
// Waiting for frames is done in slices this long, pumping the window in between.
constexpr auto kSlice = 10ms;
// The threshold's rule.
constexpr size_t kStillWindow = 30, kFewStill = 10;
constexpr int64_t kMinFlipBytes = 4000;
constexpr int64_t kFlipFactor = 4;
// The loopback socket and its packets.
constexpr int kReceiveBuffer = 8 << 20;
// Must stay above the pkt_size of 1200 that pipelineLatency puts in the URL.
constexpr size_t kReadBuffer = 2048;
constexpr uint8_t kRtcpFirst = 200, kRtcpLast = 207;
constexpr size_t kFrameQueue = 4096;

// One complete frame: when its last packet was read, and the sum of its payload bytes without RTP
// headers.
struct frameSeen {
  Deadline at;
  int64_t bytes = 0;
};

// Sums the RTP payloads of each frame and hands on its arrival (the marker packet's).
void readFrames(std::shared_ptr<platform::LoopbackUdp> conn, std::shared_ptr<Chan<frameSeen>> frames) {
  // An exception leaving a thread's function would end the whole process, so it is logged here
  // instead.
  try {
    std::array<uint8_t, kReadBuffer> buf;
    int64_t bytes = 0;
    for (;;) {
      auto n = conn->recv(buf);
      // Shutting the socket down makes this fail, which is how pipelineLatency ends the loop.
      if (!n) break;
      std::span<const uint8_t> pkt(buf.data(), *n);
      // RTCP arrives on the same port. Its packet type sits in the second byte, where RTP has the
      // marker bit and payload type, so 200 to 207 would otherwise read as a marked RTP packet of
      // type 72 to 79.
      if (pkt.size() > 1 && pkt[1] >= kRtcpFirst && pkt[1] <= kRtcpLast) continue;
      auto v = rtc::parseRtp(pkt);
      if (!v) continue;
      bytes += static_cast<int64_t>(v->payload.size());
      if (!v->header.marker) continue;
      // The time is taken on this thread, so a consumer busy pumping its window doesn't add to the
      // latency.
      if (!frames->send(frameSeen{SteadyClock::now(), bytes})) break;
      bytes = 0;
    }
  } catch (const std::exception& e) {
    logPrintf("latency: reading the encoder's packets: %s", e.what());
  }
  // Lets next() notice the end at once instead of waiting for its deadline.
  frames->close();
}

// The region the encoder is told to capture: the window, without the pointer.
video::CaptureInput regionInput(const video::CaptureSpec& spec) {
  video::CaptureInput in = video::platformCaptureInput(spec);
  for (size_t i = 0; i < in.args.size(); i++) {
    std::string& a = in.args[i];
    if (a.find("ddagrab=") != std::string::npos) {
      if (auto at = a.find("draw_mouse=1"); at != std::string::npos) a.replace(at, 12, "draw_mouse=0");
      // Added at the end of the argument, so ddagrab must be the last filter in it.
      // "ddagrab=output_idx=0:draw_mouse=1" becomes
      // "ddagrab=output_idx=0:draw_mouse=0:video_size=640x352:offset_x=0:offset_y=0".
      a += gofmt(":video_size=%dx%d:offset_x=0:offset_y=0", kLatencyWidth, kLatencyHeight);
    }
    if (a == "-draw_mouse" && i + 1 < in.args.size()) in.args[i + 1] = "0";
  }
  return in;
}

class latencyRun {
 public:
  latencyRun(platform::NoiseWindow& win, std::shared_ptr<Chan<frameSeen>> frames, std::shared_ptr<video::ffproc> proc)
      : win_(win), frames_(std::move(frames)), proc_(std::move(proc)) {}

  // The next frame before the deadline, pumping the window while waiting.
  std::optional<frameSeen> next(Deadline until) {
    for (;;) {
      Deadline now = SteadyClock::now();
      if (now >= until) return std::nullopt;
      if (auto f = frames_->recvUntil(std::min(until, now + kSlice))) return f;
      // Looked at only after a receive came back empty, so frames already queued are handed out
      // before the end is reported.
      if (frames_->closed() || proc_->exited().closed()) return std::nullopt;
      win_.pump(1ms);
    }
  }

  void drain() {
    while (frames_->tryRecv()) {
    }
  }

  Result<LatencyFigures> measure() {
    auto first = next(SteadyClock::now() + kFirstFrameWait);
    if (!first) {
      if (proc_->exited().closed()) return fail(gofmt("ffmpeg exited: %s", proc_->tail()));
      return fail("no frame within 20 s");
    }
    std::vector<int64_t> still;
    // The first frame was already taken and is not in this list; as a keyframe it would be far
    // larger than a still frame and raise the threshold.
    const Deadline stillEnd = first->at + kStillTime;
    while (auto f = next(stillEnd)) still.push_back(f->bytes);
    if (proc_->exited().closed()) return fail(gofmt("ffmpeg exited: %s", proc_->tail()));
    const int64_t threshold = flipThreshold(still);

    std::vector<nanoseconds> samples;
    for (int flip = 1; flip <= kFlips; flip++) {
      // Drops what queued up before the repaint, so that a late large frame of the previous flip
      // isn't taken for this one.
      drain();
      if (auto r = win_.repaint(); !r) return fail(r.error());
      const Deadline painted = SteadyClock::now();
      int64_t stillSeen = 0;
      std::optional<nanoseconds> got;
      while (auto f = next(painted + kFlipWait)) {
        if (f->bytes >= threshold) {
          got = f->at - painted;
          break;
        }
        stillSeen++;
      }
      if (!got) {
        if (proc_->exited().closed()) return fail(gofmt("ffmpeg exited: %s", proc_->tail()));
        return fail(gofmt("flip %d never appeared (%d still frames seen, looking for >= %d bytes)", flip, stillSeen,
                          threshold));
      }
      samples.push_back(*got);
      // Frames still coming from this flip arrive during the pause, and the next drain() discards
      // them.
      win_.pump(std::chrono::duration_cast<std::chrono::milliseconds>(kFlipPause));
    }
    return latencyFigures(samples);
  }

 private:
  platform::NoiseWindow& win_;
  std::shared_ptr<Chan<frameSeen>> frames_;
  std::shared_ptr<video::ffproc> proc_;
};

}  // namespace

// With the twelve flips, p = 0.5 gives rank 6, the sixth smallest, and p = 0.95 gives 11.4,
// rounded up to 12, the largest. No samples give zero.
template <class T>
T percentile(std::vector<T> samples, double p) {
  if (samples.empty()) return T{};
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  rank = std::clamp<size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}
// The template's body is only in this source file, so each type used elsewhere needs an
// instantiation here to link.
template int64_t percentile<int64_t>(std::vector<int64_t>, double);
template nanoseconds percentile<nanoseconds>(std::vector<nanoseconds>, double);

// A 90th percentile of 500 bytes gives 2000, so the floor of 4000 applies; 1500 bytes give 6000.
int64_t flipThreshold(const std::vector<int64_t>& stillSizes) {
  if (stillSizes.size() < kFewStill) return kMinFlipBytes;
  std::vector<int64_t> last(stillSizes.end() - static_cast<long>(std::min(kStillWindow, stillSizes.size())),
                            stillSizes.end());
  return std::max(kMinFlipBytes, kFlipFactor * percentile(last, 0.9));
}

LatencyFigures latencyFigures(const std::vector<nanoseconds>& samples) {
  auto ms = [](nanoseconds d) { return std::chrono::round<std::chrono::milliseconds>(d); };
  return {ms(percentile(samples, 0.5)), ms(percentile(samples, 0.95))};
}

std::vector<std::string> latencyArgs(const Config& cfg, std::string_view family, const video::Level& level,
                                     const video::encOpts& opts, const video::CmdlineEnv& env, std::string_view url) {
  // A copy, so the caller's environment keeps its own screen and capture.
  video::CmdlineEnv region = env;
  region.screen = {kLatencyWidth, kLatencyHeight};
  region.captureInput = regionInput;
  std::vector<std::string> args = video::buildFFmpegArgsOpt(cfg, level, family, url, opts, region);
  for (size_t i = 0; i + 1 < args.size(); i++) {
    // A keyframe of an unchanged picture could pass the threshold and be counted as a flip.
    if (args[i] == "-g") args[i + 1] = gofmt("%d", kLatencyGop);
  }
  return args;
}

Result<LatencyFigures> pipelineLatency(const Config& cfg, std::string_view family, const video::Level& level,
                                       const video::encOpts& opts, const video::ProbeEnv& env,
                                       const OpenNoiseWindow& open) {
  auto win = open(0, 0, kLatencyWidth, kLatencyHeight, kNoiseBlock);
  if (!win) return fail(win.error());
  if (auto r = (*win)->repaint(); !r) return fail(r.error());
  (*win)->pump(100ms);

  // Opened before ffmpeg starts, because the URL needs its port and the first packets need a
  // receiver.
  auto conn = platform::openLoopbackUdp(kReceiveBuffer);
  if (!conn) return fail(conn.error());
  std::shared_ptr<platform::LoopbackUdp> sock = std::move(*conn);
  const std::string url = gofmt("rtp://127.0.0.1:%d?pkt_size=1200&rtcpport=%d", sock->port(), sock->port());
  auto proc = video::startFFmpeg(cfg, latencyArgs(cfg, family, level, opts, env.cmdline, url), false, env.host);
  if (!proc) return fail(proc.error());
  auto frames = std::make_shared<Chan<frameSeen>>(kFrameQueue);
  // From here to the join there must be no early return: destroying a thread that is still
  // joinable terminates the process.
  std::thread reader(readFrames, sock, frames);

  Result<LatencyFigures> out = latencyRun(**win, frames, *proc).measure();
  (*proc)->kill();
  (*proc)->exited().wait();
  // Ends a recv() the reader may be blocked in; closing the channel does the same for a send, and
  // only then can join() return.
  sock->shutDown();
  frames->close();
  reader.join();
  return out;
}

}  // namespace quor::diag
