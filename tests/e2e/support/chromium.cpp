#include "tests/e2e/support/chromium.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/gofmt.h"

extern char** environ;

namespace quor::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kIp[] = "/usr/sbin/ip";
// How long the browser gets to end on SIGTERM before its group is killed.
constexpr auto kTermGrace = 5s;

Result<void> run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return failf("%s: %s", argv[0], std::strerror(rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return failf("%q failed (status %d)", cmd, status);
  }
  return {};
}

// Whether the interface's link is up and running (both ends of a veth pair up).
bool linkRunning(const char* name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool running = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
  ::close(fd);
  return running;
}

}  // namespace

Result<void> enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return failf("a network namespace of our own: %s", std::strerror(errno));
  // The network must be settled before the browser starts: a browser that sees an
  // address or a link change aborts every request in flight ("network changed"), and a
  // page whose script modules were among them never runs. So the veth pair gets no IPv6
  // addresses (their duplicate-address check would end a second or two later), and the
  // set-up waits below until the kernel reports the link running, which it does with a
  // delay of its own.
  if (const char* v6path = "/proc/sys/net/ipv6/conf/default/disable_ipv6"; ::access(v6path, F_OK) == 0) {
    std::ofstream v6(v6path);  // absent on a system without IPv6, where there is nothing to turn off
    v6 << "1\n";
    if (!v6.flush()) return fail("turning IPv6 off for new interfaces failed");
  }
  const std::vector<std::vector<std::string>> steps = {
      {kIp, "link", "set", "lo", "up"},
      {kIp, "link", "add", "qa", "type", "veth", "peer", "name", "qb"},
      {kIp, "addr", "add", std::string(kPrivateAddress) + "/24", "dev", "qa"},
      {kIp, "link", "set", "qa", "up"},
      {kIp, "link", "set", "qb", "up"},
      {kIp, "route", "add", "default", "via", "10.99.0.2", "dev", "qa"},
  };
  for (const auto& s : steps) {
    if (auto r = run(s); !r) return r;
  }
  for (auto until = std::chrono::steady_clock::now() + 10s; !(linkRunning("qa") && linkRunning("qb"));) {
    if (std::chrono::steady_clock::now() > until) return fail("the private network's link never came up");
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

Result<std::unique_ptr<Chromium>> Chromium::launch(const std::string& url) { return launch(url, {}); }

Result<std::unique_ptr<Chromium>> Chromium::launch(const std::string& url, const std::vector<std::string>& extraArgs) {
  if (::access(kProgram, X_OK) != 0) return failf("%s is not installed", kProgram);
  std::unique_ptr<Chromium> c(new Chromium());
  std::vector<std::string> argv = {kProgram,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--autoplay-policy=no-user-gesture-required",
                                   // the page's console (its errors and uncaught exceptions) in the log
                                   "--enable-logging=stderr",
                                   "--log-level=0",
                                   "--user-data-dir=" + (c->dir_ / "profile").string()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.push_back(url);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string logPath = (c->dir_ / "chromium.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, ended as one
  int rc = ::posix_spawn(&c->pid_, kProgram, &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failf("%s: %s", kProgram, std::strerror(rc));
  return c;
}

bool Chromium::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

Chromium::~Chromium() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kTermGrace;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ::kill(-pid_, SIGKILL);  // what is left of the group, the browser's helpers included
  if (!reaped_) ::waitpid(pid_, nullptr, 0);
}

std::string Chromium::logTail(size_t bytes) const {
  // The browser complains many times over about the absent desktop bus; those lines
  // would push out of the tail what tells why a page failed.
  std::ifstream f(dir_ / "chromium.log", std::ios::binary);
  std::string s;
  for (std::string line; std::getline(f, line);) {
    if (line.find(":ERROR:dbus/") == std::string::npos) s += line + "\n";
  }
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

}  // namespace quor::testing
