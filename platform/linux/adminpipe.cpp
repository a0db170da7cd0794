// The admin pipe on Linux: a Unix stream socket. The folder that holds it belongs to the
// helper's account and only it may change it, the socket has mode 0660 and the console
// user's group, and every peer's account is checked with SO_PEERCRED.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/gofmt.h"
#include "platform/adminpipe.h"

namespace quor::platform {
namespace {

constexpr mode_t kSocketMode = 0660;
constexpr mode_t kFolderMode = 0755;
// Clients that may wait for the instance while it serves one.
constexpr int kBacklog = 4;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int pollMs(Duration timeout) {
  if (timeout <= Duration(0)) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 1 ? 1 : ms);
}

// Waits for fd to be ready for the events, or for the cancel event. "" when ready.
Result<void> waitReady(int fd, short events, int cancelFd, Duration timeout) {
  pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, pollMs(timeout));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "poll"));
    if (n == 0) return fail(gofmt("the other end went quiet for %s", timeout));
    if (p[1].revents) return fail("the connection is closed");
    return {};
  }
}

class UnixConn final : public PipeConn {
 public:
  UnixConn(int fd, uint32_t pid) : fd_(fd), cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pid_(pid) {}
  Result<size_t> read(std::span<char> buf, Duration timeout) override {
    if (auto w = waitReady(fd_.fd, POLLIN, cancel_.fd, timeout); !w) return fail(w.error());
    for (;;) {
      ssize_t n = ::recv(fd_.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ECONNRESET) return size_t{0};
      if (n < 0) return fail(Error::fromErrno(errno, "read"));
      return static_cast<size_t>(n);
    }
  }
  Result<size_t> write(std::string_view bytes, Duration timeout) override {
    if (auto w = waitReady(fd_.fd, POLLOUT, cancel_.fd, timeout); !w) return fail(w.error());
    for (;;) {
      ssize_t n = ::send(fd_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return size_t{0};
      if (n < 0) return fail(Error::fromErrno(errno, "write"));
      return static_cast<size_t>(n);
    }
  }
  uint32_t peerPid() const override { return pid_; }
  void cancel() override {
    uint64_t one = 1;
    (void)!::write(cancel_.fd, &one, sizeof one);
  }

 private:
  Fd fd_;
  Fd cancel_;
  uint32_t pid_;
};

// A bound, listening socket. Each round of the helper makes a new instance; on Linux the
// instances of one name share this socket, so a client that connects while one round
// ends and the next begins waits in its queue instead of being dropped with the old one.
struct Listener {
  Fd fd;
  Fd lock;  // held while this process serves the name
  std::string path;
  ino_t inode = 0;
  explicit Listener(int f) : fd(f) {}
  ~Listener() {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
  }
};

std::mutex listenersMu;
std::map<std::string, std::weak_ptr<Listener>> listeners;

class UnixServer final : public PipeServer {
 public:
  UnixServer(std::shared_ptr<Listener> l, uid_t console)
      : listener_(std::move(l)), cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), console_(console) {}
  Result<std::unique_ptr<PipeConn>> accept(Duration timeout) override {
    pollfd p[2] = {{listener_->fd.fd, POLLIN, 0}, {cancel_.fd, POLLIN, 0}};
    int n = ::poll(p, 2, pollMs(timeout));
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
    if (n <= 0 || p[1].revents) return std::unique_ptr<PipeConn>();
    int c = ::accept4(listener_->fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::unique_ptr<PipeConn>();
    Fd conn(c);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return fail(Error::fromErrno(errno, "getsockopt SO_PEERCRED"));
    }
    // The system's own accounts (root, this helper's) and the user at the console.
    if (cred.uid != 0 && cred.uid != ::geteuid() && cred.uid != console_) {
      return fail(gofmt("pid %d of user %d may not use the admin pipe", cred.pid, cred.uid));
    }
    conn.fd = -1;
    return std::unique_ptr<PipeConn>(new UnixConn(c, static_cast<uint32_t>(cred.pid)));
  }
  void cancel() override {
    uint64_t one = 1;
    (void)!::write(cancel_.fd, &one, sizeof one);
  }

 private:
  std::shared_ptr<Listener> listener_;
  Fd cancel_;
  uid_t console_;
};

// The folder must be this account's and writable by nobody else, or another user could
// swap the socket for their own.
Result<void> ownFolder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir", dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat", dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(gofmt("%s is not a folder that only this account may change", dir));
  }
  return {};
}

// Mode 0660 with the console user's own group (Debian gives each user a group of the same
// number), so they may connect; SO_PEERCRED then checks the account itself.
Result<void> openToConsoleUser(const std::string& name, uid_t console) {
  gid_t group = console != 0 && console != ::geteuid() ? static_cast<gid_t>(console) : ::getegid();
  if (::chown(name.c_str(), static_cast<uid_t>(-1), group) != 0) return fail(Error::fromErrno(errno, "chown", name));
  if (::chmod(name.c_str(), kSocketMode) != 0) return fail(Error::fromErrno(errno, "chmod", name));
  return {};
}

sockaddr_un socketAddress(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, name.c_str(), sizeof a.sun_path - 1);
  return a;
}

}  // namespace

std::string adminPipeName() {
  // QUOR_ADMIN_PIPE: a test knob naming another socket (tests run a helper of their own).
  const char* knob = std::getenv("QUOR_ADMIN_PIPE");
  return knob && *knob ? knob : "/run/halvoran/admin.sock";
}

Result<std::unique_ptr<PipeServer>> newAdminPipe(const std::string& name, const std::string& consoleUser,
                                                 bool firstInstance) {
  if (name.size() >= sizeof(sockaddr_un{}.sun_path)) return fail(gofmt("the pipe name %q is too long", name));
  uid_t console = 0;  // nobody at the console: root alone besides this helper's account
  if (!consoleUser.empty() &&
      std::from_chars(consoleUser.data(), consoleUser.data() + consoleUser.size(), console).ec != std::errc()) {
    return fail(gofmt("%q is not a user id", consoleUser));
  }
  // Another round on a socket this process already listens on: share it, and give the
  // socket the group of the console user of this round.
  if (!firstInstance) {
    std::lock_guard lk(listenersMu);
    auto l = listeners[name].lock();
    struct stat st{};
    if (l && ::lstat(name.c_str(), &st) == 0 && st.st_ino == l->inode) {
      if (auto g = openToConsoleUser(name, console); !g) return fail(g.error());
      return std::unique_ptr<PipeServer>(new UnixServer(l, console));
    }
  }
  std::filesystem::path path(name);
  if (auto f = ownFolder(path.parent_path()); !f) return fail(f.error());
  // The serving process holds a lock beside the socket: a first instance fails rather
  // than take over a name that another helper serves.
  std::string lockPath = name + ".lock";
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return fail(Error::fromErrno(errno, "open", lockPath));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (firstInstance || errno != EWOULDBLOCK) return fail(gofmt("another process is serving %s", name));
  }
  struct stat st{};
  if (::lstat(name.c_str(), &st) == 0) {
    // A socket left from an earlier round (or run) of ours is replaced; anything else, or
    // one that another account made, is not ours to take.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return fail(gofmt("%s exists and is not this helper's", name));
    ::unlink(name.c_str());
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(Error::fromErrno(errno, "socket"));
  sockaddr_un a = socketAddress(name);
  // Made with no access at all, then opened to the owner and the console user's group.
  mode_t old = ::umask(0777);
  int b = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int bindErr = errno;
  ::umask(old);
  if (b != 0) return fail(Error::fromErrno(bindErr, "bind", name));
  auto l = std::make_shared<Listener>(s.fd);
  s.fd = -1;
  l->lock.fd = lock.fd;
  lock.fd = -1;
  l->path = name;
  struct stat bound{};
  if (::lstat(name.c_str(), &bound) != 0) return fail(Error::fromErrno(errno, "stat", name));
  l->inode = bound.st_ino;
  if (auto g = openToConsoleUser(name, console); !g) return fail(g.error());
  if (::listen(l->fd.fd, kBacklog) != 0) return fail(Error::fromErrno(errno, "listen", name));
  std::lock_guard lk(listenersMu);
  listeners[name] = l;
  return std::unique_ptr<PipeServer>(new UnixServer(l, console));
}

Result<std::string> consoleUserId() {
  // The session logind names active on the first seat; not the owner of a display socket,
  // which any user may create in /tmp/.X11-unix.
  uid_t uid = 0;
  int r = ::sd_seat_get_active("seat0", nullptr, &uid);
  if (r < 0) {
    return fail(gofmt("nobody is signed in at the screen: %w", Error::fromErrno(-r, "sd_seat_get_active")));
  }
  return std::to_string(uid);
}

bool adminPipeReady(const std::string& name, Duration) {
  // Connecting would take the helper's one connection; a socket we may open is enough.
  struct stat st{};
  return ::stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::access(name.c_str(), R_OK | W_OK) == 0;
}

std::string helperAccountId() { return "0"; }

Result<std::unique_ptr<PipeConn>> openAdminPipe(const std::string& name, const std::string& serverAccount) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(Error::fromErrno(errno, "socket"));
  sockaddr_un a = socketAddress(name);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail(Error::fromErrno(errno, "connect", name));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(Error::fromErrno(errno, "getsockopt SO_PEERCRED"));
  }
  if (std::to_string(cred.uid) != serverAccount && cred.uid != ::geteuid()) {
    return fail(gofmt("the pipe is served by pid %d as %d, not as %s", cred.pid, cred.uid, serverAccount));
  }
  int fd = s.fd;
  s.fd = -1;
  return std::unique_ptr<PipeConn>(new UnixConn(fd, 0));
}

}  // namespace quor::platform
