// Media from our stack to a real browser: ffmpeg encodes a test picture (H.264) and a
// tone (Opus) to RTP on loopback ports; the test reads those packets and writes them to
// local tracks of a peer connection whose peer is headless Chromium. The browser must
// decode the video at the source's rate without losses, play the audio, and its keyframe
// requests must come back through the video sender's RTCP reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iostream>
#include <thread>

#include "rtc/demux.h"
#include "rtc/peerconnection.h"
#include "tests/e2e/support/page_test.h"
#include "tests/fakes/subprocess.h"

namespace quor::rtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

constexpr char kPlayoutDelayUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// Sets the source rate and the keyframe interval of ffmpeg as well as the frame rate demanded at
// the end, so the three stay in step.
constexpr int kFps = 30;
const std::vector<RtcpFeedback> kVideoFeedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};

// The order of registration matters: beforeOffer() takes entry 0 for the video track and entry 2
// for the audio track. A codec inserted before them would give a track the wrong capability.
std::shared_ptr<MediaEngine> agentEngine() {
  auto e = std::make_shared<MediaEngine>();
  auto add = [&](CodecParameters c) { EXPECT_TRUE(e->registerCodec(c)); };
  add({{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", kVideoFeedback}, 112});
  add({{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", kVideoFeedback}, 106});
  add({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111});
  EXPECT_TRUE(e->registerHeaderExtension(kPlayoutDelayUri, MediaKind::Video));
  return e;
}

// A UDP socket on a loopback port that ffmpeg sends its RTP to.
class RtpInlet {
 public:
  RtpInlet() {
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Binding
    // here means that the port can be given to ffmpeg before anything is sent.
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // recv gives up after 200 ms, so the reader gets to look at stop_ even when no packets come.
    // Without the timeout, the join in the destructor could wait forever.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RtpInlet() {
    // The thread is joined before the socket is closed, so it never reads from a descriptor that
    // is closed or already reused.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The packet size limit of 1200 stays well under the reader's 2048-byte buffer, so packets are
  // not cut off.
  std::string url() const { return "rtp://127.0.0.1:" + std::to_string(port_) + "?pkt_size=1200"; }

  // Hands every RTP packet (RTCP skipped) to fn on a thread of its own.
  void run(std::function<void(std::span<const uint8_t>)> fn) {
    // Call this once per inlet: assigning to a thread that is still joinable ends the program. fn
    // runs on the reader thread and has to guard what it shares with the test.
    reader_ = std::thread([this, fn = std::move(fn)] {
      std::vector<uint8_t> buf(2048);
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // Covers timeouts and errors (-1) as well as packets too short to have the second byte
        // read next.
        if (n <= 1) continue;
        // In RTCP the second byte is the packet type, in RTP the marker bit and payload type.
        // Payload type 96 gives 96 or 224, both outside this range; only types 72 to 79 with the
        // marker set would be mistaken for RTCP.
        if (buf[1] >= 200 && buf[1] <= 207) continue;
        // The span points into buf, which the next recv overwrites, so fn must not keep it.
        fn(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    });
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Counts what passes under the stack by kind and direction, and passes everything on.
class CountingHook : public NetworkHook {
 public:
  void outbound(std::span<const uint8_t> d, const Forward& forward) override {
    count(d, out_);
    forward(d);
  }
  void inbound(std::span<const uint8_t> d, const Forward& forward) override {
    count(d, in_);
    forward(d);
  }
  // The kind's numeric value is the index, so each kind has to be below kPacketKinds. The counters
  // are atomic and can be read while traffic is still flowing.
  uint64_t sent(PacketKind k) const { return out_[static_cast<size_t>(k)].load(); }
  uint64_t received(PacketKind k) const { return in_[static_cast<size_t>(k)].load(); }

 private:
  using Counts = std::array<std::atomic<uint64_t>, kPacketKinds>;
  static void count(std::span<const uint8_t> d, Counts& c) { ++c[static_cast<size_t>(classifyPacket(d))]; }
  Counts out_{};
  Counts in_{};
};

class ChromiumMedia : public quor::testing::PageTest {
 protected:
  void SetUp() override {
    PeerConnectionConfig config;
    // The fixture keeps its own reference to the hook, to read the counters after the
    // configuration has been moved away.
    config.network = hook_;
    config.media = agentEngine();
    auto registry = std::make_shared<Registry>();
    ASSERT_TRUE(registerDefaultInterceptors(*registry));
    config.interceptors = registry;
    start("rtc_media.html", std::move(config));
  }

  void beforeOffer() override {
    auto engine = agentEngine();
    // This second engine serves only to look up capabilities. It comes from the same function as
    // the configured one, so the two agree.
    video_ = std::make_shared<LocalTrack>(engine->codecs()[0].capability, "video", "quor");
    audio_ = std::make_shared<LocalTrack>(engine->codecs()[2].capability, "audio", "quor-sound");
    // The tracks are added before the offer is handled, so that the answer can include them.
    auto vs = pc_->addTrack(video_);
    ASSERT_TRUE(vs) << vs.error().text();
    videoSender_ = *vs;
    auto as = pc_->addTrack(audio_);
    ASSERT_TRUE(as) << as.error().text();
    audioSender_ = *as;
    // Runs until readRtcp() returns no packets object, which is the only way out of the loop.
    rtcpReader_ = std::thread([this] {
      for (;;) {
        auto packets = videoSender_->readRtcp();
        if (!packets) return;
        for (const auto& p : *packets) {
          // Either message asks for a keyframe, and which one comes is the browser's choice, so
          // both count.
          if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) {
            note([&] { ++keyframeRequests_; });
          }
        }
      }
    });
  }

  void TearDown() override {
    // Order matters: first the senders stop, then the inlets join the threads that write to the
    // tracks, then the connection goes down. The RTCP reader is joined last because it leaves its
    // loop only when readRtcp() fails. It is not joinable if setup failed before starting it.
    ffVideo_.reset();
    ffAudio_.reset();
    videoIn_.reset();
    audioIn_.reset();
    PageTest::TearDown();
    if (rtcpReader_.joinable()) rtcpReader_.join();
  }

  // Asks the page for new statistics and returns them, or nothing if the wait runs out.
  // Remembering the number of reports first keeps an old answer from being taken: with 7 present,
  // the search starts at index 7.
  std::optional<json> stats() {
    size_t before;
    {
      std::lock_guard lk(mu);
      before = reports_.size();
    }
    command({{"cmd", "stats"}});
    std::optional<json> found;
    waitFor([&] {
      for (size_t i = before; i < reports_.size(); ++i) {
        if (reports_[i].value("event", "") == "stats") {
          found = reports_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::shared_ptr<CountingHook> hook_ = std::make_shared<CountingHook>();
  std::shared_ptr<LocalTrack> video_, audio_;
  std::shared_ptr<RtpSender> videoSender_, audioSender_;
  std::thread rtcpReader_;
  int keyframeRequests_ = 0;
  std::unique_ptr<RtpInlet> videoIn_, audioIn_;
  std::unique_ptr<quor::testing::Subprocess> ffVideo_, ffAudio_;
};

// The offer's id for an extension URI in its first video section.
int offeredExtensionId(const std::string& offer, const std::string& uri) {
  std::istringstream in(offer);
  std::string line;
  bool video = false;
  while (std::getline(in, line)) {
    // Each media line switches the flag, so extensions of audio sections and session-level lines
    // are passed over.
    if (line.starts_with("m=")) video = line.starts_with("m=video");
    // The prefix is 9 characters long and stoi stops at the first non-digit, so "a=extmap:12
    // http..." gives 12. The 0 returned when nothing matches is not a valid extension id.
    if (video && line.starts_with("a=extmap:") && line.find(uri) != std::string::npos) return std::stoi(line.substr(9));
  }
  return 0;
}

TEST_F(ChromiumMedia, DecodesH264AndPlaysOpusAndAsksForKeyframes) {
  ASSERT_TRUE(reached(PeerConnectionState::Connected)) << pageErrors() << browser_->logTail();
  auto info = videoSender_->streamInfo();
  ASSERT_TRUE(info);
  std::string offer;
  {
    std::lock_guard lk(mu);
    // Copied so that the searches below need no lock.
    offer = offers_.at(0);
  }
  uint8_t playout = videoSender_->headerExtensionId(kPlayoutDelayUri);
  EXPECT_NE(playout, 0) << "Chromium offers the playout-delay extension";
  EXPECT_EQ(playout, offeredExtensionId(offer, kPlayoutDelayUri));
  EXPECT_NE(offer.find("a=rtpmap:" + std::to_string(info->payloadType) + " H264/90000"), std::string::npos)
      << "the video goes out under one of the offer's H.264 payload types";

  // The encoder's first frame (the keyframe) is held back, so the browser has to ask.
  videoIn_ = std::make_unique<RtpInlet>();
  // Shared because std::function needs a copyable callable, and copies must see the same flag.
  // Only the reader thread uses it, so a plain bool is enough.
  auto started = std::make_shared<bool>(false);
  videoIn_->run([this, playout, started](std::span<const uint8_t> packet) {
    auto p = parseRtp(packet);
    if (!p) return;
    // The marker is set on the last packet of a frame. If the first frame takes 12 packets, all 12
    // are dropped, the last one setting the flag, and packet 13 is the first to be written.
    if (!*started) {
      *started = p->header.marker;  // the next packet starts the second frame
      return;
    }
    RtpHeader h = p->header;
    const uint8_t zeroDelay[3] = {0, 0, 0};
    // Failures are recorded and not asserted, since an ASSERT on this thread would only leave the
    // lambda and let the test run on.
    if (playout != 0 && !h.setExtension(playout, zeroDelay)) note([&] { errors_.push_back("playout extension"); });
    auto w = video_->writeRtp(h, p->payload);
    if (!w) note([&] { errors_.push_back("video write: " + w.error().text()); });
  });
  audioIn_ = std::make_unique<RtpInlet>();
  // Audio needs no start condition and no extension, so its packets are passed on whole from the
  // first one.
  audioIn_->run([this](std::span<const uint8_t> packet) {
    auto w = audio_->writeRtp(packet);
    if (!w) note([&] { errors_.push_back("audio write: " + w.error().text()); });
  });
  // Started after the inlet is reading. "-re" paces the source in real time, without which the
  // frame rate would mean nothing, and "-g" equal to the rate gives a keyframe about every second,
  // so the browser recovers soon after the one held back.
  ffVideo_ = std::make_unique<quor::testing::Subprocess>(std::vector<std::string>{
      "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
      "testsrc2=size=640x360:rate=" + std::to_string(kFps), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
      "zerolatency", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", std::to_string(kFps), "-bf", "0", "-f", "rtp",
      videoIn_->url()});
  // 48000 Hz and two channels match the Opus capability registered in agentEngine().
  ffAudio_ = std::make_unique<quor::testing::Subprocess>(std::vector<std::string>{
      "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000", "-ac", "2", "-c:a", "libopus", "-b:a", "64k", "-f", "rtp",
      audioIn_->url()});

  ASSERT_TRUE(waitFor([&] { return keyframeRequests_ > 0; }, 15s))
      << "no PLI or FIR reached the sender's RTCP reader\n" << pageErrors() << ffVideo_->output();

  // Decoding starts with the next keyframe; then count frames over a window.
  std::optional<json> first;
  for (auto until = std::chrono::steady_clock::now() + 15s; !first && std::chrono::steady_clock::now() < until;) {
    auto s = stats();
    // A missing counter is read as 0 and keeps the loop going.
    if (s && (*s)["video"].value("framesDecoded", 0) > 0) first = s;
    else std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(first) << "nothing decoded\n" << pageErrors() << ffVideo_->output();
  std::this_thread::sleep_for(5s);  // the measuring window itself
  auto second = stats();
  ASSERT_TRUE(second);
  const json& v0 = (*first)["video"];
  const json& v1 = (*second)["video"];
  // Both times come from the page in milliseconds, so delays in fetching the reports do not
  // distort the rate: 156 more frames in 5200 ms make 30 per second.
  double seconds = ((*second)["at"].get<double>() - (*first)["at"].get<double>()) / 1000;
  double fps = (v1.value("framesDecoded", 0) - v0.value("framesDecoded", 0)) / seconds;
  std::cout << "decoded " << fps << " frames/s; video " << v1.dump() << "\naudio " << (*second)["audio"].dump() << "\n";
  // Ten percent of slack: at 30 frames per second, at least 27 have to be decoded.
  EXPECT_GE(fps, 0.9 * kFps) << v1.dump();
  // The default of -1 makes a missing field fail the check, where 0 would let it pass.
  EXPECT_EQ(v1.value("packetsLost", -1), 0) << v1.dump();
  EXPECT_EQ(v1.value("frameWidth", 0), 640) << v1.dump();
  EXPECT_EQ(v1.value("frameHeight", 0), 360) << v1.dump();

  const json& a1 = (*second)["audio"];
  EXPECT_GT(a1.value("packetsReceived", 0), 100) << a1.dump();
  // A running total since the start, not just the window: more than 48000 samples is over one
  // second of sound at 48 kHz.
  EXPECT_GT(a1.value("totalSamplesReceived", 0), 48000) << a1.dump();
  EXPECT_EQ(a1.value("packetsLost", -1), 0) << a1.dump();
  EXPECT_TRUE(pageErrors().empty()) << pageErrors();

  // Everything but libnice's own checks passed the network hook, both ways.
  for (PacketKind k : {PacketKind::Dtls, PacketKind::Rtp, PacketKind::Rtcp}) {
    EXPECT_GT(hook_->sent(k), 0u) << toString(k);
  }
  // The hook counts audio and video together, while the page's number is video alone, so the sent
  // count has to be strictly greater.
  EXPECT_GT(hook_->sent(PacketKind::Rtp), static_cast<uint64_t>(v1.value("packetsReceived", 0)));
  // No RTP is expected inbound because the browser sends no media; its DTLS and its RTCP feedback
  // are what has to arrive.
  EXPECT_GT(hook_->received(PacketKind::Dtls), 0u);
  EXPECT_GT(hook_->received(PacketKind::Rtcp), 0u);
  EXPECT_EQ(hook_->sent(PacketKind::Stun) + hook_->received(PacketKind::Stun), 0u);
}

}  // namespace
}  // namespace quor::rtc
