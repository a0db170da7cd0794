/*
 * Starts a program with fork and execve and returns an object that reads its error output, feeds
 * its input, kills it and waits for it. Pipes, arguments and environment are all prepared before
 * the fork, because the new process may then make only async-signal-safe calls. A close-on-exec
 * pipe reports how execve went: an errno value means it failed, end of file that the program took
 * over. In the returned object one mutex guards the stdin descriptor and the reaped flag, while
 * reading and the long part of waiting run without it, so another thread can kill the child
 * meanwhile.
 */
#include "platform/child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/gofmt.h"
#include "platform/process.h"

extern char** environ;

namespace quor::platform {
namespace {

// Blocks SIGPIPE in the calling thread while it lives; a SIGPIPE raised meanwhile is
// taken off the thread before it is unblocked.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // The mask belongs to the calling thread, so the object must be destroyed on the thread that
    // made it.
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    // If the caller already had SIGPIPE blocked, a pending one may be its own and is left alone.
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) == 0) {
      timespec zero{};
      // The zero timeout takes the pending signal without ever waiting for one.
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{}, old_{};
};

// Owns one descriptor, with -1 for none. It can be moved but not copied, so no descriptor is
// closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd r, w;
};

Result<Pipe> makePipe() {
  int p[2];
  // The flag is set in the same call that makes the pipe, so a program started by another thread
  // at that moment cannot inherit an end and hold back the end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

class LinuxChild final : public Child {
 public:
  LinuxChild(pid_t pid, Fd err, Fd in) : pid_(pid), err_(std::move(err)), in_(std::move(in)) {}
  ~LinuxChild() override {
    // kill() takes the mutex itself and must return before it is locked here. The waitpid() after
    // it then collects the child, so no zombie stays behind; after wait() both steps do nothing.
    kill();
    std::lock_guard lk(mu_);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }

  int64_t pid() const override { return pid_; }

  void kill() override {
    std::lock_guard lk(mu_);
    // Once reaped, the id may belong to another process, so it is no longer signalled.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  // Returns 0 at end of file, which comes when every copy of the write end is closed, including
  // those the child passed on to its own children. No lock is taken, since a blocked read would
  // hold up kill().
  Result<size_t> readErr(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(err_.fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(Error::fromErrno(errno, "read"));
    }
  }

  bool hasStdin() const override {
    std::lock_guard lk(mu_);
    return in_.fd >= 0;
  }

  Result<void> writeStdin(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (in_.fd < 0) return fail("write |1: file already closed");
    // A child that has ended gives EPIPE, not a SIGPIPE that would end the agent.
    SigpipeHeld held;
    while (!data.empty()) {
      // A pipe may take only part of the data; the loop goes on with the rest.
      ssize_t n = ::write(in_.fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::fromErrno(errno, "write", "|1"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void closeStdin() override {
    std::lock_guard lk(mu_);
    // The child reads end of file after this. A second call does nothing.
    in_.reset();
  }

  ChildExit wait() override {
    // Wait without reaping, then reap under the lock, so kill never signals a reused id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return {false, 0, 0, Error::fromErrno(errno, "wait").text()};
    }
    std::lock_guard lk(mu_);
    int status = 0;
    // The child has already ended, so this returns without a long wait under the lock.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    ChildExit e;
    // An exit with status 3 gives exited true and code 3; a child ended by kill() gives exited
    // false and signal 9.
    if (WIFEXITED(status)) {
      e.exited = true;
      e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      e.signal = WTERMSIG(status);
    }
    return e;
  }

 private:
  const pid_t pid_;
  Fd err_;
  mutable std::mutex mu_;
  Fd in_;
  bool reaped_ = false;
};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const char* path, char** argv, char** envp, int errFd, int inFd, int nullFd, bool merge, bool dieWithUs,
                            pid_t parent, int reportFd) {
  // Linux ties this signal to the thread that called fork, so the end of that thread counts as the
  // end of the starter.
  if (dieWithUs) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starter ended before the setting took hold
  }
  // A starter that takes its stop signals on one thread blocks them; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(inFd >= 0 ? inFd : nullFd, 0);
  ::dup2(merge ? errFd : nullFd, 1);
  ::dup2(errFd, 2);
  ::execve(path, argv, envp);
  // Reached only when execve failed. The number is saved before write() can change errno.
  int err = errno;
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<std::unique_ptr<Child>> startChild(const std::string& program, const std::vector<std::string>& args,
                                          const ChildOptions& opts) {
  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());
  auto report = makePipe();  // the exec error, if any; closed by a successful exec
  if (!report) return fail(report.error());
  Pipe inPipe;
  // Without this option both ends stay -1: the child reads /dev/null and hasStdin() is false.
  if (opts.pipeStdin) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    inPipe = std::move(*p);
  }
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.fd < 0) return fail(Error::fromErrno(errno, "open", "/dev/null"));

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argStore is complete, since a growing vector would move its
  // strings. The same holds for envStore below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment: this process's, with the options' variables in place of any of the same name.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(opts.env.begin(), opts.env.end(), [&](const auto& v) { return v.first == name; });
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& [name, value] : opts.env) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool dieWithUs = childrenDieWithUs();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::fromErrno(errno, "fork/exec", program));
  if (pid == 0) {
    execChild(program.c_str(), argv.data(), envp.data(), errPipe->w.fd, inPipe.r.fd, devNull.fd, opts.mergeStdout, dieWithUs,
              parent, report->w.fd);
  }
  // The parent's own copy must go first, or the read below would never see end of file.
  report->w.reset();
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(report->r.fd, &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  // No bytes means execve closed the pipe by succeeding. A full int is the child's errno, and that
  // child is reaped here because no object will do it.
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::fromErrno(execErr, "fork/exec", program));
  }
  // Only these two ends are kept. The parent's copy of the error pipe's write end closes on
  // return, which lets readErr() reach end of file.
  return std::make_unique<LinuxChild>(pid, std::move(errPipe->r), std::move(inPipe.w));
}

}  // namespace quor::platform
