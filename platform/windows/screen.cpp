#include "platform/screen.h"

#include <windows.h>

namespace quor::platform {

Result<ScreenSize> primaryScreenSize() {
  // In pixels once the process is DPI aware (set at start), scaled otherwise.
  ScreenSize s{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (s.width <= 0 || s.height <= 0) return fail("GetSystemMetrics: no primary screen");
  return s;
}

}  // namespace quor::platform
