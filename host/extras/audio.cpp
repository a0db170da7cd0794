/*
 * Turns the device's loopback packets into a real-time stream of 16-bit PCM chunks. A capture
 * thread opens the stream, plans the conversion from its mix format, then waits until it is
 * started or stopped. The pump converts packets into ring buffers, passes views of them through a
 * bounded queue, and adds silence when delivered frames fall behind the clock. A pump error is
 * recorded before the queue closes, so a consumer that finds it closed can ask why.
 */
#include "host/extras/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>

#include "common/gofmt.h"

namespace quor::extras {
namespace {

// Less silence than 60 ms is not worth a buffer yet; more than 120 ms at once would
// reach the encoder as one lump after a stall.
constexpr int64_t kSilenceMinMs = 60;
constexpr int64_t kSilenceMaxMs = 120;
constexpr int64_t kMsPerSecond = 1000;
// How often a pump blocked on a full queue looks at the stop signal.
constexpr auto kQueueRetry = std::chrono::milliseconds(10);
constexpr int kS16Bytes = 2;

void putS16(uint8_t* p, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u & 0xFF);
  p[1] = static_cast<uint8_t>(u >> 8);
}

// Hands the buffer to the queue, waiting while it is full; false when stop closed first
// (or the queue was closed).
bool handOut(const Signal& stop, Chan<PcmChunk>& out, PcmChunk chunk) {
  while (!stop.closed()) {
    // Only the view is queued; the bytes stay in the ring. Waiting in short slices lets a closing
    // stop end the wait even if nobody reads.
    if (out.sendUntil(chunk, deadlineIn(kQueueRetry))) return true;
    if (out.closed()) return false;
  }
  return false;
}

}  // namespace

Result<AudioPlan> planConversion(const platform::WaveFormatExt* mix) {
  if (!mix) return fail("GetMixFormat returned no format");
  const auto& m = *mix;
  if (m.Channels == 0 || m.SamplesPerSec == 0 || m.BitsPerSample == 0) {
    return failf("mix format is degenerate: %dch %dHz %dbit", m.Channels, m.SamplesPerSec, m.BitsPerSample);
  }
  uint16_t tag = m.FormatTag;
  if (tag == platform::kWaveFormatExtensible) {
    // SubFormat lies in the extra bytes that Size counts, so the size is checked before it is
    // read.
    if (m.Size < platform::kExtensibleExtraBytes) {
      return failf("WAVEFORMATEXTENSIBLE with cbSize %d, want >= 22", m.Size);
    }
    if (m.SubFormat == platform::kSubFormatIeeeFloat) tag = platform::kWaveFormatIeeeFloat;
    else if (m.SubFormat == platform::kSubFormatPcm) tag = platform::kWaveFormatPcm;
    else return failf("unsupported mix subformat %s", platform::guidString(m.SubFormat));
  }
  AudioPlan p;
  int bits = m.BitsPerSample;
  if (tag == platform::kWaveFormatIeeeFloat && bits == 32) {
    p.srcFloat = true;
  } else if (tag == platform::kWaveFormatPcm && (bits == 16 || bits == 24 || bits == 32)) {
    p.srcFloat = false;
  } else {
    return failf("unsupported mix format: tag 0x%04X, %d bits", tag, bits);
  }
  p.srcBytes = bits / 8;
  // The converter steps through samples with no gaps, so a padded frame would shift every later
  // sample. Stereo 32-bit float must give 2 x 4 = 8 bytes.
  if (m.BlockAlign != p.srcBytes * m.Channels) {
    return failf("nBlockAlign %d does not match %d ch x %d bytes", m.BlockAlign, m.Channels, p.srcBytes);
  }
  p.blockAlign = m.BlockAlign;
  p.format = AudioFormat{static_cast<int>(m.SamplesPerSec), m.Channels, 16};
  return p;
}

std::string describe(const AudioPlan& p) {
  std::string kind = gofmt(p.srcFloat ? "%d-bit float" : "%d-bit int", p.srcBytes * 8);
  return gofmt("%s %d Hz %dch", kind, p.format.SampleRate, p.format.Channels);
}

int16_t floatToS16(float v) {
  if (std::isnan(v)) return 0;
  // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 is never produced; 0.5 gives
  // 16383.5, rounded to 16384.
  double x = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
  return static_cast<int16_t>(std::round(x));  // std::round: half away from zero
}

void pcmToS16(std::span<uint8_t> dst, std::span<const uint8_t> src, int bytesPerSample, bool isFloat) {
  if (bytesPerSample <= 0) return;
  auto b = static_cast<size_t>(bytesPerSample);
  size_t n = std::min(dst.size() / kS16Bytes, src.size() / b);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = src.data() + i * b;
    int16_t v;
    if (isFloat) {
      uint32_t u = uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16 | uint32_t{s[3]} << 24;
      v = floatToS16(std::bit_cast<float>(u));
    } else {
      // The two most significant bytes of the little-endian sample; the rest is dropped.
      v = static_cast<int16_t>(static_cast<uint16_t>(uint16_t{s[b - 1]} << 8 | s[b - 2]));
    }
    putS16(dst.data() + i * kS16Bytes, v);
  }
}

int64_t silenceOwed(std::chrono::nanoseconds elapsed, int64_t frames, int rate) {
  if (elapsed.count() < 0 || rate <= 0) return 0;
  // Whole frames in the elapsed time, without overflow for any session's length.
  int64_t secs = elapsed.count() / 1000000000;
  int64_t rest = elapsed.count() % 1000000000;
  // Seconds and remainder are scaled apart, since total nanoseconds times the rate would overflow
  // after about two days at 48000 Hz. 1.5 s gives 48000 + 24000 = 72000 frames.
  int64_t due = secs * rate + rest * rate / 1000000000;
  int64_t owed = due - frames;
  // At 48000 Hz, fewer than 2880 frames owed counts as none and at most 5760 are returned; a
  // larger debt is paid over later calls. A negative debt, with delivery ahead of the clock, also
  // gives 0.
  if (owed < rate * kSilenceMinMs / kMsPerSecond) return 0;
  return std::min(owed, rate * kSilenceMaxMs / kMsPerSecond);
}

std::vector<std::string> audioArgs(const AudioFormat& f, int kbps, const std::string& url) {
  // Raw PCM on the pipe has no header, so the sample format, rate and channels stand before -i to
  // describe the input.
  return {"-hide_banner", "-loglevel", "warning", "-nostats", "-f", "s16le", "-ar", std::to_string(f.SampleRate),
          "-ac", std::to_string(f.Channels), "-i", "pipe:0", "-c:a", "libopus", "-b:a", gofmt("%dk", kbps),
          "-application", "lowdelay", "-frame_duration", "20", "-vn", "-f", "rtp", url};
}

std::span<uint8_t> PcmRing::next(size_t bytes) {
  auto& b = bufs_[at_];
  at_ = (at_ + 1) % kBuffers;
  // Buffers only grow, and old sound stays in them, so the caller must overwrite the whole span.
  if (b.size() < bytes) b.resize(bytes);
  return std::span<uint8_t>(b.data(), bytes);
}

Result<void> pump(const Signal& stop, Chan<PcmChunk>& out, PcmRing& ring, platform::PacketSource& src,
                  const AudioPlan& plan, const NowFn& now) {
  const auto start = now();
  const auto frameBytes = static_cast<size_t>(plan.format.Channels) * kS16Bytes;
  int64_t delivered = 0;
  while (!stop.closed()) {
    auto size = src.nextPacketSize();
    if (!size) return fail(size.error());
    if (*size > 0) {
      auto pkt = src.getBuffer();
      if (!pkt) return fail(pkt.error());
      if (pkt->frames > 0) {
        auto buf = ring.next(pkt->frames * frameBytes);
        if ((pkt->flags & platform::kPacketSilent) != 0 || !pkt->data) {
          std::fill(buf.begin(), buf.end(), uint8_t{0});
        } else {
          pcmToS16(buf, std::span<const uint8_t>(pkt->data, size_t{pkt->frames} * static_cast<size_t>(plan.blockAlign)),
                   plan.srcBytes, plan.srcFloat);
        }
        // The samples are already copied, so the packet goes back before handOut, which may block
        // on a full queue.
        src.releaseBuffer(pkt->frames);
        if (!handOut(stop, out, buf)) return {};
        delivered += pkt->frames;
        continue;
      }
      src.releaseBuffer(0);
    }
    // The delivered count includes real and silent frames alike, so a filled gap is not owed
    // twice.
    int64_t owed = silenceOwed(now() - start, delivered, plan.format.SampleRate);
    if (owed == 0) {
      src.waitPacket();
      continue;
    }
    auto buf = ring.next(static_cast<size_t>(owed) * frameBytes);
    std::fill(buf.begin(), buf.end(), uint8_t{0});
    if (!handOut(stop, out, buf)) return {};
    delivered += owed;
  }
  return {};
}

Result<std::unique_ptr<AudioCapture>> AudioCapture::NewAudioCapture(Opener open) {
  std::unique_ptr<AudioCapture> c(new AudioCapture());
  std::promise<Result<void>> opened;
  auto outcome = opened.get_future();
  c->thread_ = std::thread([p = c.get(), open = std::move(open), &opened] { p->thread(open, opened); });
  auto r = outcome.get();
  if (!r) {
    // The thread closes done_ before it reports a failure, so this wait is short; destroying c
    // then joins the thread.
    c->done_.wait();
    return fail(r.error());
  }
  return c;
}

AudioCapture::~AudioCapture() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

// The capture thread: the stream lives and dies here (on Windows it is bound to this
// thread's COM apartment).
void AudioCapture::thread(Opener open, std::promise<Result<void>>& opened) {
  auto finish = [this] {
    out_.close();
    done_.close();
  };
  std::unique_ptr<platform::LoopbackStream> s;
  try {
    auto r = open([this](const platform::WaveFormatExt* mix) -> Result<void> {
      auto p = planConversion(mix);
      if (!p) return fail(p.error());
      // Written before the outcome is reported, so format() needs no lock once NewAudioCapture has
      // returned.
      plan_ = *p;
      return {};
    });
    if (!r) {
      finish();
      opened.set_value(fail(r.error()));
      return;
    }
    s = std::move(*r);
    source_ = describe(plan_);
    eventDriven_ = s->eventDriven();
  } catch (const std::exception& e) {
    finish();
    opened.set_value(fail(gofmt("audio capture: %s", e.what())));
    return;
  }
  opened.set_value({});  // `opened` is gone from here on
  try {
    if (select({onClosed(stop_), onClosed(begin_)}) == 0) {
      // The stream is released before done_ closes, so a caller waiting in Stop does not return
      // while it still exists.
      s.reset();
      finish();
      return;
    }
    auto record = [this](Error e) {
      std::lock_guard lk(mu_);
      pumpError_ = std::move(e);
    };
    if (auto st = s->startCapture(); !st) {
      record(st.error());
    } else {
      if (auto p = pump(stop_, out_, ring_, *s, plan_); !p) record(p.error());
      s->stopCapture();
    }
    s.reset();
  } catch (const std::exception& e) {
    s.reset();
    std::lock_guard lk(mu_);
    pumpError_ = Error(gofmt("audio capture: %s", e.what()));
  }
  finish();
}

Result<Chan<PcmChunk>*> AudioCapture::Start() {
  std::lock_guard lk(mu_);
  // A capture runs once: after Stop or a first Start it cannot be started again. The returned
  // queue belongs to this object.
  if (stop_.closed()) return fail("audio capture: stopped");
  if (started_) return fail("audio capture: already started");
  started_ = true;
  begin_.close();
  return &out_;
}

void AudioCapture::Stop() {
  // Closing stop_ releases the thread from its wait for Start, from a full queue or from the pump
  // loop. Calling this on the capture thread would wait forever, as that thread is the one that
  // closes done_.
  stop_.close();
  done_.wait();
}

std::optional<Error> AudioCapture::Err() {
  std::lock_guard lk(mu_);
  return pumpError_;
}

}  // namespace quor::extras
