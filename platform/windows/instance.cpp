#include "platform/instance.h"

#include "platform/windows/wide.h"

namespace quor::platform {

Result<bool> holdNamedLock(const std::string& name) {
  // "Local\": the lock is per signed-in session, so each user's agent has its own.
  std::wstring full = L"Local\\" + win::toWide(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, full.c_str());
  if (!mutex) return fail(win::lastError("create mutex", win::toUtf8(full)));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  // Deliberately never closed: the lock is held until the process ends, and the system
  // releases it then.
  return true;
}

}  // namespace quor::platform
