// The PC's sound as it plays: a loopback capture of the default playback device, read
// packet by packet in the device's own mix format. Windows: WASAPI shared-mode loopback
// through COM (event-driven, or polling when the device refuses events). Linux: the
// monitor source of PulseAudio's default sink, recorded as 32-bit float at 48 kHz.
//
// The format record is WAVEFORMATEXTENSIBLE field by field, so that the portable code
// plans the conversion and tests can state it exactly on any system.
//
// Threads: openLoopback and every call on the stream it returns happen on one thread (the
// capture thread), which the stream stays bound to (Windows: its COM apartment).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::platform {

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const Guid&) const = default;
};

// The format tags and sub-formats a mix format can carry.
inline constexpr uint16_t kWaveFormatPcm = 0x0001;
inline constexpr uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
inline constexpr Guid kSubFormatPcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubFormatIeeeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The extra bytes that WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX.
inline constexpr uint16_t kExtensibleExtraBytes = 22;

// WAVEFORMATEXTENSIBLE as the device returns it.
struct WaveFormatExt {
  uint16_t FormatTag = 0;
  uint16_t Channels = 0;
  uint32_t SamplesPerSec = 0;
  uint32_t AvgBytesPerSec = 0;
  uint16_t BlockAlign = 0;
  uint16_t BitsPerSample = 0;
  uint16_t Size = 0;  // the extra bytes that follow
  uint16_t ValidBitsPerSample = 0;
  uint32_t ChannelMask = 0;
  Guid SubFormat;
};

// A packet flag: the packet is silence, whatever its data holds (AUDCLNT_BUFFERFLAGS_SILENT).
inline constexpr uint32_t kPacketSilent = 0x2;

// One captured packet, valid until releaseBuffer. frames == 0: no packet.
struct AudioPacket {
  const uint8_t* data = nullptr;  // may be absent: then the packet counts as silence
  uint32_t frames = 0;
  uint32_t flags = 0;
};

// What the pump reads.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual Result<AudioPacket> getBuffer() = 0;
  virtual Result<uint32_t> nextPacketSize() = 0;
  virtual void releaseBuffer(uint32_t frames) = 0;
  // Waits briefly (up to 10 ms) for the next packet.
  virtual void waitPacket() = 0;
};

// An opened loopback capture of the default playback device.
class LoopbackStream : public PacketSource {
 public:
  // The device signals packets (else waitPacket sleeps).
  virtual bool eventDriven() const = 0;
  virtual Result<void> startCapture() = 0;
  virtual void stopCapture() = 0;
};

// Checks the device's mix format (nullptr: the device gave none) before the capture is
// set up with it; its error ends the opening.
using PlanFn = std::function<Result<void>(const WaveFormatExt* mix)>;

// Opens the loopback capture on the calling thread; everything obtained is released on
// failure.
Result<std::unique_ptr<LoopbackStream>> openLoopback(const PlanFn& plan);

// ---- COM errors (portable: the texts are the same on every system) ----

// "op: NAME (HRESULT 0x88890004)" for the HRESULTs audio capture meets, else
// "op: HRESULT 0x%08X".
std::string comErrorText(std::string_view op, uint32_t hr);
// "{00000003-0000-0010-8000-00AA00389B71}".
std::string guidString(const Guid& g);

}  // namespace quor::platform
