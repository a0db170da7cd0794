// The admin pipe on Windows: the named pipe with an access list for the system account,
// Administrators and the user at the console; overlapped I/O on the server so every wait
// has a time-out and can be cancelled; blocking I/O on the client.
#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/gofmt.h"
#include "platform/adminpipe.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

using win::UniqueHandle;

// Buffer sizes of each instance, and how many instances may exist.
constexpr DWORD kPipeBuffer = 65536;
constexpr DWORD kMaxInstances = 4;
// Read data, write data, read attributes and synchronize: what the console user may do.
constexpr DWORD kConsoleUserAccess = 0x100083;
// How long a cancelled operation may take to finish before its event is abandoned.
constexpr DWORD kCancelWaitMs = 10000;
// The server's flush waits at most this long for the client to read.
constexpr DWORD kFlushWaitMs = 20000;
// The account the privileged helper runs as: the system account.
const char* const kSystemAccountSid = "S-1-5-18";

DWORD timeoutMs(Duration timeout) {
  if (timeout <= Duration(0)) return INFINITE;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms < 1 ? 1 : ms);
}

// An overlapped operation's record and the bytes it reads into or writes from.
struct PendingOp {
  OVERLAPPED ov{};
  std::vector<char> bytes;
};

// The text form of the SID a token belongs to.
Result<std::string> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return fail(win::lastError("GetTokenInformation"));
  }
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return fail(win::lastError("ConvertSidToStringSid"));
  }
  std::string out = win::toUtf8(sid);
  LocalFree(sid);
  return out;
}

// Whether the process serving the pipe runs as the account. A service's token is closed
// to a standard user; then a server in session 0, where only services run, passes for
// the system account.
Result<void> checkServer(HANDLE pipe, const std::string& account) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return fail(win::lastError("GetNamedPipeServerProcessId"));
  UniqueHandle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE raw = nullptr;
  if (win::valid(proc) && OpenProcessToken(proc.get(), TOKEN_QUERY, &raw)) {
    UniqueHandle token(raw);
    auto sid = tokenUserSid(token.get());
    if (!sid) return fail(sid.error());
    if (*sid == account) return {};
    return fail(gofmt("the pipe is served by pid %d as %s, not as %s", pid, *sid, account));
  }
  DWORD session = 0;
  if (account == kSystemAccountSid && ProcessIdToSessionId(pid, &session) && session == 0) return {};
  return fail(gofmt("the pipe is served by pid %d, which does not run as %s", pid, account));
}

// One server-side connection on an instance the server owns.
class ServerConn final : public PipeConn {
 public:
  ServerConn(HANDLE h, HANDLE ev, std::atomic<bool>* cancelled, bool* abandoned)
      : h_(h), ev_(ev), cancelled_(cancelled), abandoned_(abandoned) {}
  ~ServerConn() override { DisconnectNamedPipe(h_); }

  Result<size_t> read(std::span<char> buf, Duration timeout) override {
    auto n = issue(timeout, buf.size(), [&](OVERLAPPED* ov, char* own, DWORD* got) {
      return ReadFile(h_, own, static_cast<DWORD>(buf.size()), got, ov);
    });
    if (n && *n > 0) std::copy_n(lastBytes_.data(), *n, buf.data());
    return n;
  }
  Result<size_t> write(std::string_view bytes, Duration timeout) override {
    return issue(timeout, bytes.size(), [&](OVERLAPPED* ov, char* own, DWORD* put) {
      std::copy(bytes.begin(), bytes.end(), own);
      return WriteFile(h_, own, static_cast<DWORD>(bytes.size()), put, ov);
    });
  }
  uint32_t peerPid() const override {
    ULONG pid = 0;
    return GetNamedPipeClientProcessId(h_, &pid) ? static_cast<uint32_t>(pid) : 0;
  }
  void cancel() override {
    cancelled_->store(true);
    CancelIoEx(h_, nullptr);
  }
  void flush() override {
    // On a thread of its own: a client that never reads would hold the flush forever.
    UniqueHandle t(CreateThread(nullptr, 0, flushThread, h_, 0, nullptr));
    if (!win::valid(t)) return;
    if (WaitForSingleObject(t.get(), kFlushWaitMs) != WAIT_OBJECT_0) {
      CancelSynchronousIo(t.get());
      WaitForSingleObject(t.get(), kCancelWaitMs);
    }
  }

  // The one issue-and-wait step of every overlapped operation. The operation reads into and
  // writes from bytes of its own, never the caller's: one that cannot be cancelled may
  // still complete after the caller has gone, so its record and bytes are then left to
  // the process rather than freed under it.
  template <class Op>
  Result<size_t> issue(Duration timeout, size_t size, Op op) {
    if (!ev_ || cancelled_->load()) return fail("the connection is closed");
    ResetEvent(ev_);
    auto pending = std::make_unique<PendingOp>();
    pending->ov.hEvent = ev_;
    pending->bytes.resize(size);
    DWORD n = 0;
    if (!op(&pending->ov, pending->bytes.data(), &n)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) return size_t{0};
      if (err != ERROR_IO_PENDING) return fail(win::systemError(err));
    }
    DWORD w = WaitForSingleObject(ev_, timeoutMs(timeout));
    if (w == WAIT_FAILED) return fail(errorf("waiting on the pipe: %w", win::lastError()));
    if (w == WAIT_TIMEOUT) {
      CancelIoEx(h_, &pending->ov);
      if (WaitForSingleObject(ev_, kCancelWaitMs) != WAIT_OBJECT_0) {
        ev_ = nullptr;  // abandoned: the operation may still write into it
        *abandoned_ = true;
        (void)pending.release();
        return fail("the pipe operation could not be cancelled");
      }
      GetOverlappedResult(h_, &pending->ov, &n, FALSE);
      return fail(gofmt("the other end went quiet for %s", timeout));
    }
    if (w != WAIT_OBJECT_0) return fail(gofmt("waiting on the pipe returned %#x", static_cast<unsigned>(w)));
    if (!GetOverlappedResult(h_, &pending->ov, &n, FALSE)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) return size_t{0};
      if (err == ERROR_OPERATION_ABORTED) return fail("the connection is closed");
      return fail(win::systemError(err));
    }
    lastBytes_ = std::move(pending->bytes);
    return static_cast<size_t>(n);
  }

 private:
  static DWORD WINAPI flushThread(LPVOID h) {
    FlushFileBuffers(static_cast<HANDLE>(h));
    return 0;
  }
  HANDLE h_;
  HANDLE ev_;
  std::atomic<bool>* cancelled_;
  bool* abandoned_;
  std::vector<char> lastBytes_;  // the bytes of the last operation that completed
};

class NamedPipeServer final : public PipeServer {
 public:
  explicit NamedPipeServer(HANDLE h) : h_(h), ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~NamedPipeServer() override {
    // An event abandoned by a connection stays with the process rather than be closed under a pending write.
    if (abandoned_) (void)ev_.release();
  }
  Result<std::unique_ptr<PipeConn>> accept(Duration timeout) override {
    if (cancelled_.load()) return std::unique_ptr<PipeConn>();
    ResetEvent(ev_.get());
    OVERLAPPED ov{};
    ov.hEvent = ev_.get();
    if (!ConnectNamedPipe(h_.get(), &ov)) {
      DWORD err = GetLastError();
      // Connected before the call; ERROR_NO_DATA: and already gone again, which the first
      // read reports as a hang-up.
      if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) return connection();
      if (err != ERROR_IO_PENDING) return std::unique_ptr<PipeConn>();
      DWORD w = WaitForSingleObject(ev_.get(), timeoutMs(timeout));
      DWORD n = 0;
      if (w != WAIT_OBJECT_0 || !GetOverlappedResult(h_.get(), &ov, &n, FALSE)) {
        CancelIoEx(h_.get(), &ov);
        GetOverlappedResult(h_.get(), &ov, &n, TRUE);
        return std::unique_ptr<PipeConn>();
      }
    }
    return connection();
  }
  void cancel() override {
    cancelled_.store(true);
    CancelIoEx(h_.get(), nullptr);
  }

 private:
  std::unique_ptr<PipeConn> connection() { return std::unique_ptr<PipeConn>(new ServerConn(h_.get(), ev_.get(), &cancelled_, &abandoned_)); }
  UniqueHandle h_;
  UniqueHandle ev_;
  std::atomic<bool> cancelled_{false};
  bool abandoned_ = false;
};

// The client's end: blocking reads and writes; the helper bounds the exchange.
class ClientConn final : public PipeConn {
 public:
  explicit ClientConn(HANDLE h) : h_(h) {}
  Result<size_t> read(std::span<char> buf, Duration) override {
    DWORD n = 0;
    if (!ReadFile(h_.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
      return fail(win::systemError(err, "ReadFile"));
    }
    return static_cast<size_t>(n);
  }
  Result<size_t> write(std::string_view bytes, Duration) override {
    DWORD n = 0;
    if (!WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) return size_t{0};
      return fail(win::systemError(err, "WriteFile"));
    }
    return static_cast<size_t>(n);
  }
  uint32_t peerPid() const override {
    ULONG pid = 0;
    return GetNamedPipeServerProcessId(h_.get(), &pid) ? static_cast<uint32_t>(pid) : 0;
  }
  void cancel() override { CancelIoEx(h_.get(), nullptr); }

 private:
  UniqueHandle h_;
};

}  // namespace

std::string adminPipeName() { return "\\\\.\\pipe\\halvoran-admin"; }

Result<std::unique_ptr<PipeServer>> newAdminPipe(const std::string& name, const std::string& consoleUser,
                                                 bool firstInstance) {
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  if (!consoleUser.empty()) sddl += gofmt("(A;;0x%x;;;%s)", kConsoleUserAccess, consoleUser);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::toWide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE h = CreateNamedPipeW(win::toWide(name).c_str(), open, mode, kMaxInstances, kPipeBuffer, kPipeBuffer, 0, &sa);
  DWORD err = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return fail(win::systemError(err, "CreateNamedPipe"));
  return std::unique_ptr<PipeServer>(new NamedPipeServer(h));
}

Result<std::string> consoleUserId() {
  DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) {
    return fail(errorf("nobody is signed in at the screen: %w", Error("no session is attached to the screen")));
  }
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(session, &raw)) {
    return fail(errorf("nobody is signed in at the screen: %w", win::lastError("WTSQueryUserToken")));
  }
  UniqueHandle token(raw);
  return tokenUserSid(token.get());
}

bool adminPipeReady(const std::string& name, Duration wait) {
  return WaitNamedPipeW(win::toWide(name).c_str(), timeoutMs(wait)) != 0;
}

std::string helperAccountId() { return kSystemAccountSid; }

Result<std::unique_ptr<PipeConn>> openAdminPipe(const std::string& name, const std::string& serverAccount) {
  // Identification level: the helper may learn who the client is but cannot act as it.
  HANDLE h = CreateFileW(win::toWide(name).c_str(), FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         0, nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::lastError("CreateFile", name));
  auto conn = std::unique_ptr<PipeConn>(new ClientConn(h));
  // Any process may make a pipe of this name first; nothing is sent to one that is not the helper's.
  if (auto ok = checkServer(h, serverAccount); !ok) return fail(ok.error());
  return conn;
}

}  // namespace quor::platform
