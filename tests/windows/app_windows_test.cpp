// The desktop app's Windows build under Wine: its address rules compile and hold there;
// with no web view runtime (Wine has none) it sends the company's address, or the public
// site, to the default browser and ends without a window; and with a runtime whose web
// view does not start (a stand-in loader) it opens its window, makes the web view host
// through its own COM handler, and on the failure sends the address to the browser and
// ends with 1. Wine's browser launcher
// is switched off for the run (scripts/test-windows), so nothing leaves the machine.
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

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

int wmain(int, wchar_t** argv) {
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
  std::filesystem::remove_all(folder, ec);
  std::filesystem::remove_all(data, ec);

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
