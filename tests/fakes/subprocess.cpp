/*
 * Starts a child with posix_spawn and gathers its standard output and error through one pipe. A
 * reader thread appends to out_ under outMu_, while the calling thread polls waitpid and keeps the
 * result in status_. Once status_ is set the child has been reaped and its pid may belong to
 * another process, so wait() and kill() leave the pid alone from then on.
 */
#include "tests/fakes/subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quor::testing {

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int pipeFds[2];
  // The close-on-exec flag keeps both pipe ends out of other children; the dup2 copies at 1 and 2
  // do not carry it. A stray copy of the write end would hold back the end of file the reader
  // waits for.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers go into the strings' own storage, so envStrings must be complete before the first
  // one is taken.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The error comes back as the return value, not in errno. args[0] is used as a path, with no
  // search through PATH.
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  outFd_ = pipeFds[0];
  if (rc != 0) {
    ::close(outFd_);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  reader_ = std::thread([this] { readOutput(); });
}

Subprocess::~Subprocess() {
  if (!status_) {
    kill();
  }
  // Set after the child has ended, for the case where a grandchild still holds the pipe and no end
  // of file comes.
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) ::close(outFd_);
}

// Until the pipe's writers are all gone, or the object goes (a grandchild may keep the
// pipe open after the child has ended).
void Subprocess::readOutput() {
  // Sets the flag on whichever return ends the loop, so settleOutput() can stop waiting.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{readerDone_};
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard lk(outMu_);
      out_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return;
    if (errno != EAGAIN && errno != EINTR) return;
    // Looked at when the pipe is empty, so what was already written is taken first. The poll below
    // wakes after 50 ms at the latest to look again.
    if (stopReading_) return;
    pollfd p{outFd_, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

void Subprocess::settleOutput() {
  // Gives up after 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !readerDone_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      settleOutput();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void Subprocess::kill() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = 128 + SIGKILL;
  settleOutput();
}

std::string Subprocess::output() const {
  std::lock_guard lk(outMu_);
  return out_;
}

bool Subprocess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (status_ || std::chrono::steady_clock::now() >= deadline) return false;
    // A zero timeout makes this a single check that also records the status.
    if (wait(std::chrono::milliseconds(0))) {
      // What it wrote last may still be in the pipe: the reader gets it shortly.
      for (int i = 0; i < 10 && output().find(text) == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RunResult runProgram(std::vector<std::string> argv, std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout) {
  Subprocess p(std::move(argv), std::move(env));
  auto st = p.wait(timeout);
  // The status stays -1 for a run cut off by the timeout, since st is still empty; kill() lets the
  // output settle before it is copied.
  if (!st) p.kill();
  return RunResult{st.value_or(-1), p.output()};
}

std::filesystem::path binDir() { return QUOR_BIN_DIR; }

}  // namespace quor::testing
