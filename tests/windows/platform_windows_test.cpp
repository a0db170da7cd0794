// Exercises the Windows backend of the platform layer for real: files in a temp folder,
// named mutexes, the execution state, the job object with a child and a grandchild, the
// standard handles of a child, what the system says about itself, the watched children
// the encoder runs as, the loopback UDP receiver and processor time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <winsock2.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include "common/log.h"
#include "platform/child.h"
#include "platform/fileaccess.h"
#include "platform/cputime.h"
#include "platform/fs.h"
#include "platform/input.h"
#include "platform/instance.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/system.h"
#include "platform/udp.h"
#include "platform/windows/wide.h"
#include "tests/windows/checks.h"

namespace fs = std::filesystem;
using namespace quor;

namespace {

using wintest::check;
using wintest::failed;
using wintest::passed;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
std::string utf8(const fs::path& p) { return platform::win::pathText(p); }

// A folder under the temp folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("quor-wintest-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(std::wstring_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A started copy of this program; its handles close with it.
struct Child {
  PROCESS_INFORMATION pi{};
  ~Child() {
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
  }
};

bool startSelf(const std::wstring& args, Child& child) {
  auto self = platform::ownExecutable();
  if (!self) return false;
  std::wstring cmd = L"\"" + self->native() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(self->c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &child.pi) != 0;
}

// Longer than any child role needs; a child still running then has hung.
constexpr DWORD kChildDeadlineMs = 60000;

// Runs this program with the arguments: the child's exit status, or -1 when it could not
// be started or did not end in time.
int runSelf(const std::wstring& args) {
  Child child;
  if (!startSelf(args, child)) return -1;
  if (WaitForSingleObject(child.pi.hProcess, kChildDeadlineMs) != WAIT_OBJECT_0) {
    TerminateProcess(child.pi.hProcess, 1);
    return -1;
  }
  DWORD code = 1;
  GetExitCodeProcess(child.pi.hProcess, &code);
  return static_cast<int>(code);
}

// ---- child roles ----

// Sends its standard output and error to the file, then writes through both the C runtime
// and the system's standard handles.
int childRedirect(const fs::path& out) {
  if (!platform::redirectStdio(out)) return 2;
  std::printf("printf-out\n");
  std::fprintf(stderr, "printf-err\n");
  std::fflush(stdout);
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "win32-out\n", 10, &n, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "win32-err\n", 10, &n, nullptr);
  return 0;
}

// Joins the kill-on-close job, starts a long-sleeping grandchild, writes its id to the
// file and exits: the grandchild must end with it.
int childJobParent(const fs::path& pidFile) {
  platform::killChildrenWithUs();
  if (!platform::childrenDieWithUs()) return 2;
  // (The limits are not read back: Wine answers that query with zeros. The grandchild's
  // end below is the proof.)
  Child grandchild;
  if (!startSelf(L"child-sleep", grandchild)) return 3;
  BOOL inJob = FALSE;
  if (!IsProcessInJob(grandchild.pi.hProcess, nullptr, &inJob) || !inJob) {
    TerminateProcess(grandchild.pi.hProcess, 1);
    return 4;
  }
  if (!writeFile(pidFile, std::to_string(grandchild.pi.dwProcessId), 0644)) return 5;
  return 0;
}

// Stands in for an ffmpeg that talks on its error stream: writes the text there, then
// everything that arrives on its standard input, and exits with 7.
int childEcho(const std::wstring& text) {
  std::fprintf(stderr, "%s\n", platform::win::toUtf8(text).c_str());
  char buf[256];
  DWORD n = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) std::fwrite(buf, 1, n, stderr);
  std::fflush(stderr);
  return 7;
}

// Stands in for an ffmpeg run: lives until killed, or a minute at most.
int childSleep() {
  Sleep(kChildDeadlineMs);
  return 0;
}

// ---- tests ----

void testFiles(const TempDir& dir) {
  fs::path state = dir / L"state.json";
  CHECK(!fileExists(state));
  CHECK(writeFileReplace(state, "first", 0600).has_value());
  CHECK_EQ(readFile(state).value_or("?"), std::string("first"));
  CHECK(writeFileReplace(state, std::string(100000, 'x'), 0600).has_value());
  CHECK_EQ(readFile(state).value_or("?"), std::string(100000, 'x'));
  CHECK(writeFileReplace(state, "", 0600).has_value());
  CHECK_EQ(readFile(state).value_or("?"), std::string());
  CHECK(!fileExists(dir / L"state.json.new"));

  // Replacing a file that is open for appending and being read: the log and its tail.
  fs::path log = dir / L"held.log";
  auto held = openAppend(log, 0600);
  CHECK(held.has_value());
  if (held) {
    std::fputs("line 1\nline 2\n", *held);
    std::fflush(*held);
    CHECK_EQ(readFileTail(log, 7).value_or(FileTail{}).bytes, std::string("line 2\n"));
    CHECK(renameFile(log, dir / L"held.log.1").has_value());
    CHECK(fileExists(dir / L"held.log.1"));
    std::fclose(*held);
  }

  CHECK(writeFile(dir / L"gone.txt", "x", 0600).has_value());
  CHECK(removeFile(dir / L"gone.txt").has_value());
  CHECK(!fileExists(dir / L"gone.txt"));
  CHECK(removeFile(dir / L"gone.txt").has_value());

  // A path with characters beyond Latin-1 goes to the system and back into messages intact.
  fs::path wide = dir / L"caf\u00e9-\u6587\u4ef6.txt";
  CHECK(writeFileReplace(wide, "\xc3\xa9", 0600).has_value());
  CHECK_EQ(readFile(wide).value_or("?"), std::string("\xc3\xa9"));
  CHECK(endsWith(utf8(wide), "caf\xc3\xa9-\xe6\x96\x87\xe4\xbb\xb6.txt"));
}

void testFileErrors(const TempDir& dir) {
  fs::path missing = dir / L"missing.txt";
  fs::path noFolder = dir / L"no-such-folder" / L"f.txt";
  fs::path wideMissing = dir / L"\u00e9t\u00e9.txt";
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
    std::string prefix;
    bool notExist;
  };
  auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return fail(r.error());
  };
  const std::vector<Case> cases = {
      {"read missing", [&] { return drop(readFile(missing)); }, "open " + utf8(missing) + ": ", true},
      {"read missing utf-8", [&] { return drop(readFile(wideMissing)); }, "open " + utf8(wideMissing) + ": ", true},
      {"tail missing", [&] { return drop(readFileTail(missing, 10)); }, "open " + utf8(missing) + ": ", true},
      {"write in missing folder", [&] { return writeFile(noFolder, "x", 0600); }, "open " + utf8(noFolder) + ": ",
       true},
      {"replace in missing folder", [&] { return writeFileReplace(noFolder, "x", 0600); },
       "open " + utf8(noFolder) + ".new: ", true},
      {"rename missing", [&] { return renameFile(missing, dir / L"to.txt"); },
       "rename " + utf8(missing) + " " + utf8(dir / L"to.txt") + ": ", true},
      {"times of missing", [&] { return setFileTimes(missing, std::chrono::system_clock::now()); },
       "chtimes " + utf8(missing) + ": ", true},
      {"append in missing folder", [&] { return drop(openAppend(noFolder, 0600)); },
       "open " + utf8(noFolder) + ": ", true},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    check(!r, std::string(c.name) + ": fails", __LINE__);
    if (r) continue;
    const std::string& text = r.error().text();
    check(startsWith(text, c.prefix) && text.size() > c.prefix.size(),
          std::string(c.name) + ": text " + quote(text) + " starts with " + quote(c.prefix), __LINE__);
    check(text.find_first_of("\r\n") == std::string::npos, std::string(c.name) + ": one line", __LINE__);
    check(r.error().notExist() == c.notExist, std::string(c.name) + ": notExist", __LINE__);
  }
  CHECK(!fileExists(noFolder.parent_path()));
}

void testTail(const TempDir& dir) {
  fs::path file = dir / L"tail.txt";
  struct Case {
    std::string content;
    uint64_t maxBytes;
    std::string bytes;
    uint64_t start;
  };
  const Case cases[] = {
      {"0123456789", 4, "6789", 6},   {"0123456789", 10, "0123456789", 0},
      {"0123456789", 100, "0123456789", 0}, {"", 5, "", 0},
      {"0123456789", 0, "", 10},
      {std::string(200000, 'a') + "end", 3, "end", 200000},
  };
  for (const auto& c : cases) {
    CHECK(writeFile(file, c.content, 0600).has_value());
    auto t = readFileTail(file, c.maxBytes);
    CHECK(t.has_value());
    if (!t) continue;
    CHECK_EQ(t->bytes, c.bytes);
    CHECK_EQ(t->start, c.start);
  }
}

void testFileTimes(const TempDir& dir) {
  fs::path file = dir / L"times.txt";
  CHECK(writeFile(file, "x", 0600).has_value());
  // 2001-09-09 01:46:40.5 UTC, one billion and a half seconds after the Unix epoch.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000000000500));
  CHECK(setFileTimes(file, when).has_value());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  CHECK(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  auto ticks = [](FILETIME ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; };
  const uint64_t want = 116444736000000000ull + 10000000005000000ull;  // 100 ns ticks since 1601
  CHECK_EQ(ticks(data.ftLastWriteTime), want);
  CHECK_EQ(ticks(data.ftLastAccessTime), want);
}

void testAppend(const TempDir& dir) {
  fs::path log = dir / L"append.log";
  for (const char* line : {"one\n", "two\n"}) {
    auto f = openAppend(log, 0600);
    CHECK(f.has_value());
    if (!f) continue;
    std::fputs(line, *f);
    std::fclose(*f);
  }
  // Lines end in "\n" alone: the stream is binary.
  CHECK_EQ(readFile(log).value_or("?"), std::string("one\ntwo\n"));
}

void testNamedLock() {
  std::string name = "quor-wintest-" + std::to_string(GetCurrentProcessId());
  CHECK_EQ(platform::holdNamedLock(name).value_or(false), true);
  CHECK_EQ(platform::holdNamedLock(name).value_or(true), false);
  CHECK_EQ(platform::holdNamedLock(name + "-other").value_or(false), true);
  // Held in the session's namespace under the name given.
  HANDLE again = OpenMutexW(SYNCHRONIZE, FALSE, platform::win::toWide("Local\\" + name).c_str());
  CHECK(again != nullptr);
  if (again) CloseHandle(again);
}

void testStayAwake() {
  // SetThreadExecutionState answers with the state in force before the call.
  platform::beginStayAwake();
  CHECK_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED), 0x80000003ul);
  platform::endStayAwake();
  CHECK_EQ(SetThreadExecutionState(ES_CONTINUOUS), 0x80000000ul);
}

void testSystem() {
  auto exe = platform::ownExecutable();
  CHECK(exe.has_value());
  if (exe) {
    CHECK(exe->is_absolute());
    CHECK(endsWith(utf8(*exe), ".exe"));
    CHECK(fileExists(*exe));
  }
  auto host = platform::hostName();
  CHECK(host.has_value() && !host->empty());
  auto home = platform::homeDir();
  CHECK(home.has_value() && fs::is_directory(*home));

  CHECK(SetEnvironmentVariableW(L"QUOR_WINTEST", L"caf\u00e9"));
  CHECK_EQ(platform::getEnv("QUOR_WINTEST"), std::string("caf\xc3\xa9"));
  CHECK(SetEnvironmentVariableW(L"QUOR_WINTEST", nullptr));
  CHECK_EQ(platform::getEnv("QUOR_WINTEST"), std::string());
  (void)platform::isElevated();  // either answer is right; it must not fail

  auto facts = platform::machineFacts();
  CHECK_EQ(facts.osName, std::string("Windows"));
  CHECK(facts.osMajor >= 6);
  CHECK(facts.osBuild > 0);
  std::printf("machine: cpu %s, os %d.%d build %d, sse4.2 %d popcnt %d avx %d avx2 %d\n",
              quote(facts.cpuName).c_str(), facts.osMajor, facts.osMinor, facts.osBuild, facts.sse42,
              facts.popcnt, facts.avx, facts.avx2);
}

void testDpiAndScreen() {
  LogCapture logs;
  platform::setDpiAware();
  const std::vector<std::string> known = {"dpi: per-monitor (shcore)", "dpi: system-wide (legacy)",
                                          "dpi: no awareness API available; coordinates may be scaled"};
  for (const auto& m : logs.messages()) {
    bool ok = startsWith(m, "dpi: per-monitor-v2 refused (") || std::find(known.begin(), known.end(), m) != known.end();
    check(ok, "dpi log line " + quote(m), __LINE__);
  }
  auto screen = platform::primaryScreenSize();
  if (screen) {
    CHECK(screen->width > 0 && screen->height > 0);
  } else {
    CHECK(startsWith(screen.error().text(), "GetSystemMetrics: "));
  }
}

void testErrorText() {
  Error e = platform::win::systemError(ERROR_FILE_NOT_FOUND, "open", "x");
  CHECK(startsWith(e.text(), "open x: ") && e.text().size() > 8);
  CHECK(e.notExist());
  CHECK(e.text().find_first_of("\r\n") == std::string::npos);
  CHECK(!platform::win::systemError(ERROR_ACCESS_DENIED, "open", "x").notExist());
  // Bad UTF-8 turns into replacement characters, never into a failure.
  CHECK_EQ(platform::win::toUtf8(platform::win::toWide("a\xff" "b")), std::string("a\xef\xbf\xbd" "b"));
}

void testRedirect(const TempDir& dir) {
  fs::path out = dir / L"stdio out.txt";
  CHECK(writeFile(out, "left over from before\n", 0600).has_value());
  CHECK_EQ(runSelf(L"child-redirect \"" + out.native() + L"\""), 0);
  std::string got = readFile(out).value_or("");
  for (const char* want : {"printf-out\n", "printf-err\n", "win32-out\n", "win32-err\n"}) {
    check(got.find(want) != std::string::npos, "redirected output holds " + quote(want) + ": " + quote(got),
          __LINE__);
  }
  CHECK(got.find("left over") == std::string::npos);
}

void testKillJob(const TempDir& dir) {
  fs::path pidFile = dir / L"grandchild.pid";
  CHECK_EQ(runSelf(L"child-job-parent \"" + pidFile.native() + L"\""), 0);
  auto text = readFile(pidFile);
  CHECK(text.has_value());
  if (!text) return;
  DWORD pid = static_cast<DWORD>(std::strtoul(text->c_str(), nullptr, 10));
  CHECK(pid != 0);
  // A process that cannot be opened any more has ended already.
  platform::win::UniqueHandle grandchild(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  bool ended = !grandchild || WaitForSingleObject(grandchild.get(), kChildDeadlineMs / 6) == WAIT_OBJECT_0;
  check(ended, "the grandchild ends with the process that joined the job", __LINE__);
  if (!ended) TerminateProcess(grandchild.get(), 1);
}

// Everything a watched child writes to its error pipe, until the pipe closes.
std::string readAllErr(platform::Child& c) {
  std::string out;
  char buf[512];
  for (;;) {
    auto n = c.readErr(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

void testWatchedChild() {
  auto self = platform::ownExecutable();
  CHECK(self.has_value());
  if (!self) return;
  std::string program = utf8(*self);
  {
    platform::ChildOptions o;
    o.pipeStdin = true;
    auto c = platform::startChild(program, {"child-echo", "from the child"}, o);
    CHECK(c.has_value());
    if (!c) return;
    CHECK((*c)->hasStdin());
    CHECK((*c)->writeStdin("from the parent\n").has_value());
    (*c)->closeStdin();
    std::string err = readAllErr(**c);
    check(err.find("from the child") != std::string::npos && err.find("from the parent") != std::string::npos,
          "the error pipe holds both texts: " + quote(err), __LINE__);
    auto end = (*c)->wait();
    CHECK(end.exited);
    CHECK_EQ(end.code, int64_t{7});
  }
  {
    auto c = platform::startChild(program, {"child-sleep"});
    CHECK(c.has_value());
    if (!c) return;
    CHECK(!(*c)->hasStdin());
    auto t0 = std::chrono::steady_clock::now();
    (*c)->kill();
    (*c)->kill();  // any number of times
    auto end = (*c)->wait();
    CHECK(!end.success());
    CHECK(std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kChildDeadlineMs / 2));
    (*c)->kill();  // and after the wait
  }
  auto missing = platform::startChild("C:\\no such folder\\ffmpeg.exe", {});
  CHECK(!missing.has_value());
}

void testLoopbackUdp() {
  auto rx = platform::openLoopbackUdp(8 << 20);
  CHECK(rx.has_value());
  if (!rx) return;
  CHECK((*rx)->port() > 0);
  SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u_short>((*rx)->port()));
  const char datagram[] = "rtp-ish";
  sendto(tx, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  uint8_t buf[2048];
  auto n = (*rx)->recv(buf);
  CHECK(n.has_value());
  CHECK_EQ(n.value_or(0), sizeof datagram);
  closesocket(tx);
  // A receiver blocked in another thread wakes when shut down.
  std::thread reader([&] {
    auto r = (*rx)->recv(buf);
    check(!r.has_value(), "recv fails once shut down", __LINE__);
  });
  Sleep(100);
  (*rx)->shutDown();
  (*rx)->shutDown();
  reader.join();
  // Once shut down, a late read touches no socket: a socket opened meanwhile (which may
  // get the same handle value if the old one had been closed) keeps its datagram.
  SOCKET other = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int atLen = sizeof at;
  CHECK(bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0);
  CHECK(getsockname(other, reinterpret_cast<sockaddr*>(&at), &atLen) == 0);
  SOCKET tx2 = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sendto(tx2, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  closesocket(tx2);
  check(!(*rx)->recv(buf).has_value(), "a read after shutdown fails at once", __LINE__);
  u_long nonBlocking = 1;
  ioctlsocket(other, FIONBIO, &nonBlocking);
  Sleep(50);
  int got = ::recv(other, reinterpret_cast<char*>(buf), sizeof buf, 0);
  CHECK_EQ(got, static_cast<int>(sizeof datagram));
  closesocket(other);
}

void testProcessCPU() {
  auto before = platform::processCPU(static_cast<int64_t>(GetCurrentProcessId()));
  CHECK(before.has_value());
  volatile double x = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto after = platform::processCPU(static_cast<int64_t>(GetCurrentProcessId()));
  CHECK(after.has_value());
  if (before && after) CHECK(*after > *before);
  CHECK(platform::logicalCPUs() >= 1);
}

// The records reach SendInput whole: an absolute move to the middle of the screen puts
// the pointer there (Wine's own desktop stands in for a real one).
void testInput() {
  auto& dev = platform::systemInput();
  auto screen = dev.screenSize();
  CHECK(screen.has_value());
  if (!screen || screen->width < 2 || screen->height < 2) return;
  platform::MouseInput move;
  move.Dx = 32768;
  move.Dy = 32768;
  move.Flags = platform::kMouseMove | platform::kMouseAbsolute;
  auto out = dev.sendMouse(std::span(&move, 1));
  CHECK_EQ(out.accepted, 1u);
  CHECK(!out.error.has_value());
  auto at = dev.cursorPos();
  CHECK(at.has_value());
  if (at) {
    check(std::abs(at->x - screen->width / 2) <= 1 && std::abs(at->y - screen->height / 2) <= 1,
          gofmt("the pointer is in the middle of %dx%d: %d,%d", screen->width, screen->height, at->x, at->y), __LINE__);
  }
  CHECK(dev.setCursorPos({10, 20}).has_value());
  auto moved = dev.cursorPos();
  CHECK(moved && moved->x == 10 && moved->y == 20);
}

}  // namespace

// The shared folders' file access: final paths, new files, folder listings, and the
// identity file work takes on in system mode.
void testFileAccess(const TempDir& dir) {
  using namespace quor::platform;
  std::string base = utf8((dir / L".").parent_path());
  CHECK(pathsIgnoreCase());
  CHECK(isPathSeparator('/') && isPathSeparator('\\'));
  CHECK_EQ(absoluteClean("C:\\a\\b\\..\\c\\"), std::string("C:\\a\\c"));
  CHECK_EQ(absoluteClean("C:/a/./b"), std::string("C:\\a\\b"));
  CHECK_EQ(absoluteClean("C:\\"), std::string("C:\\"));

  CHECK(makeFolders(base + "\\share\\sub\\deeper").has_value());
  auto root = finalPath(base + "\\share");
  CHECK(root.has_value());
  auto viaDots = finalPath(base + "\\share\\sub\\..");
  CHECK(root && viaDots && *viaDots == *root);
  CHECK(root && !startsWith(*root, "\\\\?\\"));
  auto missing = finalPath(base + "\\nope");
  CHECK(!missing && startsWith(missing.error().text(), "open "));
  CHECK(missing.error().notExist());

  std::string file = base + "\\share\\b.txt";
  CHECK_EQ(pathExists(file).value_or(true), false);
  auto f = OpenFile::createNew(file);
  CHECK(f.has_value());
  if (f) {
    std::string data = "hello";
    CHECK(f->writeAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())).has_value());
    auto where = f->finalPath();
    CHECK(where && endsWith(*where, "\\b.txt"));
    CHECK(f->close().has_value());
  }
  CHECK(!OpenFile::createNew(file).has_value());
  CHECK_EQ(pathExists(file).value_or(false), true);
  auto r = OpenFile::openRead(file);
  CHECK(r.has_value());
  if (r) {
    uint8_t buf[16];
    CHECK_EQ(r->read(buf).value_or(0), size_t{5});
    CHECK_EQ(r->read(buf).value_or(9), size_t{0});
    CHECK_EQ(r->info().value_or(FileInfo{}).size, int64_t{5});
  }
  CHECK(OpenFile::createNew(base + "\\share\\A.txt").has_value());
  auto folder = OpenFolder::open(base + "\\share");
  CHECK(folder.has_value());
  if (folder) {
    CHECK_EQ(folder->names().value_or(std::vector<std::string>{}), (std::vector<std::string>{"A.txt", "b.txt", "sub"}));
    CHECK(folder->entryInfo("sub").value_or(FileInfo{}).dir);
    CHECK_EQ(folder->entryInfo("b.txt").value_or(FileInfo{}).size, int64_t{5});
    CHECK(!folder->entryInfo("b.txt").value_or(FileInfo{}).link);
  }
  CHECK(!OpenFolder::open(file).has_value());
  CHECK(deleteFile(file).has_value());
  CHECK(deleteFile(file).has_value());  // already gone
  CHECK(ownProcessId() == static_cast<int64_t>(GetCurrentProcessId()));

  // Without a service's rights the person's token is out of reach; the error says where.
  auto who = signedInUser();
  if (!who) {
    const std::string& t = who.error().text();
    CHECK(startsWith(t, "this agent's session: ") || startsWith(t, "the token of the person signed in to session ") ||
          startsWith(t, "whose token: "));
  }
}

// The access list a file has, in the security descriptor string form.
std::string fileDacl(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return "<unreadable>";
  }
  LPWSTR text = nullptr;
  std::string out = "<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = quor::platform::win::toUtf8(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::string ownSidText() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
  std::string out = quor::platform::win::toUtf8(sid);
  LocalFree(sid);
  return out;
}

// A file written with mode 0600 (the configuration, the identity, the state files) is
// its owner's alone: a protected list for this account, the system account and
// Administrators, nothing passed down from the folder; a 0644 file keeps the folder's.
void testOwnerOnlyFiles(const TempDir& dir) {
  const std::string want = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + ownSidText() + ")";
  struct Case {
    const wchar_t* name;
    std::function<bool(const fs::path&)> write;
  };
  const Case cases[] = {
      {L"new-0600.json", [](const fs::path& p) { return writeFile(p, "token", 0600).has_value(); }},
      {L"replaced-0600.json", [](const fs::path& p) { return writeFileReplace(p, "token", 0600).has_value(); }},
      {L"existing-0600.json",
       [](const fs::path& p) { return writeFile(p, "old", 0644).has_value() && writeFile(p, "token", 0600).has_value(); }},
      {L"append-0600.log",
       [](const fs::path& p) {
         auto f = openAppend(p, 0600);
         if (!f) return false;
         std::fclose(*f);
         return true;
       }},
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    CHECK(c.write(p));
    std::string got = fileDacl(p);
    std::printf("%ls: %s\n", c.name, got.c_str());
    if (!quor::wintest::underWine()) {
      CHECK_EQ(got, want);
      continue;
    }
    // Wine keeps no access list of a file; it shows one made from the file's Unix mode,
    // which must then give nobody but the owner and the system account any right.
    CHECK(got.find(";;;WD)") == std::string::npos && got.find(";;;BU)") == std::string::npos &&
          got.find(";;;AU)") == std::string::npos);
  }
  if (quor::wintest::underWine()) {
    std::printf("note: Wine keeps no file access lists; the exact protected list is checked on Windows only\n");
  }
  fs::path open = dir / L"open-0644.txt";
  CHECK(writeFile(open, "x", 0644).has_value());
  CHECK(fileDacl(open).rfind("D:P", 0) != 0);
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2) {
    std::wstring_view role = argv[1];
    if (role == L"child-redirect" && argc == 3) return childRedirect(argv[2]);
    if (role == L"child-job-parent" && argc == 3) return childJobParent(argv[2]);
    if (role == L"child-sleep") return childSleep();
    if (role == L"child-echo" && argc == 3) return childEcho(argv[2]);
    std::fprintf(stderr, "unknown arguments\n");
    return 2;
  }
  {
    TempDir dir;
    testFiles(dir);
    testFileErrors(dir);
    testTail(dir);
    testAppend(dir);
    testFileTimes(dir);
    testFileAccess(dir);
    testOwnerOnlyFiles(dir);
    testNamedLock();
    testStayAwake();
    testSystem();
    testDpiAndScreen();
    testErrorText();
    testRedirect(dir);
    testKillJob(dir);
    testWatchedChild();
    testLoopbackUdp();
    testProcessCPU();
    testInput();
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
