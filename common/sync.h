// The concurrency primitives the agent is written in: a Signal closed once and waited
// on by many; bounded queues (Chan, and Slot, the one-place queue whose non-blocking
// offer collapses repeated requests into one); and select over several of them with a
// deadline. Timers are deadlines on the steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace quor {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();
// Now plus d; a time too far to be on the clock is no deadline at all.
inline Deadline deadlineIn(std::chrono::nanoseconds d) {
  Deadline now = SteadyClock::now();
  if (d > kNoDeadline - now) return kNoDeadline;
  return now + d;
}

namespace detail {

// One waiting select call.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  void wake();
};

// The select calls waiting on one primitive; told when it may have become ready.
class Notifier {
 public:
  void add(Waiter* w);
  void remove(Waiter* w);
  void notify();

 private:
  std::mutex m_;
  std::vector<Waiter*> waiters_;
};

}  // namespace detail

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool close();
  bool closed() const;
  void wait() const;
  // True when the signal is closed before the time is up.
  bool waitFor(std::chrono::nanoseconds d) const { return waitUntil(deadlineIn(d)); }
  bool waitUntil(Deadline d) const;

  detail::Notifier& notifier() const { return notifier_; }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  mutable detail::Notifier notifier_;
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the queue is full; false when the queue is (or becomes) closed.
  bool send(T v) { return sendUntil(std::move(v), kNoDeadline); }
  bool sendUntil(T v, Deadline d) {
    {
      std::unique_lock lk(m_);
      auto ready = [&] { return closed_ || q_.size() < cap_; };
      if (d == kNoDeadline) notFull_.wait(lk, ready);
      else if (!notFull_.wait_until(lk, d, ready)) return false;
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    notifier_.notify();
    return true;
  }
  // Never blocks: false when the queue is full or closed.
  bool offer(T v) {
    {
      std::lock_guard lk(m_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    notifier_.notify();
    return true;
  }
  // Blocks until a value arrives; nothing once the queue is closed and drained.
  std::optional<T> recv() { return recvUntil(kNoDeadline); }
  std::optional<T> recvUntil(Deadline d) {
    std::optional<T> out;
    {
      std::unique_lock lk(m_);
      auto ready = [&] { return closed_ || !q_.empty(); };
      if (d == kNoDeadline) notEmpty_.wait(lk, ready);
      else if (!notEmpty_.wait_until(lk, d, ready)) return std::nullopt;
      if (q_.empty()) return std::nullopt;
      out = std::move(q_.front());
      q_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }
  std::optional<T> tryRecv() {
    bool ignored;
    return tryRecv(ignored);
  }
  // As tryRecv; `ready` tells whether the queue had a value or was closed.
  std::optional<T> tryRecv(bool& ready) {
    std::optional<T> out;
    {
      std::lock_guard lk(m_);
      ready = closed_ || !q_.empty();
      if (q_.empty()) return std::nullopt;
      out = std::move(q_.front());
      q_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    notifier_.notify();
  }
  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

  detail::Notifier& notifier() { return notifier_; }

 private:
  const size_t cap_;
  mutable std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  detail::Notifier notifier_;
};

// A queue of one place: offer() from any number of senders collapses into one request.
template <class T>
class Slot : public Chan<T> {
 public:
  Slot() : Chan<T>(1) {}
};

// One alternative of a select: `attempt` takes the value when ready and says whether it did.
struct SelectCase {
  std::function<bool()> attempt;
  detail::Notifier* notifier;
};

// Ready when the queue has a value (stored in out) or is closed (out left empty).
template <class T>
SelectCase onRecv(Chan<T>& c, std::optional<T>& out) {
  return SelectCase{[&c, &out] {
                      bool ready = false;
                      out = c.tryRecv(ready);
                      return ready;
                    },
                    &c.notifier()};
}

inline SelectCase onClosed(const Signal& s) {
  return SelectCase{[&s] { return s.closed(); }, &s.notifier()};
}

// Waits for the first ready case, taking its value; returns its index, or -1 when the
// deadline passes first. Cases are tried in order, so an earlier one wins a tie.
int select(Deadline d, std::initializer_list<SelectCase> cases);
inline int select(std::initializer_list<SelectCase> cases) { return select(kNoDeadline, cases); }

}  // namespace quor
