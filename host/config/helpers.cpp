/*
 * Decides whether this process may be the agent for a key, keeps the machine awake on request, and
 * formats the machine summary. The lock answer and the keep-awake signal are process-wide, each
 * under its own mutex, so calls may come from several threads. Switching keep-awake off closes the
 * signal and returns without waiting for the thread.
 */
#include "host/config/helpers.h"

#include <memory>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/sync.h"
#include "platform/instance.h"
#include "platform/power.h"

namespace quor {
namespace {

constexpr std::string_view kInstancePrefix = "quor-remote-host-";
constexpr size_t kInstanceDigestBytes = 8;

std::mutex instanceLock;
bool instanceHeld = false;

std::mutex awakeLock;
std::shared_ptr<Signal> awakeStop;  // present while the keep-awake thread runs

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// A blank only sets a flag, and the one space is written when the next visible character arrives.
// Leading and trailing blanks therefore vanish: "  A  B " gives "A B".
std::string collapseBlanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    bool isBlank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (isBlank) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string instanceLockName(std::string_view key) {
  auto digest = sha256(key);
  return std::string(kInstancePrefix) + hexLower(digest.data(), kInstanceDigestBytes);
}

bool singleInstance(std::string_view key) { return singleInstance(key, platform::holdNamedLock); }

bool singleInstance(std::string_view key, const NamedLockFn& hold) {
  std::lock_guard lk(instanceLock);
  // Once the lock is held, the answer is true whatever key is passed, and hold is not called
  // again.
  if (instanceHeld) return true;
  auto held = hold(instanceLockName(key));
  if (!held) {
    // The system would not say; an agent that cannot tell goes on rather than stopping.
    logPrintf("single instance: %v", held.error());
    instanceHeld = true;
    return true;
  }
  // A false answer leaves the flag clear, so a later call tries the lock again.
  instanceHeld = *held;
  return *held;
}

void keepAwake(bool on) {
  std::lock_guard lk(awakeLock);
  if (!on) {
    if (awakeStop) awakeStop->close();
    awakeStop.reset();
    return;
  }
  // A second "on" must not replace the signal, or the first thread could no longer be stopped.
  if (awakeStop) return;
  awakeStop = std::make_shared<Signal>();
  // The thread holds its own reference, so the signal outlives the reset in keepAwake(false).
  detachedThread("keep awake", [stop = awakeStop] {
    platform::beginStayAwake();
    stop->wait();
    platform::endStayAwake();
  });
}

bool keepAwakeActive() {
  std::lock_guard lk(awakeLock);
  return awakeStop != nullptr;
}

std::string formatMachineSummary(const platform::MachineFacts& f) {
  std::string cpu = collapseBlanks(f.cpuName);
  if (cpu.empty()) cpu = "unknown processor";
  if (f.osName == "Windows") {
    return gofmt("%s; SSE4.2 %s, POPCNT %s, AVX %s, AVX2 %s; Windows %d.%d build %d", cpu, yesNo(f.sse42),
                 yesNo(f.popcnt), yesNo(f.avx), yesNo(f.avx2), f.osMajor, f.osMinor, f.osBuild);
  }
  return gofmt("%s; SSE4.2 %s, POPCNT %s, AVX %s, AVX2 %s; %s %d.%d.%d", cpu, yesNo(f.sse42), yesNo(f.popcnt),
               yesNo(f.avx), yesNo(f.avx2), f.osName, f.osMajor, f.osMinor, f.osBuild);
}

std::string machineSummary() { return formatMachineSummary(platform::machineFacts()); }

}  // namespace quor
