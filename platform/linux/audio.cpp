// The loopback capture on Linux: PulseAudio's default sink, recorded through its monitor
// source as 32-bit float at 48 kHz with the sink's channel count, read packet by packet
// (pa_stream_peek / pa_stream_drop) under a threaded main loop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/gofmt.h"
#include "platform/audio.h"

#include <pulse/pulseaudio.h>

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

// The rate every capture is recorded at (PulseAudio resamples).
constexpr uint32_t kRate = 48000;
constexpr uint16_t kFloatBits = 32;
// How long connecting to the server and asking it about the default sink may take.
constexpr auto kServerWait = 5s;
// Fragments of about 10 ms keep the pump's packets small and latency low.
constexpr uint32_t kFragmentMs = 10;
// How long waitPacket waits for the next packet.
constexpr auto kPacketWait = 10ms;
// A monitor stream delivers continuously, silence included, while its sink runs: a gap in
// it is a stall (a busy machine), not silence. For this long after the last data the next
// packet is waited for, so that the pump does not fill the gap with silence and then get
// the late sound as well (more than real time, a tone torn apart). After it, the sink
// counts as suspended and the pump's silence takes over.
constexpr auto kStallWait = 250ms;
// Channel masks of the usual layouts (front left/right, plus centre, and so on).
constexpr uint32_t kMaskMono = 0x4, kMaskStereo = 0x3;

struct LoopDeleter {
  void operator()(pa_threaded_mainloop* m) const {
    pa_threaded_mainloop_stop(m);
    pa_threaded_mainloop_free(m);
  }
};

class PulseLoopback final : public LoopbackStream {
 public:
  ~PulseLoopback() override { release(); }

  Result<void> open(const PlanFn& plan);
  bool eventDriven() const override { return true; }
  Result<void> startCapture() override;
  void stopCapture() override;
  Result<uint32_t> nextPacketSize() override;
  Result<uint32_t> readableFrames();
  Result<AudioPacket> getBuffer() override;
  void releaseBuffer(uint32_t frames) override;
  void waitPacket() override;

 private:
  // Waits (with the loop locked) until done() or the time is up.
  template <class F>
  bool waitLocked(F done, std::chrono::milliseconds d);
  Error paError(const char* op);
  Result<void> connectContext();
  Result<std::pair<std::string, uint8_t>> defaultMonitor();
  void release();
  static void wake(void* self) {
    auto* p = static_cast<PulseLoopback*>(self);
    {
      std::lock_guard lk(p->dataMu_);
      p->dataReady_ = true;
    }
    p->dataCv_.notify_all();
    pa_threaded_mainloop_signal(p->loop_.get(), 0);
  }

  std::unique_ptr<pa_threaded_mainloop, LoopDeleter> loop_;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  size_t frameBytes_ = 0;
  size_t peeked_ = 0;  // bytes of the packet handed out, dropped on release
  bool locked_ = false;
  std::mutex dataMu_;
  std::condition_variable dataCv_;
  bool dataReady_ = false;
  std::chrono::steady_clock::time_point lastData_{};  // when data was last readable
};

template <class F>
bool PulseLoopback::waitLocked(F done, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The loop signals on every state change; a short unlock lets time pass otherwise.
    pa_threaded_mainloop_unlock(loop_.get());
    std::this_thread::sleep_for(5ms);
    pa_threaded_mainloop_lock(loop_.get());
  }
  return true;
}

Error PulseLoopback::paError(const char* op) {
  return Error(gofmt("%s: %s", op, pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN)));
}

Result<void> PulseLoopback::connectContext() {
  loop_.reset(pa_threaded_mainloop_new());
  if (!loop_) return fail("pa_threaded_mainloop_new: out of memory");
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "quor-host");
  if (!ctx_) return fail("pa_context_new: out of memory");
  pa_context_set_state_callback(ctx_, [](pa_context*, void* self) { wake(self); }, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(paError("pa_context_connect"));
  if (pa_threaded_mainloop_start(loop_.get()) < 0) return fail("pa_threaded_mainloop_start: failed");
  pa_threaded_mainloop_lock(loop_.get());
  locked_ = true;
  auto state = [&] { return pa_context_get_state(ctx_); };
  bool settled = waitLocked([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, kServerWait);
  if (state() != PA_CONTEXT_READY) {
    return settled ? fail(paError("pa_context_connect")) : fail("pa_context_connect: the sound server did not answer");
  }
  return {};
}

// The default sink's monitor source and its channel count.
Result<std::pair<std::string, uint8_t>> PulseLoopback::defaultMonitor() {
  struct Ask {
    bool done = false;
    std::string sink, monitor;
    uint8_t channels = 0;
    PulseLoopback* self;
  } ask{.self = this};
  pa_operation* op = pa_context_get_server_info(
      ctx_,
      [](pa_context*, const pa_server_info* i, void* a) {
        auto* q = static_cast<Ask*>(a);
        if (i && i->default_sink_name) q->sink = i->default_sink_name;
        q->done = true;
        wake(q->self);
      },
      &ask);
  if (!op) return fail(paError("pa_context_get_server_info"));
  pa_operation_unref(op);
  if (!waitLocked([&] { return ask.done; }, kServerWait)) return fail("pa_context_get_server_info: no answer");
  if (ask.sink.empty()) return fail("pa_context_get_server_info: no default playback device");
  ask.done = false;
  op = pa_context_get_sink_info_by_name(
      ctx_, ask.sink.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* a) {
        auto* q = static_cast<Ask*>(a);
        if (eol == 0 && i) {
          q->monitor = i->monitor_source_name ? i->monitor_source_name : "";
          q->channels = i->sample_spec.channels;
          return;
        }
        q->done = true;
        wake(q->self);
      },
      &ask);
  if (!op) return fail(paError("pa_context_get_sink_info_by_name"));
  pa_operation_unref(op);
  if (!waitLocked([&] { return ask.done; }, kServerWait)) return fail("pa_context_get_sink_info_by_name: no answer");
  if (ask.monitor.empty() || ask.channels == 0) {
    return failf("pa_context_get_sink_info_by_name: the default sink %q has no monitor", ask.sink);
  }
  return std::pair{ask.monitor, ask.channels};
}

Result<void> PulseLoopback::open(const PlanFn& plan) {
  if (auto c = connectContext(); !c) return c;
  auto mon = defaultMonitor();
  if (!mon) return fail(mon.error());
  uint8_t ch = std::min<uint8_t>(mon->second, PA_CHANNELS_MAX);
  WaveFormatExt mix;
  mix.FormatTag = kWaveFormatExtensible;
  mix.Channels = ch;
  mix.SamplesPerSec = kRate;
  mix.BitsPerSample = kFloatBits;
  mix.BlockAlign = static_cast<uint16_t>(ch * kFloatBits / 8);
  mix.AvgBytesPerSec = kRate * mix.BlockAlign;
  mix.Size = kExtensibleExtraBytes;
  mix.ValidBitsPerSample = kFloatBits;
  mix.ChannelMask = ch == 1 ? kMaskMono : ch == 2 ? kMaskStereo : 0;
  mix.SubFormat = kSubFormatIeeeFloat;
  if (auto p = plan(&mix); !p) return p;
  frameBytes_ = mix.BlockAlign;

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, ch};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, ch, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(ctx_, "loopback", &spec, &map);
  if (!stream_) return fail(paError("pa_stream_new"));
  pa_stream_set_state_callback(stream_, [](pa_stream*, void* self) { wake(self); }, this);
  pa_stream_set_read_callback(stream_, [](pa_stream*, size_t, void* self) { wake(self); }, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(kRate * kFragmentMs / 1000 * frameBytes_);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream_, mon->first.c_str(), &attr, flags) < 0) {
    return fail(paError("pa_stream_connect_record"));
  }
  auto state = [&] { return pa_stream_get_state(stream_); };
  bool settled = waitLocked([&] { return state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state()); }, kServerWait);
  if (state() != PA_STREAM_READY) {
    return settled ? fail(paError("pa_stream_connect_record")) : fail("pa_stream_connect_record: no answer");
  }
  pa_threaded_mainloop_unlock(loop_.get());
  locked_ = false;
  return {};
}

Result<void> PulseLoopback::startCapture() {
  pa_threaded_mainloop_lock(loop_.get());
  pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
  if (op) pa_operation_unref(op);
  pa_threaded_mainloop_unlock(loop_.get());
  if (!op) return fail(paError("pa_stream_cork"));
  return {};
}

void PulseLoopback::stopCapture() {
  pa_threaded_mainloop_lock(loop_.get());
  if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
  pa_threaded_mainloop_unlock(loop_.get());
}

Result<uint32_t> PulseLoopback::nextPacketSize() {
  auto n = readableFrames();
  if (!n || *n > 0) {
    if (n && *n > 0) lastData_ = std::chrono::steady_clock::now();
    return n;
  }
  // Nothing yet: while the stream was flowing a moment ago, wait for it to go on.
  auto until = lastData_ + kStallWait;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock lk(dataMu_);
      dataCv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + kPacketWait),
                         [&] { return dataReady_; });
      dataReady_ = false;
    }
    n = readableFrames();
    if (!n || *n > 0) {
      if (n && *n > 0) lastData_ = std::chrono::steady_clock::now();
      return n;
    }
  }
  return n;
}

Result<uint32_t> PulseLoopback::readableFrames() {
  pa_threaded_mainloop_lock(loop_.get());
  pa_stream_state_t st = pa_stream_get_state(stream_);
  size_t n = st == PA_STREAM_READY ? pa_stream_readable_size(stream_) : 0;
  int err = pa_context_errno(ctx_);
  pa_threaded_mainloop_unlock(loop_.get());
  // The server went away (or killed the stream): the stream fails or ends.
  if (st != PA_STREAM_READY) return fail(gofmt("pa_stream: the recording stream ended (%s)", pa_strerror(err)));
  if (n == static_cast<size_t>(-1)) return fail(paError("pa_stream_readable_size"));
  return static_cast<uint32_t>(n / frameBytes_);
}

// Locks the loop until releaseBuffer: the peeked data stays the stream's until dropped.
Result<AudioPacket> PulseLoopback::getBuffer() {
  pa_threaded_mainloop_lock(loop_.get());
  const void* data = nullptr;
  size_t bytes = 0;
  if (pa_stream_peek(stream_, &data, &bytes) < 0) {
    pa_threaded_mainloop_unlock(loop_.get());
    return fail(paError("pa_stream_peek"));
  }
  peeked_ = bytes;
  AudioPacket p;
  p.frames = static_cast<uint32_t>(bytes / frameBytes_);
  p.data = static_cast<const uint8_t*>(data);
  if (!data) p.flags |= kPacketSilent;  // a hole in the stream
  return p;
}

void PulseLoopback::releaseBuffer(uint32_t) {
  if (peeked_ > 0) pa_stream_drop(stream_);
  peeked_ = 0;
  pa_threaded_mainloop_unlock(loop_.get());
}

void PulseLoopback::waitPacket() {
  std::unique_lock lk(dataMu_);
  dataCv_.wait_for(lk, kPacketWait, [&] { return dataReady_; });
  dataReady_ = false;
}

void PulseLoopback::release() {
  if (!loop_) return;
  if (!locked_) pa_threaded_mainloop_lock(loop_.get());
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_.get());
  locked_ = false;
  loop_.reset();
}

}  // namespace

Result<std::unique_ptr<LoopbackStream>> openLoopback(const PlanFn& plan) {
  auto s = std::make_unique<PulseLoopback>();
  if (auto r = s->open(plan); !r) return fail(r.error());
  return std::unique_ptr<LoopbackStream>(std::move(s));
}

}  // namespace quor::platform
