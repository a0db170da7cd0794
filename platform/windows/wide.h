// Windows backend helpers: UTF-8 <-> UTF-16 for the wide-character API, the one place
// that turns a system error code into an Error, and the owner of a HANDLE.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <windows.h>

#include "common/error.h"

namespace quor::platform::win {

// Invalid sequences become U+FFFD in either direction.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);
// A path as UTF-8 for messages (std::filesystem's narrow form follows the code page).
inline std::string pathText(const std::filesystem::path& p) { return toUtf8(p.native()); }

// The system's text for an error code, "The system cannot find the file specified." and
// the like, without the line break; "winapi error #N" when the system has none.
std::string systemMessage(DWORD code);

// An Error "<op> <subject>: <system message>" (no subject: "<op>: ..."); no op: the
// message alone. It carries the errno that portable code tests for (ENOENT for a file or
// folder that is not there, EACCES, EEXIST, ENOSPC; EIO for any other failure).
Error systemError(DWORD code, std::string_view op = {}, std::string_view subject = {});
inline Error lastError(std::string_view op = {}, std::string_view subject = {}) {
  return systemError(GetLastError(), op, subject);
}

// Owns a kernel handle; both "no handle" values (null and INVALID_HANDLE_VALUE) are empty.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
inline bool valid(const UniqueHandle& h) { return h && h.get() != INVALID_HANDLE_VALUE; }

// A function of a system library looked up by name at run time; nullptr when absent.
template <class Fn>
Fn procAddress(HMODULE module, const char* name) {
  if (!module) return nullptr;
  // Through void(*)(), the one function type every other converts from without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace quor::platform::win
