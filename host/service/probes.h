// The launch and job probes (-launchprobe, -jobprobe) and the two report lines the
// service logs at its start (the job it is in, the privileges of its token).
//
// Threads: all of it runs on the main thread of a one-shot process, or at the service's start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/service.h"

namespace quor::service {

// The probe's 13 ways, in order.
const std::vector<platform::LaunchWay>& probeWays();

// "WORKINGSET|KILL_ON_JOB_CLOSE", "none" when no flag is set, in bit order.
std::string jobLimitNames(uint32_t flags);
// "allowed", "silent" or "NOT allowed".
std::string_view breakawayWord(uint32_t flags);
// "in a job: ..."
std::string jobState();
// "privileges: ..."
std::string privilegesLine();
std::string privilegesLine(const Result<platform::TokenPrivileges>& p);

// Whether a started row of the launch probe reached the screen's session: its child ended
// with exit status 0 or 1 (the desktop reports' own) and, when a report was asked for,
// wrote one. A child that died at once, or was ended at the wait's limit, did not.
bool probeRowWorked(const platform::LaunchWay& way, int64_t exitCode, const std::string& report);

using ProbePrint = std::function<void(std::string_view line)>;
// -launchprobe: 0 a usable way was found, 1 none (or the probe could not run), 2 inconclusive.
int runLaunchProbe(const ProbePrint& print);
// -jobprobe: 0 not in a job, or breakaway can be allowed; 1 otherwise.
int runJobProbe(const ProbePrint& print);

}  // namespace quor::service
