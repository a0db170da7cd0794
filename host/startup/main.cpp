// quor-host: the agent, and under other file names the setup program and the opener.
// The start-up runs its steps in a fixed order; each fatal step logs and exits 1.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "common/sync.h"
#include "host/desktop/desktop.h"
#include "host/desktop/deskhooks.h"
#include "host/desktop/deskinput.h"
#include "host/desktop/sysmode.h"
#include "host/input/touch.h"
#include "host/diag/encprobe.h"
#include "host/diag/lab.h"
#include "host/diag/touchprobe.h"
#include "host/input/inputtest.h"
#include "host/input/keytest.h"
#include "host/video/selftest.h"
#include "host/startup/person_wiring.h"
#include "host/signaling/diag.h"
#include "host/signaling/remoteconfig.h"
#include "host/signaling/rotation.h"
#include "host/service/probes.h"
#include "host/service/service.h"
#include "host/service/sysauto.h"
#include "host/config/sessions.h"
#include "host/signaling/signaling.h"
#include "host/signaling/udpfail.h"
#include "host/signaling/udpprobe.h"
#include "host/session/session.h"
#include "host/config/config.h"
#include "host/config/helpers.h"
#include "host/config/identity.h"
#include "host/config/logfile.h"
#include "host/transport/netfault.h"
#include "host/update/adopt.h"
#include "host/update/update.h"
#include "host/startup/roles.h"
#include "host/onboard/onboard.h"
#include "host/onboard/repair.h"
#include "host/config/version.h"
#include "host/video/capacity.h"
#include "host/video/encoders.h"
#include "host/video/encsettings.h"
#include "host/video/grab.h"
#include "host/video/keyframe.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace quor {
namespace {

// The agent's exit statuses: 0 to be started again, 1 on a fatal error (also for a role
// this build does not carry: a service restarting the agent on 2 would loop), 3 when
// another agent took this device's place (the signaling loop's).
constexpr int kExitFatal = 1;
constexpr int kExitRestart = 0;
// How long the keyframe probe and the version question may take.
constexpr std::chrono::seconds kKeyframeProbeLimit{10};
constexpr std::chrono::seconds kVersionLimit{10};

// What start-up decided, read-only once the loops run, handed to every part that needs it.
struct AgentContext {
  Config cfg;
  std::filesystem::path configPath;
  SessionContext session;     // the encoder choice and the identity
  std::string capacitySource;  // where the frame-rate ceiling came from
  StunTarget stun;             // probed for UDP health; the ICE fallback
  bool systemMode = false;     // -system: started by the service
};

[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  std::exit(kExitFatal);
}

std::filesystem::path programPath(const char* argv0) {
  if (auto p = platform::ownExecutable()) return *p;
  return std::filesystem::path(argv0 ? argv0 : "quor-host");
}

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void runOneShots(const AgentFlags& f) {
  if (*f.desktopstate) std::exit(desk::desktopSelfTest(printLine));
  if (*f.launchprobe) std::exit(service::runLaunchProbe(printLine));
  if (*f.attachstate) std::exit(desk::attachSelfTest(printLine));
  if (*f.jobprobe) std::exit(service::runJobProbe(printLine));
}

void runServiceRoles(const AgentFlags& f) {
  if (!*f.service && !*f.serviceRestart && !*f.sysautoSelftest) return;
  if (*f.service || *f.serviceRestart) setupLog(serviceLogPathFor(*f.config));
  if (*f.serviceRestart) std::exit(service::runServiceRestart(*f.serviceName));
  if (*f.sysautoSelftest) {
    auto program = platform::ownExecutable();
    std::exit(service::runSysAutoSelfTest(program ? program->parent_path() : std::filesystem::path()));
  }
  std::exit(service::runService(*f.serviceName, *f.config));
}

// In system mode every injection runs on the desk input thread, which follows the desktop
// that has input; the sessions share this sender.
input::InputSender& deskInputSender() {
  static input::InputSender sender(
      platform::systemInput(),
      input::InputSender::Seams{
          [](const std::function<void()>& job) { return desk::DeskInputThread::process().run(job); },
          [](uint32_t accepted, uint32_t requested, const std::optional<Error>& err) {
            desk::DeskInputThread::process().notePromptInput(accepted, requested, err);
          }});
  return sender;
}

// What a session asks of system mode: the verdict, the injection thread and whether the
// screen may be captured.
void systemModeHooks(SessionHooks& hooks) {
  desk::DeskBoard& board = desk::currentDesk();
  hooks.verdictNow = desk::verdictFrom(board);
  hooks.inputSender = &deskInputSender();
  hooks.watchDesk = desk::watchDeskOn(board);
  hooks.systemMode = true;
  hooks.deskHost.captureState = desk::captureStateFrom(board);
  hooks.deskHost.captureDesktop = [&board] { return board.captureDesktop(); };
  hooks.tweakCapture = [host = hooks.deskHost](video::CaptureSetup& setup) {
    setup.host.captureState = host.captureState;
    setup.host.captureDesktop = host.captureDesktop;
  };
}

// -inputtest: moves the pointer to three points and reads it back; the report goes to
// standard output.
int runInputTestHere() {
  input::InputSender sender(platform::systemInput());
  return input::runInputTest(
      sender,
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

// -touchtest: the touch probe, reporting only (nothing is adopted); 0 when real touch
// arrived in the test window.
int runTouchTestHere() {
  input::TouchService touch(platform::systemTouch(), [] { return platform::primaryScreenSize(); }, false);
  diag::TouchProbeResult r = diag::touchProbe(diag::TouchProbeHost::standard(touch), false);
  std::fputs(r.text.c_str(), stdout);
  std::fflush(stdout);
  return r.works ? 0 : 1;
}

// One agent per signaling server and device: the key is the address without a trailing
// "/", "#" and the device id.
void takeInstanceLock(const Config& cfg) {
  std::string key = cfg.Signal;
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (!singleInstance(key + "#" + cfg.DeviceID)) fatal("another quor-host is already running");
}

// -probe: which encoder families work here, printed as they are probed.
[[noreturn]] void printEncoderReport(const Config& cfg) {
  video::ProbeEnv env = video::ProbeEnv::standard();
  env.cmdline.grab = video::chooseGrab(cfg, env.cmdline, video::GrabHost::standard(cfg.FFmpeg));
  video::encoderReport(env.cmdline.screen, video::encOpts{}, video::realProbe(cfg, env),
                       [](const std::string& line) {
                         std::fwrite(line.data(), 1, line.size(), stdout);
                         std::fflush(stdout);
                       });
  std::exit(0);
}

// The encoder family, its options, the keyframe mode, H.265 and the ffmpeg version,
// decided once before the agent offers video. A machine where no family works stops here,
// unless the ffmpeg used before the adopted one still works: then the configuration names
// it again and the agent exits to be started with it. A self-test only reports, so it
// changes no configuration and never exits 0 without having tested.
video::EncoderChoice chooseEncoder(Config& cfg, const std::filesystem::path& configPath, bool mayFallBack) {
  video::EncoderChoice enc;
  video::ProbeEnv env = video::ProbeEnv::standard();
  enc.grab = video::chooseGrab(cfg, env.cmdline, video::GrabHost::standard(cfg.FFmpeg));
  env.cmdline.grab = enc.grab;
  video::SelectHost select;
  select.probe = video::realProbe(cfg, env);
  if (mayFallBack) {
    select.fallBack = [&cfg, &configPath, &env](const std::vector<std::string>& notes) {
      return update::fallBackToPreviousFFmpeg(cfg, configPath, gofmt("%v", notes), update::FallBackHost::standard(env));
    };
  }
  auto chosen = video::selectEncoder(cfg, select);
  if (!chosen) fatal(chosen.error().text());
  if (*chosen == video::Selection::Restart) std::exit(kExitRestart);

  const Config chosenCfg = cfg;
  enc.opts = video::applyEncoderOptions(cfg, env.cmdline.knobs.gpuConvertAsked,
                                        [&chosenCfg, &env](const video::encOpts& o) {
                                          return video::verifyGPUConvert(chosenCfg, env, o);
                                        });

  video::KeyframeProbe kf = video::keyframeProbe(cfg.FFmpeg, kKeyframeProbeLimit);
  enc.kfMode = kf.mode.empty() ? "restart" : kf.mode;
  video::FFmpegVersion v = video::readFFmpegVersion(cfg.FFmpeg, kVersionLimit);
  enc.ffmpegVersion = v.version;
  enc.ffmpegLicence = v.licence;
  logLine(video::kfModeLine(enc.kfMode));
  enc.hevc = video::probeHEVC(cfg, enc.opts, video::realProbe(cfg, video::ProbeEnv::standard(enc.kfMode, enc.grab)));
  return enc;
}

// What the signaling loop is handed: the facts the server is told and the parts that
// answer its commands.
SignalingDeps signalingDeps(const AgentContext& ctx) {
  const Config& cfg = ctx.cfg;
  const video::EncoderChoice& enc = ctx.session.encoder;
  SignalingDeps deps;
  deps.configPath = ctx.configPath;
  deps.facts.encoder = cfg.Encoder;
  deps.facts.kfMode = enc.kfMode;
  deps.facts.hevc = enc.hevc;
  deps.facts.ffmpegVersion = enc.ffmpegVersion;
  deps.facts.ffmpegLicence = enc.ffmpegLicence;
  deps.facts.elevated = platform::isElevated();
  deps.identityInUse = ctx.session.identity.has_value();
  person::wireSignaling(deps, cfg);
  deps.fetchIce = [stun = ctx.stun](const Config& c) { return fetchICEWithFallback(c, stun); };
  deps.noteUDPFailed = [](const std::string& why) { noteUDPSessionFailed(std::chrono::system_clock::now(), why); };
  deps.applyConfigChange = [](const std::filesystem::path& path, const Json& change) {
    return applyConfigChange(path, change);
  };
  deps.chooseCodec = [hevc = enc.hevc](const std::string& asked, const std::string& sdp) {
    return video::sessionCodec(asked, sdp, hevc);
  };
  video::CapacityState capacity{enc.fpsCeiling, enc.cost60, ctx.capacitySource};
  deps.probeCapacity = [cfg, enc, capacity] {
    return video::capacityProbe(cfg, video::CapacityHost::standard(cfg, video::ProbeEnv::standard(enc.kfMode, enc.grab), enc.opts),
                                capacity);
  };
  deps.probeEncode = [cfg, enc](const std::string& level) {
    return diag::encodeProbe(cfg, level, video::ProbeEnv::standard(enc.kfMode, enc.grab), enc.opts, agentVersion);
  };
  deps.probeLab = [cfg, enc] {
    return diag::encoderLab(diag::LabHost::standard(cfg, video::ProbeEnv::standard(enc.kfMode, enc.grab), enc.opts, agentVersion));
  };
  std::shared_ptr<transport::faultNet> faults = transport::netFaultFromEnv();  // none without a knob
  deps.newSession = [cfg, session = ctx.session, faults, system = ctx.systemMode](
                        const SessionParams& p) -> Result<std::shared_ptr<SessionSeam>> {
    SessionHooks hooks;
    hooks.context = session;
    person::wireSession(hooks, cfg);
    if (system) systemModeHooks(hooks);
    if (faults) {
      hooks.network = faults->connection();
      hooks.armNetFault = [faults] { faults->arm(); };
    }
    auto s = Session::NewSession(cfg, p.iceServers, p.quality, p.sig, p.codec, std::move(hooks));
    if (!s) return fail(s.error());
    return std::shared_ptr<SessionSeam>(*s);
  };
  return deps;
}

// What the update task is handed: this program's file, and the process-wide parts it asks.
update::UpdaterDeps updaterDeps(const AgentContext& ctx, const std::filesystem::path& program) {
  update::UpdaterDeps d;
  d.program = program;
  d.configPath = ctx.configPath;
  d.running = std::string(agentVersion);
  d.busy = sessionBusy;
  d.exitProcess = SignalingDeps::defaultExit;
  d.report = [](const Config& c, const std::string& kind, const std::string& text) { reportDiag(c, kind, text); };
  d.adoptFFmpeg = [opts = ctx.session.encoder.opts, kfMode = ctx.session.encoder.kfMode, grab = ctx.session.encoder.grab](
                      const Config& c, const std::filesystem::path& configPath,
                      const std::vector<update::ffmpegRelease>& list, const std::function<bool()>& busy) {
    return update::adoptFFmpegList(c, configPath, list, busy, update::ComponentHost::standard(opts, kfMode, grab));
  };
  return d;
}

int agentMain(int argc, char** argv) {
  // The role follows the real program file's name, not what the starter called it.
  std::filesystem::path program = programPath(argc > 0 ? argv[0] : nullptr);
  std::filesystem::path invoked = argc > 0 ? std::filesystem::path(argv[0]) : program;
  switch (roleForProgram(program)) {
    case Role::Setup: std::exit(onboard::runOnboard(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
    case Role::Opener: std::exit(onboard::runOpener());
    case Role::Agent: break;
  }

  FlagSet fs(invoked.filename().string());
  AgentFlags f = defineAgentFlags(fs, defaultConfigPath(program));
  parseFlagsOrExit(fs, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  platform::setDpiAware();
  if (joinsChildJob(f)) platform::killChildrenWithUs();

  if (!f.stateout->empty() && (*f.desktopstate || *f.attachstate)) {
    if (auto r = platform::redirectStdio(*f.stateout); !r) logPrintf("stateout: %v", r.error());
  }
  runOneShots(f);
  runServiceRoles(f);
  if (*f.system) desk::currentDesk().setSystemMode(true);
  if (*f.inputtest) std::exit(runInputTestHere());
  if (*f.touchtest) std::exit(runTouchTestHere());
  if (*f.keytest) {
    input::InputSender sender(platform::systemInput());
    auto check = input::keyEffectCheck(sender, platform::openKeyTestWindow);
    std::fputs(check.report.c_str(), stdout);
    std::exit(check.passed ? 0 : 1);
  }

  bool selftest = f.selftest->count() > 0;
  if (!selftest) setupLog(logPathFor(*f.config));

  auto loaded = loadConfig(*f.config);
  if (!loaded) fatal(gofmt("config: %v", loaded.error()));
  AgentContext ctx;
  ctx.cfg = std::move(*loaded);
  ctx.configPath = *f.config;
  Config& cfg = ctx.cfg;
  if (*f.dryInput) cfg.DryInput = true;
  ctx.systemMode = *f.system;
  if (*f.system) desk::startSystemMode(desk::currentDesk(), desk::DeskInputThread::process());

  if (cfg.FFmpegMissing) {
    if (*f.probe || selftest) fatal(gofmt("config: ffmpeg not found at %s", cfg.FFmpeg));
    takeInstanceLock(cfg);
    update::fetchFirstFFmpeg(cfg, ctx.configPath);
  }
  if (*f.probe) printEncoderReport(cfg);
  video::EncoderChoice& enc = ctx.session.encoder;
  enc = chooseEncoder(cfg, ctx.configPath, !selftest);
  if (selftest) {
    std::exit(video::runSelfTest(cfg, *f.selftest, enc.opts, video::ProbeEnv::standard(enc.kfMode, enc.grab), [](const std::string& s) {
      std::fputs(s.c_str(), stdout);
      std::fflush(stdout);
    }));
  }

  takeInstanceLock(cfg);
  if (update::confirmOrRollback(program, agentVersion)) {
    logLine("update: rolled back; restarting into the previous build");
    SignalingDeps::defaultExit(0);
  }
  video::CapacityState capacity =
      video::initCapacity(cfg, ctx.configPath.parent_path(),
                          video::CapacityHost::standard(cfg, video::ProbeEnv::standard(enc.kfMode, enc.grab), enc.opts));
  enc.fpsCeiling = capacity.ceiling;
  enc.cost60 = capacity.cost60;
  ctx.capacitySource = capacity.source;
  loadUDPFail(ctx.configPath.parent_path());
  ctx.stun = stunTargetFrom(platform::getEnv("QUOR_STUN_SERVER"));

  if (platform::getEnv("QUOR_TEST_NO_IDENTITY") == "1") {
    logLine("identity: none (test knob); each session makes its own certificate");
  } else if (auto id = loadIdentity(ctx.configPath); !id) {
    logPrintf("identity: %v; each session will make its own certificate", id.error());
  } else {
    ctx.session.identity = *id;
    logPrintf("identity: %s", identityFingerprint(*id));
  }

  platform::ScreenSize screen = video::captureScreen(platform::getEnv);
  logPrintf("quor-host %s starting as %q (id %s): screen %dx%d, quality %s, encoder %s, dryInput=%v", agentVersion,
            cfg.DeviceName, cfg.DeviceID, screen.width, screen.height, cfg.Quality, cfg.Encoder, cfg.DryInput);

  // The long-running loops (updater, automatic system mode, token rotation, UDP watch,
  // opener repair) start here as their parts arrive; the signaling loop runs on this thread.
  Signal quit;
  service::startSysAuto(cfg, ctx.configPath, ctx.systemMode, sessionBusy, quit);
  RotationOptions rotation;
  rotation.firstCheck = rotationFirstCheck(platform::getEnv("QUOR_TEST_ROTATION_AFTER"));
  std::thread rotationWatch = loggedThread("rotation", [&] { runRotationWatch(cfg, ctx.configPath, quit, rotation); });
  std::thread udpWatch = loggedThread("udp watch", [&] { watchUDP(quit, ctx.stun, udpVerdict()); });
  std::thread updater = loggedThread("updater", [&] { update::runUpdater(cfg, updaterDeps(ctx, program), quit); });
  std::thread openerRepair = loggedThread("opener repair", [&] { onboard::runOpenerRepair(quit); });
  SignalingDeps deps = signalingDeps(ctx);
  deps.confirmUpdate = [program] { update::confirmUpdate(program); };
  deps.checkUpdateNow = update::requestUpdateCheck;
  runSignaling(cfg, quit, deps);
  rotationWatch.join();
  udpWatch.join();
  updater.join();
  openerRepair.join();
  return 0;
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) { return quor::agentMain(argc, argv); }
