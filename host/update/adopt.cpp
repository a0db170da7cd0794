/*
 * Decides which ffmpeg build the agent runs and records the choice in the configuration file.
 * adoptFFmpegList hands the entries one by one to adoptOne, which fetches a build, tests it and
 * writes the configuration only after the test has passed. fallBackToPreviousFFmpeg undoes an
 * adoption, and fetchFirstFFmpeg installs a build where there is none. Adoption and fall-back
 * share state through marker files beside the configuration: "ffmpeg-<id>.rejected" holds the
 * reason a build was set aside, and the same name with ".retried" shows that its second test was
 * granted. Work on the machine goes through the host structs, whose standard() functions bind the
 * real calls.
 */
#include "host/update/adopt.h"

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/config/helpers.h"
#include "host/signaling/diag.h"
#include "host/update/component.h"
#include "host/update/update.h"
#include "host/video/encoders.h"
#include "host/video/encsettings.h"
#include "host/video/encrun.h"
#include "host/video/families.h"
#include "host/video/ffproc.h"
#include "host/video/keyframe.h"
#include "host/video/levels.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quor::update {
namespace fs = std::filesystem;
namespace {

constexpr auto kRunLimit = std::chrono::seconds(90);
constexpr auto kCandidateKeyframeLimit = std::chrono::seconds(30);
constexpr auto kInUseKeyframeLimit = std::chrono::seconds(10);
constexpr auto kTestProbeTime = std::chrono::seconds(2);
constexpr int64_t kTestMinFrames = 5;
constexpr const char* kRetryableStartup = "no encoder worked at start-up";
constexpr const char* kRetryableKeyframes = "it does not take keyframe commands, and this machine's ffmpeg does";

// Accepts lower-case digits only, so the caller lowers the checksum first.
bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Returns an empty string for success. The banner is looked for as well, because a clean exit
// alone does not show that the program is ffmpeg.
std::string ffmpegRuns(const std::string& path, std::chrono::nanoseconds limit) {
  video::FFRun r = video::runFF(path, {"-hide_banner", "-version"}, limit);
  if (r.err) return gofmt("it does not run here (%s%s)", r.err->text(), video::firstLine(r.out));
  if (r.out.find("ffmpeg version") == std::string::npos) {
    return gofmt("it does not run here (exit 0%s)", video::firstLine(r.out));
  }
  return "";
}

// Next moves on to the following list entry. Stop ends this pass without a verdict on the build,
// so a later pass can take it up again.
enum class Step { Adopted, Next, Stop };

Step adoptOne(const Config& cfg, const fs::path& configPath, const ffmpegRelease& e,
              const std::function<bool()>& busy, const ComponentHost& host) {
  fs::path d = configPath.parent_path();
  std::string sha = asciiLower(e.SHA256);
  if (!componentURLOK(e.URL) || !hex64(sha) || e.Exe.empty() || e.Exe.find("..") != std::string::npos) {
    logPrintf("component: the ffmpeg entry %s is malformed; ignoring it", e.Version);
    return Step::Next;
  }
  // The id names both the marker files and the build's folder, so it must be formed as
  // fallBackToPreviousFFmpeg forms it.
  std::string id = buildID(e);
  fs::path rejected = d / ("ffmpeg-" + id + ".rejected");
  fs::path retried = fs::path(rejected.string() + ".retried");
  std::string setAside;
  bool wasSetAside = false;
  if (auto text = readFile(rejected)) {
    wasSetAside = true;
    setAside = std::string(trimSpace(*text));
    // The start-up text is matched as a prefix because ": " and notes follow it. The keyframe text
    // must match whole, so the reason testFFmpeg writes today, with its detail in brackets, is
    // final.
    bool retryable = setAside.starts_with(kRetryableStartup) || setAside == kRetryableKeyframes;
    if (!retryable || fileExists(retried)) return Step::Next;
  }
  // This comes after the marker check, so a build already ruled out is passed over at any hour,
  // and before the fetch, so nothing is downloaded outside the window or while busy.
  if (!inMaintenanceWindow(host.now(), host.getEnv) || busy()) return Step::Stop;
  // The rename clears the verdict and leaves the trace of the retry in one step. If the build
  // fails again, a new .rejected file stands beside the .retried one, and the check above then
  // skips the build for good.
  if (wasSetAside) {
    (void)renameFile(rejected, retried);
    logPrintf("component: ffmpeg %s was set aside without a test that says why (%s); testing it again, once", id,
              setAside);
  }
  auto [runningVersion, runningLicence] = host.versionLicence(cfg.FFmpeg);
  std::string running = runningVersion + " " + runningLicence;
  logPrintf("component: ffmpeg %s is offered (running %s); fetching it to test here", id, running);
  fs::path dir = d / ("ffmpeg-" + id);
  auto exe = host.fetch(e, dir);
  std::error_code ec;
  // A failed fetch says nothing about the build, so no marker is written and the entry stays
  // eligible.
  if (!exe) {
    logPrintf("component: %v; will try again later", exe.error());
    fs::remove_all(dir, ec);
    return Step::Stop;
  }
  std::string reason = host.test(cfg, exe->string());
  // The reason goes into the marker before the folder is removed, so that the next pass skips this
  // build instead of downloading it again.
  if (!reason.empty()) {
    (void)writeFile(rejected, reason + "\n", 0600);
    fs::remove_all(dir, ec);
    std::string text = gofmt("kept ffmpeg %s; %s failed here: %s\nmachine: %s\n", running, id, reason, host.machine());
    logPrintf("component: %s", trimSpace(text));
    host.report(cfg, "component", text);
    return Step::Next;
  }
  // Asked a second time because fetching and testing can take minutes, in which a session may have
  // begun. Nothing has been written to the configuration yet.
  if (busy()) return Step::Stop;
  // The build in use becomes the previous one. This is what fallBackToPreviousFFmpeg later returns
  // to if the new build gives no encoder.
  if (auto r = setFFmpegInConfig(configPath, exe->string(), sha, cfg.FFmpeg, cfg.FFmpegSHA); !r) {
    logPrintf("component: could not write the config: %v", r.error());
    return Step::Stop;
  }
  std::string mode = host.keyframeMode(exe->string());
  std::string licence = host.versionLicence(exe->string()).second;
  std::string text = gofmt("adopted ffmpeg %s, %s (tested with encoder %s; %s); restarting\n", id, licence, cfg.Encoder,
                           mode == "command" ? "keyframes made in the running encoder" : "keyframes by restarting the encoder");
  logPrintf("component: %s", trimSpace(text));
  host.report(cfg, "component", text);
  return Step::Adopted;
}

}  // namespace

std::string testFFmpeg(const Config& cfg, const std::string& candidate, const video::encOpts& opts,
                       const std::string& kfMode, const std::string& grab) {
  if (auto why = ffmpegRuns(candidate, kRunLimit); !why.empty()) return why;
  // The build in use is probed only when the candidate lacks "command" mode. If both work by
  // restarting, the candidate loses nothing against it and goes on to the encoding test.
  video::KeyframeProbe mine = video::keyframeProbe(candidate, kCandidateKeyframeLimit);
  if (mine.mode != "command" && video::keyframeProbe(cfg.FFmpeg, kInUseKeyframeLimit).mode == "command") {
    return gofmt("it does not take keyframe commands (%s), and this machine's ffmpeg does", mine.reason);
  }
  // The trial changes only the ffmpeg path in a copy, so the candidate is tried with the encoder
  // this machine is configured for.
  Config trial = cfg;
  trial.FFmpeg = candidate;
  auto level = video::findLevel("lo");
  if (!level) return "";
  auto frames = video::probeOneOpt(trial, cfg.Encoder, *level, kTestProbeTime, opts, video::ProbeEnv::standard(kfMode, grab));
  if (!frames) return gofmt("encoder %s failed (%v)", cfg.Encoder, frames.error());
  // An encoder that starts but stalls fails here: 4 frames in the two seconds are too few, 5 are
  // enough.
  if (*frames < kTestMinFrames) return gofmt("encoder %s gave only %d frames in 2 s", cfg.Encoder, *frames);
  return "";
}

Result<void> setFFmpegInConfig(const fs::path& configPath, const std::string& path, const std::string& sha,
                               const std::string& prevPath, const std::string& prevSha) {
  auto r = rewriteConfig(configPath, [&](Json& j) {
    j["ffmpeg"] = path;
    // An empty value removes the key, so the file never keeps a checksum that belonged to another
    // build.
    auto setOrDrop = [&j](const char* key, const std::string& v) {
      if (v.empty()) j.erase(key);
      else j[key] = v;
    };
    setOrDrop("ffmpegSHA", sha);
    setOrDrop("ffmpegPrevSHA", prevSha);
    // A previous checksum means nothing without its path. It is erased here even if the call above
    // has just set it.
    if (prevPath.empty()) {
      j.erase("ffmpegPrev");
      j.erase("ffmpegPrevSHA");
    } else {
      j["ffmpegPrev"] = prevPath;
    }
  });
  // The rewrite's own error already reads "the agent could not start with that: ...".
  return r;
}

bool adoptFFmpegList(const Config& cfg, const fs::path& configPath, const std::vector<ffmpegRelease>& list,
                     const std::function<bool()>& busy, const ComponentHost& host) {
  if (configPath.empty()) return false;
  for (const auto& e : list) {
    if (e.Version.empty()) continue;
    // The list is read only as far as the build in use. With A, B, C and B running, A may be
    // adopted, but if A is passed over the search ends at B and C is not tried. Without a known
    // checksum there is no such stop.
    if (!cfg.FFmpegSHA.empty() && asciiLower(e.SHA256) == asciiLower(cfg.FFmpegSHA)) return false;
    switch (adoptOne(cfg, configPath, e, busy, host)) {
      case Step::Adopted: return true;
      case Step::Stop: return false;
      // This break leaves the switch only; the loop goes on.
      case Step::Next: break;
    }
  }
  return false;
}

bool fallBackToPreviousFFmpeg(const Config& cfg, const fs::path& configPath, const std::string& notes,
                              const FallBackHost& host) {
  // There must be a different build to return to, and it must still be on disk.
  if (cfg.FFmpegPrev.empty() || cfg.FFmpegPrev == cfg.FFmpeg || !fileExists(cfg.FFmpegPrev)) return false;
  Config previous = cfg;
  previous.FFmpeg = cfg.FFmpegPrev;
  // The previous build is probed before anything is changed. If it finds no encoder either, the
  // cause lies elsewhere, such as in the graphics driver, and switching would gain nothing.
  video::ProbeChoice withPrevious = host.probe(previous);
  if (withPrevious.family.empty()) {
    logPrintf("component: the previous ffmpeg gives no encoder here either (%v); not the adopted one's fault, keeping it",
              withPrevious.notes);
    return false;
  }
  std::string version = host.version(cfg.FFmpeg);
  // Without a reported version no marker name can be formed. The switch back still takes place,
  // and the message then names the path instead.
  if (!version.empty()) {
    // Named as adoption looks for it: by build id when the archive's checksum is known.
    std::string name = cfg.FFmpegSHA.empty() ? version : buildID(ffmpegRelease{version, "", cfg.FFmpegSHA, "", "", 0});
    (void)writeFile(configPath.parent_path() / ("ffmpeg-" + name + ".rejected"),
                    std::string(kRetryableStartup) + ": " + notes + "\n", 0600);
  }
  // The empty arguments drop the previous build from the configuration. At the next start the
  // first check here returns false, so the agent cannot swing back and forth between two builds.
  if (auto r = setFFmpegInConfig(configPath, cfg.FFmpegPrev, cfg.FFmpegPrevSHA, "", ""); !r) {
    logPrintf("component: could not go back to the previous ffmpeg: %v", r.error());
    return false;
  }
  std::string which = version.empty() ? "the ffmpeg at " + cfg.FFmpeg : "ffmpeg " + version;
  std::string text = gofmt("%s gave no encoder at start-up (%s); went back to %s\n", which, notes, cfg.FFmpegPrev);
  logPrintf("component: %s", trimSpace(text));
  host.report(cfg, "component", text);
  return true;
}

FallBackHost FallBackHost::standard(const video::ProbeEnv& env) {
  FallBackHost h;
  // env is captured by copy, so the host may outlive the argument.
  h.probe = [env](const Config& c) {
    return video::probeEncoder(video::kEncoderCandidates, video::kSelectProbeTime, video::encOpts{},
                               video::realProbe(c, env));
  };
  h.version = [](const std::string& p) { return video::readFFmpegVersion(p, kInUseKeyframeLimit).version; };
  h.report = [](const Config& c, const std::string& kind, const std::string& text) { reportDiag(c, kind, text); };
  return h;
}

namespace {

constexpr std::chrono::nanoseconds kFirstRetry = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kFirstRetryMax = std::chrono::minutes(10);

// One attempt of the first install; the build id fetched, or why not.
Result<std::string> firstFetchOnce(Config& cfg, const fs::path& configPath, const FirstFetchHost& host) {
  // Both the release and its list must verify before any address, checksum or file name in them is
  // used.
  auto u = host.fetchInfo(cfg);
  if (!u) return fail(u.error());
  const std::vector<PublicKey>& keys = host.keys ? *host.keys : releaseKeys();
  if (auto e = verifyRelease(*u, keys)) return failf("the release was refused: %v", *e);
  if (auto e = verifyReleaseList(*u, keys)) return failf("the release's list was refused: %v", *e);
  trustReleaseExes(*u, keys);
  std::optional<ffmpegRelease> e;
  // The last entry of the list is taken; the single FFmpeg entry counts only when the list is
  // empty. With A, B, C the choice is C.
  if (!u->FFmpegs.empty()) e = u->FFmpegs.back();
  else if (u->FFmpeg) e = u->FFmpeg;
  if (!e || e->URL.empty() || e->SHA256.empty() || e->Exe.empty()) return fail("the release names no ffmpeg build");
  if (!componentURLOK(e->URL)) return fail("refused: the ffmpeg address is not https");
  logPrintf("ffmpeg: fetching the video component, ffmpeg %s", e->Version);
  auto exe = host.fetch(*e, fs::path(cfg.FFmpeg).parent_path());
  if (!exe) return fail(exe.error());
  std::string sha = asciiLower(e->SHA256);
  // The file is written first. If that fails, cfg keeps its old values and the next attempt starts
  // from the same state.
  if (auto r = setFFmpegInConfig(configPath, exe->string(), sha, "", ""); !r) return fail(r.error());
  cfg.FFmpeg = exe->string();
  cfg.FFmpegSHA = sha;
  cfg.FFmpegMissing = false;
  return e->Version;
}

}  // namespace

void fetchFirstFFmpeg(Config& cfg, const fs::path& configPath, const FirstFetchHost& host) {
  // Blocks the caller until an attempt succeeds; there is no limit on attempts. The waits are 30,
  // 60, 120, 240 and 480 seconds, then 600 each time, since 960 is cut to the maximum.
  std::chrono::nanoseconds wait = kFirstRetry;
  for (int attempt = 1;; ++attempt) {
    auto version = firstFetchOnce(cfg, configPath, host);
    if (version) {
      logPrintf("ffmpeg: the video component is ready (ffmpeg %s)", *version);
      return;
    }
    logPrintf("ffmpeg: the video component could not be fetched (attempt %d): %v; trying again in %s", attempt,
              version.error(), formatDuration(wait));
    host.sleep(wait);
    wait = std::min(wait * 2, kFirstRetryMax);
  }
}

FirstFetchHost FirstFetchHost::standard() {
  // keys stays null, which makes firstFetchOnce use releaseKeys().
  FirstFetchHost h;
  h.fetchInfo = fetchUpdateInfo;
  h.fetch = fetchFFmpegBest;
  h.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

ComponentHost ComponentHost::standard(const video::encOpts& opts, const std::string& kfMode, const std::string& grab) {
  ComponentHost h;
  h.fetch = fetchFFmpegBest;
  // The options are copied into the closure, so every candidate is tested with the values given
  // when the host was made.
  h.test = [opts, kfMode, grab](const Config& c, const std::string& candidate) {
    return testFFmpeg(c, candidate, opts, kfMode, grab);
  };
  h.keyframeMode = [](const std::string& p) { return video::keyframeProbe(p, kInUseKeyframeLimit).mode; };
  h.versionLicence = [](const std::string& p) {
    video::FFmpegVersion v = video::readFFmpegVersion(p, kInUseKeyframeLimit);
    return std::pair{v.version, v.licence};
  };
  h.report = [](const Config& c, const std::string& kind, const std::string& text) { reportDiag(c, kind, text); };
  h.getEnv = platform::getEnv;
  h.now = [] { return std::chrono::system_clock::now(); };
  h.machine = machineSummary;
  return h;
}

}  // namespace quor::update
