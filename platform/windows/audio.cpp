// The loopback capture on Windows: WASAPI in shared mode on the default playback device
// (render, console role), through COM in a single-threaded apartment of the capture
// thread. Event-driven when the device allows it, else polled.
#include <initguid.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <memory>

#include "common/gofmt.h"
#include "platform/audio.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// The shared buffer: 200 ms in units of 100 ns.
constexpr REFERENCE_TIME kBufferDuration = 2000000;
// How long waitPacket waits on the event (or sleeps when polling).
constexpr DWORD kPacketWaitMs = 10;

// Gives back the one reference a ComPtr holds. A ComPtr adopts the reference a COM call has
// already handed out and adds none, so each raw pointer goes into exactly one reset().
struct ComRelease {
  void operator()(IUnknown* p) const {
    if (p) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// GetMixFormat allocates its record with the COM task allocator, so it has to go back through
// CoTaskMemFree, not delete.
struct TaskMemFree {
  void operator()(WAVEFORMATEX* p) const { CoTaskMemFree(p); }
};

Error comError(const char* op, HRESULT hr) { return Error(comErrorText(op, static_cast<uint32_t>(hr))); }

// Copies the system's record field by field into the portable one that the plan callback receives.
// For a plain format the valid bits, channel mask and sub-format keep the defaults of
// WaveFormatExt.
WaveFormatExt fromWaveFormat(const WAVEFORMATEX& w) {
  WaveFormatExt f;
  f.FormatTag = w.wFormatTag;
  f.Channels = w.nChannels;
  f.SamplesPerSec = w.nSamplesPerSec;
  f.AvgBytesPerSec = w.nAvgBytesPerSec;
  f.BlockAlign = w.nBlockAlign;
  f.BitsPerSample = w.wBitsPerSample;
  f.Size = w.cbSize;
  // The extension is there only when the record says so; otherwise it is not read.
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.cbSize >= kExtensibleExtraBytes) {
    // The cast holds only because the size check above shows that the extension's bytes follow the
    // base record.
    const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(w);
    f.ValidBitsPerSample = x.Samples.wValidBitsPerSample;
    f.ChannelMask = x.dwChannelMask;
    f.SubFormat.Data1 = x.SubFormat.Data1;
    f.SubFormat.Data2 = x.SubFormat.Data2;
    f.SubFormat.Data3 = x.SubFormat.Data3;
    for (int i = 0; i < 8; ++i) f.SubFormat.Data4[i] = x.SubFormat.Data4[i];
  }
  return f;
}

class loopbackStream final : public LoopbackStream {
 public:
  ~loopbackStream() override { release(); }

  Result<void> open(const PlanFn& plan);
  // event_ outlasts initClient only when the client accepted it, so a valid handle means
  // event-driven and an empty one means polled.
  bool eventDriven() const override { return win::valid(event_); }
  Result<void> startCapture() override {
    HRESULT hr = client_->Start();
    if (FAILED(hr)) return fail(comError("IAudioClient::Start", hr));
    return {};
  }
  void stopCapture() override { client_->Stop(); }
  Result<uint32_t> nextPacketSize() override {
    UINT32 n = 0;
    HRESULT hr = captureClient_->GetNextPacketSize(&n);
    if (FAILED(hr)) return fail(comError("IAudioCaptureClient::GetNextPacketSize", hr));
    return n;
  }
  Result<AudioPacket> getBuffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    HRESULT hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    // Cleared before the result is examined, so that after an empty or failed call releaseBuffer
    // does nothing.
    held_ = false;
    // AUDCLNT_S_BUFFER_EMPTY is a success code that FAILED lets through, so it needs its own test;
    // the caller gets a packet of zero frames.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return AudioPacket{};
    if (FAILED(hr)) return fail(comError("IAudioCaptureClient::GetBuffer", hr));
    held_ = true;
    // The bytes still belong to WASAPI's buffer and must be used before releaseBuffer.
    return AudioPacket{data, frames, flags};
  }
  void releaseBuffer(uint32_t frames) override {
    if (held_) captureClient_->ReleaseBuffer(frames);
    held_ = false;
  }
  void waitPacket() override {
    // A signal and a time-out return alike, so a return does not promise a packet; nextPacketSize
    // tells.
    if (win::valid(event_)) WaitForSingleObject(event_.get(), kPacketWaitMs);
    else Sleep(kPacketWaitMs);
  }

 private:
  Result<void> initClient(bool eventDriven);
  void release();

  bool coInit_ = false;
  ComPtr<IMMDeviceEnumerator> enum_;
  ComPtr<IMMDevice> device_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> captureClient_;
  std::unique_ptr<WAVEFORMATEX, TaskMemFree> mix_;
  win::UniqueHandle event_;
  bool held_ = false;
};

// Goes from apartment to device, mix format, plan, initialised client and capture service. Any
// step may return early with the members partly filled; release() copes with that, as it runs from
// the destructor.
Result<void> loopbackStream::open(const PlanFn& plan) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // This failure adds no initialisation to the thread, so coInit_ stays false and release() does
  // not call CoUninitialize.
  if (hr == RPC_E_CHANGED_MODE) return fail("CoInitializeEx: thread is already in a multithreaded apartment");
  if (FAILED(hr)) return failf("CoInitializeEx: %w", comError("CoInitializeEx", hr));
  coInit_ = true;  // S_FALSE (already initialised) is balanced too

  IMMDeviceEnumerator* e = nullptr;
  hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                        reinterpret_cast<void**>(&e));
  if (FAILED(hr)) return fail(comError("CoCreateInstance(MMDeviceEnumerator)", hr));
  enum_.reset(e);
  IMMDevice* d = nullptr;
  hr = enum_->GetDefaultAudioEndpoint(eRender, eConsole, &d);
  if (FAILED(hr)) return fail(comError("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr));
  device_.reset(d);
  // This first client serves only to read the mix format; initClient replaces it with a new one.
  IAudioClient* c = nullptr;
  hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&c));
  if (FAILED(hr)) return fail(comError("IMMDevice::Activate(IAudioClient)", hr));
  client_.reset(c);
  WAVEFORMATEX* mix = nullptr;
  hr = client_->GetMixFormat(&mix);
  if (FAILED(hr)) return fail(comError("IAudioClient::GetMixFormat", hr));
  mix_.reset(mix);
  // The plan sees the format before any client is initialised, and its error ends the open. It
  // gets nullptr when the system returned no record.
  if (mix_) {
    WaveFormatExt f = fromWaveFormat(*mix_);
    if (auto p = plan(&f); !p) return p;
  } else if (auto p = plan(nullptr); !p) {
    return p;
  }
  // The event-driven error is dropped; only a failure of the polled attempt reaches the caller.
  if (!initClient(true)) {
    if (auto polled = initClient(false); !polled) return polled;
  }
  // The capture service is available only from an initialised client, so this must follow
  // initClient.
  IAudioCaptureClient* cc = nullptr;
  hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&cc));
  if (FAILED(hr)) return fail(comError("IAudioClient::GetService(IAudioCaptureClient)", hr));
  captureClient_.reset(cc);
  return {};
}

// Each attempt activates a fresh client, because one that was initialised cannot be initialised
// again. That matters when Initialize succeeds but SetEventHandle fails: the polled attempt then
// needs another client.
Result<void> loopbackStream::initClient(bool eventDriven) {
  client_.reset();
  event_.reset();
  IAudioClient* c = nullptr;
  HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&c));
  if (FAILED(hr)) return fail(comError("IMMDevice::Activate(IAudioClient)", hr));
  client_.reset(c);
  DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK | (eventDriven ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK : 0);
  hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, mix_.get(), nullptr);
  if (FAILED(hr)) return fail(comError("IAudioClient::Initialize", hr));
  if (!eventDriven) return {};
  // Auto-reset and initially unsignalled: each signal releases one waitPacket and clears itself.
  event_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!win::valid(event_)) return failf("CreateEvent: %w", win::lastError());
  // A client initialised with the event flag must have its handle before Start.
  hr = client_->SetEventHandle(event_.get());
  if (FAILED(hr)) {
    event_.reset();
    return fail(comError("IAudioClient::SetEventHandle", hr));
  }
  return {};
}

// The interfaces are released by hand because members are destroyed only after the destructor's
// body, which would be after CoUninitialize.
void loopbackStream::release() {
  captureClient_.reset();
  client_.reset();
  device_.reset();
  enum_.reset();
  event_.reset();
  mix_.reset();
  // Ends the apartment entered in open(), so the stream must be destroyed on the thread that
  // opened it.
  if (coInit_) CoUninitialize();
  coInit_ = false;
}

}  // namespace

Result<std::unique_ptr<LoopbackStream>> openLoopback(const PlanFn& plan) {
  auto s = std::make_unique<loopbackStream>();
  if (auto r = s->open(plan); !r) return fail(r.error());  // released by its destructor
  return std::unique_ptr<LoopbackStream>(std::move(s));
}

}  // namespace quor::platform
