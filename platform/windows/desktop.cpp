// The Windows desktop: the input desktop's name, the console session and its lock and
// sign-in state, joining WinSta0, and children started on a named desktop.
#include "platform/desktop.h"

#include <mutex>

#include "common/gofmt.h"
#include "common/strings.h"
#include "platform/windows/wide.h"

// After windows.h (through wide.h).
#include <wtsapi32.h>

namespace quor::platform {
namespace {

using win::UniqueHandle;

// The extended session record (information class 25), as the terminal services lay it
// out; the SDK headers this build uses do not declare it.
constexpr int kWTSSessionInfoEx = 25;
// sessionInfo reads the returned buffer through this type, so field order, widths and array
// lengths must match what Windows writes.
struct WtsInfoExLevel1 {
  ULONG SessionId;
  int32_t SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[33];
  WCHAR UserName[21];
  WCHAR DomainName[18];
  LARGE_INTEGER LogonTime, ConnectTime, DisconnectTime, LastInputTime, CurrentTime;
  DWORD IncomingBytes, OutgoingBytes, IncomingFrames, OutgoingFrames, IncomingCompressedBytes, OutgoingCompressedBytes;
};
struct WtsInfoEx {
  DWORD Level;
  WtsInfoExLevel1 Data;
};
constexpr DWORD kWtsInfoExSize = 232;
// The level takes 4 bytes and padding 4, then the data 224: 12 for the first three numbers, 144
// for the 72 name units, 4 of padding, 40 for the five times and 24 for the six counters. A
// changed field that alters the size stops the build here.
static_assert(sizeof(WtsInfoEx) == kWtsInfoExSize);

// What WTSGetActiveConsoleSessionId returns while no session is attached, as can happen during a
// switch of users.
constexpr DWORD kNoSession = 0xFFFFFFFF;
// Read objects, journal playback, write objects: what injecting needs.
constexpr ACCESS_MASK kInjectAccess = 0x00A1;
constexpr ACCESS_MASK kStationAllAccess = 0x037F;
constexpr size_t kNameUnits = 256;
constexpr size_t kClassUnits = 128;

// The code is passed in so that it is read before the formatting here makes calls that could
// replace it. It is also kept in the error as a number beside the text.
Error errorWith(std::string_view what, DWORD code) {
  return Error(gofmt("%s: %s", what, win::systemMessage(code)), static_cast<int>(code));
}

struct DeskCloser {
  void operator()(HDESK d) const {
    if (d) CloseDesktop(d);
  }
};
using UniqueDesk = std::unique_ptr<std::remove_pointer_t<HDESK>, DeskCloser>;

// The name of a desktop or window station.
Result<std::string> objectName(HANDLE h) {
  // Room for 255 units and the null. A longer name makes the call fail; it is not cut short.
  WCHAR buf[kNameUnits] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(h, UOI_NAME, buf, sizeof buf, &needed)) {
    return fail(errorWith("GetUserObjectInformation(UOI_NAME)", GetLastError()));
  }
  return win::toUtf8(buf);
}

// Owns an open desktop together with the name it had when it was opened. Destroying it closes the
// handle, so it must not go while a thread is meant to stay on that desktop.
class WinDesktop final : public DesktopHandle {
 public:
  WinDesktop(UniqueDesk d, std::string name) : d_(std::move(d)), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  HDESK get() const { return d_.get(); }

 private:
  UniqueDesk d_;
  std::string name_;
};

// A child started on a desktop: its handles, the error pipe, the optional input pipe.
}  // namespace

Result<uint32_t> consoleSession() {
  DWORD id = WTSGetActiveConsoleSessionId();
  if (id == kNoSession) return fail("no session is attached to the screen");
  return id;
}

Result<uint32_t> processSession() {
  DWORD id = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &id)) return fail(errorWith("ProcessIdToSessionId", GetLastError()));
  return id;
}

// True on Windows version 6.1 (Windows 7 and Server 2008 R2), which reports the session's lock
// flags the other way round. The version is looked up on the first call and remembered.
bool lockReversed() {
  static const bool reversed = [] {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion gives the real version, where GetVersionEx answers according to the program's
    // manifest. If it cannot be found or fails, the flags are taken in their usual sense.
    auto fn = win::procAddress<RtlGetVersionFn>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    return fn && fn(&v) == 0 && v.dwMajorVersion == 6 && v.dwMinorVersion == 1;
  }();
  return reversed;
}

Result<SessionFacts> sessionInfo(uint32_t session) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, static_cast<WTS_INFO_CLASS>(kWTSSessionInfoEx),
                                   &buf, &bytes)) {
    return fail(errorWith("WTSQuerySessionInformation(WTSSessionInfoEx)", GetLastError()));
  }
  std::unique_ptr<WCHAR, decltype(&WTSFreeMemory)> owned(buf, WTSFreeMemory);
  // The size is checked before the buffer is read as a record, and the level before its data,
  // because the level decides how the data is laid out.
  if (bytes < kWtsInfoExSize) return failf("WTSSessionInfoEx returned %d bytes, want %d", bytes, kWtsInfoExSize);
  const auto* info = reinterpret_cast<const WtsInfoEx*>(buf);
  if (info->Level != 1) return failf("WTSSessionInfoEx level %d, want 1", info->Level);
  SessionFacts f;
  f.lock = lockFromSessionFlags(info->Data.SessionFlags, lockReversed());
  // wcsnlen stops at the end of the array if the name fills it without a null. An empty or blank
  // name means that nobody is signed in to the session.
  std::wstring user(info->Data.UserName, wcsnlen(info->Data.UserName, 21));
  f.signedIn = !trimSpace(win::toUtf8(user)).empty();
  return f;
}

Result<std::string> inputDesktopName() {
  UniqueDesk d(OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  if (!d) return fail(errorWith("OpenInputDesktop", GetLastError()));
  return objectName(d.get());
}

Result<std::string> threadDesktopName() {
  HDESK d = GetThreadDesktop(GetCurrentThreadId());  // not to be closed
  if (!d) return fail(errorWith("GetThreadDesktop", GetLastError()));
  return objectName(d);
}

Result<std::string> processStationName() {
  HWINSTA s = GetProcessWindowStation();  // not to be closed
  if (!s) return fail(errorWith("GetProcessWindowStation", GetLastError()));
  return objectName(s);
}

// Gathers what it can instead of stopping at the first failure. A part that fails keeps its
// default value and adds its text to r.err, so the desktop's name can be known while the session
// is not, and the other way round. The session's details are asked for only when there is a
// session.
DesktopReading readDesktopState() {
  DesktopReading r;
  std::vector<std::string> failures;
  if (auto name = inputDesktopName()) r.desktop = *name;
  else failures.push_back(name.error().text());
  if (auto session = consoleSession()) {
    if (auto info = sessionInfo(*session)) {
      r.lock = info->lock;
      r.signedIn = info->signedIn;
    } else {
      failures.push_back(info.error().text());
    }
  } else {
    failures.push_back(session.error().text());
  }
  r.err = joinFailures(failures);
  return r;
}

Result<std::unique_ptr<DesktopHandle>> openInputDesktopHandle() {
  // Asks for more rights than inputDesktopName does, so it can fail on a desktop whose name can
  // still be read.
  UniqueDesk d(OpenInputDesktop(0, FALSE, kInjectAccess));
  if (!d) return fail(errorWith("OpenInputDesktop", GetLastError()));
  auto name = objectName(d.get());
  if (!name) return fail(name.error());
  return std::unique_ptr<DesktopHandle>(std::make_unique<WinDesktop>(std::move(d), *name));
}

// Moves the calling thread only. Windows refuses if that thread already has windows or hooks on
// its present desktop, so call it before creating any. The cast relies on d being a WinDesktop, as
// openInputDesktopHandle makes it.
Result<void> setThreadDesktop(DesktopHandle& d) {
  if (!SetThreadDesktop(static_cast<WinDesktop&>(d).get())) return fail(errorWith("SetThreadDesktop", GetLastError()));
  return {};
}

// The order is fixed: the process joins WinSta0 first, because the input desktop is then opened
// within the process's window station, and the thread moves last. partial, if given, is filled in
// after the station and again after the desktop is found, so on failure the caller can see how far
// it came.
Result<Attached> attachToInteractiveStation(Attached* partial) {
  Attached a;
  HWINSTA st = OpenWindowStationW(L"WinSta0", FALSE, kStationAllAccess);
  if (!st) return fail(errorWith("OpenWindowStation(WinSta0)", GetLastError()));
  if (!SetProcessWindowStation(st)) {
    // Saved first, since closing the station could replace the code.
    DWORD code = GetLastError();
    CloseWindowStation(st);
    return fail(errorWith("SetProcessWindowStation(WinSta0)", code));
  }
  // The station stays open: it is the process's window station now.
  if (auto name = objectName(st)) a.station = *name;
  if (partial) *partial = a;
  auto desk = openInputDesktopHandle();
  if (!desk) return fail(desk.error());
  a.desktop = (*desk)->name();
  if (partial) *partial = a;
  if (auto r = setThreadDesktop(**desk); !r) return fail(r.error());
  desk->release();  // the thread stays on it for the life of the process
  return a;
}

Result<std::unique_ptr<Child>> startOnDesktop(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& desktop, bool withStdin) {
  // startChild leaves the desktop unset when the name is empty, which would put the child on this
  // process's own desktop, so a blank name is refused here.
  if (trimSpace(desktop).empty()) return fail("startOnDesktop: no desktop named");
  // The one Windows child: its error pipe stays open until read to the end, and only its
  // own pipes and the null device are inherited.
  ChildOptions o;
  o.pipeStdin = withStdin;
  o.desktop = desktop;
  auto child = startChild(program, args, o);
  if (!child) return fail(Error(gofmt("CreateProcess on desktop %q: %v", desktop, child.error())));
  return child;
}

std::string foregroundWhat() {
  HWND w = GetForegroundWindow();
  if (!w) return "no window has it (the desktop is changing, or the focus is on another desktop)";
  WCHAR cls[kClassUnits] = {};
  GetClassNameW(w, cls, static_cast<int>(kClassUnits));
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  // Stays "?" when the process cannot be opened or its path cannot be read, so the process id and
  // window class are still reported.
  std::string image = "?";
  UniqueHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (win::valid(p)) {
    WCHAR path[MAX_PATH] = {};
    DWORD n = MAX_PATH;
    if (QueryFullProcessImageNameW(p.get(), 0, path, &n)) {
      // n now holds the length without the null. C:\Windows\explorer.exe is cut to explorer.exe.
      std::wstring full(path, n);
      size_t cut = full.find_last_of(L"\\/");
      image = win::toUtf8(cut == std::wstring::npos ? full : full.substr(cut + 1));
    }
  }
  return gofmt("%s (pid %d, window class %q)", image, pid, win::toUtf8(cls));
}

}  // namespace quor::platform
