// This program's plan steps on Linux.
#include "host/admin/plan.h"

namespace quor::admin {

const PlanSteps& systemPlanSteps() {
  static const PlanSteps steps = linuxPlanSteps();
  return steps;
}

}  // namespace quor::admin
