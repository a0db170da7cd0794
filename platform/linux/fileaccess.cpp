/*
 * Gives POSIX file access through owning descriptor wrappers, with free functions for work on
 * plain paths. A folder opened once can be listed and its entries examined relative to that
 * descriptor, so a later rename of the folder does not redirect the lookups. Both wrappers refuse
 * a symbolic link as the last part of the path and can ask the kernel where the descriptor really
 * leads, which shows links followed in earlier parts. They hold -1 when closed or moved from, and
 * keep the opened path for error texts.
 */
#include "platform/fileaccess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quor::platform {
namespace {

// New uploads and folders are the owner's alone.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What the kernel says an open descriptor refers to now.
Result<std::string> descriptorPath(int fd, const std::string& opened) {
  // readlink writes no terminating zero, so the string is built from the returned length.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(fdPath(fd).c_str(), buf, PATH_MAX);
  if (n < 0) return fail(Error::fromErrno(errno, "final path of", opened));
  return std::string(buf, static_cast<size_t>(n));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The link flag can be true only when the caller's stat did not follow links, as in entryInfo;
// after stat or fstat of an opened file the target is described instead. The modification time is
// cut to whole seconds.
FileInfo toInfo(const struct stat& st) {
  FileInfo i;
  i.dir = S_ISDIR(st.st_mode);
  i.link = S_ISLNK(st.st_mode);
  i.regular = S_ISREG(st.st_mode);
  i.size = static_cast<int64_t>(st.st_size);
  i.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  return i;
}

// A signal can interrupt an open that blocks, so EINTR means try again and is not reported.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool pathsIgnoreCase() { return false; }
bool isPathSeparator(char c) { return c == '/'; }
char pathSeparator() { return '/'; }

// Works on the text alone: links are not resolved and the path need not exist. "/a/./b//../c/"
// becomes "/a/c", and ".." at the root is dropped. A relative path is put under the working
// directory, or under "/" when that cannot be read.
std::string absoluteClean(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    p = std::string(cwd ? cwd.get() : "/") + "/" + p;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string el = p.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(std::move(el));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& el : parts) out += "/" + el;
  return out.empty() ? "/" : out;
}

// Unlike absoluteClean, this asks the file system: links are resolved and a missing path is an
// error.
Result<std::string> finalPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(Error::fromErrno(errno, "open", path));
  return std::string(real.get());
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  return toInfo(st);
}

// lstat makes a dangling link count as existing. Only ENOENT means false; other failures, such as
// a folder that may not be searched, stay errors so that they are not mistaken for a free name.
Result<bool> pathExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error::fromErrno(errno, "lstat", path));
}

Result<void> makeFolders(const std::string& path) {
  std::string p = absoluteClean(path);
  // Makes the prefixes from the top down: for "/a/b" the cuts fall at 2 and 4, giving "/a" and
  // then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), kNewFolderMode) != 0 && errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir", part));
  }
  // EEXIST above is also what a plain file of that name gives, so the end result must be checked.
  // stat follows links, so a link to a folder is accepted.
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "mkdir", p));
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "mkdir", p));
  return {};
}

Result<void> deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "remove", path));
  return {};
}

int64_t ownProcessId() { return static_cast<int64_t>(::getpid()); }

// ---- OpenFile ----

Result<OpenFile> OpenFile::openRead(const std::string& path) {
  // Without O_NONBLOCK a named pipe with no writer would hold the opener for ever.
  int fd = openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  // From here the wrapper owns the descriptor, so the error return below closes it too.
  OpenFile f(fd, path);
  // Reads of a regular file block as usual again.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(Error::fromErrno(errno, "open", path));
  return f;
}

// O_EXCL makes the check for an existing name and the creation one step: a name already taken,
// even by a dangling link, fails with EEXIST and nothing is overwritten.
Result<OpenFile> OpenFile::createNew(const std::string& path) {
  int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  return OpenFile(fd, path);
}

// The source is left at -1, so just one of the two objects closes the descriptor.
OpenFile::OpenFile(OpenFile&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}
OpenFile::~OpenFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

bool OpenFile::isOpen() const { return h_ >= 0; }

// May return fewer bytes than asked for; with a buffer that is not empty, 0 means the end of the
// file.
Result<size_t> OpenFile::read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::fromErrno(errno, "read", path_));
  }
}

// write may take only part of the data, so the loop goes on from the offset reached. On an error
// the bytes already written stay in the file.
Result<void> OpenFile::writeAll(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(static_cast<int>(h_), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write", path_));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<FileInfo> OpenFile::info() const {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return fail(Error::fromErrno(errno, "stat", path_));
  return toInfo(st);
}

Result<std::string> OpenFile::finalPath() const { return descriptorPath(static_cast<int>(h_), path_); }

// Lets the caller see a close error, which the destructor drops. The handle is cleared first, so
// neither a second call nor the destructor can close a number the system has since reused. EINTR
// counts as closed because Linux has released the descriptor by then.
Result<void> OpenFile::close() {
  if (h_ < 0) return {};
  int fd = static_cast<int>(std::exchange(h_, -1));
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::fromErrno(errno, "close", path_));
  return {};
}

// ---- OpenFolder ----

Result<OpenFolder> OpenFolder::open(const std::string& path) {
  int fd = openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  return OpenFolder(fd, path);
}

OpenFolder::OpenFolder(OpenFolder&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}
OpenFolder& OpenFolder::operator=(OpenFolder&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}
OpenFolder::~OpenFolder() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

Result<std::vector<std::string>> OpenFolder::names() const {
  // A second descriptor of the same folder: closedir closes it, ours stays.
  int dup = ::openat(static_cast<int>(h_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return fail(Error::fromErrno(errno, "open", path_));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(dup));
  if (!d) {
    // Saved because the close that follows may change errno. fdopendir takes over the descriptor
    // only when it succeeds, so here it must be closed by hand.
    int err = errno;
    ::close(dup);
    return fail(Error::fromErrno(err, "open", path_));
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return fail(Error::fromErrno(errno, "readdirent", path_));
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  // The kernel gives entries in no useful order; sorting by bytes makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A link is described as itself, not as its target.
Result<FileInfo> OpenFolder::entryInfo(const std::string& name) const {
  struct stat st;
  if (::fstatat(static_cast<int>(h_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::fromErrno(errno, "lstat", path_ + "/" + name));
  }
  return toInfo(st);
}

Result<std::string> OpenFolder::finalPath() const { return descriptorPath(static_cast<int>(h_), path_); }

// ---- Identity ----

// The agent runs as the person at the PC on Linux: nothing to take on.
Result<UserIdentity> signedInUser() { return UserIdentity{}; }
Result<void> actAsUser(const UserIdentity&) { return {}; }

}  // namespace quor::platform
