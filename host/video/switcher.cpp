#include "host/video/switcher.h"

#include <exception>
#include <random>
#include <thread>

#include "common/log.h"

namespace quor::video {

namespace {

// The fixed RTP header: V/P/X/CC, M/PT, sequence number, timestamp, SSRC.
constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kMarkerBit = 0x80;
// RTP video clock rate.
constexpr int64_t kTicksPerSecond = 90000;
// A starting run's packets kept until the swap; later ones are dropped.
constexpr size_t kMaxHeld = 2000;

bool isRtp(std::span<const uint8_t> p) { return p.size() >= kRtpHeaderSize; }
bool marker(std::span<const uint8_t> p) { return (p[1] & kMarkerBit) != 0; }

void putSeq(std::span<uint8_t> p, uint16_t v) {
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t timestamp(std::span<const uint8_t> p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | uint32_t{p[7]};
}

void putTimestamp(std::span<uint8_t> p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Whole 90 kHz ticks in d; a clock that stepped back counts as no time.
uint32_t ticks(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // ns * 90000 / 1e9 without overflowing for any span shorter than centuries.
  return static_cast<uint32_t>(static_cast<uint64_t>(d.count()) * 9 / 100000);
}

void detached(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logPrintf("switcher: retiring a run failed: %s", e.what());
    }
  }).detach();
}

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
  putSeq(p, seq_);
  outTS_ = timestamp(p) + outBase_ - srcBase_;
  putTimestamp(p, outTS_);
  lastWall_ = now;
  return true;
}

switcher::switcher(rewriter rw, Out out, Retired retired, Spawn spawn)
    : rw_(rw), out_(std::move(out)), retired_(std::move(retired)), spawn_(spawn ? std::move(spawn) : detached) {}

void switcher::start(int64_t id) {
  std::lock_guard lk(mu_);
  if (active_ == 0) {
    active_ = id;
    rw_.newRun();
    return;
  }
  if (pending_ != 0) retire(pending_);
  pending_ = id;
  held_.clear();
}

void switcher::packet(int64_t id, std::span<uint8_t> pkt, TimePoint now) {
  if (!isRtp(pkt)) return;
  std::lock_guard lk(mu_);
  if (id != 0 && id == active_) {
    send(pkt, now);
    if (marker(pkt) && pending_ != 0 && !held_.empty()) swapLocked(now);
  } else if (id != 0 && id == pending_ && held_.size() < kMaxHeld) {
    held_.emplace_back(pkt.begin(), pkt.end());
  }
}

void switcher::ended(int64_t id, TimePoint now) {
  std::lock_guard lk(mu_);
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
}

bool switcher::forceSwap(TimePoint now) {
  std::lock_guard lk(mu_);
  if (pending_ == 0 || held_.empty()) return false;
  swapLocked(now);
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
  if (old != 0) retire(old);
}

void switcher::releaseHeldLocked(TimePoint now) {
  rw_.newRun();
  for (auto& p : held_) send(p, now);
  held_.clear();
}

void switcher::retire(int64_t id) {
  if (!retired_) return;
  spawn_([retired = retired_, id] { retired(id); });
}

void switcher::send(std::span<uint8_t> pkt, TimePoint now) {
  rw_.rewrite(pkt, now);
  if (out_) out_(pkt);
}

}  // namespace quor::video
