// The ffmpeg command line of one encoder run: capture input, conversion and scaling,
// encoder, rate control and the RTP output, built from the level, the encoder family,
// the destination and the encoder options. Pure functions; nothing is started here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/config.h"
#include "host/video/capture_input.h"
#include "host/video/levels.h"

namespace quor::video {

// Encoder options (the process-wide choice is made at start-up; each run sets HEVC).
struct encOpts {
  bool GPUConvert = false;  // colour conversion and scaling on the GPU
  std::string Preset;       // NVENC preset; empty means "p1"
  int64_t Quality = 0;      // Media Foundation constant quality 1-100; 0 means bitrate control
  bool HEVC = false;        // H.265 instead of H.264
};

// The tuning knobs read once at process start.
struct EncoderKnobs {
  std::string nvencScale;       // "QUOR_NVENC_SCALE": "cpu" or "gpu" changes NVENC's scaling chain
  bool mfLowDelay = false;      // "QUOR_MF_LOWDELAY" is "1": Media Foundation's low-delay flag
  bool gpuConvertAsked = false; // "QUOR_GPU_CONVERT" is "1" (checked before it is used)
};
EncoderKnobs readEncoderKnobs(const GetEnv& getenv);

// What a command line is built against besides its own arguments.
struct CmdlineEnv {
  // Read on every build: "QUOR_GOP_SEC", "QUOR_FF_IN", "QUOR_FF_OUT", "QUOR_TEST_SOURCE",
  // "QUOR_RATE"; and "DISPLAY" for the X display.
  GetEnv getenv = processEnv;
  EncoderKnobs knobs;
  platform::ScreenSize screen;  // the primary screen in pixels
  std::string kfMode;           // keyframe mode "command" or "restart"; empty counts as "restart"
  CaptureInputFn captureInput = platformCaptureInput;
  std::string grab;  // the capture source start-up chose (chooseGrab); empty: the platform's first
};

struct FilterAndCodec {
  std::string chain;               // the -vf filter chain, possibly empty
  std::vector<std::string> codec;  // the codec arguments
};

// The arguments that follow the program path. Reads Config.Monitor and Config.RateMode.
// url is "rtp://127.0.0.1:<port>?pkt_size=1200&rtcpport=<port>".
std::vector<std::string> buildFFmpegArgsOpt(const Config& cfg, const Level& level, std::string_view family,
                                            std::string_view url, const encOpts& opts, const CmdlineEnv& env);

// The capture source for this level.
CaptureInput captureInput(const Config& cfg, const Level& level, const CmdlineEnv& env);

// The filter chain and codec arguments of a family; gpuFrames tells whether the capture's
// frames arrive on the GPU (Desktop Duplication) or in system memory.
FilterAndCodec videoFilterAndCodecOpt(std::string_view family, const Level& level, const encOpts& opts,
                                      bool gpuFrames, const CmdlineEnv& env);

// "cbr" or "vbr".
std::string rateModeFor(const Config& cfg, std::string_view family, const GetEnv& getenv);
std::vector<std::string> rateArgs(std::string_view family, const Level& level, std::string_view mode);
std::vector<std::string> qualityArgs(const Level& level, int64_t quality);

// The closing arguments: keyframe interval, no B-frames, the bitstream filters (colour
// tags when colourTag), no audio, the RTP output.
std::vector<std::string> encoderTail(const Level& level, std::string_view url, bool colourTag, bool hevc,
                                     const GetEnv& getenv);

// The white-space-separated words of an environment variable.
std::vector<std::string> devArgs(const std::string& name, const GetEnv& getenv);

}  // namespace quor::video
