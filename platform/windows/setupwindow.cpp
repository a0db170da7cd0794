// The setup window on Windows: a plain Win32 window with visual styles (an activation
// context from a manifest written to the staging folder), sized for the system DPI, with
// dialog-style keyboard handling. Message boxes, the elevated relaunch ("runas"), the
// shell's open verb and the registry look-ups of the default browser.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <sddl.h>

#include <map>
#include <memory>

#include "platform/setupwindow.h"
#include "platform/windows/wide.h"

namespace quor::platform {
namespace {

using win::toUtf8;
using win::toWide;

constexpr UINT kWake = WM_APP + 1;  // 0x8001: a run has news for the window
// Names the one timer of the window; starting it again under this id replaces the running one.
constexpr UINT_PTR kCloseTimer = 1;
// Callers pass 0 for the status line, and control() turns that into this id.
constexpr int kStatusId = 200;     // the status line's control id (logical id 0)
constexpr UINT kCueBanner = 0x1501;  // EM_SETCUEBANNER
constexpr COLORREF kTextColour = RGB(0x20, 0x24, 0x30);

// Asks for version 6 of the common controls, the one that draws with visual styles. Without it the
// window still works but has the old look.
constexpr char kManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "  <dependency>\r\n"
    "    <dependentAssembly>\r\n"
    "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\r\n"
    "        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\r\n"
    "    </dependentAssembly>\r\n"
    "  </dependency>\r\n"
    "</assembly>\r\n";

struct GdiDeleter {
  void operator()(HGDIOBJ o) const {
    if (o) DeleteObject(o);
  }
};
using UniqueGdi = std::unique_ptr<void, GdiDeleter>;

// Visual styles for the controls, from the manifest in the staging folder.
void activateStyles(const std::filesystem::path& stage) {
  // Nothing here is fatal: with no folder, or if a step fails, the window simply opens without the
  // styles.
  if (stage.empty()) return;
  std::filesystem::path file = stage / "setup.manifest";
  win::UniqueHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!win::valid(out)) return;
  DWORD wrote = 0;
  // The minus 1 leaves out the string's final null, which does not belong in the XML file.
  WriteFile(out.get(), kManifest, sizeof kManifest - 1, &wrote, nullptr);
  // The file was opened without sharing, so it must be closed before CreateActCtxW can read it.
  out.reset();
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.lpSource = file.c_str();
  HANDLE h = CreateActCtxW(&ctx);
  ULONG_PTR cookie = 0;
  // Activation applies to the calling thread, so it has to happen on the thread that creates the
  // window, and before it does.
  if (h != INVALID_HANDLE_VALUE) ActivateActCtx(h, &cookie);  // for the life of the process
}

UINT systemDpi() {
  using Fn = UINT(WINAPI*)();
  // Looked up at run time, because older Windows has no such function and a direct import would
  // keep the program from starting there. The fallback of 96 is the 100% scale.
  if (auto fn = win::procAddress<Fn>(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")) {
    if (UINT d = fn()) return d;
  }
  return 96;
}

class Win32SetupWindow final : public SetupWindow {
 public:
  // Keeps references, not copies: spec and handlers must live as long as the window.
  Win32SetupWindow(const SetupWindowSpec& spec, const SetupHandlers& handlers) : spec_(spec), handlers_(handlers) {}
  ~Win32SetupWindow() override {
    // Runs before the members are released, so the controls are gone before their fonts and brush
    // are deleted.
    if (hwnd_) DestroyWindow(hwnd_);
  }

  Result<void> build();
  void loop();

  std::string text(int id) override {
    HWND c = control(id);
    if (!c) return "";
    int n = GetWindowTextLengthW(c);
    // GetWindowTextW also writes a final null: a text of 3 characters needs room for 4, and the
    // resize below cuts it back to 3.
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    GetWindowTextW(c, w.data(), n + 1);
    w.resize(static_cast<size_t>(n));
    return toUtf8(w);
  }
  void setText(int id, const std::string& text) override {
    if (HWND c = control(id)) SetWindowTextW(c, toWide(text).c_str());
  }
  bool ticked(int box) override {
    HWND c = control(box);
    // A box that does not exist counts as not ticked.
    return c && SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  void enable(int id, bool on) override {
    if (HWND c = control(id)) EnableWindow(c, on);
  }
  void focus(int id) override {
    if (HWND c = control(id)) SetFocus(c);
  }
  // Fires once in effect, since the WM_TIMER case stops the timer and destroys the window.
  void startCloseTimer(std::chrono::milliseconds after) override {
    SetTimer(hwnd_, kCloseTimer, static_cast<UINT>(after.count()), nullptr);
  }
  void close() override {
    // Closes without asking mayClose. WM_DESTROY clears hwnd_, so a second call does nothing.
    // Windows lets only the thread that made the window destroy it.
    if (hwnd_) DestroyWindow(hwnd_);
  }
  void wake() override {
    // Posted and not sent, so the caller does not wait, and onWake later runs on the window's own
    // thread where it may touch the controls.
    if (HWND h = hwnd_) PostMessageW(h, kWake, 0, 0);
  }

 private:
  static LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  // Returns null once the window is gone, which is why the methods above test the handle and
  // quietly do nothing.
  HWND control(int id) const { return hwnd_ ? GetDlgItem(hwnd_, id == 0 ? kStatusId : id) : nullptr; }
  // Turns layout units, made for 96 DPI, into pixels: at 144 DPI, 10 becomes 15.
  int px(int v) const { return MulDiv(v, static_cast<int>(dpi_), 96); }
  // Expects unscaled positions and sizes and scales them itself, so callers must not apply px
  // first.
  HWND add(const wchar_t* cls, const std::string& text, DWORD style, DWORD exStyle, int id, int x, int y, int w, int h,
           HFONT font) {
    HWND c = CreateWindowExW(exStyle, cls, toWide(text).c_str(), WS_CHILD | WS_VISIBLE | style, px(x), px(y), px(w), px(h),
                             hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return c;
  }

  const SetupWindowSpec& spec_;
  const SetupHandlers& handlers_;
  // Set in WM_NCCREATE and cleared in WM_DESTROY; non-null means that the window exists.
  HWND hwnd_ = nullptr;
  UINT dpi_ = 96;
  int defaultId_ = 0;
  // The controls and the paint code use these without owning them, so they must outlast the
  // window.
  UniqueGdi body_, title_, white_;
};

LRESULT CALLBACK Win32SetupWindow::wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The first message that brings the pointer given to CreateWindowExW. Storing hwnd_ here lets
  // handle work on messages that arrive before CreateWindowExW returns.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<Win32SetupWindow*>(cs->lpCreateParams)->hwnd_ = h;
  }
  auto* self = reinterpret_cast<Win32SetupWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  // Windows sends some messages before WM_NCCREATE, when no object is attached yet; those get the
  // default treatment.
  return self ? self->handle(msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
}

LRESULT Win32SetupWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kWake:
      if (handlers_.onWake) handlers_.onWake(*this);
      return 0;
    case DM_GETDEFID:
      // IsDialogMessageW asks this to learn which button the Enter key should press.
      return MAKELRESULT(defaultId_, DC_HASDEFID);
    case WM_COMMAND: {
      int id = LOWORD(wp);
      // Only clicks on these three ids are passed on. Other notifications, such as typing in a
      // field, are swallowed.
      if (HIWORD(wp) == BN_CLICKED && (id == kSetupInstall || id == kSetupCancel || id == kSetupAddIcon)) {
        if (handlers_.onCommand) handlers_.onCommand(*this, id);
      }
      return 0;
    }
    case WM_TIMER:
      // A timer repeats until it is killed.
      KillTimer(hwnd_, kCloseTimer);
      DestroyWindow(hwnd_);
      return 0;
    case WM_CLOSE:
      // The only way out that asks for permission first; with no mayClose handler the window may
      // close.
      if (!handlers_.mayClose || handlers_.mayClose()) DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      // From here on the public methods find no window and do nothing, while the quit message ends
      // loop().
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, kTextColour);
      SetBkColor(dc, RGB(255, 255, 255));
      // Windows paints the background with the returned brush, so it must stay alive after this
      // call; white_ keeps it.
      return reinterpret_cast<LRESULT>(white_.get());
    }
    default:
      break;
  }
  HWND h = hwnd_;
  return DefWindowProcW(h, msg, wp, lp);
}

// The order matters: the styles must be active before the first window is made, and the DPI must
// be known before fonts and sizes are computed.
Result<void> Win32SetupWindow::build() {
  activateStyles(spec_.stage);
  dpi_ = systemDpi();
  white_.reset(CreateSolidBrush(RGB(255, 255, 255)));
  // A negative height means the height of the characters themselves. 9 points at 96 DPI is 9 * 96
  // / 72 = 12 pixels; at 144 DPI it is 18.
  body_.reset(CreateFontW(-MulDiv(9, static_cast<int>(dpi_), 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0,
                          CLEARTYPE_QUALITY, 0, L"Segoe UI"));
  title_.reset(CreateFontW(-MulDiv(14, static_cast<int>(dpi_), 72), 0, 0, 0, 600, 0, 0, 0, DEFAULT_CHARSET, 0, 0,
                           CLEARTYPE_QUALITY, 0, L"Segoe UI"));
  std::wstring cls = toWide(spec_.className);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32SetupWindow::wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = cls.c_str();
  RegisterClassExW(&wc);  // already registered by an earlier window: fine
  DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT r{0, 0, px(spec_.clientWidth), px(spec_.clientHeight)};
  // Grows the wanted client area by the caption and borders; without this the controls at the edge
  // would be cut off.
  AdjustWindowRectEx(&r, style, FALSE, 0);
  int w = r.right - r.left, h = r.bottom - r.top;
  int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  // Passing this is what lets wndProc find the object. The return value is not needed, because
  // hwnd_ has been set by then.
  CreateWindowExW(0, cls.c_str(), toWide(spec_.caption).c_str(), style, x, y, w, h, nullptr, nullptr,
                  GetModuleHandleW(nullptr), this);
  if (!hwnd_) return fail(win::lastError("CreateWindowEx"));
  if (!spec_.icon.empty()) {
    auto small = LoadImageW(nullptr, spec_.icon.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                            GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE);
    auto big = LoadImageW(nullptr, spec_.icon.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                          LR_LOADFROMFILE);
    // An icon that cannot be loaded is skipped and the default one stays.
    if (small) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  }
  HFONT body = static_cast<HFONT>(body_.get()), title = static_cast<HFONT>(title_.get());
  // Labels get the id -1 because nothing looks them up later.
  add(L"STATIC", spec_.heading, 0, 0, -1, spec_.left, spec_.headingTop, spec_.width, spec_.headingHeight, title);
  add(L"STATIC", spec_.intro, 0, 0, -1, spec_.left, spec_.introTop, spec_.width, spec_.introHeight, body);
  // Controls are created in tab order: the fields, then the boxes, then the buttons. Changing the
  // order here changes how Tab moves.
  for (const auto& f : spec_.fields) {
    add(L"STATIC", f.label, 0, 0, -1, spec_.left, f.labelTop, f.width, 18, body);
    DWORD es = WS_TABSTOP | ES_AUTOHSCROLL | (f.upperCase ? ES_UPPERCASE : 0);
    HWND e = add(L"EDIT", f.text, es, WS_EX_CLIENTEDGE, f.id, spec_.left, f.top, f.width, f.height, body);
    // Limits what the user can type; text set by the program is not cut.
    if (f.maxChars > 0) SendMessageW(e, EM_LIMITTEXT, static_cast<WPARAM>(f.maxChars), 0);
    // The TRUE keeps the hint visible while the empty field has the focus, until something is
    // typed.
    if (!f.cue.empty()) SendMessageW(e, kCueBanner, TRUE, reinterpret_cast<LPARAM>(toWide(f.cue).c_str()));
  }
  for (const auto& b : spec_.boxes) {
    // A box taller than 20 units is taken to need more than one line of text.
    DWORD bs = WS_TABSTOP | BS_AUTOCHECKBOX | (b.height > 20 ? BS_MULTILINE : 0);
    HWND c = add(L"BUTTON", b.text, bs, 0, b.id, spec_.left, b.top, spec_.width, b.height, body);
    SendMessageW(c, BM_SETCHECK, b.ticked ? BST_CHECKED : BST_UNCHECKED, 0);
    // add() makes every control visible, so a box that starts hidden is hidden afterwards. It
    // still exists and can be read.
    if (!b.visible) ShowWindow(c, SW_HIDE);
  }
  add(L"STATIC", spec_.status, 0, 0, kStatusId, spec_.left, spec_.statusTop, spec_.width, spec_.statusHeight, body);
  for (const auto& b : spec_.buttons) {
    DWORD bs = WS_TABSTOP | (b.isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    add(L"BUTTON", b.text, bs, 0, b.id, b.left, spec_.buttonTop, spec_.buttonWidth, spec_.buttonHeight, body);
    // Kept for DM_GETDEFID; the button style alone only changes the look and does not answer that
    // question.
    if (b.isDefault) defaultId_ = b.id;
  }
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  if (!spec_.fields.empty()) SetFocus(control(spec_.fields.front().id));
  return {};
}

void Win32SetupWindow::loop() {
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 for an error; the test ends the loop on both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Provides Tab, Enter and Escape as in a dialog. A message it has handled must not be
    // dispatched a second time.
    if (hwnd_ && IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Reads a string value in two calls, the size first and then the data. A null value name means the
// key's default value, and every failure gives an empty string.
std::string regString(HKEY root, const std::wstring& path, const wchar_t* value) {
  DWORD type = 0, size = 0;
  if (RegGetValueW(root, path.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0) {
    return "";
  }
  // size counts bytes: 8 bytes make 4 wide characters, the final null included.
  std::wstring w(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, path.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, w.data(), &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  // Cuts at the first null, so the stored terminator does not end up in the result.
  w.resize(wcsnlen(w.c_str(), w.size()));
  // RRF_NOEXPAND hands the text over raw, so variables such as %ProgramFiles% are filled in here.
  // The first call returns the length needed, with the final null.
  if (type == REG_EXPAND_SZ) {
    DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
    std::wstring e(n, L'\0');
    ExpandEnvironmentStringsW(w.c_str(), e.data(), n);
    e.resize(wcsnlen(e.c_str(), e.size()));
    w = e;
  }
  return toUtf8(w);
}

}  // namespace

// Blocks until the window is closed. An error means that it could not be created, and then no
// message loop was run.
Result<void> runSetupWindow(const SetupWindowSpec& spec, const SetupHandlers& handlers) {
  Win32SetupWindow w(spec, handlers);
  if (auto ok = w.build(); !ok) return ok;
  w.loop();
  return {};
}

void setupMessage(const std::string& text, bool error) {
  MessageBoxW(nullptr, toWide(text).c_str(), L"Halvoran Setup", MB_OK | (error ? MB_ICONERROR : MB_ICONWARNING));
}

Result<std::optional<int>> runElevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring params;
  for (const auto& a : args) {
    if (!params.empty()) params += L' ';
    // An argument stays bare only if it begins with '-' and has no space: -quiet is passed as it
    // is, while C:\Data and an empty argument get quotes.
    params += a.find(' ') == std::string::npos && !a.empty() && a.front() == '-' ? toWide(a) : L"\"" + toWide(a) + L"\"";
  }
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // Without this flag hProcess is not filled in and there would be nothing to wait for.
  sei.fMask = SEE_MASK_NOCLOSEPROCESS;
  sei.lpVerb = L"runas";
  sei.lpFile = program.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_SHOWNORMAL;
  // Also the way out when the user declines the elevation prompt.
  if (!ShellExecuteExW(&sei)) return fail(win::lastError("ShellExecuteEx"));
  // Started, but Windows gave no process handle: the empty optional says that the exit code is
  // unknown.
  if (!sei.hProcess) return std::optional<int>();
  win::UniqueHandle process(sei.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return std::optional<int>(static_cast<int>(code));
}

Result<void> openWithShell(const std::string& address) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", toWide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number, not a real handle: above 32 means success, and lower values
  // are error codes.
  if (r <= 32) return fail(win::systemError(static_cast<DWORD>(r), "ShellExecute"));
  return {};
}

Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The program comes first because the child expects its own name as argument 0. Every argument
  // is quoted, so one with spaces stays whole.
  std::wstring cmd = L"\"" + program.native() + L"\"";
  for (const auto& a : args) cmd += L" \"" + toWide(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return fail(win::lastError("CreateProcess", win::pathText(program)));
  }
  // Closing the handles does not end the process; it only gives up the means to watch it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// Takes two steps: the user's choice for https gives a ProgId, and that key under
// HKEY_CLASSES_ROOT gives the command line to open an address.
std::string defaultBrowserCommand() {
  const std::wstring base = L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\";
  for (const wchar_t* sub : {L"UserChoiceLatest", L"UserChoice"}) {
    std::string progId = regString(HKEY_CURRENT_USER, base + sub, L"ProgId");
    // The first ProgId found decides. If it has no open command the result is empty and the second
    // key is not tried.
    if (!progId.empty()) return regString(HKEY_CLASSES_ROOT, toWide(progId) + L"\\shell\\open\\command", nullptr);
  }
  return "";
}

std::string appPath(const std::string& name) {
  std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + toWide(name);
  // The entry for the whole machine wins over the user's own.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::string p = regString(root, key, nullptr);
    // Some entries store the path in quotes: "C:\A\b.exe" loses the first and last character. The
    // length test keeps a lone quote from counting as both.
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    if (!p.empty()) return p;
  }
  return "";
}

// Returns the SID as text, or an empty string on any failure, so callers must check for that
// before using it.
std::string currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  win::UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  // A size of 0 means that the first call could not tell the length, so there is no buffer to read
  // into.
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return "";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return "";
  std::string sid = toUtf8(text);
  LocalFree(text);
  return sid;
}

std::filesystem::path programFilesDir() {
  PWSTR path = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path) != S_OK) {
    // The path must be released even when the call fails; releasing null does nothing.
    CoTaskMemFree(path);
    return L"C:\\Program Files";
  }
  std::filesystem::path p(path);
  CoTaskMemFree(path);
  return p;
}

}  // namespace quor::platform
