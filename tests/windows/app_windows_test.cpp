// The desktop app's Windows build under Wine: its address rules compile and hold there;
// with no web view runtime (Wine has none) it sends the company's address, or the public
// site, to the default browser and ends without a window; with a runtime whose web view
// does not start (a stand-in loader) it opens its window, makes the web view host through
// its own COM handler, and on the failure sends the address to the browser and ends with
// 1; and with the stand-in as a whole runtime (tests/windows/webview_standin.cpp) the
// app's own handlers answer the page's messages, navigations of the document and its
// frames, new windows, permissions and full screen, and the system menu's commands.
// Wine's browser launcher is switched off for the run (scripts/test-windows); the web and
// mail schemes are pointed at this program ("--record"), which writes down the arguments
// the shell gave it, so nothing leaves the machine and the test sees what the shell saw.
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/account.h"
#include "app/core/brand.h"
#include "platform/fs.h"
#include "tests/windows/checks.h"

using namespace quor;
using namespace quor::wintest;

namespace {

std::filesystem::path localAppData() {
  PWSTR p = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p))) return {};
  std::filesystem::path out(p);
  CoTaskMemFree(p);
  return out;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// "--record": started by the shell for an address; writes its arguments, one line, each
// between [ ], to the file QUOR_OPENED names.
int recordOpen(int argc, wchar_t** argv) {
  wchar_t path[1024];
  DWORD n = GetEnvironmentVariableW(L"QUOR_OPENED", path, static_cast<DWORD>(std::size(path)));
  if (n == 0 || n >= std::size(path)) return 2;
  std::string line;
  for (int i = 2; i < argc; ++i) line += "[" + utf8(argv[i]) + "]";
  line += "\n";
  FILE* f = _wfopen(path, L"ab");
  if (!f) return 2;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return 0;
}

// Points a scheme's "open" command at this program in recording mode; the command that
// was there before, to put back.
std::wstring pointScheme(const std::wstring& scheme, const std::wstring& command) {
  std::wstring key = L"Software\\Classes\\" + scheme + L"\\shell\\open\\command";
  HKEY k = nullptr;
  std::wstring before;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS) {
    return before;
  }
  wchar_t old[2048];
  DWORD size = sizeof old;
  if (RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) before = old;
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return before;
}

// Runs Halvoran.exe beside this program to its end; its exit code, or -1.
int runApp(const std::filesystem::path& exe) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

// Whether the lines hold each wanted line, in this order.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want, std::string* missing) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) {
      *missing = w;
      return false;
    }
    ++at;
  }
  return true;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The page's side of the app, played by the stand-in runtime: each case is the events it
// plays and what must follow, in the stand-in's record (the app's calls and the answers
// its handlers gave) and in what the shell was given to open.
void handlersAnswer(const std::filesystem::path& folder, const std::filesystem::path& data, const std::filesystem::path& self) {
  const std::string company = "http://127.0.0.1:9/", next = "http://localhost:9/";
  struct Case {
    std::vector<std::string> events;
    std::vector<std::string> record;  // lines that must appear, in this order
    std::vector<std::string> opened;  // what the shell was given, one line per open
  } cases[] = {
      // The first page, the settings and the scripts.
      {{}, {"CreateEnvironment " + utf8((data / L"WebView2").wstring()), "CreateController", "setting IsStatusBarEnabled=0",
            "setting AreDevToolsEnabled=0", "setting IsSwipeNavigationEnabled=0", "AddScript script-1", "AddScript script-2",
            "Navigate " + company + " followed"}, {}},
      // Frames: other schemes refused; a link a person follows to another site goes out;
      // a frame's own navigation stays.
      {{"frame\tscript\tfile:///C:/windows/win.ini", "frame\tscript\tms-settings:privacy",
        "frame\tuser\thttps://example.org/framed", "frame\tscript\thttps://example.org/embed"},
       {"frame file:///C:/windows/win.ini cancelled", "frame ms-settings:privacy cancelled",
        "frame https://example.org/framed cancelled", "frame https://example.org/embed followed"},
       {"[https://example.org/framed]"}},
      // New windows: never a popup; web addresses go out, others are refused.
      {{"newwindow\tuser\thttps://example.org/form?a=1", "newwindow\tscript\tfile:///C:/x", "newwindow\tuser\tmyapp://x"},
       {"newwindow https://example.org/form?a=1 handled", "newwindow file:///C:/x handled", "newwindow myapp://x handled"},
       {"[https://example.org/form?a=1]"}},
      // The document's navigations.
      {{"navigate\tscript\tjavascript:alert(1)", "navigate\tuser\thttps://example.org/away",
        "navigate\tuser\t" + company + "inside"},
       {"navigate javascript:alert(1) cancelled", "navigate https://example.org/away cancelled",
        "navigate " + company + "inside followed"},
       {"[https://example.org/away]"}},
      // Clipboard reading for the company's origin only; other permissions left alone.
      {{"permission\t6\t" + company, "permission\t6\thttps://example.org/", "permission\t1\t" + company},
       {"permission " + company + " state=1", "permission https://example.org/ state=2", "permission " + company + " state=0"},
       {}},
      // A link with quotes and blanks reaches the shell as one argument.
      {{R"(message	-	{"open":"mailto:someone@example.org?subject=a \"b\" c"})", R"(message	-	{"open":"file:///C:/x"})"},
       {}, {"[mailto:someone@example.org?subject=a%20%22b%22%20c]"}},
      // Full screen on and off.
      {{"fullscreen\t1", "fullscreen\t0"}, {"fullscreen 1 popup", "fullscreen 0 framed"}, {}},
      // A new address from the start page: the old company's script goes, the new one's
      // comes.
      {{"menu\t16", R"(message	about:blank	{"account":"http://localhost:9"})", "scripts"},
       {"NavigateToString <!doctype html> followed", "RemoveScript script-2", "AddScript script-3", "Navigate " + next + " followed"},
       {}},
      // Two changes while the runtime is slow to hand out script ids: a script removed
      // before its id came is removed when it comes.
      {{"hold", "menu\t16", R"(message	about:blank	{"account":"http://localhost:8"})", "menu\t16",
        R"(message	about:blank	{"account":"http://localhost:9"})", "release", "scripts"},
       {"RemoveScript script-3", "AddScript script-4", "AddScript script-5", "RemoveScript script-4"},
       {}},
      // The start page left by another way (the back button): its requests are over.
      {{"menu\t16", "navigate\tscript\t" + next + "back", R"(message	about:blank	{"account":"http://127.0.0.1:7"})",
        "close"},
       {"NavigateToString <!doctype html> followed", "navigate " + next + "back followed", "Close"}, {}},
  };
  std::string events;
  for (const auto& c : cases) {
    for (const auto& e : c.events) events += e + "\n";
  }
  auto eventsFile = folder / L"events.txt", recordFile = folder / L"record.txt", openedFile = folder / L"opened.txt";
  check(static_cast<bool>(writeFile(eventsFile, events, 0600)), "events written", __LINE__);
  SetEnvironmentVariableW(L"QUOR_STANDIN_EVENTS", eventsFile.c_str());
  SetEnvironmentVariableW(L"QUOR_STANDIN_RECORD", recordFile.c_str());
  SetEnvironmentVariableW(L"QUOR_OPENED", openedFile.c_str());
  std::wstring command = L"\"" + self.wstring() + L"\" --record \"%1\"";
  std::vector<std::pair<std::wstring, std::wstring>> schemes;
  for (const wchar_t* scheme : {L"http", L"https", L"mailto"}) schemes.emplace_back(scheme, pointScheme(scheme, command));

  checkEq(runApp(folder / L"Halvoran.exe"), 0, "the app ran the events and closed", __LINE__);
  // The shell's programs end on their own; wait until each open is written down.
  size_t wantOpens = 0;
  for (const auto& c : cases) wantOpens += c.opened.size();
  for (int i = 0; i < 300 && linesOf(readFile(openedFile).value_or("")).size() < wantOpens; ++i) Sleep(100);
  for (auto& [scheme, before] : schemes) {
    if (!before.empty()) pointScheme(scheme, before);
  }
  SetEnvironmentVariableW(L"QUOR_STANDIN_EVENTS", nullptr);

  auto record = linesOf(readFile(recordFile).value_or(""));
  auto opened = linesOf(readFile(openedFile).value_or(""));
  std::string missing;
  std::vector<std::string> allOpened;
  for (const auto& c : cases) {
    check(inOrder(record, c.record, &missing), "the stand-in's record holds: " + missing, __LINE__);
    allOpened.insert(allOpened.end(), c.opened.begin(), c.opened.end());
  }
  // Each open is a program of its own: they may finish in any order.
  std::sort(opened.begin(), opened.end());
  std::sort(allOpened.begin(), allOpened.end());
  checkEq(opened, allOpened, "the shell was given exactly these addresses", __LINE__);
  // The document scripts after the change: the link script and the new company's only.
  std::string scripts;
  for (const auto& l : record) {
    if (l.rfind("script ", 0) == 0) scripts += l + "\n";
  }
  check(scripts.find("\"http://localhost:9\"") != std::string::npos, "the new company's origin has its script", __LINE__);
  check(scripts.find("127.0.0.1:9") == std::string::npos, "the old company's script is gone", __LINE__);
  check(scripts.find("localhost:8") == std::string::npos, "the script of an address left at once is gone", __LINE__);
  checkEq(std::count(record.begin(), record.end(), "Navigate http://127.0.0.1:7/ followed"), 0,
          "a request after the start page was left changes nothing", __LINE__);
  checkEq(readFile(data / L"account.json").value_or(""), std::string(R"({"url":")") + next + "\"}",
          "the address chosen on the start page is kept", __LINE__);
  std::string log = readFile(data / L"app.log").value_or("");
  std::printf("%s", log.c_str());
  for (const char* line : {"did not follow file:...", "did not follow ms-settings:...", "did not open file:...", "did not open myapp:...",
                           "did not follow javascript:...", "refused clipboard reading to https://example.org",
                           "account chosen on the start page: http://localhost:9/"}) {
    check(log.find(line) != std::string::npos, std::string("logged: ") + line, __LINE__);
  }
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--record") return recordOpen(argc, argv);
  const std::string domain(app::kAccountDomain);
  checkEq(app::accountURL("https://Acme." + domain).value_or(""), "https://acme." + domain + "/", "company address", __LINE__);
  check(!app::accountURL("http://acme." + domain), "http refused", __LINE__);
  checkEq(app::accountInput("acme#p=abc&t=1").value_or(app::AccountChoice{}).open, "https://acme." + domain + "/#p=abc&t=1",
          "pasted link", __LINE__);

  auto exe = std::filesystem::path(argv[0]).parent_path() / L"Halvoran.exe";
  auto data = localAppData() / L"Halvoran";
  std::error_code ec;
  std::filesystem::remove_all(data, ec);

  checkEq(runApp(exe), 0, "no runtime: the app ends at once with 0", __LINE__);
  std::string log = readFile(data / L"app.log").value_or("");
  std::printf("%s", log.c_str());
  check(log.find("WebView2 is not on this computer (") != std::string::npos, "the missing runtime is logged", __LINE__);
  check(log.find("; opening " + std::string(app::kPublicSite) + " in the browser") != std::string::npos,
        "without an address the public site opens", __LINE__);

  check(static_cast<bool>(app::saveUserAccount(data, "http://127.0.0.1:9/")), "address kept", __LINE__);
  checkEq(runApp(exe), 0, "second run", __LINE__);
  log = readFile(data / L"app.log").value_or("");
  check(log.find("; opening http://127.0.0.1:9/ in the browser") != std::string::npos, "the company's address opens", __LINE__);

  // The stand-in loader beside a copy of the app.
  auto bin = std::filesystem::path(argv[0]).parent_path();
  auto folder = std::filesystem::temp_directory_path() / L"halvoran-standin";
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  std::filesystem::copy_file(exe, folder / L"Halvoran.exe", ec);
  std::filesystem::copy_file(bin / L"standin" / L"WebView2Loader.dll", folder / L"WebView2Loader.dll", ec);
  check(!ec, "the app and the stand-in loader copied", __LINE__);
  checkEq(runApp(folder / L"Halvoran.exe"), 1, "a web view that does not start: exit code 1", __LINE__);
  log = readFile(data / L"app.log").value_or("");
  std::printf("%s", log.c_str());
  check(log.find("WebView2: ") != std::string::npos, "the runtime's error is logged", __LINE__);
  check(log.find("WebView2 did not start; opening http://127.0.0.1:9/ in the browser") != std::string::npos,
        "the failed start is logged and the address opens", __LINE__);

  // An account.json that cannot be used is logged and the app goes on without it.
  check(static_cast<bool>(writeFile(data / L"account.json", "{not json", 0600)), "a corrupt account.json", __LINE__);
  checkEq(runApp(exe), 0, "a run with a corrupt account.json", __LINE__);
  log = readFile(data / L"app.log").value_or("");
  check(log.find("account.json cannot be used (its settings file cannot be read)") != std::string::npos,
        "the corrupt account.json is logged", __LINE__);

  // The app data folder, where the web view keeps its cookies, is the user's alone.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD got = GetNamedSecurityInfoW(data.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (got == ERROR_SUCCESS) GetSecurityDescriptorControl(sd, &control, &revision);
  bool ownerOnly = got == ERROR_SUCCESS && (control & SE_DACL_PROTECTED) && dacl && dacl->AceCount == 1;
  std::string acl = gofmt("read: %d, control %#x, entries %d", got, control, dacl ? dacl->AceCount : -1);
  if (underWine() && !ownerOnly) {
    // Wine accepts the access list but keeps its own three entries for a folder.
    std::printf("note: under Wine the app data folder keeps Wine's access list (%s)\n", acl.c_str());
  } else {
    check(ownerOnly, "the app data folder has a protected access list of one entry (" + acl + ")", __LINE__);
  }
  if (sd) LocalFree(sd);

  check(static_cast<bool>(app::saveUserAccount(data, "http://127.0.0.1:9/")), "address kept again", __LINE__);
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  check(n > 0 && n < std::size(self), "this program's path", __LINE__);
  handlersAnswer(folder, data, std::filesystem::path(self));
  std::filesystem::remove_all(folder, ec);
  std::filesystem::remove_all(data, ec);

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
