// The Windows service: the service control manager's dispatcher and handler, starting the
// agent in the console session with a duplicated token, the detached helper, stopping
// and restarting a service, job objects, token privileges and the scheduled task.
#include "platform/service.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/gofmt.h"
#include "common/strings.h"
#include "platform/desktop.h"
#include "platform/windows/wide.h"

// After windows.h (through wide.h).
#include <sddl.h>
#include <wtsapi32.h>

namespace quor::platform {
namespace {

using win::UniqueHandle;

// The session events the handler passes on (console connect, logon, logoff and the rest).
constexpr DWORD kStopWaitHint = 20000;
// A started process gets this long before the launch returns (it may fail at once).
constexpr DWORD kLaunchPause = 200;
// launchToken turns these on when way.privileges is set. Windows asks for the first two when a
// process is started with another primary token, and for SeTcbPrivilege when the session of a
// token is changed.
const wchar_t* const kPrivileges[] = {L"SeAssignPrimaryTokenPrivilege", L"SeIncreaseQuotaPrivilege", L"SeTcbPrivilege"};

// The code comes in by value, so building the message cannot disturb it. The number travels in the
// Error beside the text, and a caller can test it without parsing the message.
Error errorWith(std::string_view what, DWORD code) {
  return Error(gofmt("%s: %s", what, win::systemMessage(code)), static_cast<int>(code));
}

struct ScCloser {
  void operator()(SC_HANDLE h) const {
    // Service manager handles must be closed with CloseServiceHandle; the CloseHandle behind
    // UniqueHandle is not valid for them.
    if (h) CloseServiceHandle(h);
  }
};
using UniqueSc = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// A process started for the service: no pipes; ending the object does not end it.
class ProcChild final : public Child {
 public:
  // Takes over the process handle. While it stays open, Windows does not give the pid to another
  // process, so pid_ keeps naming this one.
  ProcChild(UniqueHandle proc, int64_t pid) : proc_(std::move(proc)), pid_(pid) {}
  int64_t pid() const override { return pid_; }
  void kill() override {
    std::lock_guard lk(mu_);
    // The exit code given here is 0, so wait reports a killed process just as it reports one that
    // ended normally with 0.
    if (win::valid(proc_)) TerminateProcess(proc_.get(), 0);
  }
  // Zero bytes with no error: there is no pipe to read, so a reader sees an end of data and not a
  // failure.
  Result<size_t> readErr(std::span<char>) override { return size_t{0}; }
  bool hasStdin() const override { return false; }
  Result<void> writeStdin(std::string_view) override { return fail("no standard input"); }
  void closeStdin() override {}
  // Blocks without a time limit and does not take mu_. If it held the lock while blocked, kill
  // could not get in from another thread to end the process.
  ChildExit wait() override {
    ChildExit e;
    HANDLE h = proc_.get();
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
      e.error = win::lastError("WaitForSingleObject").text();
      return e;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(h, &code)) {
      // Set only once the code has really been read. A failed wait returns earlier with error
      // filled in instead.
      e.exited = true;
      e.code = code;
    }
    return e;
  }

 private:
  std::mutex mu_;
  UniqueHandle proc_;
  const int64_t pid_;
};

// --- the dispatcher ---

struct Dispatch {
  // Must outlive the dispatcher call, because the service table points straight into this buffer
  // and serviceMain registers the handler under the same name.
  std::wstring name;
  ServiceBody body;
  // Set by serviceMain before body runs; report depends on it.
  SERVICE_STATUS_HANDLE status = nullptr;
  // Points to a channel on serviceMain's stack and is null whenever body is not running. Read and
  // write it only under mu.
  Chan<ServiceRequest>* requests = nullptr;
  std::mutex mu;
  // Written in serviceMain, which runs on its own thread, and read by runServiceDispatcher once
  // the dispatcher has returned.
  Result<void> result;
};
// A global, because Windows calls serviceMain with no context pointer. It must be set before the
// dispatcher starts.
Dispatch* dispatch = nullptr;  // the one service this process runs

// Handed to body as its callback for state changes, and used once more by serviceMain for the
// final Stopped. Each call sends a complete status, so an accept flag left out of s is withdrawn.
void report(const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (s.state) {
    case ServiceState::StartPending: st.dwCurrentState = SERVICE_START_PENDING; break;
    case ServiceState::Running: st.dwCurrentState = SERVICE_RUNNING; break;
    case ServiceState::StopPending: st.dwCurrentState = SERVICE_STOP_PENDING; break;
    case ServiceState::Stopped: st.dwCurrentState = SERVICE_STOPPED; break;
  }
  // The service manager sends only the controls named in this mask; without the bit a stop request
  // is refused before it reaches handler.
  if (s.acceptStop) st.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  if (s.acceptShutdown) st.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (s.acceptSessionChange) st.dwControlsAccepted |= SERVICE_ACCEPT_SESSIONCHANGE;
  st.dwCheckPoint = s.checkPoint;
  // The service manager reads this number as milliseconds.
  st.dwWaitHint = static_cast<DWORD>(s.waitHint.count());
  SetServiceStatus(dispatch->status, &st);
}

// Called by Windows on the dispatcher's thread. It only turns the control into a ServiceRequest
// and queues it, so the work happens in body and the service manager gets its answer quickly.
DWORD WINAPI handler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  ServiceRequest r;
  switch (control) {
    case SERVICE_CONTROL_STOP: r.control = ServiceControl::Stop; break;
    case SERVICE_CONTROL_SHUTDOWN: r.control = ServiceControl::Shutdown; break;
    case SERVICE_CONTROL_SESSIONCHANGE: r.control = ServiceControl::SessionChange; break;
    // The service manager already holds the last reported status, so there is nothing to queue.
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
  // Carries the kind of session change, such as a logon or a console connect; it has no meaning
  // for stop and shutdown.
  r.eventType = eventType;
  // Held across the offer, so serviceMain cannot clear the pointer and destroy the channel halfway
  // through. A control that comes before or after body finds null and is dropped, yet still
  // answered with NO_ERROR.
  std::lock_guard lk(dispatch->mu);
  if (dispatch->requests) dispatch->requests->offer(r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // Has to come first: without this handle no status can be reported, and body may call report at
  // any moment.
  dispatch->status = RegisterServiceCtrlHandlerExW(dispatch->name.c_str(), handler, nullptr);
  if (!dispatch->status) {
    // With no status handle there is no way to tell the service manager, so the error goes back
    // through runServiceDispatcher's return value.
    dispatch->result = fail(errorWith("RegisterServiceCtrlHandlerEx", GetLastError()));
    return;
  }
  Chan<ServiceRequest> requests(16);
  {
    std::lock_guard lk(dispatch->mu);
    dispatch->requests = &requests;
  }
  // The whole working life of the service: the call returns only when body has decided to stop.
  dispatch->body(requests, report);
  {
    // Unpublish the channel before this function returns and destroys it. Taking the lock also
    // waits out a handler call that is still using it.
    std::lock_guard lk(dispatch->mu);
    dispatch->requests = nullptr;
  }
  // Must be the last step. Once Stopped is reported the dispatcher may return in the main thread
  // and the process may exit, so work placed after this line might not finish.
  report(ServiceStatus{ServiceState::Stopped});
}

// --- tokens ---

Result<void> enablePrivilege(const wchar_t* name) {
  // Works on the token of this process, so the privilege stays on for everything the process does
  // afterwards, not just for one launch.
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t)) {
    return fail(errorWith("OpenProcessToken", GetLastError()));
  }
  UniqueHandle token(t);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
    return fail(errorWith("LookupPrivilegeValue", GetLastError()));
  }
  if (!AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr)) {
    return fail(errorWith("AdjustTokenPrivileges", GetLastError()));
  }
  // AdjustTokenPrivileges also returns success when the token lacks the privilege and nothing was
  // changed. Only the last error tells the two apart, so it must be read before any other call.
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) return failf("%s is not held by this token", win::toUtf8(name));
  return {};
}

// Makes the primary token for tryLaunch in one of two ways: a copy of the token of the user logged
// on in that session, or a copy of this process's own token, moved to the session if
// way.setSession is on. The other fields of way matter only on the second path.
Result<UniqueHandle> launchToken(const LaunchWay& way, uint32_t session) {
  HANDLE dup = nullptr;
  if (way.userToken) {
    HANDLE user = nullptr;
    if (!WTSQueryUserToken(session, &user)) return fail(Error(gofmt("WTSQueryUserToken: %s", win::systemMessage(GetLastError())), static_cast<int>(GetLastError())));
    // Owns the queried token, so it is closed on both the failing and the successful return; only
    // the duplicate leaves this function.
    UniqueHandle u(user);
    if (!DuplicateTokenEx(u.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &dup)) {
      return fail(errorWith("DuplicateTokenEx(user)", GetLastError()));
    }
    // No session has to be set here, since the user's token already belongs to the session it was
    // queried for.
    return UniqueHandle(dup);
  }
  if (way.privileges) {
    for (const wchar_t* p : kPrivileges) {
      // A privilege that cannot be enabled is only printed. The launch goes on, and if the
      // privilege was really needed a later call fails with its own error.
      if (auto r = enablePrivilege(p); !r) std::printf("    (could not enable %s: %s)\n", win::toUtf8(p).c_str(), r.error().text().c_str());
    }
  }
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, &own)) {
    return fail(errorWith("OpenProcessToken", GetLastError()));
  }
  UniqueHandle o(own);
  // Duplicating gives a separate token, so the session change below leaves this process's own
  // token as it was.
  if (!DuplicateTokenEx(o.get(), way.allAccess ? TOKEN_ALL_ACCESS : MAXIMUM_ALLOWED, nullptr,
                        way.identify ? SecurityIdentification : SecurityImpersonation, TokenPrimary, &dup)) {
    return fail(errorWith("DuplicateTokenEx", GetLastError()));
  }
  UniqueHandle token(dup);
  if (way.setSession) {
    DWORD id = session;
    // Decides where the new process appears: with session 2 it starts in session 2 even though the
    // service itself runs in another one.
    if (!SetTokenInformation(token.get(), TokenSessionId, &id, sizeof id)) {
      return fail(errorWith(gofmt("SetTokenInformation(TokenSessionId=%d)", session), GetLastError()));
    }
  }
  return token;
}

// Gives the working folder for a launch: "C:\App\agent.exe" becomes "C:\App". A bare "agent.exe"
// gives an empty string, which the callers turn into a null pointer so that the child takes over
// the current folder.
std::wstring folderOf(const std::string& program) {
  std::wstring p = win::toWide(program);
  size_t cut = p.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : p.substr(0, cut);
}

}  // namespace

// Blocks until the service has stopped. Call it once per process, from the main thread: the state
// is static and Windows allows a single dispatcher connection.
Result<void> runServiceDispatcher(const std::string& name, ServiceBody body) {
  static Dispatch d;
  d.name = win::toWide(name);
  d.body = std::move(body);
  dispatch = &d;
  // The table ends at the pair of nulls; without it Windows would read past the array.
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  // This fails straight away when the program was started by hand and not by the service manager.
  if (!StartServiceCtrlDispatcherW(table)) return fail(errorWith("StartServiceCtrlDispatcher", GetLastError()));
  // An error here means that serviceMain could not register its handler; otherwise the result
  // still holds its initial value.
  return d.result;
}

// One attempt at starting the program with the token and flags that way describes. The error keeps
// the Windows code, so a caller can tell why this combination failed.
Result<std::unique_ptr<Child>> tryLaunch(const LaunchWay& way, const std::string& program,
                                         const std::vector<std::string>& args, uint32_t session,
                                         const std::string& outputFile) {
  auto token = launchToken(way, session);
  if (!token) return fail(token.error());
  // A named, writable buffer is required: CreateProcessAsUserW may change the command line in
  // place.
  std::wstring cmd = win::toWide(commandLine(program, args));
  std::wstring dir = folderOf(program);
  std::wstring desktop = win::toWide(way.desktop);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // si only borrows this pointer, so desktop must live until the process is created. With an empty
  // name lpDesktop stays null and Windows picks the desktop.
  if (!desktop.empty()) si.lpDesktop = desktop.data();
  UniqueHandle out, in;
  BOOL inherit = FALSE;
  if (!outputFile.empty()) {
    // The TRUE makes both handles inheritable; without it the child would receive handle numbers
    // that mean nothing in its own process.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out.reset(CreateFileW(win::toWide(outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    // STARTF_USESTDHANDLES replaces all three standard handles at once, so input needs a real one
    // too. Reading from NUL gives an immediate end of file.
    in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    // If either file cannot be opened the program is still started, only without its output being
    // captured.
    if (win::valid(out) && win::valid(in)) {
      si.dwFlags |= STARTF_USESTDHANDLES;
      si.hStdOutput = si.hStdError = out.get();
      si.hStdInput = in.get();
      // Lets the child inherit every inheritable handle of this process, not just these two, so it
      // stays FALSE when there is no output file.
      inherit = TRUE;
    }
  }
  DWORD flags = CREATE_NO_WINDOW;
  if (way.unicodeEnv) flags |= CREATE_UNICODE_ENVIRONMENT;
  // Windows refuses the launch if this process is in a job that does not permit breakaway;
  // allowJobBreakaway sets that permission.
  if (way.breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION pi{};
  // There is no separate program argument, so Windows takes the program from the start of cmd and
  // the quoting done by commandLine matters.
  if (!CreateProcessAsUserW(token->get(), nullptr, cmd.data(), nullptr, nullptr, inherit, flags, nullptr,
                            dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    DWORD code = GetLastError();
    return fail(Error(gofmt("CreateProcessAsUser: %s", win::systemMessage(code)), static_cast<int>(code)));
  }
  CloseHandle(pi.hThread);
  // Gives a process that dies at once time to do so. The result is not checked here: the Child is
  // returned either way, and its wait shows an early exit.
  Sleep(kLaunchPause);
  return std::unique_ptr<Child>(std::make_unique<ProcChild>(UniqueHandle(pi.hProcess), pi.dwProcessId));
}

// Starts the program under this process's own token, with no inherited handles and no pause after
// the start.
Result<std::unique_ptr<Child>> launchDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = win::toWide(commandLine(program, args));
  std::wstring dir = folderOf(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return fail(errorWith("CreateProcess", GetLastError()));
  }
  CloseHandle(pi.hThread);
  return std::unique_ptr<Child>(std::make_unique<ProcChild>(UniqueHandle(pi.hProcess), pi.dwProcessId));
}

// Success means only that the helper was started, not that it has done its work.
Result<void> restartFromDisk(const std::string& program, const std::vector<std::string>& helperArgs) {
  auto helper = launchDetached(program, helperArgs);
  if (!helper) return fail(helper.error());
  return {};  // the handle closes with the object; the helper runs on
}

// Returns once the service manager has passed the stop on, while the service may still be shutting
// down. When the service stops itself, the request comes back through handler.
Result<void> stopService(const std::string& name) {
  UniqueSc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(errorWith("cannot reach the service manager to stop myself", GetLastError()));
  UniqueSc svc(OpenServiceW(scm.get(), win::toWide(name).c_str(), SERVICE_STOP));
  if (!svc) return fail(errorWith(gofmt("cannot open myself (%s)", name), GetLastError()));
  SERVICE_STATUS st{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) return fail(errorWith("ControlService", GetLastError()));
  return {};
}

// Stops the service, waits for it to be down and starts it again. Returns 0 or 1, in the manner of
// a process exit code. It must run in a process other than the service's own, which ends halfway
// through.
int restartService(const std::string& name, std::chrono::seconds limit,
                   const std::function<void(std::string_view)>& logf) {
  UniqueSc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    logf(gofmt("service-restart: cannot reach the service manager: %s", win::systemMessage(GetLastError())));
    return 1;
  }
  UniqueSc svc(OpenServiceW(scm.get(), win::toWide(name).c_str(), SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS));
  if (!svc) {
    logf(gofmt("service-restart: cannot open %s: %s", name, win::systemMessage(GetLastError())));
    return 1;
  }
  SERVICE_STATUS st{};
  // A service that is already stopped makes ControlService fail too, but fills in st with
  // SERVICE_STOPPED, so that case is not logged. A refusal is not final either: a service already
  // on its way down may refuse and still reach Stopped in the loop below.
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st) && st.dwCurrentState != SERVICE_STOPPED) {
    logf(gofmt("service-restart: stop refused: %s", win::systemMessage(GetLastError())));
  }
  // The steady clock keeps the limit right when the system time is changed. A limit of zero skips
  // the loop and returns 1.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState == SERVICE_STOPPED) {
      // Starting has to wait for Stopped, because Windows will not start a service that is still
      // stopping. Success here means that the start was accepted, not that the service is already
      // running.
      if (!StartServiceW(svc.get(), 0, nullptr)) {
        logf(gofmt("service-restart: start refused: %s", win::systemMessage(GetLastError())));
        return 1;
      }
      logf(gofmt("service-restart: %s stopped and started again", name));
      return 0;
    }
    Sleep(1000);
  }
  logf(gofmt("service-restart: %s did not stop within 45 s; leaving it alone", name));
  return 1;
}

namespace {

class ScmService final : public ManagedService {
 public:
  // Takes over an open handle. What the methods may do was fixed by the access rights asked for in
  // openManagedService.
  explicit ScmService(UniqueSc svc) : svc_(std::move(svc)) {}
  Result<uint32_t> state() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc_.get(), &st)) return fail(errorWith("QueryServiceStatus", GetLastError()));
    // The Windows SERVICE_* state number is passed on as it is; 4, for example, is
    // SERVICE_RUNNING.
    return static_cast<uint32_t>(st.dwCurrentState);
  }
  Result<ServiceConfigFacts> config() override {
    DWORD need = 0;
    // Asks only for the size. This call is expected to fail, so its return value is ignored and
    // need is what counts.
    QueryServiceConfigW(svc_.get(), nullptr, 0, &need);
    if (need == 0) return fail(errorWith("QueryServiceConfig", GetLastError()));
    // The buffer holds the structure and also the strings its pointers lead to, so the account
    // name must be copied out before buf goes.
    std::vector<char> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc_.get(), qc, need, &need)) return fail(errorWith("QueryServiceConfig", GetLastError()));
    ServiceConfigFacts f;
    f.startType = qc->dwStartType;
    f.account = qc->lpServiceStartName ? win::toUtf8(qc->lpServiceStartName) : std::string();
    return f;
  }
  Result<void> stop() override {
    SERVICE_STATUS st{};
    // Accepted does not mean stopped; use state to find out when the service is down.
    if (!ControlService(svc_.get(), SERVICE_CONTROL_STOP, &st)) return fail(errorWith("ControlService", GetLastError()));
    return {};
  }
  Result<void> start() override {
    if (!StartServiceW(svc_.get(), 0, nullptr)) return fail(errorWith("StartService", GetLastError()));
    return {};
  }

 private:
  UniqueSc svc_;
};

}  // namespace

Result<std::unique_ptr<ManagedService>> openManagedService(const std::string& name, bool control) {
  UniqueSc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(errorf("cannot reach the service manager: %w", errorWith("OpenSCManager", GetLastError())));
  DWORD access = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
  // Without control the handle can only be queried, and stop and start on it fail with access
  // denied. Asking for less lets an account without the stop and start rights still read the
  // state.
  if (control) access |= SERVICE_STOP | SERVICE_START;
  UniqueSc svc(OpenServiceW(scm.get(), win::toWide(name).c_str(), access));
  if (!svc) {
    return fail(errorf("no service called %q, or it may not be touched: %w", name, errorWith("OpenService", GetLastError())));
  }
  // scm is closed on return, but a service handle stays valid without the manager handle it was
  // opened from.
  return std::make_unique<ScmService>(std::move(svc));
}

Result<std::string> system32Dir() {
  // From the system itself: the environment (SystemRoot) may be whatever the caller set.
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(dir.data(), MAX_PATH);
  // On success n is the length without the final null. If the buffer is too small it is the size
  // needed, which is at least MAX_PATH, so both failures are caught here.
  if (n == 0 || n >= MAX_PATH) return fail(win::lastError("GetSystemDirectory"));
  dir.resize(n);
  return win::toUtf8(dir);
}

Result<std::string> programDataDir() {
  std::wstring v(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"ProgramData", v.data(), MAX_PATH);
  // n is 0 when the variable is missing or empty, and the size needed when the value does not fit;
  // both end in this error.
  if (n == 0 || n >= MAX_PATH) return fail("ProgramData is not set");
  v.resize(n);
  return win::toUtf8(v);
}

// Runs the steps in order and stops at the first that fails; steps already done are not undone.
Result<std::string> enableScheduledTask(const std::string& task) {
  auto sys = system32Dir();
  if (!sys) return fail(sys.error());
  std::string out;
  for (const auto& args : restoreTaskSteps(task)) {
    // The full path keeps Windows from searching other folders for a program of the same name.
    auto r = runHidden(*sys + "\\schtasks.exe", args);
    if (!r) return fail(r.error());
    // Collected across the steps, so the error below shows the output of the earlier ones as well.
    out += r->output;
    if (r->exitCode != 0) {
      return fail(Error(gofmt("exit status %d (%s)", r->exitCode, std::string(trimSpace(out)))));
    }
  }
  return out;
}

// Creates one folder with the given permissions in place from its first moment. The parent must
// exist, and a folder that is already there is an error and keeps its old permissions.
Result<void> makeProtectedDir(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::toWide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(errorWith("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL ok = CreateDirectoryW(win::toWide(path).c_str(), &sa);
  // Read before LocalFree, which could overwrite the last error.
  DWORD code = GetLastError();
  LocalFree(sd);
  if (!ok) return fail(win::systemError(code, "mkdir", path));
  return {};
}

Result<bool> serviceInstalled(const std::string& name) {
  UniqueSc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(errorWith("OpenSCManager", GetLastError()));
  UniqueSc svc(OpenServiceW(scm.get(), win::toWide(name).c_str(), SERVICE_QUERY_STATUS));
  if (svc) return true;
  DWORD code = GetLastError();
  // Only this code means "not installed". Anything else, such as access denied, is returned as an
  // error, so a caller does not take a service it may not open for a missing one.
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return false;
  return fail(errorWith("OpenService", code));
}

Result<bool> processInJob() {
  BOOL in = FALSE;
  // A null job handle asks whether the process is in any job at all.
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in)) return fail(errorWith("IsProcessInJob", GetLastError()));
  return in != FALSE;
}

Result<uint32_t> jobLimitFlags() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // Null stands for the job this process runs in, so the call is useful only when processInJob
  // says true.
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
    return fail(errorWith("QueryInformationJobObject", GetLastError()));
  }
  return static_cast<uint32_t>(info.BasicLimitInformation.LimitFlags);
}

Result<void> allowJobBreakaway() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
    return fail(errorWith("QueryInformationJobObject", GetLastError()));
  }
  // Setting the limits replaces the whole structure, so the current one is read first and a single
  // bit is added. Flags of 0x2000 become 0x2800, and the limits already there stay.
  info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return fail(errorWith("SetInformationJobObject", GetLastError()));
  }
  return {};
}

Result<bool> pidInJob(int64_t pid) {
  // The limited query right is enough for the job test and is granted for more processes than the
  // full one.
  UniqueHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!win::valid(p)) return fail(errorWith("OpenProcess", GetLastError()));
  BOOL in = FALSE;
  if (!IsProcessInJob(p.get(), nullptr, &in)) return fail(errorWith("IsProcessInJob", GetLastError()));
  return in != FALSE;
}

bool sessionLaunchApplies() { return true; }

Result<TokenPrivileges> tokenPrivileges(const std::vector<std::string>& names) {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return fail(errorWith("OpenProcessToken", GetLastError()));
  UniqueHandle token(t);
  DWORD size = 0;
  // The leading :: picks the Windows enumerator, because TokenPrivileges alone names this
  // namespace's own type. The first call only finds the size.
  GetTokenInformation(token.get(), ::TokenPrivileges, nullptr, 0, &size);
  // At least one byte, so data() can be passed on; if the size call failed, the second call fails
  // as well and reports it.
  std::vector<uint8_t> buf(size ? size : 1);
  if (!GetTokenInformation(token.get(), ::TokenPrivileges, buf.data(), size, &size)) {
    return fail(errorWith("GetTokenInformation", GetLastError()));
  }
  const auto* tp = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf.data());
  TokenPrivileges out;
  out.any = tp->PrivilegeCount > 0;
  std::vector<std::pair<std::string, bool>> held;
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i) {
    LUID luid = tp->Privileges[i].Luid;
    WCHAR name[128] = {};
    DWORD n = 128;
    // A privilege whose name cannot be looked up is kept as an empty string and so matches no real
    // name in the search below.
    std::string text = LookupPrivilegeNameW(nullptr, &luid, name, &n) ? win::toUtf8(name) : std::string();
    held.emplace_back(text, (tp->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0);
  }
  // Gives one fact per requested name, in the order asked. A name that is not held keeps false for
  // both flags, and one that is held but switched off has held true and enabled false.
  for (const auto& want : names) {
    PrivilegeFact f{want, false, false};
    for (const auto& [n, on] : held) {
      if (n == want) {
        f.held = true;
        f.enabled = on;
      }
    }
    out.facts.push_back(f);
  }
  return out;
}

// Gives the account as domain\name, or as the text of its SID when Windows cannot find a name for
// it.
Result<std::string> processAccount() {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return fail(errorWith("OpenProcessToken", GetLastError()));
  UniqueHandle token(t);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return fail(errorWith("GetTokenInformation", GetLastError()));
  }
  // Points into buf, so buf must stay alive until both look-ups are done.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  WCHAR name[256], domain[256];
  DWORD nn = 256, dn = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nn, domain, &dn, &use)) return win::toUtf8(domain) + "\\" + win::toUtf8(name);
  LPWSTR text = nullptr;
  if (ConvertSidToStringSidW(sid, &text)) {
    std::string s = win::toUtf8(text);
    LocalFree(text);
    return s;
  }
  return fail(errorWith("LookupAccountSid", GetLastError()));
}

// For logs and messages, where an error would only be in the way; use processAccount to learn why
// the look-up failed.
std::string whoAmI() {
  auto a = processAccount();
  return a ? *a : "(unknown)";
}

}  // namespace quor::platform
