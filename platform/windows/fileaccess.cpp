/*
 * Opens, inspects, lists, creates and deletes files through Win32 handles, taking and giving UTF-8
 * paths, and can make a thread act as the signed-in person. File details and final paths are read
 * from an open handle, so they describe the object that was opened even if its name now leads
 * elsewhere. OpenFile and OpenFolder each own one handle, stored as an integer with -1 for none.
 * To work as the person, signedInUser supplies a token and actAsUser puts it on the calling
 * thread; files that thread opens afterwards are checked against that person's rights.
 */
#include "platform/fileaccess.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "common/gofmt.h"
#include "platform/windows/wide.h"
// After windows.h (through wide.h), which they build on.
#include <sddl.h>
#include <wtsapi32.h>

namespace quor::platform {
namespace {

using win::lastError;
using win::toUtf8;
using win::toWide;
using win::UniqueHandle;

// Others may read, write, rename and delete meanwhile, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The final path is asked for into this many UTF-16 units first, then once into as many
// as the system says it needs.
constexpr DWORD kFinalPathUnits = 600;
// FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is this many ticks later.
constexpr int64_t kUnixEpochTicks = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;
// A folder's entries are read in batches of this many bytes.
constexpr size_t kDirBatch = 64 * 1024;
// ReadFile and WriteFile take a DWORD count.
constexpr size_t kMaxIo = 1u << 30;
// Impersonation levels above identification (1) may act as the person.
constexpr int kSecurityIdentification = 1;

HANDLE raw(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// Takes the handle away from its owner, so whoever receives the integer must close it.
intptr_t keep(UniqueHandle& h) { return reinterpret_cast<intptr_t>(h.release()); }

int64_t unixSeconds(FILETIME ft) {
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // Whole seconds, with the fraction dropped: 116444736010000000 ticks give 1. A FILETIME of zero
  // gives -11644473600.
  return (ticks - kUnixEpochTicks) / kTicksPerSecond;
}

// Joined without a sign, so a low half with its top bit set does not spill into the high one. High
// 1 and low 0 give 4294967296.
int64_t joinSize(DWORD high, DWORD low) { return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low); }

// "\\?\UNC\server\share" -> "\\server\share"; "\\?\C:\x" -> "C:\x".
std::wstring withoutLongPrefix(std::wstring p) {
  // Tested first, because the shorter prefix below matches these paths too. The 8 characters
  // dropped include the backslash after UNC.
  if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + p.substr(8);
  if (p.starts_with(L"\\\\?\\")) return p.substr(4);
  return p;
}

Result<std::string> handlePath(HANDLE h, const std::string& subject) {
  std::wstring buf(kFinalPathUnits, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), kFinalPathUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success n leaves out the null; when the buffer is too small it is the size needed, null
  // included. So 599 fits, and 600 or more means a second call.
  if (n >= kFinalPathUnits) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), n + 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  // The path can grow between the two calls if something is renamed, so the second length is
  // checked as well. There is no third try.
  if (n == 0 || n >= buf.size()) return fail(lastError("final path of", subject));
  buf.resize(n);
  return toUtf8(withoutLongPrefix(std::move(buf)));
}

FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& i) {
  FileInfo out;
  out.dir = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Any reparse point counts as a link here, whereas readEntries goes by the tag. fileInfo clears
  // the flag because its handle is already past the link.
  out.link = (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.regular = !out.dir;
  out.size = joinSize(i.nFileSizeHigh, i.nFileSizeLow);
  out.modified = unixSeconds(i.ftLastWriteTime);
  return out;
}

// An existing file or folder, links followed, with no access rights beyond its details.
UniqueHandle openForDetails(const std::string& path) {
  // Access 0 is enough for details and the final path, and does not need the right to read the
  // contents. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened at all.
  return UniqueHandle(CreateFileW(toWide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The first code means the last name is missing, the second that a folder on the way to it is.
bool isNotThere(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// A symbolic link or a junction (other reparse points, such as cloud placeholders, are files).
bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

std::string sidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "";
  std::string out = toUtf8(s);
  LocalFree(s);
  return out;
}

// The user of a token as a SID string.
Result<std::string> tokenUser(HANDLE token) {
  DWORD need = 0;
  // Expected to fail, setting need. The SID has no fixed length and is stored in the same buffer
  // behind the TOKEN_USER.
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<uint8_t> buf(need ? need : sizeof(TOKEN_USER));
  if (!GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
    return fail(lastError());
  }
  // The SID pointer leads into buf, so the text is made before buf goes.
  return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

}  // namespace

bool pathsIgnoreCase() { return true; }
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
char pathSeparator() { return '\\'; }

// Works on the text and the current directory only: the path need not exist and links are not
// resolved. Slashes become backslashes, and "." and ".." are folded away. If Windows cannot form
// the full path, the input comes back unchanged.
std::string absoluteClean(const std::string& path) {
  std::wstring w = toWide(path.empty() ? "." : path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  // The first call returned the size with the null, this one returns the length without it, hence
  // the resize.
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // No trailing separator, except the one of a drive's root ("C:\").
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return toUtf8(full);
}

Result<std::string> finalPath(const std::string& path) {
  UniqueHandle h = openForDetails(path);
  if (!win::valid(h)) return fail(lastError("open", path));
  return handlePath(h.get(), path);
}

Result<FileInfo> fileInfo(const std::string& path) {
  UniqueHandle h = openForDetails(path);
  if (!win::valid(h)) return fail(lastError("stat", path));
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(h.get(), &i)) return fail(lastError("stat", path));
  FileInfo out = infoOf(i);
  out.link = false;  // followed
  return out;
}

// Asks about the name itself, so a link whose target is gone still exists. Errors other than a
// missing name are passed on, because they leave the answer unknown.
Result<bool> pathExists(const std::string& path) {
  if (GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  if (isNotThere(err)) return false;
  return fail(win::systemError(err, "lstat", path));
}

// Creates the missing folders from the top down. For C:\a\b the parts are C:, which is skipped,
// then C:\a and C:\a\b. For \\srv\share\x the empty part, the lone backslash and \\srv are
// skipped.
Result<void> makeFolders(const std::string& path) {
  std::string p = absoluteClean(path);
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '\\') continue;
    std::string part = p.substr(0, i);
    bool server = part.starts_with("\\\\") && part.find('\\', 2) == std::string::npos;
    if (part.empty() || part.back() == ':' || part == "\\" || server) {
      continue;  // a drive or a server name
    }
    if (!CreateDirectoryW(toWide(part).c_str(), nullptr)) {
      DWORD err = GetLastError();
      // A folder that is already there, such as a drive's root, can answer access denied, so that
      // is passed over too. If a folder really could not be made, a later step or the check after
      // the loop fails.
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return fail(win::systemError(err, "mkdir", part));
    }
  }
  // A plain file of the same name also answers that it already exists, so the end result must be
  // confirmed to be a folder.
  DWORD attrs = GetFileAttributesW(toWide(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(lastError("mkdir", p));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(win::systemError(ERROR_DIRECTORY, "mkdir", p));
  return {};
}

Result<void> deleteFile(const std::string& path) {
  if (!DeleteFileW(toWide(path).c_str())) {
    DWORD err = GetLastError();
    // A file that is already gone counts as deleted.
    if (!isNotThere(err)) return fail(win::systemError(err, "remove", path));
  }
  return {};
}

int64_t ownProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

// ---- OpenFile ----
// A link is followed on Windows; the file service checks where the handle really is.

Result<OpenFile> OpenFile::openRead(const std::string& path) {
  UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!win::valid(h)) return fail(lastError("open", path));
  return OpenFile(keep(h), path);
}

Result<OpenFile> OpenFile::createNew(const std::string& path) {
  // CREATE_NEW checks and creates in one step and fails if the name is taken, so an existing file
  // is never overwritten. Write sharing is left out: others may read, rename or delete the file
  // while it is open, but not write to it.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!win::valid(h)) return fail(lastError("open", path));
  return OpenFile(keep(h), path);
}

// The source is left with -1, so only one of the two objects closes the handle.
OpenFile::OpenFile(OpenFile&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(raw(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}
OpenFile::~OpenFile() {
  if (h_ != -1) CloseHandle(raw(h_));
}

bool OpenFile::isOpen() const { return h_ != -1; }

Result<size_t> OpenFile::read(std::span<uint8_t> buf) {
  DWORD got = 0;
  // One call reads at most 1 GiB and may return less than the buffer holds, so callers must go by
  // the count. For a file, 0 means the end.
  if (!ReadFile(raw(h_), buf.data(), static_cast<DWORD>(std::min(buf.size(), kMaxIo)), &got, nullptr)) {
    return fail(lastError("read", path_));
  }
  return static_cast<size_t>(got);
}

// Repeats until all the data is written, at most 1 GiB at a time. On failure the part already
// written stays in the file.
Result<void> OpenFile::writeAll(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD put = 0;
    if (!WriteFile(raw(h_), data.data() + off, static_cast<DWORD>(std::min(data.size() - off, kMaxIo)), &put, nullptr)) {
      return fail(lastError("write", path_));
    }
    off += put;
  }
  return {};
}

Result<FileInfo> OpenFile::info() const {
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(raw(h_), &i)) return fail(lastError("stat", path_));
  FileInfo out = infoOf(i);
  // A pipe or a console is no file to send.
  out.regular = out.regular && GetFileType(raw(h_)) == FILE_TYPE_DISK;
  return out;
}

Result<std::string> OpenFile::finalPath() const { return handlePath(raw(h_), path_); }

Result<void> OpenFile::close() {
  if (h_ == -1) return {};
  // The handle is given up before it is closed, so the destructor does not close it again even if
  // this close fails. Closing an object that holds none succeeds.
  HANDLE h = raw(std::exchange(h_, -1));
  if (!CloseHandle(h)) return fail(lastError("close", path_));
  return {};
}

// ---- OpenFolder ----

Result<OpenFolder> OpenFolder::open(const std::string& path) {
  UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!win::valid(h)) return fail(lastError("open", path));
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(h.get(), &i)) return fail(lastError("open", path));
  // The open succeeds on a plain file as well, since FILE_LIST_DIRECTORY is the same bit as the
  // right to read data, so the kind is checked here.
  if (!(i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(win::systemError(ERROR_DIRECTORY, "open", path));
  return OpenFolder(keep(h), path);
}

OpenFolder::OpenFolder(OpenFolder&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}
OpenFolder& OpenFolder::operator=(OpenFolder&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(raw(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}
OpenFolder::~OpenFolder() {
  if (h_ != -1) CloseHandle(raw(h_));
}

namespace {

// Every entry of the folder behind the handle with its details, read from the handle.
Result<std::map<std::string, FileInfo>> readEntries(HANDLE h, const std::string& path) {
  std::map<std::string, FileInfo> out;
  std::vector<uint8_t> buf(kDirBatch);
  // The restart class goes back to the first entry, so a second listing through the same handle is
  // complete. Later batches must use the plain class, or the first one would come back forever.
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return fail(lastError("readdirent", path));
    }
    cls = FileIdBothDirectoryInfo;
    for (size_t off = 0;;) {
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      // The length is in bytes and the name has no null at its end.
      std::wstring name(e->FileName, e->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        FileInfo i;
        i.dir = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // For a reparse point the extended-attribute size holds its tag.
        i.link = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(e->EaSize);
        i.size = e->EndOfFile.QuadPart;
        FILETIME ft{static_cast<DWORD>(e->LastWriteTime.LowPart), static_cast<DWORD>(e->LastWriteTime.HighPart)};
        i.modified = unixSeconds(ft);
        out[toUtf8(name)] = i;
      }
      if (e->NextEntryOffset == 0) break;
      // The offset counts from this entry, not from the start of the buffer; 0 marks the last
      // entry of the batch.
      off += e->NextEntryOffset;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> OpenFolder::names() const {
  auto entries = readEntries(raw(h_), path_);
  if (!entries) return fail(entries.error());
  // Replaces the kept listing, from which entryInfo then answers, so its details are those of the
  // last listing and not of the moment of asking. These const methods change read_ without a lock,
  // so one object must not be used by two threads at once.
  read_ = std::move(*entries);
  std::vector<std::string> out;
  for (const auto& [name, info] : read_) out.push_back(name);  // the map keeps byte order
  return out;
}

Result<FileInfo> OpenFolder::entryInfo(const std::string& name) const {
  // Lists the folder if nothing is kept yet. A folder without entries keeps nothing and is
  // therefore read again on each call.
  if (read_.empty()) {
    auto entries = readEntries(raw(h_), path_);
    if (!entries) return fail(entries.error());
    read_ = std::move(*entries);
  }
  // The match is exact, case included, so pass names as names() returned them.
  auto it = read_.find(name);
  if (it == read_.end()) return fail(win::systemError(ERROR_FILE_NOT_FOUND, "lstat", path_ + "\\" + name));
  return it->second;
}

Result<std::string> OpenFolder::finalPath() const { return handlePath(raw(h_), path_); }

// ---- Identity ----

Result<UserIdentity> signedInUser() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return fail(gofmt("this agent's session: %w", lastError()));
  HANDLE token = nullptr;
  // Windows grants this only to a caller running as LocalSystem with the right to act as part of
  // the operating system, and it fails when nobody is signed in to the session.
  if (!WTSQueryUserToken(session, &token)) {
    return fail(gofmt("the token of the person signed in to session %d: %w", session, lastError()));
  }
  auto user = tokenUser(token);
  if (!user) {
    CloseHandle(token);
    return fail(gofmt("whose token: %w", user.error()));
  }
  // The token is handed on still open, because actAsUser needs it.
  return UserIdentity{reinterpret_cast<intptr_t>(token), *user};
}

// Changes the calling thread only, and the change lasts beyond this call until the thread reverts.
// Success is returned only once the thread's own token shows the expected person at a level that
// can open files as them.
Result<void> actAsUser(const UserIdentity& who) {
  if (!ImpersonateLoggedOnUser(raw(who.token))) return fail(gofmt("ImpersonateLoggedOnUser: %w", lastError()));
  // The thread's own token, opened as the process: who it acts as, and how far.
  HANDLE t = nullptr;
  // TRUE checks this open against the process's rights, since the person being impersonated may
  // not be allowed to query the token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) return fail(gofmt("the thread's own token: %w", lastError()));
  UniqueHandle token(t);
  auto user = tokenUser(token.get());
  if (!user) return fail(gofmt("the thread's user: %w", user.error()));
  if (*user != who.sid) return fail(gofmt("the thread is %s, not the person signed in", *user));
  SECURITY_IMPERSONATION_LEVEL level{};
  DWORD need = 0;
  if (!GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof level, &need)) {
    return fail(gofmt("the thread's impersonation level: %w", lastError()));
  }
  // ImpersonateLoggedOnUser can succeed and still give no more than identification when the
  // process lacks the privilege to impersonate. Levels 0 and 1 are refused; 2 (impersonation) and
  // 3 (delegation) pass.
  if (static_cast<int>(level) <= kSecurityIdentification) {
    return fail(gofmt("the thread may only identify the person (level %d), not act as them", static_cast<int>(level)));
  }
  return {};
}

}  // namespace quor::platform
