/*
 * Answers questions about the machine and the process through Win32 and sets two process-wide
 * behaviours, library search and DPI awareness. Functions that some Windows versions lack are
 * looked up by name at run time, through systemLibrary and win::procAddress, so an absent one is a
 * null pointer to test and not a program that cannot start. Text is read as UTF-16 and handed out
 * as UTF-8 or as a path. A failed question ends in a failed Result, an empty optional, an empty
 * string or false, depending on the function.
 */
#include "platform/system.h"

#include <memory>
#include <vector>

#include <shlobj.h>

#include "common/log.h"
#include "platform/windows/wide.h"
#include "platform/libraries.h"

namespace quor::platform {
namespace {

// Paths may be longer than MAX_PATH; the system's limit for a wide path.
constexpr DWORD kLongestPath = 32768;

// DPI awareness values by the system's numbers.
const auto kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));  // DPI_AWARENESS_CONTEXT
constexpr int kProcessPerMonitorDpiAware = 2;                                         // PROCESS_DPI_AWARENESS

// Subkey 0 is the first logical processor; its name is taken for the whole machine.
constexpr const wchar_t* kCpuKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* kCpuNameValue = L"ProcessorNameString";

// RtlGetVersion tells the real version; GetVersionEx is capped by the program's manifest.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
using SetDpiContextFn = BOOL(WINAPI*)(HANDLE);
using SetDpiAwarenessFn = HRESULT(WINAPI*)(int);
using SetDpiAwareFn = BOOL(WINAPI*)();

// A module that is already loaded is returned without taking a reference; one loaded here is not
// freed, so function pointers taken from it stay valid. A null result is fine for
// win::procAddress, which answers null in turn.
HMODULE systemLibrary(const wchar_t* name) {
  if (HMODULE m = GetModuleHandleW(name)) return m;
  // Only from the system folder, never from beside the program or the current folder.
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The shell allocates with the COM task allocator, so delete or free would hand the memory to the
// wrong one.
struct CoTaskFree {
  void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

std::string cpuName() {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kCpuKey, kCpuNameValue, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return "";
  }
  // The first call gave the size in bytes, not characters: 96 bytes make 48 + 1 = 49 characters,
  // and the second call is then offered 98 bytes.
  std::wstring name(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kCpuKey, kCpuNameValue, RRF_RT_REG_SZ, nullptr, name.data(), &bytes) !=
      ERROR_SUCCESS) {
    return "";
  }
  // The buffer is longer than the text, so it is cut at the first null; otherwise the padding
  // would end up in the UTF-8 string.
  name.resize(wcsnlen(name.c_str(), name.size()));
  return win::toUtf8(name);
}

}  // namespace

Result<std::filesystem::path> ownExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError("GetModuleFileName"));
    // A cut path returns the full buffer size, so only a smaller n means the whole path fitted; n
    // leaves out the terminator.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // Sizes run 260, 520 and so on to 16640 and 33280; the last is the first to reach the limit,
    // so it is still tried before giving up.
    if (buf.size() >= kLongestPath) return fail("GetModuleFileName: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> hostName() {
  DWORD size = 0;
  // Expected to fail: with no buffer it just stores the needed length in size.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  size = static_cast<DWORD>(buf.size());
  // On success size no longer counts the terminator, so the resize drops it. An empty DNS name
  // goes on to the fallback too.
  if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size) && size > 0) {
    buf.resize(size);
    return win::toUtf8(buf);
  }
  // The NetBIOS name, when the DNS one is not available.
  buf.assign(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
  size = static_cast<DWORD>(buf.size());
  if (!GetComputerNameW(buf.data(), &size)) return fail(win::lastError("GetComputerName"));
  buf.resize(size);
  return win::toUtf8(buf);
}

std::optional<std::filesystem::path> homeDir() {
  if (std::string profile = getEnv("USERPROFILE"); !profile.empty()) {
    return std::filesystem::path(win::toWide(profile));
  }
  wchar_t* raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw);
  // Owned before hr is checked, because the caller must free the pointer whether or not the call
  // succeeded.
  std::unique_ptr<wchar_t, CoTaskFree> owned(raw);
  if (FAILED(hr) || !owned || !*owned) return std::nullopt;
  return std::filesystem::path(owned.get());
}

// A failure to open or query the token reads as not elevated. The process handle is a pseudo
// handle that needs no closing, but the token is a real one.
bool isElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::string getEnv(const std::string& name) {
  std::wstring wname = win::toWide(name);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Unset, or set to "": nothing to read.
  if (need <= 1) return "";
  std::wstring value(need, L'\0');
  // need counts the terminator and n does not: for "abc" need is 4 and n is 3. If the value grew
  // in between, n is the new required size, at least need.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  if (n == 0 || n >= need) return "";  // gone or grown meanwhile
  value.resize(n);
  return win::toUtf8(value);
}

// Applies to the whole process and to later loads; libraries already loaded stay as they are.
void restrictLibraryLoading() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");  // and not the current folder for what is still searched
}

// Tries the newest API first and stops at the first that takes effect. It has to run before the
// process creates windows, as the awareness is fixed by then.
void setDpiAware() {
  HMODULE user32 = systemLibrary(L"user32.dll");
  if (auto setContext = win::procAddress<SetDpiContextFn>(user32, "SetProcessDpiAwarenessContext")) {
    if (setContext(kPerMonitorAwareV2)) return;
    logPrintf("dpi: per-monitor-v2 refused (%v), trying older APIs", win::lastError());
  }
  HMODULE shcore = systemLibrary(L"shcore.dll");
  if (auto setAwareness = win::procAddress<SetDpiAwarenessFn>(shcore, "SetProcessDpiAwareness")) {
    if (setAwareness(kProcessPerMonitorDpiAware) == S_OK) {
      logPrintf("dpi: per-monitor (shcore)");
      return;
    }
  }
  if (auto setAware = win::procAddress<SetDpiAwareFn>(user32, "SetProcessDPIAware")) {
    setAware();
    logPrintf("dpi: system-wide (legacy)");
    return;
  }
  logPrintf("dpi: no awareness API available; coordinates may be scaled");
}

MachineFacts machineFacts() {
  MachineFacts f;
  f.osName = "Windows";
  f.cpuName = cpuName();
  __builtin_cpu_init();
  f.sse42 = __builtin_cpu_supports("sse4.2");
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
  if (auto getVersion = win::procAddress<RtlGetVersionFn>(systemLibrary(L"ntdll.dll"), "RtlGetVersion")) {
    OSVERSIONINFOW v{};
    // The call reads this size to know which structure it was given, so it must be set first.
    v.dwOSVersionInfoSize = sizeof v;
    // An NTSTATUS, so zero is success. On failure the version fields keep what MachineFacts starts
    // with.
    if (getVersion(&v) == 0) {
      f.osMajor = static_cast<int>(v.dwMajorVersion);
      f.osMinor = static_cast<int>(v.dwMinorVersion);
      f.osBuild = static_cast<int>(v.dwBuildNumber);
    }
  }
  return f;
}

}  // namespace quor::platform
