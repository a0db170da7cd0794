#include "platform/fs.h"

#include <algorithm>
#include <fcntl.h>
#include <io.h>

#include "platform/windows/wide.h"

// After windows.h (through wide.h).
#include <sddl.h>

namespace quor {
namespace {

using platform::win::lastError;
using platform::win::pathText;
using platform::win::UniqueHandle;

// Every handle lets others read, write, rename and delete the file meanwhile, as on Linux:
// the log tail is read while the log is open for appending, and the log is renamed at start.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take a DWORD count; larger transfers go in pieces of this size.
constexpr DWORD kChunk = 1u << 30;
constexpr size_t kReadBuffer = 65536;
// FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is this many ticks later.
constexpr int64_t kUnixEpochTicks = 116444736000000000;
constexpr int64_t kNanosPerTick = 100;
// The owner-write bit of a Unix mode: without it a new file is made read-only.
constexpr mode_t kOwnerWrite = 0200;

// Group and other bits of a Unix mode: without any, the file is its owner's alone.
constexpr mode_t kGroupOther = 077;

// The access list of a file whose mode keeps it to its owner: full control for this
// process's own account, the system account and Administrators (as root may read any
// file), protected from whatever the folder would pass down. Empty when the account
// cannot be told.
std::wstring ownerOnlySddl() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return {};
  std::wstring out = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return out;
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using UniqueSd = std::unique_ptr<void, LocalFreer>;

// The security descriptor a new file with this mode is made with; null for the folder's own.
Result<UniqueSd> securityFor(mode_t mode, const std::filesystem::path& path) {
  if ((mode & kGroupOther) != 0) return UniqueSd();
  std::wstring sddl = ownerOnlySddl();
  if (sddl.empty()) return fail(lastError("open", pathText(path)));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(lastError("open", pathText(path)));
  }
  return UniqueSd(sd);
}

DWORD createAttributes(mode_t mode) {
  return (mode & kOwnerWrite) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

UniqueHandle openHandle(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD attributes) {
  return UniqueHandle(
      CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr));
}

// Reads from the handle's position to the end, or until `limit` bytes were read.
Result<void> readRest(HANDLE h, const std::filesystem::path& path, uint64_t limit, std::string& out) {
  std::string buf(kReadBuffer, '\0');
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(buf.size(), limit - out.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), want, &got, nullptr)) return fail(lastError("read", pathText(path)));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return {};
}

bool isNotThere(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueHandle h = openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!platform::win::valid(h)) return fail(lastError("open", pathText(path)));
  std::string out;
  if (auto r = readRest(h.get(), path, UINT64_MAX, out); !r) return fail(r.error());
  return out;
}

Result<void> writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto sd = securityFor(mode, path);
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  DWORD disposition = CREATE_ALWAYS;
  if (*sd) {
    // A file kept to its owner is always a new file made with that list at once: one that
    // was there keeps its own list when opened, and whoever holds it open would read on.
    // Should another process make the name again in between, the write fails.
    if (!DeleteFileW(path.c_str()) && !isNotThere(GetLastError())) return fail(lastError("open", pathText(path)));
    disposition = CREATE_NEW;
  }
  UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, *sd ? &sa : nullptr, disposition,
                             createAttributes(mode), nullptr));
  if (!platform::win::valid(h)) return fail(lastError("open", pathText(path)));
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(kChunk, bytes.size() - off));
    DWORD put = 0;
    if (!WriteFile(h.get(), bytes.data() + off, want, &put, nullptr)) {
      return fail(lastError("write", pathText(path)));
    }
    off += put;
  }
  if (!FlushFileBuffers(h.get())) return fail(lastError("sync", pathText(path)));
  if (!CloseHandle(h.release())) return fail(lastError("close", pathText(path)));
  return {};
}

Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError("rename", pathText(from) + " " + pathText(to)));
  }
  return {};
}

Result<void> writeFileReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".new";
  auto done = writeFile(tmp, bytes, mode);
  if (done) done = renameFile(tmp, path);
  if (!done) DeleteFileW(tmp.c_str());
  return done;
}

bool fileExists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> removeFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    DWORD err = GetLastError();
    if (!isNotThere(err)) return fail(platform::win::systemError(err, "remove", pathText(path)));
  }
  return {};
}

Result<FileTail> readFileTail(const std::filesystem::path& path, uint64_t maxBytes) {
  UniqueHandle h = openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!platform::win::valid(h)) return fail(lastError("open", pathText(path)));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return fail(lastError("stat", pathText(path)));
  uint64_t total = static_cast<uint64_t>(size.QuadPart);
  FileTail tail;
  tail.start = total > maxBytes ? total - maxBytes : 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(tail.start);
  if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN)) return fail(lastError("seek", pathText(path)));
  if (auto r = readRest(h.get(), path, total - tail.start, tail.bytes); !r) return fail(r.error());
  return tail;
}

Result<void> setFileTimes(const std::filesystem::path& path, std::chrono::system_clock::time_point t) {
  // Backup semantics: folders open too.
  UniqueHandle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!platform::win::valid(h)) return fail(lastError("chtimes", pathText(path)));
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t ticks = static_cast<uint64_t>(kUnixEpochTicks + nanos / kNanosPerTick);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // The creation time stays; access and modification take the instant.
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) return fail(lastError("chtimes", pathText(path)));
  return {};
}

Result<std::FILE*> openAppend(const std::filesystem::path& path, mode_t mode) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file,
  // also when another process appends to it.
  auto sd = securityFor(mode, path);
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // A file made here has the mode's access list from the start; one that is there keeps its own.
  UniqueHandle h(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, *sd ? &sa : nullptr, OPEN_ALWAYS,
                             createAttributes(mode), nullptr));
  if (!platform::win::valid(h)) return fail(lastError("open", pathText(path)));
  // Binary: lines end in "\n" as on every other system, never "\r\n".
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return fail("open " + pathText(path) + ": no descriptor left for the file");
  h.release();  // the descriptor owns the handle now
  std::FILE* f = _fdopen(fd, "ab");
  if (!f) {
    _close(fd);
    return fail("open " + pathText(path) + ": no stream left for the file");
  }
  return f;
}

}  // namespace quor
