/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into Error values.
 * systemError joins the caller's words with the text from systemMessage, which itself goes through
 * toUtf8, and adds the errno chosen by errnoFor. Nothing is shared between calls.
 */
#include "platform/windows/wide.h"

#include <cerrno>
#include <climits>

namespace quor::platform::win {
namespace {

// Room for any system message; longer ones are cut.
constexpr DWORD kMessageChars = 512;

// Several codes share one errno, so the exact cause survives only in the text: a file another
// program holds open (ERROR_SHARING_VIOLATION) gives EACCES, like a refused access.
int errnoFor(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_ENVVAR_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

}  // namespace

std::wstring toWide(std::string_view utf8) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  if (utf8.size() > INT_MAX) return {};
  int len = static_cast<int>(utf8.size());
  // The first call measures, the second writes. With an explicit length the view needs no
  // terminator and n counts none: "é" is 2 bytes in and 1 unit out.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The system call takes the length as an int.
  if (wide.size() > INT_MAX) return {};
  int len = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD code) {
  // Some messages hold placeholders such as %1. No arguments are passed, so they must be left as
  // they are.
  constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[kMessageChars];
  // English first, as the log is read by the people who support the PC; then any language.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           kMessageChars, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, kMessageChars, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  return toUtf8(std::wstring_view(buf, n));
}

Error systemError(DWORD code, std::string_view op, std::string_view subject) {
  std::string t(op);
  if (!subject.empty()) {
    t += ' ';
    t += subject;
  }
  if (!t.empty()) t += ": ";
  t += systemMessage(code);
  return Error(std::move(t), errnoFor(code));
}

}  // namespace quor::platform::win
