/*
 * Runs ffmpeg once against a private loopback socket and turns its packet stream into frame
 * arrival times. start opens the socket, builds the command line around its port and launches
 * ffmpeg and a reader thread; the reader puts one time per complete frame into a bounded queue
 * that nextFrame empties. Socket and queue are shared with the thread, and Impl's destructor ends
 * everything in an order that lets the thread out.
 */
#include "host/video/encrun.h"

#include <array>
#include <exception>
#include <thread>

#include "common/log.h"
#include "host/video/keyframe.h"
#include "platform/udp.h"
#include "rtc/rtp.h"

namespace quor::video {

namespace {

// The loopback socket's receive buffer: room for bursts of large keyframes.
constexpr int kReceiveBuffer = 8 << 20;
// One datagram; ffmpeg sends at most 1200 bytes.
constexpr size_t kReadBuffer = 2048;
// RTCP packet types (second byte) that ffmpeg sends on the same port.
constexpr uint8_t kRtcpFirst = 200, kRtcpLast = 207;
// Frame ends waiting to be taken; a reader that gets this far ahead waits.
constexpr size_t kFrameQueue = 4096;
// The synthetic picture's size when there is no screen to measure.
constexpr platform::ScreenSize kTestPicture{1280, 720};

}  // namespace

ProbeEnv ProbeEnv::standard(const std::string& kfMode, const std::string& grab) {
  ProbeEnv env;
  env.cmdline.grab = grab;
  env.cmdline.getenv = processEnv;
  env.cmdline.knobs = readEncoderKnobs(processEnv);
  env.cmdline.kfMode = kfMode;
  env.cmdline.screen = captureScreen(processEnv);
  return env;
}

platform::ScreenSize captureScreen(const GetEnv& getenv) {
  auto size = platform::primaryScreenSize();
  if (size && size->width > 0 && size->height > 0) return *size;
  if (getenv("QUOR_TEST_SOURCE") == "testsrc") return kTestPicture;
  return size.value_or(platform::ScreenSize{});
}

struct countedRun::Impl {
  std::shared_ptr<platform::LoopbackUdp> conn;
  std::shared_ptr<ffproc> proc;
  std::shared_ptr<Chan<Deadline>> frames = std::make_shared<Chan<Deadline>>(kFrameQueue);
  std::thread reader;

  ~Impl() {
    // The process goes first so that nothing sends any more. Closing frames releases a reader
    // waiting on a full queue, shutDown one waiting in recv; only then can join return.
    if (proc) {
      proc->kill();
      proc->exited().wait();
    }
    frames->close();
    if (conn) conn->shutDown();
    if (reader.joinable()) reader.join();
  }
};

namespace {

void readFrames(std::shared_ptr<platform::LoopbackUdp> conn, std::shared_ptr<Chan<Deadline>> frames) {
  try {
    std::array<uint8_t, kReadBuffer> buf;
    for (;;) {
      auto n = conn->recv(buf);
      if (!n) return;
      std::span<const uint8_t> pkt(buf.data(), *n);
      // In RTP this byte is the marker bit plus the payload type, so a frame end of type 96 reads
      // 128 + 96 = 224, outside 200 to 207. Only types 72 to 79 with the marker set would be taken
      // for RTCP.
      if (pkt.size() > 1 && pkt[1] >= kRtcpFirst && pkt[1] <= kRtcpLast) continue;
      auto v = rtc::parseRtp(pkt);
      if (!v || !v->header.marker) continue;
      if (!frames->send(SteadyClock::now())) return;
    }
  } catch (const std::exception& e) {
    logPrintf("probe: reading the encoder's packets: %s", e.what());
  }
}

}  // namespace

countedRun::countedRun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
countedRun::~countedRun() = default;

Result<std::unique_ptr<countedRun>> countedRun::start(const Config& cfg, std::string_view family, const Level& level,
                                                      const encOpts& opts, const ProbeEnv& env) {
  auto conn = platform::openLoopbackUdp(kReceiveBuffer);
  if (!conn) return fail(conn.error());
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  const int port = impl->conn->port();
  // ffmpeg would by default send RTCP to the next port up; rtcpport keeps it on this socket, the
  // only one held here.
  const std::string url = gofmt("rtp://127.0.0.1:%d?pkt_size=1200&rtcpport=%d", port, port);
  auto args = buildFFmpegArgsOpt(cfg, level, family, url, opts, env.cmdline);
  auto p = startFFmpeg(cfg, args, false, env.host);
  if (!p) return fail(p.error());  // the socket closes with impl
  impl->proc = *p;
  // Packets sent before this thread runs wait in the socket's receive buffer.
  impl->reader = std::thread(readFrames, impl->conn, impl->frames);
  return std::unique_ptr<countedRun>(new countedRun(std::move(impl)));
}

std::optional<Deadline> countedRun::nextFrame(Deadline deadline) { return impl_->frames->recvUntil(deadline); }
bool countedRun::exited() const { return impl_->proc->exited().closed(); }
std::string countedRun::tail() const { return impl_->proc->tail(); }
int64_t countedRun::pid() const { return impl_->proc->pid(); }

}  // namespace quor::video
