// The Linux encoder command line run for real: Debian's ffmpeg grabs an Xvfb display (or
// draws its test picture without X), encodes H.264 and sends RTP to a loopback port this
// test listens on. Skipped when ffmpeg or Xvfb is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "common/gofmt.h"
#include "host/video/ffargs.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/xvfb.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;
using quor::testing::findProgram;
using quor::testing::Xvfb;

// ffmpeg is told to stop after this much output, through the knob for extra output arguments.
constexpr const char* kRunFor = "-t 2";
constexpr size_t kMaxRtpSize = 1200;
// Frames that prove an encoder works (the probe's own threshold).
constexpr int kMinFrames = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalStapA = 24;


// A UDP socket on 127.0.0.1 with a port the system chose.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("bind 127.0.0.1:0 failed");
    }
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int port() const { return port_; }
  // One datagram, or nothing when none arrives within the wait.
  std::optional<std::vector<uint8_t>> read(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Stream {
  int rtp = 0, rtcp = 0, frames = 0, oversized = 0, notRtp = 0, seqGaps = 0;
  std::set<int> payloadTypes;
  bool startsWithSps = false;
};

void note(Stream& s, const std::vector<uint8_t>& d, std::optional<uint16_t>& lastSeq) {
  if (d.size() > 1 && d[1] >= 200 && d[1] <= 207) {
    s.rtcp++;
    return;
  }
  if (d.size() < 13 || d[0] >> 6 != 2) {
    s.notRtp++;
    return;
  }
  uint16_t seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
  if (s.rtp == 0) {
    uint8_t nal = d[12] & 0x1F;
    // The parameter sets come first, alone or aggregated (length-prefixed) in a STAP-A.
    s.startsWithSps = nal == kNalSps || (nal == kNalStapA && d.size() > 15 && (d[15] & 0x1F) == kNalSps);
  } else if (seq != static_cast<uint16_t>(*lastSeq + 1)) {
    s.seqGaps++;
  }
  lastSeq = seq;
  s.rtp++;
  if (d[1] & 0x80) s.frames++;
  if (d.size() > kMaxRtpSize) s.oversized++;
  s.payloadTypes.insert(d[1] & 0x7F);
}

// Receives until ffmpeg has ended and its last datagram is read.
Stream receive(Receiver& rx, testing::Subprocess& ff, std::optional<int>& status) {
  Stream s;
  std::optional<uint16_t> lastSeq;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto d = rx.read(20ms)) note(s, *d, lastSeq);
    status = ff.wait(0ms);
    if (status) break;
  }
  while (auto d = rx.read(100ms)) note(s, *d, lastSeq);
  return s;
}


struct Case {
  const char* name;
  bool needsX;
  platform::ScreenSize screen;
  const char* level;
  const char* testSource;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EncoderCmdline : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderCmdline, DeliversRtp) {
  const Case& c = GetParam();
  auto ffmpeg = findProgram("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  std::optional<Xvfb> x;
  std::string display;
  if (c.needsX) {
    auto xvfb = findProgram("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    x.emplace(*xvfb, 1280, 720);
    ASSERT_FALSE(x->display().empty()) << "Xvfb did not start: " << x->output();
    display = x->display();
  }

  Receiver rx;
  std::map<std::string, std::string> vars{{"DISPLAY", display}, {"QUOR_FF_OUT", kRunFor}, {"QUOR_TEST_SOURCE", c.testSource}};
  CmdlineEnv env;
  env.getenv = [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  env.screen = c.screen;
  env.captureInput = linuxCaptureInput;
  std::string url = gofmt("rtp://127.0.0.1:%d?pkt_size=1200&rtcpport=%d", rx.port(), rx.port());
  auto args = buildFFmpegArgsOpt(Config{}, findLevel(c.level).value(), "x264", url, encOpts{}, env);
  args.insert(args.begin(), *ffmpeg);

  testing::Subprocess ff(args, {{"DISPLAY", display}});
  std::optional<int> status;
  Stream s = receive(rx, ff, status);
  std::string log = ff.output();

  RecordProperty("packets", s.rtp);
  RecordProperty("frames", s.frames);
  ASSERT_EQ(status, 0) << log;
  EXPECT_GE(s.frames, kMinFrames) << log;
  EXPECT_GT(s.rtp, s.frames / 2);
  EXPECT_EQ(s.oversized, 0);
  EXPECT_EQ(s.notRtp, 0);
  EXPECT_EQ(s.seqGaps, 0);
  EXPECT_EQ(s.payloadTypes.size(), 1u);
  EXPECT_TRUE(s.startsWithSps) << "the stream does not open with its parameter sets";
  EXPECT_GE(s.rtcp, 1) << "no sender report on the RTP port";
}

INSTANTIATE_TEST_SUITE_P(Linux, EncoderCmdline,
                         ::testing::Values(Case{"x11grab_display", true, {1280, 720}, "med", ""},
                                           Case{"testsrc2_scaled_without_x", false, {1920, 1200}, "lo", "testsrc"},
                                           Case{"testsrc2_native_without_x", false, {640, 360}, "min", "testsrc"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quor::video
