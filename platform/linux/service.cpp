// The Linux service: a foreground process (for systemd or a terminal). SIGTERM and SIGINT
// become the Stop request; the agent is started as a child; there is no service manager
// or scheduled task here.
#include "platform/service.h"

#include <pthread.h>
#include <signal.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/gofmt.h"

namespace quor::platform {
namespace {

// The running control loop's request queue, so that stopService and restartFromDisk can
// ask it to stop as a service manager would.
std::mutex loopMu;
Chan<ServiceRequest>* loopRequests = nullptr;
std::atomic<bool> reexecAfterStop{false};
std::string reexecProgram;  // under loopMu

bool askLoopToStop() {
  std::lock_guard lk(loopMu);
  return loopRequests && loopRequests->offer(ServiceRequest{ServiceControl::Stop, 0});
}

// The arguments this process was started with, from /proc/self/cmdline.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Result<void> reexec(const std::string& program) {
  std::vector<std::string> args = ownArguments();
  if (args.empty()) return fail("cannot read my own arguments");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(Error::fromErrno(errno, "exec", program));
}

}  // namespace

Result<void> runServiceDispatcher(const std::string&, ServiceBody body) {
  // Block the stop signals in every thread started from here on; one thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return fail(Error::fromErrno(e, "pthread_sigmask"));
  Chan<ServiceRequest> requests(16);
  {
    std::lock_guard lk(loopMu);
    loopRequests = &requests;
  }
  std::thread signals([&requests, set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (!requests.offer(ServiceRequest{ServiceControl::Stop, 0})) return;  // closed: the body has ended
    }
  });
  body(requests, [](const ServiceStatus&) {});
  {
    std::lock_guard lk(loopMu);
    loopRequests = nullptr;
  }
  requests.close();
  // Wake the signal thread so it sees the closed queue.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  if (reexecAfterStop) {
    std::lock_guard lk(loopMu);
    return reexec(reexecProgram);
  }
  return {};
}

Result<void> restartFromDisk(const std::string& program, const std::vector<std::string>&) {
  {
    std::lock_guard lk(loopMu);
    reexecProgram = program;
  }
  reexecAfterStop = true;
  if (!askLoopToStop()) {
    reexecAfterStop = false;
    return fail("no control loop runs in this process");
  }
  return {};
}

Result<std::unique_ptr<Child>> tryLaunch(const LaunchWay&, const std::string& program,
                                         const std::vector<std::string>& args, uint32_t, const std::string&) {
  // One session: every way is the same start of a child.
  return startChild(program, args);
}

Result<std::unique_ptr<Child>> launchDetached(const std::string& program, const std::vector<std::string>& args) {
  return startChild(program, args);
}

Result<void> stopService(const std::string& name) {
  if (!askLoopToStop()) return failf("no control loop of %s runs in this process", name);
  return {};
}

int restartService(const std::string& name, std::chrono::seconds, const std::function<void(std::string_view)>& logf) {
  logf(gofmt("service-restart: cannot reach the service manager: %v",
             Error(gofmt("no service manager on this system (restart the %s unit with systemctl)", name))));
  return 1;
}

Result<std::string> processAccount() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return std::string(pw->pw_name);
  return fail("cannot tell which account this process runs as");
}

Result<std::string> programDataDir() { return fail("there is no ProgramData folder on this system"); }
Result<std::unique_ptr<ManagedService>> openManagedService(const std::string&, bool) {
  return fail(errorf("cannot reach the service manager: %w", Error("this system has no Windows service manager")));
}

Result<std::string> system32Dir() { return fail("there is no System32 folder on this system"); }

Result<void> makeProtectedDir(const std::string& path, const std::string&) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(Error::fromErrno(errno, "mkdir", path));
  return {};
}

Result<bool> serviceInstalled(const std::string&) { return false; }

Result<bool> processInJob() { return false; }
Result<uint32_t> jobLimitFlags() { return fail("there are no job objects on this system"); }
Result<void> allowJobBreakaway() { return fail("there are no job objects on this system"); }
Result<bool> pidInJob(int64_t) { return false; }
bool sessionLaunchApplies() { return false; }

Result<TokenPrivileges> tokenPrivileges(const std::vector<std::string>&) {
  return fail("this system has no token privileges");
}

std::string whoAmI() {
  auto a = processAccount();
  return a ? *a : "(unknown)";
}

Result<std::string> enableScheduledTask(const std::string& task) {
  return failf("there is no %s task on this system", task);
}

}  // namespace quor::platform
