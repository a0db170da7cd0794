// The audio pipe: the PC's sound from AudioCapture, fed as 16-bit PCM to an ffmpeg that
// encodes Opus and sends RTP to a loopback UDP port, and those packets, renumbered, to
// the session's audio track. No failure here ends the session: each is logged once and
// the session goes on without sound.
//
// Threads: run on a task of its own (it starts the feeder and the forwarder and waits);
// stop from any thread, any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "common/sync.h"
#include "host/extras/audio.h"
#include "host/config/config.h"
#include "host/video/ffproc.h"
#include "platform/udp.h"

namespace quor::extras {

// The encoder's bit rate when the configuration gives none.
inline constexpr int kDefaultAudioKbps = 96;

// What the pipe needs from around it.
struct AudioPipeDeps {
  // Writes one RTP packet to the session's audio track.
  std::function<void(std::span<uint8_t> packet)> writeRtp;
  // The desktop state and process starter for ffmpeg (system mode).
  video::FFmpegHost ffmpeg;
  // The device (tests give their own source).
  AudioCapture::Opener open = platform::openLoopback;
};

class audioPipe {
 public:
  audioPipe(const Config& cfg, AudioPipeDeps deps) : cfg_(cfg), deps_(std::move(deps)) {}
  ~audioPipe();
  audioPipe(const audioPipe&) = delete;
  audioPipe& operator=(const audioPipe&) = delete;

  void run();
  void stop();

 private:
  void forward(platform::LoopbackUdp& udp);
  void feed(AudioCapture& cap, Chan<PcmChunk>& pcm, video::ffproc& proc);

  const Config cfg_;
  AudioPipeDeps deps_;
  Signal done_;
  std::mutex mu_;
  std::unique_ptr<AudioCapture> cap_;
  std::shared_ptr<video::ffproc> proc_;
};

}  // namespace quor::extras
