/*
 * Reads, writes, replaces and stamps whole files by path, turning a failed system call into an
 * error that names the operation and the path. Descriptors are closed on every way out by a small
 * guard, except where a close error must be reported or a stream takes over. Replacing a file
 * builds on the plain write and the rename.
 */
#include "platform/fs.h"
#include "platform/filesync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quor {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Reads until read returns 0 and does not rely on the file's size, which is reported as 0 for
// /proc files such as the one processCPU reads.
Result<std::string> readFile(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(Error::fromErrno(errno, "open", path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read", path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The old content is gone as soon as the open succeeds, so a later failure leaves a partial file;
// writeFileReplace avoids that. The mode applies only when the file is created, and the umask
// narrows it.
Result<void> writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (f.fd < 0) return fail(Error::fromErrno(errno, "open", path.string()));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write", path.string()));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail(Error::fromErrno(errno, "sync", path.string()));
  // Taken out of the guard so that the close happens once and its error can be returned.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(Error::fromErrno(errno, "close", path.string()));
  return {};
}

Result<void> syncFile(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(Error::fromErrno(errno, "open", path.string()));
  if (::fsync(f.fd) != 0) return fail(Error::fromErrno(errno, "sync", path.string()));
  return {};
}

Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Building the message may change errno, so it is kept first.
    int err = errno;
    return fail(Error("rename " + from.string() + " " + to.string() + ": " + Error::errnoText(err), err));
  }
  return {};
}

// The new content goes to a neighbour, "x" to "x.new", and is synced before the rename puts it in
// place. Readers therefore find either the old file or the complete new one, and a failed write
// leaves the old one untouched.
Result<void> writeFileReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".new";
  if (auto w = writeFile(tmp, bytes, mode); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (auto r = renameFile(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

// Follows links, so a dangling link gives false, as does any other failure of stat.
bool fileExists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno(errno, "remove", path.string()));
  }
  return {};
}

Result<FileTail> readFileTail(const std::filesystem::path& path, uint64_t maxBytes) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(Error::fromErrno(errno, "open", path.string()));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(Error::fromErrno(errno, "stat", path.string()));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  FileTail tail;
  // With 100 bytes and a limit of 30 the tail starts at 70; a file within the limit is read from
  // 0.
  tail.start = size > maxBytes ? size - maxBytes : 0;
  if (::lseek(f.fd, static_cast<off_t>(tail.start), SEEK_SET) < 0) {
    return fail(Error::fromErrno(errno, "seek", path.string()));
  }
  char buf[65536];
  while (tail.bytes.size() < size - tail.start) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read", path.string()));
    }
    // The file was cut short after its size was taken; what was read so far is returned.
    if (n == 0) break;
    tail.bytes.append(buf, static_cast<size_t>(n));
  }
  return tail;
}

Result<void> setFileTimes(const std::filesystem::path& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, but tv_nsec may not be negative. For 1.5 s before the epoch, -1 s
  // and -500000000 ns become -2 s and 500000000 ns.
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec -= 1;
    ts[0].tv_nsec += 1000000000;
  }
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return fail(Error::fromErrno(errno, "chtimes", path.string()));
  return {};
}

// The caller owns the stream and must fclose it, which also closes the descriptor. O_APPEND puts
// each write at the current end, even when others append too.
Result<std::FILE*> openAppend(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path.string()));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err, "fdopen", path.string()));
  }
  return f;
}

}  // namespace quor
