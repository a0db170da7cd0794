/*
 * Chooses the program's role from its file name and declares the command-line flags that steer the
 * agent. Declaring a flag yields a pointer to its value, and AgentFlags only gathers these
 * pointers. Code that decides by them, such as joinsChildJob, therefore has to run after the
 * command line has been parsed into the same flag set.
 */
#include "host/startup/roles.h"

#include "common/strings.h"
#include "host/onboard/onboard.h"

#include <algorithm>
#include <cctype>

namespace quor {
Role roleForProgram(const std::filesystem::path& program) {
  // Setup is tested before the opener, and a name that neither test accepts falls through to
  // Agent, so a renamed copy of the program still starts as the agent.
  if (onboard::onboardName(program)) return Role::Setup;
  if (onboard::openerName(program)) return Role::Opener;
  return Role::Agent;
}

// Reads through four pointers, so f must come from defineAgentFlags; a default-made AgentFlags
// would be dereferenced as null. One set flag is enough to stay out of the job, while -system,
// -desktopstate or -attachstate alone still join it.
bool joinsChildJob(const AgentFlags& f) { return !*f.service && !*f.serviceRestart && !*f.launchprobe && !*f.jobprobe; }

std::filesystem::path defaultConfigPath(const std::filesystem::path& program) {
  // A bare file name has an empty parent path, so the result is then relative and depends on the
  // working directory.
  return program.parent_path() / "quor-host.json";
}

AgentFlags defineAgentFlags(FlagSet& fs, const std::filesystem::path& defaultConfig) {
  // Starts every pointer as null, so a field added to the struct needs its own declaration below
  // before anything may read it.
  AgentFlags f{};
  f.config = fs.text("config", defaultConfig.string(), "config file");
  // Zero is also the value without the flag, so an explicit 0s cannot be told from leaving it out.
  f.selftest = fs.duration("selftest", Duration(0), "capture for this long, report fps/bitrate, and exit (e.g. 5s)");
  f.probe = fs.flag("probe", false, "report which video encoders work on this machine, and exit");
  f.inputtest = fs.flag("inputtest", false, "move the cursor to 3 points, read it back, restore it, and exit");
  f.touchtest = fs.flag("touchtest", false, "report this machine's touch hardware, inject a tap and a drag, and exit");
  f.keytest = fs.flag("keytest", false,
                      "press every key the phone's buttons send into a test window, report what arrived, and exit");
  f.dryInput = fs.flag("dry-input", false, "log input instead of injecting it");
  f.desktopstate = fs.flag("desktopstate", false,
                           "report which desktop has the screen, and whether system mode would act on it, and exit");
  f.launchprobe = fs.flag("launchprobe", false,
                          "try every documented way to start a process in the session that has the screen, report "
                          "which ones Windows accepts, and exit");
  f.attachstate = fs.flag("attachstate", false,
                          "attach this process to the screen's window station and input desktop, report what it "
                          "reached, and exit");
  f.jobprobe = fs.flag("jobprobe", false,
                       "report the job object this process is in and whether its children may leave it, and exit "
                       "(with -service: the job the service would be in)");
  f.stateout = fs.text("stateout", "",
                       "with -desktopstate or -attachstate: write the report to this file instead of the screen");
  f.sysautoSelftest = fs.flag("sysauto-selftest", false,
                              "(elevated) prove the switch to system mode can be launched on this PC, with a harmless "
                              "script, and change nothing");
  f.system = fs.flag("system", false,
                     "started by the service as the system account: follow the desktop that has input, so an admin "
                     "prompt is visible (never the lock screen)");
  f.service = fs.flag("service", false,
                      "run as the Windows service that starts the agent in the session that has the screen");
  // Also names the target of -service-restart, so a service installed under another name needs
  // this flag there too.
  f.serviceName = fs.text("service-name", "QuorRemote", "the name this service was installed under");
  f.serviceRestart = fs.flag("service-restart", false,
                             "stop and start the service named by -service-name, and exit (used after an update "
                             "replaces the program)");
  return f;
}

}  // namespace quor
