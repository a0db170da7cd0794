// The portable half of the sound: planning the conversion of every mix format, the
// sample conversion byte for byte (rounding, clipping, dropped low bytes), the silence
// owed while nothing plays, the encoder's arguments, the COM error texts, and the pump
// and capture lifecycle over a scripted source with a simulated clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

#include "host/extras/audio.h"
#include "platform/audio.h"

namespace quor::extras {
namespace {

using namespace std::chrono_literals;
using platform::AudioPacket;
using platform::WaveFormatExt;

// Lays floats out as a device buffer holds them: 0.5f is 0x3F000000 and becomes 00 00 00 3F.
std::vector<uint8_t> floatBytes(std::initializer_list<float> vs) {
  std::vector<uint8_t> out;
  for (float v : vs) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);  // this machine is little-endian, as the devices are
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

std::vector<int16_t> s16(std::span<const uint8_t> b) {
  std::vector<int16_t> out;
  // Joins pairs with the low byte first, so 01 80 becomes 0x8001, which is -32767. The test on i +
  // 1 leaves out an odd last byte and copes with an empty span, where size() - 1 would wrap round.
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return out;
}

// Samples are scaled by 32767 and rounded to the nearest step, so 0.5 gives 16383.5 and lands on
// 16384. Louder input is clipped to the same limit on both sides, so a float never yields -32768.
// NaN needs an answer of its own, because it passes no comparison and converting it to an integer
// is undefined.
TEST(AudioConversion, FloatSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {1.5f, 32767},   {-1.5f, -32767}, {nan, 0},          {0.5f, 16384},    {-0.5f, -16384}, {0.0f, 0},
      {1.0f, 32767},   {-1.0f, -32767}, {inf, 32767},      {-inf, -32767},   {0.25f, 8192},   // 8191.75
      {0.75f, 24575},  {-0.75f, -24575},  // 24575.25
      {0.125f, 4096},  {-0.125f, -4096},  // 4095.875
  };
  for (const auto& c : cases) EXPECT_EQ(floatToS16(c.in), c.out) << c.in;
}

// Integer samples keep their two highest bytes and drop the rest without rounding: 56 34 12 is
// 0x123456 and gives 0x1234. Unlike floats they can reach -32768, as 00 00 80 shows.
TEST(AudioConversion, BytesInBytesOut) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    int bytes;
    bool isFloat;
    size_t dstSamples;
    std::vector<int16_t> out;
  } cases[] = {
      {"24-bit keeps its two high bytes", {0x56, 0x34, 0x12}, 3, false, 1, {0x1234}},
      {"24-bit negative", {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80}, 3, false, 2, {-1, -32768}},
      {"16-bit as it is", {0x01, 0x80, 0xFF, 0x7F}, 2, false, 2, {-32767, 32767}},
      {"32-bit int", {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x80}, 4, false, 2, {0x7856, -32768}},
      {"float", floatBytes({0.5f, -1.5f, 0.0f}), 4, true, 3, {16384, -32767, 0}},
      {"a smaller destination takes what fits", floatBytes({0.5f, 0.5f, 0.5f}), 4, true, 2, {16384, 16384}},
      {"a shorter source fills only its samples", {0x00, 0x40}, 2, false, 3, {0x4000, 0x5555, 0x5555}},
      {"a partial sample at the end is left", {0x56, 0x34, 0x12, 0x99}, 3, false, 2, {0x1234, 0x5555}},
  };
  for (const auto& c : cases) {
    // The 0x55 filling makes untouched samples visible: whatever the conversion doesn't write
    // still reads 0x5555. It must stop at the shorter of source and destination, counted in whole
    // samples.
    std::vector<uint8_t> dst(c.dstSamples * 2, 0x55);
    pcmToS16(dst, c.src, c.bytes, c.isFloat);
    EXPECT_EQ(s16(dst), c.out) << c.name;
  }
}

// Describes a mix in the extensible form, where the tag only says "see SubFormat" and the
// subformat tells integer from float. Tests start from this valid description and spoil one field
// at a time.
WaveFormatExt extensible(uint16_t ch, uint16_t bits, platform::Guid sub) {
  WaveFormatExt f;
  f.FormatTag = platform::kWaveFormatExtensible;
  f.Channels = ch;
  f.SamplesPerSec = 48000;
  f.BitsPerSample = bits;
  // Bytes in one frame over all channels: 2 channels of 32 bits give 8, 6 channels of 24 bits give
  // 18.
  f.BlockAlign = static_cast<uint16_t>(ch * bits / 8);
  f.AvgBytesPerSec = 48000u * f.BlockAlign;
  // The number of bytes the extensible form adds after the basic header; planning refuses a
  // smaller value, since SubFormat lies in that part.
  f.Size = 22;
  f.ValidBitsPerSample = bits;
  f.ChannelMask = 3;
  f.SubFormat = sub;
  return f;
}

// The short form, in which the tag itself names the encoding: 1 for integer PCM, 3 for float. The
// fields of the extension keep their defaults.
WaveFormatExt plain(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits) {
  WaveFormatExt f;
  f.FormatTag = tag;
  f.Channels = ch;
  f.SamplesPerSec = rate;
  f.BitsPerSample = bits;
  f.BlockAlign = static_cast<uint16_t>(ch * bits / 8);
  return f;
}

TEST(AudioConversion, PlansEveryMixFormat) {
  auto odd = extensible(2, 32, platform::kSubFormatIeeeFloat);
  // Only the first group of the GUID changes, so the error text shows that the whole GUID is
  // printed and not just the part that differs.
  odd.SubFormat.Data1 = 0xDEADBEEF;
  auto noExtra = extensible(2, 32, platform::kSubFormatIeeeFloat);
  noExtra.Size = 0;
  auto misaligned = extensible(2, 32, platform::kSubFormatIeeeFloat);
  // Two channels of 4 bytes need 8. Accepting 6 would make the frame count of a packet disagree
  // with the bytes read for it.
  misaligned.BlockAlign = 6;
  struct Case {
    const char* name;
    WaveFormatExt mix;
    std::string want;  // the description, or the error
    // A rate of 0 marks a row that must fail, in which case want is the error text. The extensible
    // 16-bit float row reports tag 0x0003, so errors name the encoding found through the
    // subformat.
    int rate = 0, channels = 0;
  } cases[] = {
      {"float stereo", extensible(2, 32, platform::kSubFormatIeeeFloat), "32-bit float 48000 Hz 2ch", 48000, 2},
      {"24-bit PCM, six channels", extensible(6, 24, platform::kSubFormatPcm), "24-bit int 48000 Hz 6ch", 48000, 6},
      {"plain 16-bit PCM", plain(1, 2, 44100, 16), "16-bit int 44100 Hz 2ch", 44100, 2},
      {"plain float mono", plain(3, 1, 96000, 32), "32-bit float 96000 Hz 1ch", 96000, 1},
      {"32-bit int", extensible(2, 32, platform::kSubFormatPcm), "32-bit int 48000 Hz 2ch", 48000, 2},
      {"cbSize 0", noExtra, "WAVEFORMATEXTENSIBLE with cbSize 0, want >= 22"},
      {"unknown subformat", odd, "unsupported mix subformat {DEADBEEF-0000-0010-8000-00AA00389B71}"},
      {"64-bit float", plain(3, 2, 48000, 64), "unsupported mix format: tag 0x0003, 64 bits"},
      {"8-bit PCM", plain(1, 2, 48000, 8), "unsupported mix format: tag 0x0001, 8 bits"},
      {"16-bit float", extensible(2, 16, platform::kSubFormatIeeeFloat), "unsupported mix format: tag 0x0003, 16 bits"},
      {"a-law", plain(6, 1, 8000, 8), "unsupported mix format: tag 0x0006, 8 bits"},
      {"no channels", plain(1, 0, 48000, 16), "mix format is degenerate: 0ch 48000Hz 16bit"},
      {"no rate", plain(3, 2, 0, 32), "mix format is degenerate: 2ch 0Hz 32bit"},
      {"block size mismatch", misaligned, "nBlockAlign 6 does not match 2 ch x 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = planConversion(&c.mix);
    if (c.rate == 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(describe(*p), c.want);
    // format describes what comes out: the rate and channels of the mix, always at 16 bits.
    // blockAlign stays that of the source, so float stereo goes in at 8 bytes a frame and comes
    // out at 4.
    EXPECT_EQ(p->format.SampleRate, c.rate);
    EXPECT_EQ(p->format.Channels, c.channels);
    EXPECT_EQ(p->format.Bits, 16);
    EXPECT_EQ(p->blockAlign, c.mix.BlockAlign);
  }
  auto none = planConversion(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "GetMixFormat returned no format");
}

// The debt is the frames due by the clock less those already sent. Under 60 ms nothing is owed,
// and a payment stops at 120 ms, at 48000 Hz 2880 and 5760 frames. After 1 s with 45120 sent,
// exactly 2880 are missing and get paid; with 45121 sent, 2879 are missing and wait. Being ahead
// of the clock, or a negative time, owes nothing.
TEST(AudioConversion, SilenceOwed) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    int64_t frames;
    int64_t owed;
  } cases[] = {
      {0ms, 0, 0},          {59ms, 0, 0},          {60ms, 0, 2880},   {61ms, 0, 2928},     {120ms, 0, 5760},
      {1s, 0, 5760},        {1s, 48000, 0},        {1s, 45121, 0},    {1s, 45120, 2880},   {1s, 50000, 0},
      {-5ms, 0, 0},         {20833us, 0, 0},       {3600s, 172799000, 0},  {3600s, 172790000, 5760},
  };
  for (const auto& c : cases) EXPECT_EQ(silenceOwed(c.elapsed, c.frames, 48000), c.owed) << c.elapsed.count();
  EXPECT_EQ(silenceOwed(1s, 0, 44100), 5292);
  // 61 ms at 44100 Hz is 2690.1 frames, and the fraction is dropped.
  EXPECT_EQ(silenceOwed(61ms, 0, 44100), 2690);
}

// Order carries meaning for ffmpeg: options before -i describe the raw input, later ones the
// output, which is why -f appears twice. The input half must match the pump's bytes, signed 16-bit
// little-endian at the plan's rate and channels, as the pipe has no header to tell them.
TEST(AudioConversion, EncoderArguments) {
  EXPECT_EQ(audioArgs(AudioFormat{48000, 2, 16}, 96, "rtp://127.0.0.1:5000?pkt_size=1200&rtcpport=5000"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-nostats", "-f", "s16le", "-ar", "48000",
                                      "-ac", "2", "-i", "pipe:0", "-c:a", "libopus", "-b:a", "96k", "-application",
                                      "lowdelay", "-frame_duration", "20", "-vn", "-f", "rtp",
                                      "rtp://127.0.0.1:5000?pkt_size=1200&rtcpport=5000"}));
}

// Covers the three shapes of the text: a known code with a hint, a known code by name alone, and
// an unknown code as bare HRESULT. The number is always padded to eight digits.
TEST(AudioConversion, ComErrorTexts) {
  EXPECT_EQ(platform::comErrorText("IMMDeviceEnumerator::GetDefaultAudioEndpoint", 0x80070490),
            "IMMDeviceEnumerator::GetDefaultAudioEndpoint: ERROR_NOT_FOUND (no default playback device?) (HRESULT "
            "0x80070490)");
  EXPECT_EQ(platform::comErrorText("IAudioCaptureClient::GetNextPacketSize", 0x88890004),
            "IAudioCaptureClient::GetNextPacketSize: AUDCLNT_E_DEVICE_INVALIDATED (endpoint went away) (HRESULT "
            "0x88890004)");
  EXPECT_EQ(platform::comErrorText("IAudioClient::Initialize", 0x88890026),
            "IAudioClient::Initialize: AUDCLNT_E_RESOURCES_INVALIDATED (HRESULT 0x88890026)");
  EXPECT_EQ(platform::comErrorText("IAudioClient::Start", 0x0000ABCD), "IAudioClient::Start: HRESULT 0x0000ABCD");
  EXPECT_EQ(platform::guidString(platform::kSubFormatIeeeFloat), "{00000003-0000-0010-8000-00AA00389B71}");
}

// A device the test scripts: packets to give, an error to end with, a clock that moves
// 10 ms each time the pump waits.
class ScriptedSource final : public platform::LoopbackStream {
 public:
  struct Packet {
    std::vector<uint8_t> data;
    uint32_t frames;
    uint32_t flags = 0;
    bool noData = false;
  };
  bool eventDriven() const override { return false; }
  Result<void> startCapture() override { return {}; }
  void stopCapture() override {}
  // An empty packet is announced as one frame, or the pump would take 0 for "nothing there" and
  // never fetch it. Once the packets run out, endWith is returned after asksBeforeEnd further
  // asks, by default on the first one.
  Result<uint32_t> nextPacketSize() override {
    if (!packets.empty()) return packets.front().frames == 0 ? 1u : packets.front().frames;
    if (!endWith.empty() && ++emptyAsks > asksBeforeEnd) return fail(endWith);
    return 0u;
  }
  // The data pointer refers into the front packet, so it holds only until releaseBuffer removes
  // that packet. A packet must be waiting when this is called.
  Result<AudioPacket> getBuffer() override {
    auto& p = packets.front();
    return AudioPacket{p.noData ? nullptr : p.data.data(), p.frames, p.flags};
  }
  void releaseBuffer(uint32_t frames) override {
    // Notes the count the pump passes, not the packet's own, so a test can compare the two.
    released.push_back(frames);
    packets.pop_front();
  }
  void waitPacket() override {
    // Returns at once and only moves the simulated clock, so a second of audio takes no real
    // second. onWait runs after the move and sees the new time.
    clock += 10ms;
    if (onWait) onWait();
  }

  std::deque<Packet> packets;
  std::vector<uint32_t> released;
  std::string endWith;
  int emptyAsks = 0, asksBeforeEnd = 0;
  std::chrono::steady_clock::time_point clock{};
  std::function<void()> onWait;
};

AudioPlan stereoFloat() {
  const WaveFormatExt f = extensible(2, 32, platform::kSubFormatIeeeFloat);
  return *planConversion(&f);
}

// Drains the queue on a thread of its own, recording the sizes and bytes it got.
struct Drain {
  explicit Drain(Chan<PcmChunk>& q) : t([&q, this] {
    // recv() comes back empty only when the queue is closed and drained, so the test must close
    // the queue before it joins this thread.
    while (auto c = q.recv()) {
      std::lock_guard lk(mu);
      sizes.push_back(c->size());
      bytes.insert(bytes.end(), c->begin(), c->end());
    }
  }) {}
  ~Drain() {
    // finish() may have joined already, and joining a thread twice is an error.
    if (t.joinable()) t.join();
  }
  // Waits until the queue has been closed and emptied.
  void finish() { t.join(); }
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<uint8_t> bytes;
  // Must stay the last member: members are built in the order declared, and the thread uses mu,
  // sizes and bytes as soon as it starts.
  std::thread t;
};

TEST(AudioPump, NothingPlayingGivesSilenceInRealTime) {
  ScriptedSource src;
  Signal stop;
  Chan<PcmChunk> out(kPcmQueue);
  PcmRing ring;
  auto plan = stereoFloat();
  src.onWait = [&] {
    // Ends the run after 100 waits of 10 ms each on the simulated clock.
    if (src.clock >= std::chrono::steady_clock::time_point{} + 1s) stop.close();
  };
  {
    Drain d(out);
    auto r = pump(stop, out, ring, src, plan, [&] { return src.clock; });
    EXPECT_TRUE(r);
    out.close();
    d.finish();
    int64_t frames = 0;
    // Four bytes make a frame, two channels of 16 bits. Each chunk keeps to the limits of
    // silenceOwed, 60 to 120 ms.
    for (size_t s : d.sizes) {
      EXPECT_GE(s / 4, 2880u);
      EXPECT_LE(s / 4, 5760u);
      frames += static_cast<int64_t>(s / 4);
    }
    // Less than 60 ms may still be unpaid when the stop comes, so the total can fall short of one
    // second by up to 2880 frames, but must not run ahead of the clock.
    EXPECT_GE(frames, 48000 - 2880);
    EXPECT_LE(frames, 48000);
    EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(AudioPump, PacketsAreConvertedSilencedAndReleased) {
  ScriptedSource src;
  src.packets.push_back({floatBytes({0.5f, -0.5f, 1.5f, 0.0f}), 2});
  // The samples here are loud on purpose: the silent flag must win over the data.
  src.packets.push_back({floatBytes({0.5f, 0.5f}), 1, platform::kPacketSilent});
  src.packets.push_back({{}, 2, 0, true});  // no data: silence
  src.packets.push_back({{}, 0});           // empty: released, no packet
  src.packets.push_back({floatBytes({-1.0f, 1.0f}), 1});
  src.endWith = "IAudioCaptureClient::GetNextPacketSize: AUDCLNT_E_DEVICE_INVALIDATED (endpoint went away) (HRESULT "
                "0x88890004)";
  Signal stop;
  Chan<PcmChunk> out(kPcmQueue);
  PcmRing ring;
  auto plan = stereoFloat();
  std::vector<int16_t> got;
  {
    Drain d(out);
    auto r = pump(stop, out, ring, src, plan, [&] { return src.clock; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), src.endWith);
    out.close();
    d.finish();
    got = s16(d.bytes);
  }
  // Six stereo frames: two converted with 1.5 clipped, one silenced by its flag, two without data,
  // and the last converted. The empty packet adds nothing.
  EXPECT_EQ(got, (std::vector<int16_t>{16384, -16384, 32767, 0, 0, 0, 0, 0, 0, 0, -32767, 32767}));
  // Each fetched packet is released with its own frame count, the empty one with 0, since a device
  // expects every fetch to be matched by a release.
  EXPECT_EQ(src.released, (std::vector<uint32_t>{2, 1, 2, 0, 1}));
}

TEST(AudioPump, StopsWhileTheQueueIsFull) {
  ScriptedSource src;
  // There must be more packets than the queue has room for, as nobody reads here and the pump has
  // to get stuck while sending.
  for (int i = 0; i < 20; i++) src.packets.push_back({floatBytes({0.1f, 0.1f}), 1});
  Signal stop;
  Chan<PcmChunk> out(kPcmQueue);
  PcmRing ring;
  auto plan = stereoFloat();
  std::thread stopper([&] {
    while (out.size() < kPcmQueue) std::this_thread::sleep_for(1ms);
    // Closed only once the queue is full, so the stop has to reach a pump that can't hand on its
    // next chunk.
    stop.close();
  });
  auto r = pump(stop, out, ring, src, plan, [&] { return src.clock; });
  stopper.join();
  EXPECT_TRUE(r) << "a stop is no error";
  // The stop neither drains the queue nor forces another chunk into it.
  EXPECT_EQ(out.size(), kPcmQueue);
}

// The capture's life over a scripted device.
AudioCapture::Opener scripted(std::function<void(ScriptedSource&)> setup = {},
                              WaveFormatExt mix = extensible(2, 32, platform::kSubFormatIeeeFloat)) {
  // setup and mix are captured by value, because the opener is called after scripted() has
  // returned.
  return [setup, mix](const platform::PlanFn& plan) -> Result<std::unique_ptr<platform::LoopbackStream>> {
    // The plan is asked before any stream exists, so a mix it refuses becomes the opener's own
    // error.
    if (auto p = plan(&mix); !p) return fail(p.error());
    auto s = std::make_unique<ScriptedSource>();
    if (setup) setup(*s);
    return std::unique_ptr<platform::LoopbackStream>(std::move(s));
  };
}

TEST(AudioCaptureLife, StartStopAndErrors) {
  auto c = AudioCapture::NewAudioCapture(scripted());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->source(), "32-bit float 48000 Hz 2ch");
  EXPECT_FALSE((*c)->eventDriven());
  auto q = (*c)->Start();
  ASSERT_TRUE(q);
  auto again = (*c)->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "audio capture: already started");
  (*c)->Stop();
  // Stop() closes the queue, which is how a reader learns that no more sound will come; a
  // requested stop leaves no error behind.
  EXPECT_TRUE((*q)->closed());
  EXPECT_FALSE((*c)->Err());

  auto stopped = AudioCapture::NewAudioCapture(scripted());
  ASSERT_TRUE(stopped);
  (*stopped)->Stop();
  // Stopping is final even for a capture that never ran, and the error differs from the one for a
  // second start.
  auto late = (*stopped)->Start();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "audio capture: stopped");

  // An unsupported mix already shows when the capture is created, before anyone calls Start().
  auto bad = AudioCapture::NewAudioCapture(scripted({}, plain(1, 2, 48000, 8)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported mix format: tag 0x0001, 8 bits");

  // A device that goes away: the pump's error is kept and the queue closes.
  auto gone = AudioCapture::NewAudioCapture(scripted([](ScriptedSource& s) {
    s.endWith = "IAudioCaptureClient::GetNextPacketSize: E_FAIL (HRESULT 0x80004005)";
  }));
  ASSERT_TRUE(gone);
  auto gq = (*gone)->Start();
  ASSERT_TRUE(gq);
  // Reading until the queue closes waits for the pump to end; asking for the error sooner could
  // come before it is set.
  while ((*gq)->recv()) {
  }
  auto err = (*gone)->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "IAudioCaptureClient::GetNextPacketSize: E_FAIL (HRESULT 0x80004005)");
}

}  // namespace
}  // namespace quor::extras
