// The encoder lab the server asks for with "probe-lab": which Media Foundation transforms
// and whether Quick Sync work here, then each candidate encoder configuration measured
// live (frame rate and share of the machine at "hi" and "med", latency at "hi"), the
// picture quality of the shipping mode and the hardware variants on a desktop frame, and
// how closely GPU colour conversion matches the processor's. Nothing it does changes a
// setting.
//
// Threads: encoderLab blocks its caller (a probe thread) for a minute or more, and opens
// and pumps the latency window on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"
#include "host/diag/latency.h"
#include "host/video/capacity.h"
#include "host/video/encrun.h"
#include "host/video/ffargs.h"

namespace quor::diag {

// One configuration the lab measures.
struct LabCandidate {
  std::string label;
  std::string family;
  video::encOpts opts;
};
// The shipping configuration first, then the family's alternatives: NVENC presets p4 and
// p6; otherwise Media Foundation with GPU conversion, the hardware transform's variants
// when it exists, x264 at its fastest on 8 or more logical processors; H.265 for the
// hardware families.
std::vector<LabCandidate> labCandidates(std::string_view family, const video::encOpts& shipping, bool hwTransform,
                                        int64_t cpus);

// The name of the default (hw false) or hardware Media Foundation H.264 transform, read
// from a short verbose encode; the error otherwise.
Result<std::string> mftName(const std::string& ffmpeg, bool hw);
// The transform name in a verbose encode's output ("MFT name: '...'" or
// "MFT_FRIENDLY_NAME_Attribute='...'"); empty when neither is there.
std::string mftNameIn(std::string_view output);
// "works", or "unavailable: " and the first output line that does not say "Nothing was
// written", at most 90 bytes.
std::string qsvStatus(const std::string& ffmpeg);

// The PSNR (dB, or "inf") of a desktop frame converted on the GPU against the same frame
// converted on the processor.
Result<std::string> conversionFidelity(const Config& cfg, const video::ProbeEnv& env);

// What the lab is run with; standard() is the real machine.
struct LabHost {
  Config cfg;
  video::ProbeEnv env;
  video::encOpts opts;  // the shipping options
  std::string version;
  int64_t cpus = 1;
  video::MeasureFn measure;
  std::function<Result<LatencyFigures>(std::string_view family, const video::Level& level, const video::encOpts& opts)>
      latency;
  std::function<Result<std::string>(bool hw)> mft;
  std::function<std::string()> qsv;
  std::function<Result<std::string>()> fidelity;
  static LabHost standard(const Config& cfg, const video::ProbeEnv& env, const video::encOpts& opts,
                          std::string_view version);
};

std::string encoderLab(const LabHost& host);

}  // namespace quor::diag
