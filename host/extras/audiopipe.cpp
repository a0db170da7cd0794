#include "host/extras/audiopipe.h"

#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/video/switcher.h"

namespace quor::extras {
namespace {

// The loopback socket's receive buffer: room for seconds of Opus while the reader lags.
constexpr int kUdpReceiveBuffer = 1 << 20;
// The largest datagram read; ffmpeg is told to keep packets at 1200 bytes.
constexpr size_t kMaxDatagram = 2048;
constexpr size_t kRtpHeaderBytes = 12;
constexpr uint8_t kRtpVersion = 2;
// Second bytes 200-207 are RTCP packet types (sender report and its kin), not RTP.
constexpr uint8_t kRtcpFirst = 200, kRtcpLast = 207;

bool isRtcp(std::span<const uint8_t> d) { return d.size() >= 2 && d[1] >= kRtcpFirst && d[1] <= kRtcpLast; }
bool isRtp(std::span<const uint8_t> d) { return d.size() >= kRtpHeaderBytes && (d[0] >> 6) == kRtpVersion; }

}  // namespace

audioPipe::~audioPipe() { stop(); }

void audioPipe::run() {
  auto made = AudioCapture::NewAudioCapture(deps_.open);
  if (!made) {
    logPrintf("audio: %v (continuing without sound)", made.error());
    return;
  }
  AudioCapture* cap;
  {
    std::lock_guard lk(mu_);
    cap_ = std::move(*made);
    cap = cap_.get();
  }
  // stop() closes done before it looks for the capture: one of the two stops it.
  if (done_.closed()) return cap->Stop();
  auto pcm = cap->Start();
  if (!pcm) {
    logPrintf("audio: start: %v (continuing without sound)", pcm.error());
    return cap->Stop();
  }
  const AudioFormat f = cap->format();
  logPrintf("audio: %s -> %d Hz %d ch s16le (event-driven=%v)", cap->source(), f.SampleRate, f.Channels,
            cap->eventDriven());
  auto udp = platform::openLoopbackUdp(kUdpReceiveBuffer);
  if (!udp) {
    logPrintf("audio: udp: %v", udp.error());
    return cap->Stop();
  }
  int port = (*udp)->port();
  int kbps = cfg_.AudioKbps > 0 ? static_cast<int>(cfg_.AudioKbps) : kDefaultAudioKbps;
  std::string url = gofmt("rtp://127.0.0.1:%d?pkt_size=1200&rtcpport=%d", port, port);
  auto started = video::startFFmpeg(cfg_, audioArgs(f, kbps, url), true, deps_.ffmpeg);
  if (!started) {
    logPrintf("audio: ffmpeg: %v", started.error());
    (*udp)->shutDown();
    return cap->Stop();
  }
  std::shared_ptr<video::ffproc> proc = *started;
  {
    std::lock_guard lk(mu_);
    proc_ = proc;
  }
  if (done_.closed()) proc->kill();

  std::thread forwarder([this, u = udp->get()] { forward(*u); });
  std::thread feeder([this, cap, q = *pcm, proc] { feed(*cap, *q, *proc); });
  if (select({onClosed(done_), onClosed(proc->exited())}) == 1 && !done_.closed()) {
    logPrintf("audio: ffmpeg exited: %s", proc->tail());
  }
  (*udp)->shutDown();
  cap->Stop();  // the queue closes, the feeder ends
  proc->kill();
  forwarder.join();
  feeder.join();
}

void audioPipe::stop() {
  done_.close();
  AudioCapture* cap = nullptr;
  std::shared_ptr<video::ffproc> proc;
  {
    std::lock_guard lk(mu_);
    cap = cap_.get();
    proc = proc_;
  }
  if (cap) cap->Stop();
  if (proc) proc->kill();
}

void audioPipe::forward(platform::LoopbackUdp& udp) {
  std::vector<uint8_t> buf(kMaxDatagram);
  video::rewriter rw;  // this pipe's own numbering
  for (;;) {
    auto n = udp.recv(buf);
    if (!n) return;
    std::span<uint8_t> d(buf.data(), *n);
    if (isRtcp(d) || !isRtp(d)) continue;
    if (!rw.rewrite(d, video::Clock::now())) continue;
    if (deps_.writeRtp) deps_.writeRtp(d);
  }
}

void audioPipe::feed(AudioCapture& cap, Chan<PcmChunk>& pcm, video::ffproc& proc) {
  std::string silence;
  for (;;) {
    std::optional<PcmChunk> chunk;
    if (select({onClosed(done_), onRecv(pcm, chunk)}) == 0) break;
    if (!chunk) {
      if (auto e = cap.Err()) logPrintf("audio: capture ended: %v", *e);
      break;
    }
    // While the desktop may not be captured (a lock or sign-in screen in system mode) the
    // encoder hears silence: its clock runs on, and none of that screen's sound leaves.
    bool silent = deps_.ffmpeg.captureState && !deps_.ffmpeg.captureState().ok;
    if (silent) silence.assign(chunk->size(), '\0');
    std::string_view bytes = silent ? std::string_view(silence)
                                    : std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    if (!proc.writeStdin(bytes)) break;
  }
  proc.closeStdin();
}

}  // namespace quor::extras
