// Adopting ffmpeg builds: the list from a signed release is tried in order in the nightly
// window, each build fetched, tested on this machine and only then written into the
// configuration; a build that fails is set aside with the reason, and an adopted build
// that gives no encoder at start-up makes way for the previous one.
//
// Threads: called by the update task (adoption) or by start-up (fall-back).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"
#include "host/update/release.h"
#include "host/video/encoders.h"
#include "host/video/encrun.h"
#include "host/video/ffargs.h"

namespace quor::update {

// What adoption asks of the machine; tests replace the parts that run programs.
struct ComponentHost {
  std::function<Result<std::filesystem::path>(const ffmpegRelease&, const std::filesystem::path& dir)> fetch;
  // The reason the candidate fails on this machine, empty when it passes (testFFmpeg).
  std::function<std::string(const Config&, const std::string& candidate)> test;
  // The keyframe mode of a build ("command" or "restart").
  std::function<std::string(const std::string& ffmpeg)> keyframeMode;
  // The version and licence class of a build ("" when unknown).
  std::function<std::pair<std::string, std::string>(const std::string& ffmpeg)> versionLicence;
  std::function<void(const Config&, const std::string& kind, const std::string& text)> report;
  std::function<std::string(const std::string&)> getEnv;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::string()> machine;
  // The real ones: fetchFFmpegBest, testFFmpeg with the encoder options and keyframe mode
  // and capture source start-up chose, the keyframe probe, reportDiag...
  static ComponentHost standard(const video::encOpts& opts, const std::string& kfMode, const std::string& grab = "");
};

// The reason a build fails here, empty when it passes: it must run, take keyframe commands
// when the build in use does, and encode with the configured family.
std::string testFFmpeg(const Config& cfg, const std::string& candidate, const video::encOpts& opts,
                       const std::string& kfMode, const std::string& grab = "");

// Rewrites "ffmpeg", "ffmpegSHA", "ffmpegPrev" and "ffmpegPrevSHA" in the configuration file.
Result<void> setFFmpegInConfig(const std::filesystem::path& configPath, const std::string& path,
                               const std::string& sha, const std::string& prevPath, const std::string& prevSha);

// True when the configuration now names a new build and the agent must restart.
bool adoptFFmpegList(const Config& cfg, const std::filesystem::path& configPath,
                     const std::vector<ffmpegRelease>& list, const std::function<bool()>& busy,
                     const ComponentHost& host);

// What the fall-back at start-up asks of the machine; tests may replace the parts.
struct FallBackHost {
  // The start-up choice among the candidate families, made with the build cfg names.
  std::function<video::ProbeChoice(const Config& cfg)> probe;
  // The version a build reports ("" when unknown).
  std::function<std::string(const std::string& ffmpeg)> version;
  std::function<void(const Config&, const std::string& kind, const std::string& text)> report;
  // The real ones: the start-up probes (1.5 s a family), "-version", reportDiag.
  static FallBackHost standard(const video::ProbeEnv& env);
};

// Start-up found no working encoder with the adopted build: when the build used before it
// still exists and gives an encoder here, the adopted one is set aside ("no encoder worked
// at start-up: <notes>", so it may be tested once more later) and the configuration names
// the previous build again. True when it switched back and the agent must restart.
bool fallBackToPreviousFFmpeg(const Config& cfg, const std::filesystem::path& configPath, const std::string& notes,
                              const FallBackHost& host);

// Start-up without a usable ffmpeg: fetches the build the signed release names into the
// folder of Config.FFmpeg, retrying (30 s, doubling, at most 10 min) until it has one;
// then the configuration and cfg name it.
struct FirstFetchHost {
  std::function<Result<updateInfo>(const Config&)> fetchInfo;
  std::function<Result<std::filesystem::path>(const ffmpegRelease&, const std::filesystem::path& dir)> fetch;
  std::function<void(std::chrono::nanoseconds)> sleep;
  const std::vector<PublicKey>* keys = nullptr;  // null: the build's release keys
  static FirstFetchHost standard();
};
void fetchFirstFFmpeg(Config& cfg, const std::filesystem::path& configPath,
                      const FirstFetchHost& host = FirstFetchHost::standard());

}  // namespace quor::update
