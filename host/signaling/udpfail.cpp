/*
 * Counts failed sessions over UDP and answers whether new ones should avoid it for now. One
 * process-wide record, guarded by its mutex, holds the strikes, the last failure time and the file
 * path. loadUDPFail fills it from disk; a failure adds a strike and a held session clears them,
 * and both write the record back under the lock. The readers derive the avoidance window from the
 * strikes at each call, so no window is stored. A second, separately locked state decides whether
 * a session replaced by the phone's next offer should count as a failure at all.
 */
#include "host/signaling/udpfail.h"

#include <algorithm>
#include <mutex>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/fs.h"

namespace quor {
namespace {

using SysClock = std::chrono::system_clock;

// Readable by everyone: the file says nothing private, and a helper may read it.
constexpr mode_t kUdpFailFileMode = 0644;

struct Memory {
  std::mutex mu;
  std::filesystem::path file;  // empty until loaded: nothing is saved
  SysClock::time_point lastFailAt{};
  int64_t strikes = 0;
};

Memory& memory() {
  static Memory m;
  return m;
}

int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Under the memory's lock.
void save(Memory& m) {
  // Before loadUDPFail, or after resetUDPFail, strikes still count in memory but leave no trace on
  // disk.
  if (m.file.empty()) return;
  // With no strikes both values are written as 0, which parseUdpFailRecord reads back as no
  // memory.
  Json doc = {{"at", m.strikes > 0 ? unixSeconds(m.lastFailAt) : 0}, {"strikes", m.strikes}};
  if (auto w = writeFileReplace(m.file, doc.dump(), kUdpFailFileMode); !w) {
    logPrintf("transport: could not save %s: %v", m.file.string(), w.error());
  }
}

Duration wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
}

}  // namespace

std::chrono::seconds udpAvoidWindow(int64_t strikes) {
  if (strikes < 1) return std::chrono::seconds(0);
  std::chrono::seconds w = kUdpFirstWindow;
  // From 10 minutes the window goes to 40, 160, 640, 2560 and then 10240 minutes, which the last
  // line cuts to 10080 (7 days). Stopping once the longest is reached keeps a count of 1000
  // strikes from overflowing the multiplication.
  for (int64_t i = 1; i < strikes && w < kUdpLongestWindow; ++i) w *= 4;
  return std::min(w, kUdpLongestWindow);
}

void loadUDPFail(const std::filesystem::path& dir, SysClock::time_point now) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  m.file = dir / kUdpFailFileName;
  // The old memory is dropped before reading, so each early return below leaves zero strikes, with
  // the path already set for later saves.
  m.strikes = 0;
  m.lastFailAt = {};
  auto bytes = readFile(m.file);
  if (!bytes) return;
  auto record = parseUdpFailRecord(*bytes, now);
  if (!record) {
    // Kept for a look, not overwritten by the next save.
    std::filesystem::path bad = m.file;
    bad += ".bad";
    if (auto moved = renameFile(m.file, bad); !moved) {
      logPrintf("transport: %s is not a failure record; starting with none (%v)", m.file.string(), moved.error());
    } else {
      logPrintf("transport: %s is not a failure record; set aside as %s, starting with none", m.file.string(),
                bad.string());
    }
    return;
  }
  if (record->strikes == 0) return;
  m.lastFailAt = record->lastFailAt;
  m.strikes = record->strikes;
  // The parser has cut the failure time to now at the latest, so this difference is not negative.
  Duration since = now - m.lastFailAt;
  Duration window = udpAvoidWindow(m.strikes);
  if (since < window) {
    logPrintf("transport: %d sessions over UDP in a row failed, the last %s ago -- sessions go through the relay over "
              "TCP/TLS for %s more",
              m.strikes, formatDuration(wholeSeconds(since)), formatDuration(wholeSeconds(window - since)));
  }
}

void noteUDPSessionFailed(SysClock::time_point now, std::string_view why) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  m.lastFailAt = now;
  // The cap keeps the addition from overflowing and leaves the window as it is, since that has
  // stopped growing long before.
  m.strikes = std::min(m.strikes + 1, kUdpMaxStrikes);
  save(m);
  logPrintf("transport: a session over UDP %s (%d in a row) -- for the next %s sessions go through the relay over TCP/TLS",
            why, m.strikes, formatDuration(udpAvoidWindow(m.strikes)));
}

void noteUDPSessionHeld() {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  // Without strikes there is nothing to forget, so a healthy session causes neither a file write
  // nor a log line.
  if (m.strikes == 0) return;
  m.strikes = 0;
  m.lastFailAt = {};
  save(m);
  logPrintf("transport: a session over UDP held %s -- UDP is trusted again", formatDuration(kUdpHeldAfter));
}

bool udpRecentlyFailed(SysClock::time_point now) {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  if (m.strikes <= 0 || m.lastFailAt == SysClock::time_point{}) return false;
  // The end of the window is exclusive: with 2 strikes a failure 39 minutes ago still counts, one
  // 40 minutes ago does not.
  return now - m.lastFailAt < udpAvoidWindow(m.strikes);
}

std::string udpFailReason() {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  if (m.strikes < 2) return "a session over UDP failed less than " + formatDuration(kUdpFirstWindow) + " ago";
  return gofmt("%d sessions over UDP in a row failed, the last less than %s ago", m.strikes,
               formatDuration(udpAvoidWindow(m.strikes)));
}

UdpFailMemory udpFailMemory() {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  return UdpFailMemory{m.strikes, m.lastFailAt};
}

void resetUDPFail() {
  auto& m = memory();
  std::lock_guard lk(m.mu);
  m.file.clear();
  m.strikes = 0;
  m.lastFailAt = {};
}

// ---- replaced sessions ----

bool RetryBurstFilter::counts(std::chrono::steady_clock::time_point now, Duration tryingFor) {
  // The gap runs from the previous replacement, not from the start of the burst: replacements at
  // 0, 15 and 30 s are one burst, though the last comes 30 s after the first.
  bool sameBurst = seen_ && now - last_ < kRetryBurstGap;
  seen_ = true;
  last_ = now;
  if (!sameBurst) counted_ = false;
  // A session replaced too early does not use up the burst's single count. Within one burst,
  // sessions that had tried for 1, 6 and 7 s give false, true and false.
  if (tryingFor < kReplacedTriedEnough || counted_) return false;
  counted_ = true;
  return true;
}

namespace {

struct BurstState {
  std::mutex mu;
  RetryBurstFilter filter;
};

BurstState& burst() {
  static BurstState b;
  return b;
}

}  // namespace

bool replacedSessionCounts(Duration tryingFor) {
  auto& b = burst();
  bool counts;
  {
    std::lock_guard lk(b.mu);
    // The steady clock keeps a change of the wall clock from splitting or joining bursts. The lock
    // ends with this block, so the logging below runs without it.
    counts = b.filter.counts(std::chrono::steady_clock::now(), tryingFor);
  }
  if (!counts) {
    logPrintf("transport: a session replaced by the phone's next offer after %s is not counted against UDP",
              formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(tryingFor)));
  }
  return counts;
}

void resetReplacedSessionFilter() {
  auto& b = burst();
  std::lock_guard lk(b.mu);
  b.filter = RetryBurstFilter{};
}

}  // namespace quor
