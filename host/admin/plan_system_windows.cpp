// This program's plan steps on Windows: System32 as the system names it, and its service
// manager.
#include "common/log.h"
#include "host/admin/plan_windows.h"
#include "platform/service.h"

namespace quor::admin {

const PlanSteps& systemPlanSteps() {
  static const PlanSteps steps = [] {
    auto sys = platform::system32Dir();
    PlanSteps s = windowsPlanSteps(sys ? *sys : std::string(), serviceManagerOps(platform::openManagedService));
    if (!sys) {
      logPrintf("admin helper: the System32 folder is unknown (%v); no action that runs a program is possible", sys.error());
      s.command = s.portWho = s.dnsFlush = s.printQueueClear = nullptr;
    }
    return s;
  }();
  return steps;
}

}  // namespace quor::admin
