// Plans (a program with its arguments, or a built-in operation), how they run, and the
// answer they give.
//
// Threads: runAdminPlan blocks its caller (the pipe server's task) for at most the plan's
// deadline plus the 5 s it gives a killed program's output to drain; it starts one
// reader thread per program and joins it (or, for output held open past that, leaves it
// to finish by itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"

namespace quor::admin {

// What a running plan watches: its deadline, and the caller's cancellation.
struct RunContext {
  Deadline deadline = kNoDeadline;
  std::shared_ptr<const Signal> cancel;  // may be empty
  bool done() const { return SteadyClock::now() >= deadline || (cancel && cancel->closed()); }
  bool expired() const { return SteadyClock::now() >= deadline; }
  // Waits up to d; true when the context ended first.
  bool sleep(std::chrono::nanoseconds d) const;
};

struct adminResult {
  std::string What;
  std::string Output;
  int64_t ExitCode = 0;
  int64_t TookMs = 0;
  bool TimedOut = false;
  int64_t Truncated = 0;
  std::string Error;
};
Json resultJson(const adminResult& r);
Result<adminResult> resultFromJson(std::string_view bytes);

struct adminPlan {
  std::string What;
  std::string Exe;
  std::vector<std::string> Args;
  // Variables set for the program: how a user's value reaches a script without being code.
  std::vector<std::pair<std::string, std::string>> Env;
  std::chrono::nanoseconds Deadline{0};  // 0 or less: the default of 60 s
  // A built-in operation, used instead of Exe: output text and an error.
  std::function<std::pair<std::string, std::optional<quor::Error>>(const RunContext&)> Run;
};

// Keeps the first cap bytes written and counts the rest; a write never fails, so a
// program is never blocked or broken by a full buffer.
struct capWriter {
  std::string buf;
  int64_t cap = 0;
  int64_t dropped = 0;
  void write(std::string_view b);
};

// True for a program named by its full path (a drive letter and a slash, two back
// slashes, or a forward slash), with none of the characters " < > |.
bool isAbsProgram(std::string_view path);

// Runs the plan until it ends, its deadline passes or the caller's context ends.
adminResult runAdminPlan(const RunContext& ctx, const adminPlan& plan);

// How one system carries out the catalogue's actions. Each step fills the plan's program
// (Exe, Args, Env) or its operation (Run) from the action's checked value (empty for an
// action without one), or says why this machine cannot. What and the deadline are the
// table's (plan.cpp), the same on every system.
using PlanStep = std::function<std::optional<Error>(adminPlan& plan, const std::string& value)>;
struct PlanSteps {
  PlanStep command;          // "run": the free-form script
  PlanStep portWho;          // "port": a port from 1 to 65535, in decimal without a sign
  PlanStep dnsFlush;
  PlanStep printQueueClear;  // "printer"
  PlanStep serviceState;     // "name"
  PlanStep serviceRestart;   // "name"
};

// The plan for an allowed action, carried out by the given steps.
Result<adminPlan> planWith(const PlanSteps& steps, const std::string& action,
                           const std::map<std::string, std::string>& args, const std::filesystem::path& cfgPath);

// The steps of the system this program is built for (Linux: linuxPlanSteps; Windows:
// windowsPlanSteps on the System32 folder the system names and its service manager).
const PlanSteps& systemPlanSteps();

// The plan for an allowed action on this machine: planWith(systemPlanSteps(), ...).
Result<adminPlan> adminPlanFor(const std::string& action, const std::map<std::string, std::string>& args,
                               const std::filesystem::path& cfgPath);

// The Linux steps: the nearest tools of the system, each named by its full path.
PlanSteps linuxPlanSteps();

}  // namespace quor::admin
