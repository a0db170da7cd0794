// The Windows event log: a source named after the service, registered with EventCreate.exe
// as its message file when it is not there yet.
#include <windows.h>

#include "common/gofmt.h"
#include "platform/eventlog.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

// Owns the handle from RegisterEventSourceW and gives it back on destruction. info and warning
// differ only in the type they hand to report.
class WindowsEventLog final : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE h) : h_(h) {}
  ~WindowsEventLog() override { DeregisterEventSource(h_); }
  Result<void> info(uint32_t id, std::string_view text) override { return report(EVENTLOG_INFORMATION_TYPE, id, text); }
  Result<void> warning(uint32_t id, std::string_view text) override { return report(EVENTLOG_WARNING_TYPE, id, text); }

 private:
  Result<void> report(WORD type, uint32_t id, std::string_view text) {
    std::wstring w = win::toWide(text);
    LPCWSTR strings[] = {w.c_str()};
    // The text goes in as the single insert string, which the message file places into its message
    // for this id. EventCreate.exe has messages for ids 1 to 1000.
    if (!ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr)) return fail(win::lastError("ReportEvent"));
    return {};
  }
  HANDLE h_;
};

// Writing under HKEY_LOCAL_MACHINE normally takes administrator rights. An existing key is opened
// and its two values are set again, so repeating the call gives the same result.
Result<void> registerSource(const std::string& source) {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::toWide(source);
  HKEY k = nullptr;
  LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
  if (st != ERROR_SUCCESS) return fail(win::systemError(static_cast<DWORD>(st), "RegCreateKeyEx"));
  std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the null. REG_EXPAND_SZ leaves %SystemRoot% for the reader
  // to expand.
  st = RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (st == ERROR_SUCCESS) {
    st = RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(k);
  if (st != ERROR_SUCCESS) return fail(win::systemError(static_cast<DWORD>(st), "RegSetValueEx"));
  return {};
}

// Any failure to open the key counts as not registered, lack of access included; openEventLog then
// tries to register the source.
bool sourceRegistered(const std::string& source) {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::toWide(source);
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

}  // namespace

// The registry is checked first because RegisterEventSourceW also accepts a source nobody has
// registered, whose entries would then lack a message file. If the key exists but the source will
// not open, its values are written again before a second try. *registered becomes true only when
// this call wrote them, even if that second try then fails.
Result<std::unique_ptr<EventLog>> openEventLog(const std::string& source, bool* registered) {
  if (registered) *registered = false;
  if (sourceRegistered(source)) {
    if (HANDLE h = RegisterEventSourceW(nullptr, win::toWide(source).c_str())) {
      return std::unique_ptr<EventLog>(new WindowsEventLog(h));
    }
  }
  if (auto r = registerSource(source); !r) return fail(r.error());
  if (registered) *registered = true;
  HANDLE h = RegisterEventSourceW(nullptr, win::toWide(source).c_str());
  if (!h) return fail(win::lastError("RegisterEventSource"));
  return std::unique_ptr<EventLog>(new WindowsEventLog(h));
}

}  // namespace quor::platform
