// Which role the program plays, from its file name and its flags.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/flags.h"

namespace quor {

enum class Role {
  Agent,   // the long-running agent, or a one-shot probe chosen by flags
  Setup,   // "HalvoranSetup*.exe": onboarding
  Opener,  // "Halvoran.exe": the opener of the company's web application
};

// The role for the program's file name: a lower-cased base name that begins with
// "halvoransetup" and ends with ".exe" is setup; "Halvoran.exe" in any case is the opener.
Role roleForProgram(const std::filesystem::path& program);

struct AgentFlags {
  std::string* config;
  Duration* selftest;
  bool* probe;
  bool* inputtest;
  bool* touchtest;
  bool* keytest;
  bool* dryInput;
  bool* desktopstate;
  bool* launchprobe;
  bool* attachstate;
  bool* jobprobe;
  std::string* stateout;
  bool* sysautoSelftest;
  bool* system;
  bool* service;
  std::string* serviceName;
  bool* serviceRestart;
};

// Declares the agent's flags on fs; the configuration defaults to defaultConfig.
AgentFlags defineAgentFlags(FlagSet& fs, const std::filesystem::path& defaultConfig);

// Whether start-up puts this process in the job that ends its children with it. Not for
// the service and its restart helper, and not for the launch and job probes, which
// describe the context the process was started in.
bool joinsChildJob(const AgentFlags& f);

// "quor-host.json" in the program's folder.
std::filesystem::path defaultConfigPath(const std::filesystem::path& program);

}  // namespace quor
