// The concurrency primitives the agent is written in: a Signal closed once and waited
// on by many; bounded queues (Chan, and Slot, the one-place queue whose non-blocking
// offer collapses repeated requests into one); select over several of them with a
// deadline; the serial TaskQueue with delayed tasks that a session runs on; the
// TaskGroup of side threads; and loggedThread, the one way a thread is started so that
// an exception it throws is logged instead of ending the process. Timers are deadlines
// on the steady clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();
// The steady clock in nanoseconds, for intervals kept in an atomic (never printed: the
// wall clock is for what is shown or stored).
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}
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

// Names the calling thread (the first 15 bytes show in the process's task list).
void nameThisThread(const std::string& name);

// Starts fn on a new thread named `name` (the first 15 bytes show in the process's task
// list); an exception fn throws is logged as "<name>: <what>" and the thread ends.
std::thread loggedThread(std::string name, std::function<void()> fn);
// As loggedThread, detached: for work that ends by itself and that nobody waits for.
void detachedThread(std::string name, std::function<void()> fn);

// A thread owned by one record: joined when it goes, or detached when it goes on the
// thread itself (the last owner let go from inside it).
class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(std::string name, std::function<void()> fn) : t_(loggedThread(std::move(name), std::move(fn))) {}
  OwnedThread(OwnedThread&&) = default;
  OwnedThread& operator=(OwnedThread&& o) noexcept {
    if (this != &o) {
      join();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  ~OwnedThread() { join(); }
  void join();
  bool joinable() const { return t_.joinable(); }

 private:
  std::thread t_;
};

// One thread that runs tasks one at a time, in the order they are due: posted tasks in
// posting order, delayed tasks at their deadline (tasks due at the same time in posting
// order). What the tasks touch needs no lock among them.
//
// Any thread may post. stop() (and the destructor) drops the tasks not yet run and waits
// for the running one, unless called on the queue's own thread: then the thread ends once
// the running task returns. A task's exception is logged with the queue's name.
class TaskQueue {
 public:
  explicit TaskQueue(std::string name);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False once the queue has stopped (the task is dropped).
  bool post(std::function<void()> fn) { return postAt(SteadyClock::now(), std::move(fn)); }
  bool postAfter(std::chrono::nanoseconds d, std::function<void()> fn) { return postAt(deadlineIn(d), std::move(fn)); }
  bool postAt(Deadline due, std::function<void()> fn);
  void stop();
  // The caller runs on this queue's thread.
  bool onQueue() const;
  // Tasks waiting to run.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
};

// Threads started "on the side" (probes, reports, policy locks). Finished ones are
// joined as new ones start; the rest when the group goes.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; an exception it throws is logged with `what`.
  void spawn(std::string_view what, std::function<void()> fn);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace quor
