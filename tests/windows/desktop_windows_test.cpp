// Exercises the Windows desktop and service backends for real under Wine (or Windows):
// the input desktop's name, the console session, a reading, children started on
// "winsta0\default" with their standard streams, the command-line quoting the children
// get back, the job and privilege facts, and the service life cycle under the service
// manager (install, start, the service's child appears, stop, delete).
//
// What Wine does not implement is printed as "NOTE" lines and not counted as failures;
// everything the agent relies on that Wine does implement is checked.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/sync.h"
#include "platform/child.h"
#include "platform/desktop.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/windows/wide.h"
#include "tests/windows/checks.h"

namespace fs = std::filesystem;
using namespace quor;
using wintest::failed;
using wintest::passed;

namespace {

constexpr wchar_t kServiceName[] = L"QuorDeskWineTest";

void note(const std::string& what) { std::printf("NOTE %s\n", what.c_str()); }

std::string readAll(platform::Child& c) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = c.readErr(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string self() { return platform::ownExecutable().value_or(fs::path()).string(); }

// ---- child roles ----

// Copies its standard input to standard error, then "|eof", and exits 7.
int childCopy() {
  char buf[256];
  DWORD n = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) WriteFile(err, buf, n, &n, nullptr);
  WriteFile(err, "|eof", 4, &n, nullptr);
  return 7;
}

// Writes each argument after the role to standard error, one per line, with its desktop.
int childArgs(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 2; i < argc; ++i) out += "[" + platform::win::toUtf8(argv[i]) + "]\n";
  auto desk = platform::threadDesktopName();
  out += "desktop=" + (desk ? *desk : desk.error().text()) + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  return 0;
}

// Writes lines to standard error (fewer bytes than the pipe holds) and exits: the last of
// them must reach a reader that reads only after the wait has returned.
int childLines() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  for (int i = 1; i <= 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    DWORD n = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
  return 3;
}

// Sets the event whose handle value it is given: only an inherited handle reaches the
// parent's event (the same value here may name something else, which SetEvent leaves alone
// or refuses).
int childHandle(const std::wstring& value) {
  SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10))));
  return 0;
}

// The service: runs the dispatcher; once running it starts a child that writes a mark
// file, and stops when asked.
int childMark(const fs::path& mark);
int asService(const fs::path& mark) {
  auto r = platform::runServiceDispatcher(platform::win::toUtf8(kServiceName),
                                          [&](Chan<platform::ServiceRequest>& requests,
                                              const platform::ServiceReport& report) {
    report(platform::ServiceStatus{platform::ServiceState::Running, true, true, true});
    auto child = platform::startChild(self(), {"child-mark", mark.string()});
    if (child) (*child)->wait();
    for (;;) {
      auto req = requests.recv();
      if (!req || req->control == platform::ServiceControl::Stop) break;
    }
  });
  return r ? 0 : 3;
}

int childMark(const fs::path& mark) {
  FILE* f = _wfopen(mark.c_str(), L"w");
  if (!f) return 2;
  std::fputs("service child ran\n", f);
  std::fclose(f);
  return 0;
}

// ---- checks ----

void testReadings() {
  auto console = platform::consoleSession();
  CHECK(console.has_value());
  if (console) std::printf("console session: %u\n", *console);
  auto mine = platform::processSession();
  CHECK(mine.has_value());
  auto name = platform::inputDesktopName();
  CHECK(name.has_value());
  if (name) CHECK_EQ(asciiLower(*name), std::string("default"));
  auto station = platform::processStationName();
  CHECK(station.has_value());
  if (station) CHECK_EQ(asciiLower(*station), std::string("winsta0"));
  auto thread = platform::threadDesktopName();
  CHECK(thread.has_value());
  platform::DesktopReading r = platform::readDesktopState();
  CHECK_EQ(asciiLower(r.desktop), std::string("default"));
  if (console) {
    auto info = platform::sessionInfo(*console);
    if (!info) note("the extended session record is not there: " + info.error().text());
    else std::printf("session: %s, signed in %d\n", std::string(platform::lockName(info->lock)).c_str(), info->signedIn);
  }
  if (!r.err.empty()) note("readings that failed: " + r.err);
  auto desk = platform::openInputDesktopHandle();
  CHECK(desk.has_value());
  if (desk) {
    CHECK_EQ(asciiLower((*desk)->name()), std::string("default"));
    // A thread of its own, so this one keeps its desktop.
    std::thread([&] { CHECK(platform::setThreadDesktop(**desk).has_value()); }).join();
  }
  auto attached = platform::attachToInteractiveStation();
  if (attached) CHECK_EQ(asciiLower(attached->station), std::string("winsta0"));
  else note("attaching to WinSta0: " + attached.error().text());
  std::printf("foreground: %s\n", platform::foregroundWhat().c_str());
}

void testChildrenOnADesktop() {
  auto blank = platform::startOnDesktop(self(), {"child-copy"}, "  ", true);
  CHECK(!blank);
  if (!blank) CHECK_EQ(blank.error().text(), std::string("startOnDesktop: no desktop named"));

  auto piped = platform::startOnDesktop(self(), {"child-copy"}, "winsta0\\default", true);
  CHECK(piped.has_value());
  if (piped) {
    CHECK((*piped)->writeStdin("hello").has_value());
    (*piped)->closeStdin();
    CHECK_EQ(readAll(**piped), std::string("hello|eof"));
    auto e = (*piped)->wait();
    CHECK(e.exited);
    CHECK_EQ(e.code, int64_t{7});
  }
  // Without stdin the child reads the null device: the end at once.
  auto plain = platform::startOnDesktop(self(), {"child-copy"}, "winsta0\\default", false);
  CHECK(plain.has_value());
  if (plain) {
    CHECK_EQ(readAll(**plain), std::string("|eof"));
    CHECK_EQ((*plain)->wait().code, int64_t{7});
  }
  // Arguments come back as they were given, through the quoting.
  std::vector<std::string> args = {"child-args", "plain", "two words", "", "quote\"inside", "back\\slash\\",
                                   "tail\\\"mix", "C:\\Program Files\\x\\"};
  auto echo = platform::startOnDesktop(self(), args, "Default", false);
  CHECK(echo.has_value());
  if (echo) {
    std::string want;
    for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
    std::string got = readAll(**echo);
    CHECK_EQ(got.substr(0, want.size()), want);
    CHECK(got.find("desktop=Default") != std::string::npos || got.find("desktop=default") != std::string::npos);
    (*echo)->wait();
  }
}

// A child on a desktop (the encoder in system mode) is the same child as any other: its
// error stream is read to the end after the wait, and no inheritable handle of the agent
// reaches it.
void testDesktopChildLikeAnyChild() {
  auto lines = platform::startOnDesktop(self(), {"child-lines"}, "winsta0\\default", false);
  CHECK(lines.has_value());
  if (lines) {
    auto e = (*lines)->wait();  // the exit first, as a watcher sees it
    CHECK_EQ(e.code, int64_t{3});
    std::string got = readAll(**lines);
    CHECK(got.size() > 20 && got.substr(got.size() - 8) == "line 50\n");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ev = CreateEventW(&sa, TRUE, FALSE, nullptr);  // inheritable, as a careless part of the agent might leave one
  auto probe = platform::startOnDesktop(self(), {"child-handle", std::to_string(reinterpret_cast<uintptr_t>(ev))},
                                        "winsta0\\default", false);
  CHECK(probe.has_value());
  if (probe) {
    (*probe)->wait();
    CHECK_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the child could not set it
  }
  CloseHandle(ev);
}

void testFacts() {
  auto in = platform::processInJob();
  CHECK(in.has_value());
  auto who = platform::whoAmI();
  CHECK(who != "(unknown)");
  std::printf("running as %s\n", who.c_str());
  auto priv = platform::tokenPrivileges({"SeTcbPrivilege", "SeImpersonatePrivilege"});
  if (priv) CHECK_EQ(priv->facts.size(), size_t{2});
  else note("token privileges: " + priv.error().text());
  auto pd = platform::programDataDir();
  CHECK(pd.has_value());
  auto sys = platform::system32Dir();
  CHECK(sys.has_value());
  auto missing = platform::serviceInstalled("QuorNoSuchService");
  CHECK(missing.has_value() && !*missing);
  // The launch of the service's first way into the console session.
  auto console = platform::consoleSession();
  if (console) {
    platform::LaunchWay way;
    way.setSession = true;
    way.desktop = "winsta0\\default";
    way.unicodeEnv = true;
    auto child = platform::tryLaunch(way, self(), {"child-args", "x"}, *console);
    if (child) {
      auto e = (*child)->wait();
      CHECK_EQ(e.code, int64_t{0});
    } else {
      note("starting in the console session with a duplicated token: " + child.error().text());
    }
  }
}

// Installs this program as a service, starts it, sees its child's mark, stops and deletes it.
void testServiceLifeCycle() {
  fs::path mark = fs::temp_directory_path() / ("quor-service-mark-" + std::to_string(GetCurrentProcessId()));
  fs::remove(mark);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    note("no service manager: " + platform::win::systemMessage(GetLastError()));
    return;
  }
  std::wstring bin = L"\"" + platform::win::toWide(self()) + L"\" as-service \"" + mark.wstring() + L"\"";
  SC_HANDLE svc = CreateServiceW(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  CHECK(svc != nullptr);
  if (!svc) {
    CloseServiceHandle(scm);
    return;
  }
  CHECK(platform::serviceInstalled(platform::win::toUtf8(kServiceName)).value_or(false));
  bool started = StartServiceW(svc, 0, nullptr) != 0;
  DWORD startError = started ? 0 : GetLastError();
  // Wine's service manager in a fresh headless prefix does not get a service going (it
  // times out, or fails otherwise depending on what ran in the prefix before; its own
  // MountMgr and RpcSs time out the same way): a note there, a failure on Windows.
  bool wineTimeout = !started && wintest::underWine();
  if (wineTimeout) note("StartService: " + platform::win::systemMessage(startError) + " -- Wine's service manager");
  CHECK(started || wineTimeout);
  bool sawMark = false;
  for (int i = 0; i < 200 && !sawMark; ++i) {
    sawMark = fs::exists(mark);
    if (!sawMark) Sleep(100);
  }
  if (started) {
    CHECK(sawMark);
    CHECK(platform::stopService(platform::win::toUtf8(kServiceName)).has_value());
    SERVICE_STATUS st{};
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i) {
      stopped = QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_STOPPED;
      if (!stopped) Sleep(100);
    }
    CHECK(stopped);
  } else {
    // Seen under Wine: the service process's own dispatcher cannot open its service, so
    // RegisterServiceCtrlHandlerEx fails and the body never runs.
    note(sawMark ? "the service's body ran and started its child all the same"
                 : "the service's body did not run (the dispatcher could not register its handler)");
  }
  CHECK(DeleteService(svc) != 0);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  fs::remove(mark);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2) {
    std::wstring_view role = argv[1];
    if (role == L"child-copy") return childCopy();
    if (role == L"child-args") return childArgs(argc, argv);
    if (role == L"child-lines") return childLines();
    if (role == L"child-handle" && argc == 3) return childHandle(argv[2]);
    if (role == L"as-service" && argc == 3) return asService(argv[2]);
    if (role == L"child-mark" && argc == 3) return childMark(argv[2]);
    std::fprintf(stderr, "unknown arguments\n");
    return 2;
  }
  testReadings();
  testChildrenOnADesktop();
  testDesktopChildLikeAnyChild();
  testFacts();
  testServiceLifeCycle();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
