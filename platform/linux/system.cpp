/*
 * Answers questions about the process and the machine from /proc, the environment, the password
 * database and libc. Each call reads its source afresh and caches nothing. Calls returning a
 * Result report errno on failure, while machineFacts leaves a fact it can't read at its default.
 */
#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/gofmt.h"
#include "platform/libraries.h"

namespace quor::platform {

Result<std::filesystem::path> ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::fromErrno(errno, "readlink", "/proc/self/exe"));
  // readlink writes no terminating zero, so the length has to come from n.
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

Result<std::string> hostName() {
  // The zeroed buffer and the size one short keep the name terminated even if it is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(Error::fromErrno(errno, "gethostname"));
  return std::string(buf);
}

std::optional<std::filesystem::path> homeDir() {
  // An empty HOME counts as unset and falls through to the password entry.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

bool isElevated() { return ::geteuid() == 0; }

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void setDpiAware() {}

void restrictLibraryLoading() {}

MachineFacts machineFacts() {
  MachineFacts f;
  f.osName = "Linux";
  std::ifstream cpu("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) f.cpuName = line.substr(colon + 1);
      break;
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.sse42 = __builtin_cpu_supports("sse4.2");
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
#endif
  utsname u{};
  if (::uname(&u) == 0) {
    // A release of "6.8.0-45-generic" gives 6, 8 and 0; parsing stops at the dash.
    std::sscanf(u.release, "%d.%d.%d", &f.osMajor, &f.osMinor, &f.osBuild);
  }
  return f;
}

}  // namespace quor::platform
