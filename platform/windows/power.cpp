#include "platform/power.h"

#include <windows.h>

namespace quor::platform {
namespace {

// The request stays in force until the thread that made it withdraws it or ends.
constexpr EXECUTION_STATE kStayAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED;
constexpr EXECUTION_STATE kWithdraw = ES_CONTINUOUS;
static_assert(kStayAwake == 0x80000003 && kWithdraw == 0x80000000);

}  // namespace

void beginStayAwake() { SetThreadExecutionState(kStayAwake); }
void endStayAwake() { SetThreadExecutionState(kWithdraw); }

}  // namespace quor::platform
