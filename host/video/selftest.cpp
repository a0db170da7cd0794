/*
 * Runs the encoder against a loopback socket and judges the packets that come back. A reader
 * thread stamps each packet on arrival and passes it through a bounded channel to the calling
 * thread, which alone updates the counts, so these need no lock. Every exit after the reader
 * starts goes through finish, which stops the encoder and joins the thread before the report is
 * written.
 */
#include "host/video/selftest.h"

#include <array>
#include <exception>
#include <thread>

#include "common/gofmt.h"
#include "common/duration.h"
#include "host/video/ffargs.h"
#include "host/video/ffproc.h"
#include "platform/udp.h"
#include "rtc/rtp.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;

// The loopback socket's receive buffer: room for bursts of large keyframes.
constexpr int kReceiveBuffer = 8 << 20;
// Larger than the 1200-byte packet limit, so an oversize packet is still read as more than 1200
// bytes and gets counted.
constexpr size_t kReadBuffer = 2048;
// The encoder is told to send packets of at most this many bytes.
constexpr size_t kMaxPacket = 1200;
// RTCP packet types (second byte) that ffmpeg sends on the same port.
constexpr uint8_t kRtcpFirst = 200, kRtcpLast = 207;
// Each wait for a packet, and how long after d the test gives up waiting for frames.
constexpr auto kReadWait = 500ms;
constexpr auto kGrace = 3s;
// Pass and warning thresholds as shares of the level's frame rate.
constexpr double kPassShare = 0.75, kWarnShare = 0.90;
// H.264 NAL unit types.
constexpr uint8_t kNalIdr = 5, kNalSps = 7, kNalStapA = 24, kNalFuA = 28;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

struct packet {
  std::vector<uint8_t> bytes;
  Deadline at;
};

}  // namespace

void selfTestCount::nal(uint8_t type) {
  if (type == kNalSps) ++sps;
  if (type == kNalIdr) ++idr;
}

// A packet that does not parse as RTP still counts towards packets, bytes and oversize, but not
// towards frames or NAL units.
void selfTestCount::add(std::span<const uint8_t> rtp, Deadline at) {
  ++packets;
  bytes += static_cast<int64_t>(rtp.size());
  if (rtp.size() > kMaxPacket) ++oversize;
  // This runs before first_ is set below, so the packets of the first frame are left out. kbps
  // divides by the time since that frame, and including them would inflate the rate.
  if (first_) bytesSinceFirst += static_cast<int64_t>(rtp.size());
  last_ = at;
  auto v = rtc::parseRtp(rtp);
  if (!v) return;
  std::span<const uint8_t> p = v->payload;
  if (!p.empty()) {
    uint8_t type = p[0] & 0x1F;
    if (type == kNalStapA) {
      // Aggregated units, each after a two-byte size.
      for (size_t i = 1; i + 2 < p.size();) {
        size_t n = (static_cast<size_t>(p[i]) << 8) | p[i + 1];
        // A zero size or one running past the payload ends the walk; units counted before it stay
        // counted.
        if (n == 0 || i + 2 + n > p.size()) break;
        nal(p[i + 2] & 0x1F);
        i += 2 + n;
      }
    } else if (type == kNalFuA) {
      // The top bit of the second byte marks the first fragment, and the low five bits give the
      // type of the split unit. An IDR slice sent in ten fragments therefore adds one.
      if (p.size() > 1 && (p[1] & 0x80)) nal(p[1] & 0x1F);  // counted once, at its start
    } else {
      nal(type);
    }
  }
  // The marker bit is set on the last packet of a frame, so a frame counts once it is complete.
  if (!v->header.marker) return;
  ++frames;
  if (!first_) first_ = at;
  if (at - *first_ <= d_) ++framesInD;
}

// Divides by the whole of d, not by the time between frames: 150 frames within 5 s give 30.
double selfTestCount::fps() const {
  double secs = std::chrono::duration<double>(d_).count();
  return secs > 0 ? static_cast<double>(framesInD) / secs : 0;
}

double selfTestCount::kbps() const {
  if (!first_) return 0;
  double secs = std::chrono::duration<double>(last_ - *first_).count();
  return secs > 0 ? static_cast<double>(bytesSinceFirst) * 8 / 1000 / secs : 0;
}

std::optional<std::chrono::nanoseconds> selfTestCount::firstFrameAfter(Deadline start) const {
  if (!first_) return std::nullopt;
  return *first_ - start;
}

int selfTestVerdict(const selfTestCount& c, const Level& level, const std::function<void(const std::string&)>& out) {
  double want = static_cast<double>(level.FPS);
  if (c.sawFrame() && c.fps() < kWarnShare * want) {
    out(gofmt("WARNING: %.1f fps is below 90%% of %d (another screen-capture app running?)\n", c.fps(), level.FPS));
  }
  // At 30 fps the warning starts below 27 and failure below 22.5, so a run at 25 warns and still
  // passes.
  bool pass = c.sawFrame() && c.fps() >= kPassShare * want && c.oversize == 0 && c.sps > 0 && c.idr > 0;
  out(pass ? "SELFTEST PASS\n" : "SELFTEST FAIL\n");
  return pass ? 0 : 1;
}

int runSelfTest(const Config& cfg, std::chrono::nanoseconds d, const encOpts& opts, const ProbeEnv& env,
                const std::function<void(const std::string&)>& out) {
  auto levelName = cfg.Quality;
  auto level = findLevel(levelName);
  if (!level) {
    out(gofmt("FAIL level: no level named %q\n", levelName));
    return 1;
  }
  auto conn = platform::openLoopbackUdp(kReceiveBuffer);
  if (!conn) {
    out(gofmt("FAIL udp: %v\n", conn.error()));
    return 1;
  }
  std::shared_ptr<platform::LoopbackUdp> sock = std::move(*conn);
  // RTCP is directed to the same port as RTP, so one socket receives both and the reader has to
  // sort them apart.
  const std::string url = gofmt("rtp://127.0.0.1:%d?pkt_size=1200&rtcpport=%d", sock->port(), sock->port());
  auto args = buildFFmpegArgsOpt(cfg, *level, cfg.Encoder, url, opts, env.cmdline);
  out("ffmpeg " + joined(args) + "\n");
  // Taken before the launch, so the reported first_frame includes the time ffmpeg needs to start.
  Deadline start = SteadyClock::now();
  auto proc = startFFmpeg(cfg, args, false, env.host);
  if (!proc) {
    out(gofmt("FAIL start: %v\n", proc.error()));
    return 1;
  }
  auto packets = std::make_shared<Chan<packet>>(4096);
  std::thread reader([sock, packets] {
    try {
      std::array<uint8_t, kReadBuffer> buf;
      for (;;) {
        auto n = sock->recv(buf);
        if (!n) break;
        // The second byte of RTP holds the marker and the payload type. Types from 96 up give 96
        // to 127, or at least 224 with the marker, so they stay clear of this range.
        if (*n > 1 && buf[1] >= kRtcpFirst && buf[1] <= kRtcpLast) continue;
        if (!packets->send(packet{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), SteadyClock::now()})) break;
      }
    } catch (const std::exception&) {
    }
    packets->close();
  });
  // The reader leaves its loop when recv or send fails, so the socket is shut down and the channel
  // closed before the join, which could otherwise wait for ever.
  auto finish = [&] {
    (*proc)->kill();
    (*proc)->exited().wait();
    sock->shutDown();
    packets->close();
    reader.join();
  };
  selfTestCount c(d);
  for (;;) {
    Deadline now = SteadyClock::now();
    // With d at 5 s the loop ends 5 s after the first frame, or 8 s after the start at the latest,
    // give or take one wait for a packet.
    if (c.done(now) || now - start >= d + kGrace) break;
    if (auto p = packets->recvUntil(now + kReadWait)) {
      c.add(p->bytes, p->at);
      continue;
    }
    // Looked at only when no packet came, so packets already queued when ffmpeg exits are counted
    // first.
    if ((*proc)->exited().closed()) {
      std::string tail = (*proc)->tail();
      finish();
      out(gofmt("FAIL ffmpeg exited: %s\n", tail));
      return 1;
    }
  }
  finish();
  // This size is worked out from the level and the screen, not read from the stream.
  auto size = scaledSize(*level, env.cmdline.screen);
  auto first = c.firstFrameAfter(start);
  out(gofmt("level=%s size=%dx%d first_frame=%s frames=%d fps=%.1f kbps=%.0f pkts=%d oversize=%d sps=%d idr=%d\n", levelName,
            size.width, size.height,
            first ? formatDuration(std::chrono::round<std::chrono::milliseconds>(*first)) : std::string("none"), c.frames,
            c.fps(), c.kbps(), c.packets, c.oversize, c.sps, c.idr));
  return selfTestVerdict(c, *level, out);
}

}  // namespace quor::video
