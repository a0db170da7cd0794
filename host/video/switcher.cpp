#include "host/video/switcher.h"

#include <exception>
#include <random>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "rtc/byteio.h"

namespace quor::video {

namespace {

// The fixed RTP header: V/P/X/CC, M/PT, sequence number, timestamp, SSRC.
constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kMarkerBit = 0x80;
// RTP video clock rate.
constexpr int64_t kTicksPerSecond = 90000;
// A starting run's packets kept until the swap; later ones are dropped.
constexpr size_t kMaxHeld = 2000;

// Where the fields sit in the fixed header.
constexpr size_t kSeqAt = 2, kTimestampAt = 4;

bool isRtp(std::span<const uint8_t> p) { return p.size() >= kRtpHeaderSize; }
bool marker(std::span<const uint8_t> p) { return (p[1] & kMarkerBit) != 0; }
uint32_t timestamp(std::span<const uint8_t> p) { return rtc::byteio::get32(p, kTimestampAt); }

// Whole 90 kHz ticks in d; a clock that stepped back counts as no time.
uint32_t ticks(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // ns * 90000 / 1e9 without overflowing for any span shorter than centuries.
  return static_cast<uint32_t>(static_cast<uint64_t>(d.count()) * 9 / 100000);
}

void detached(std::function<void()> task) { detachedThread("switcher retire", std::move(task)); }

}  // namespace

rewriter::rewriter() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t{rd()} << 32) ^ rd());
  seq_ = static_cast<uint16_t>(gen() & 0xFFFF);
  outTS_ = static_cast<uint32_t>(gen() >> 32);
}

rewriter::rewriter(uint16_t seqStart, uint32_t tsStart) : seq_(seqStart), outTS_(tsStart) {}

bool rewriter::rewrite(std::span<uint8_t> p, TimePoint now) {
  if (!isRtp(p)) return false;
  if (!inRun_) {
    srcBase_ = timestamp(p);
    outBase_ = lastWall_ ? outTS_ + 1 + ticks(now - *lastWall_) : outTS_;
    inRun_ = true;
  }
  seq_++;
  rtc::byteio::set16(p, kSeqAt, seq_);
  outTS_ = timestamp(p) + outBase_ - srcBase_;
  rtc::byteio::set32(p, kTimestampAt, outTS_);
  lastWall_ = now;
  return true;
}

switcher::switcher(rewriter rw, Out out, Retired retired, Spawn spawn)
    : rw_(rw), out_(std::move(out)), retired_(std::move(retired)), spawn_(spawn ? std::move(spawn) : detached) {}

void switcher::start(int64_t id) {
  std::unique_lock lk(mu_);
  if (active_ == 0) {
    active_ = id;
    rw_.newRun();
    return;
  }
  if (pending_ != 0) retireQ_.push_back(pending_);
  pending_ = id;
  held_.clear();
  flush(lk);
}

void switcher::packet(int64_t id, std::span<uint8_t> pkt, TimePoint now) {
  if (!isRtp(pkt)) return;
  std::unique_lock lk(mu_);
  bool direct = false;
  if (id != 0 && id == active_) {
    rw_.rewrite(pkt, now);
    // Nothing waits to go out and nobody is sending: this packet goes out from here,
    // without a copy; anything queued meanwhile follows it.
    if (!draining_ && outQ_.empty()) direct = draining_ = true;
    else outQ_.emplace_back(pkt.begin(), pkt.end());
    if (marker(pkt) && pending_ != 0 && !held_.empty()) swapLocked(now);
  } else if (id != 0 && id == pending_ && held_.size() < kMaxHeld) {
    held_.emplace_back(pkt.begin(), pkt.end());
  }
  if (direct) {
    lk.unlock();
    if (out_) out_(pkt);
    lk.lock();
    draining_ = false;
  }
  flush(lk);
}

void switcher::ended(int64_t id, TimePoint now) {
  std::unique_lock lk(mu_);
  if (id == 0) return;
  if (id == active_) {
    // Its owner disposes of the ended run; a waiting run takes over at once.
    active_ = 0;
    if (pending_ != 0) {
      active_ = pending_;
      pending_ = 0;
      releaseHeldLocked(now);
    }
  } else if (id == pending_) {
    pending_ = 0;
    held_.clear();
  }
  flush(lk);
}

bool switcher::forceSwap(TimePoint now) {
  std::unique_lock lk(mu_);
  if (pending_ == 0 || held_.empty()) return false;
  swapLocked(now);
  flush(lk);
  return true;
}

bool switcher::live(int64_t id) {
  std::lock_guard lk(mu_);
  return id != 0 && id == active_;
}

bool switcher::ready() {
  std::lock_guard lk(mu_);
  return pending_ != 0 && !held_.empty();
}

void switcher::swapLocked(TimePoint now) {
  int64_t old = active_;
  active_ = pending_;
  pending_ = 0;
  releaseHeldLocked(now);
  if (old != 0) retireQ_.push_back(old);
}

void switcher::releaseHeldLocked(TimePoint now) {
  rw_.newRun();
  for (auto& p : held_) {
    rw_.rewrite(p, now);
    outQ_.push_back(std::move(p));
  }
  held_.clear();
}

// Sends what is queued, in order, and hands replaced runs over to be disposed of, all
// outside the lock. One thread sends at a time (draining_); a thread that finds another
// sending leaves its packets to it.
void switcher::flush(std::unique_lock<std::mutex>& lk) {
  std::vector<int64_t> retire;
  retire.swap(retireQ_);
  if (!retire.empty() && retired_) {
    lk.unlock();
    for (int64_t id : retire) spawn_([retired = retired_, id] { retired(id); });
    lk.lock();
  }
  if (draining_) return;
  draining_ = true;
  while (!outQ_.empty()) {
    std::vector<uint8_t> p = std::move(outQ_.front());
    outQ_.pop_front();
    lk.unlock();
    if (out_) out_(p);
    lk.lock();
  }
  draining_ = false;
}

}  // namespace quor::video
