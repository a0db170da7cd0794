// A stand-in for the encoder program in capture tests. It takes an ffmpeg command line
// (the RTP destination is the last argument, the frame rate is read from "rate=N" or
// "-framerate N") and sends a small H.264-shaped RTP stream there: every frame ends with
// a marker bit, the first frame is a keyframe (parameter sets in a STAP-A, then an IDR
// slice split over two FU-A packets), the others are single non-IDR slices, and a sender
// report goes out once a second. When the command line asks for keyframes on command it
// reads "cmetadata@kf -1 enable eq(n,N)" lines on standard input and makes frame N a
// keyframe, as the real program does (a frame number already passed is not made).
// Test-only flags, removed before anything else is read:
//   --fake-exit-after N   exit with status 1 after N frames (0: at once)
//   --fake-stderr TEXT    write TEXT as a line to standard error at start
//   --fake-silent         send nothing (stay alive until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Never outlive a test that forgot us.
constexpr auto kMaxLife = std::chrono::seconds(120);

struct Options {
  std::string url;
  int fps = 30;
  int exitAfter = -1;
  std::string stderrText;
  bool silent = false;
  bool commands = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--fake-exit-after") o.exitAfter = std::atoi(argv[++i]);
    else if (a == "--fake-stderr") o.stderrText = argv[++i];
    else if (a == "--fake-silent") o.silent = true;
    else if (a == "-framerate") o.fps = std::atoi(next.c_str());
    else if (a == "-force_key_frames" && next == "scd_metadata") o.commands = true;
    else if (a.rfind("rtp://", 0) == 0) o.url = a;
    else if (auto p = a.find("rate="); p != std::string::npos && a.find("testsrc2=") == 0) o.fps = std::atoi(a.c_str() + p + 5);
  }
  if (o.fps <= 0) o.fps = 30;
  return o;
}

int portOf(const std::string& url) {
  // rtp://127.0.0.1:PORT?...
  auto colon = url.find(':', 6);
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

std::mutex keysMu;
std::set<long> keyFrames;  // frame numbers asked to be keyframes

void readCommands() {
  std::string line;
  const std::string prefix = "cmetadata@kf -1 enable eq(n,";
  while (std::getline(std::cin, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    long n = std::atol(line.c_str() + prefix.size());
    std::lock_guard lk(keysMu);
    keyFrames.insert(n);
  }
}

class Sender {
 public:
  explicit Sender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
    seq_ = static_cast<uint16_t>(::getpid() * 7919);
    ssrc_ = static_cast<uint32_t>(::getpid()) * 2654435761u;
  }
  void rtp(uint32_t ts, bool marker, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p(12);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(96 | (marker ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(seq_ >> 8);
    p[3] = static_cast<uint8_t>(seq_);
    seq_++;
    put32(p, 4, ts);
    put32(p, 8, ssrc_);
    p.insert(p.end(), payload.begin(), payload.end());
    send(p);
  }
  void senderReport(uint32_t ts) {
    std::vector<uint8_t> p(28);
    p[0] = 0x80;
    p[1] = 200;
    p[3] = 6;
    put32(p, 4, ssrc_);
    put32(p, 16, ts);
    send(p);
  }

 private:
  static void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void send(const std::vector<uint8_t>& p) {
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  int fd_;
  sockaddr_in to_{};
  uint16_t seq_;
  uint32_t ssrc_;
};

// The pid in every payload, so a test can tell the runs apart.
std::vector<uint8_t> tag() {
  uint32_t pid = static_cast<uint32_t>(::getpid());
  return {static_cast<uint8_t>(pid >> 24), static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 8),
          static_cast<uint8_t>(pid)};
}

void sendFrame(Sender& s, uint32_t ts, bool key) {
  std::vector<uint8_t> t = tag();
  if (!key) {
    std::vector<uint8_t> slice{0x41};  // non-IDR slice
    slice.insert(slice.end(), t.begin(), t.end());
    s.rtp(ts, true, slice);
    return;
  }
  // STAP-A: SPS (4 bytes) and PPS (2 bytes), each with its 16-bit size.
  s.rtp(ts, false, {0x78, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1F, 0x00, 0x02, 0x68, 0xCE});
  std::vector<uint8_t> start{0x7C, 0x85};  // FU-A, start bit, IDR
  start.insert(start.end(), t.begin(), t.end());
  s.rtp(ts, false, start);
  std::vector<uint8_t> end{0x7C, 0x45};  // FU-A, end bit, IDR
  end.insert(end.end(), t.begin(), t.end());
  s.rtp(ts, true, end);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (!o.stderrText.empty()) std::cerr << o.stderrText << std::endl;
  if (o.exitAfter == 0) return 1;
  const auto start = Clock::now();
  if (o.silent || o.url.empty()) {
    while (Clock::now() - start < kMaxLife) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  if (o.commands) std::thread(readCommands).detach();
  Sender s(portOf(o.url));
  const auto frame = std::chrono::microseconds(1'000'000 / o.fps);
  const uint32_t tsBase = static_cast<uint32_t>(::getpid()) * 40503u;
  for (long n = 0; Clock::now() - start < kMaxLife; n++) {
    auto due = start + n * frame;
    std::this_thread::sleep_until(due);
    bool key = n == 0;
    {
      std::lock_guard lk(keysMu);
      key = key || keyFrames.erase(n) > 0;
    }
    uint32_t ts = tsBase + static_cast<uint32_t>(n * 90000 / o.fps);
    sendFrame(s, ts, key);
    if (n % o.fps == 0) s.senderReport(ts);
    if (o.exitAfter > 0 && n + 1 >= o.exitAfter) {
      std::cerr << "fake encoder: stopping after " << (n + 1) << " frames" << std::endl;
      return 1;
    }
  }
  return 0;
}
