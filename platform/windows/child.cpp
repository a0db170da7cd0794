/*
 * Starts a child process with its error stream on a pipe, and its input on a second one if asked,
 * and returns an object that reads, feeds, waits for and ends it. startChild makes inheritable
 * pipes, takes the flag off the ends this process keeps, builds one quoted command line and gives
 * CreateProcessW an explicit list of handles. The child's own ends close here when startChild
 * returns, which is what lets readErr reach the end of the stream once no process holds the write
 * end. Destroying the returned object kills the child, so it must be kept for as long as the child
 * should run.
 */
#include "platform/child.h"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <vector>

#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

using win::UniqueHandle;

// One argument quoted the way the C runtime splits a command line back into arguments.
std::wstring quoteArg(const std::wstring& a) {
  // An empty argument still needs quotes, or it would vanish from the command line. Backslashes
  // alone need none: C:\dir\x passes through unchanged.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes are literal unless a quote follows, so a run is only counted until the next
    // character is known. Before a quote the run is doubled and one more escapes the quote: 2
    // backslashes and a quote become 5 and the quote. Before any other character the run is copied
    // as it was.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

class WinChild final : public Child {
 public:
  WinChild(UniqueHandle proc, int64_t pid, UniqueHandle err, UniqueHandle in)
      : proc_(std::move(proc)), pid_(pid), err_(std::move(err)), in_(std::move(in)) {}
  ~WinChild() override { kill(); }

  int64_t pid() const override { return pid_; }
  // The process handle stays open until this object goes, so the id is never reused meanwhile.
  void kill() override { TerminateProcess(proc_.get(), 1); }

  Result<size_t> readErr(std::span<char> buf) override {
    DWORD n = 0;
    if (ReadFile(err_.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) return n;
    DWORD code = GetLastError();
    // The pipe breaks when its last write end closes. That is the normal end of the stream, so it
    // is reported as 0 bytes and not as an error.
    if (code == ERROR_BROKEN_PIPE) return 0;
    return fail(win::systemError(code, "read"));
  }

  bool hasStdin() const override {
    std::lock_guard lk(mu_);
    return win::valid(in_);
  }

  Result<void> writeStdin(std::string_view data) override {
    // Held for the whole write, so two writers cannot interleave and closeStdin waits until the
    // data is gone or the write has failed.
    std::lock_guard lk(mu_);
    if (!win::valid(in_)) return fail("write |1: file already closed");
    while (!data.empty()) {
      DWORD n = 0;
      if (!WriteFile(in_.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
        return fail(win::lastError("write", "|1"));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  void closeStdin() override {
    std::lock_guard lk(mu_);
    // This is the only write end, as startChild keeps it from being inherited, so closing it gives
    // the child end-of-file on its input.
    in_.reset();
  }

  ChildExit wait() override {
    if (WaitForSingleObject(proc_.get(), INFINITE) != WAIT_OBJECT_0) return {false, 0, 0, win::lastError("wait").text()};
    DWORD code = 0;
    if (!GetExitCodeProcess(proc_.get(), &code)) return {false, 0, 0, win::lastError("GetExitCodeProcess").text()};
    // The code is widened without a sign, so 0xC0000005 comes out as 3221225477. A child ended by
    // kill() reports 1.
    return {true, static_cast<int64_t>(code), 0, ""};
  }

 private:
  UniqueHandle proc_;
  const int64_t pid_;
  UniqueHandle err_;
  mutable std::mutex mu_;
  UniqueHandle in_;
};

// The environment block for a child: this process's variables, with the options' in place
// of any of the same name (names compare without regard to case, as Windows does).
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> add;
  for (const auto& [n, v] : extra) add.emplace_back(win::toWide(n), win::toWide(v));
  auto sameName = [](std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // Entries end in a null and an empty entry ends the block, hence the step of length plus one.
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring_view kv(e);
      // Entries such as "=C:=C:\dir" start with "=": their name runs to the second one.
      std::wstring_view name = kv.substr(0, kv.find(L'=', 1));
      bool replaced = std::any_of(add.begin(), add.end(), [&](const auto& a) { return sameName(a.first, name); });
      if (!replaced) block.append(kv).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [n, v] : add) block.append(n).append(L"=").append(v).push_back(L'\0');
  // The second null in a row ends the block, as in A=1, null, B=2, null, null.
  block.push_back(L'\0');
  return block;
}

// The read end comes first, the write end second. Both start out inheritable, so the caller must
// clear the flag on the end it keeps.
Result<std::pair<UniqueHandle, UniqueHandle>> makePipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return fail(win::lastError("CreatePipe"));
  return std::make_pair(UniqueHandle(r), UniqueHandle(w));
}

}  // namespace

Result<std::unique_ptr<Child>> startChild(const std::string& program, const std::vector<std::string>& args,
                                          const ChildOptions& opts) {
  auto err = makePipe();
  if (!err) return fail(err.error());
  SetHandleInformation(err->first.get(), HANDLE_FLAG_INHERIT, 0);
  std::pair<UniqueHandle, UniqueHandle> in;
  if (opts.pipeStdin) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
    SetHandleInformation(in.second.get(), HANDLE_FLAG_INHERIT, 0);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr));
  if (!win::valid(nul)) return fail(win::lastError("open", "NUL"));

  std::wstring cmd = quoteArg(win::toWide(program));
  for (const auto& a : args) cmd += L" " + quoteArg(win::toWide(a));

  HANDLE stdinH = opts.pipeStdin ? in.first.get() : nul.get();
  HANDLE stdoutH = opts.mergeStdout ? err->second.get() : nul.get();
  // Only these handles reach the child, whatever else the process has open as inheritable.
  std::vector<HANDLE> inherit{err->second.get(), nul.get()};
  if (opts.pipeStdin) inherit.push_back(in.first.get());
  SIZE_T size = 0;
  // This call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrStore(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(win::lastError("InitializeProcThreadAttributeList"));
  // The list keeps a pointer to the handles, not a copy, so inherit must stay alive and unchanged
  // until the list is deleted. Each handle in it must itself be inheritable, which is why NUL is
  // opened with sa.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(), inherit.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = stdinH;
  si.StartupInfo.hStdOutput = stdoutH;
  si.StartupInfo.hStdError = err->second.get();
  si.lpAttributeList = attrs;
  // lpDesktop points into this string, so it has to outlive the CreateProcessW call.
  std::wstring desktop = win::toWide(opts.desktop);
  if (!desktop.empty()) si.StartupInfo.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  std::wstring env;
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (!opts.env.empty()) {
    env = environmentBlock(opts.env);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  // CreateProcessW may write into the command line, so it gets a mutable buffer. Inheritance must
  // be TRUE for the handle list to take effect. A null environment gives the child a copy of this
  // process's own.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env.empty() ? nullptr : env.data(), nullptr,
                           &si.StartupInfo, &pi);
  // Read before the list is deleted, as that call could replace the code.
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(win::systemError(code, "exec", program));
  CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(UniqueHandle(pi.hProcess), static_cast<int64_t>(pi.dwProcessId),
                                    std::move(err->first), std::move(in.second));
}

}  // namespace quor::platform
