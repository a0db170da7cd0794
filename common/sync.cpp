/*
 * Blocking primitives and the threads that run work. select registers one Waiter with the notifier
 * of each case, tries the cases in turn, and sleeps until a notifier wakes it to try again; the
 * attempts decide what is ready and a wake is just a hint. A TaskQueue keeps its tasks in a map
 * ordered by due time, and its thread shares ownership of that state, so the loop can finish after
 * the queue object is gone.
 */
#include "common/sync.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

#if __has_include(<pthread.h>)
#include <pthread.h>
#define QUOR_THREAD_NAMES 1
#endif

namespace quor {
namespace detail {

void Waiter::wake() {
  {
    // Set under m, so a wake that falls between the waiter's check and its sleep is not lost.
    std::lock_guard lk(m);
    woken = true;
  }
  cv.notify_one();
}

void Notifier::add(Waiter* w) {
  std::lock_guard lk(m_);
  waiters_.push_back(w);
}

void Notifier::remove(Waiter* w) {
  std::lock_guard lk(m_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void Notifier::notify() {
  // Waking under the list lock keeps a waiter alive until it has unregistered.
  std::lock_guard lk(m_);
  for (Waiter* w : waiters_) w->wake();
}

}  // namespace detail

// Waking happens under the lock: a waiter that sees the signal closed may destroy it at
// once, so close() touches nothing after letting go of the lock.
bool Signal::close() {
  std::lock_guard lk(m_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  notifier_.notify();
  return true;
}

bool Signal::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

void Signal::wait() const {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return closed_; });
}

bool Signal::waitUntil(Deadline d) const {
  std::unique_lock lk(m_);
  if (d == kNoDeadline) {
    cv_.wait(lk, [&] { return closed_; });
    return true;
  }
  return cv_.wait_until(lk, d, [&] { return closed_; });
}

namespace {

// Keeps a waiter registered with every case's notifier while it lives.
class Registration {
 public:
  // The list member refers to the caller's array without copying it, so a Registration must not
  // outlive the argument of select.
  Registration(detail::Waiter& w, std::initializer_list<SelectCase> cases) : w_(w), cases_(cases) {
    for (const auto& c : cases_) c.notifier->add(&w_);
  }
  ~Registration() {
    for (const auto& c : cases_) c.notifier->remove(&w_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  detail::Waiter& w_;
  std::initializer_list<SelectCase> cases_;
};

}  // namespace

int select(Deadline d, std::initializer_list<SelectCase> cases) {
  detail::Waiter w;
  // Registered before the first attempt: a case that becomes ready in between leaves woken set,
  // and the wait below is skipped.
  Registration reg(w, cases);
  int result = -1;
  for (;;) {
    int i = 0;
    for (const auto& c : cases) {
      if (c.attempt()) {
        result = i;
        break;
      }
      i++;
    }
    if (result >= 0) break;
    // Taken after the attempts, not around them: a notifier holds its own lock, and Signal::close
    // the signal's as well, while it takes this one, so an attempt made under it could deadlock.
    std::unique_lock lk(w.m);
    if (!w.woken) {
      if (d == kNoDeadline) {
        w.cv.wait(lk, [&] { return w.woken; });
      } else if (!w.cv.wait_until(lk, d, [&] { return w.woken; })) {
        break;
      }
    }
    // Cleared before the cases are tried again, so a wake during that round sets it anew and
    // causes another.
    w.woken = false;
  }
  return result;
}

// ---- threads ----

// The kernel keeps 15 bytes of a thread's name.
constexpr size_t kThreadNameBytes = 15;

void nameThisThread([[maybe_unused]] const std::string& name) {
#ifdef QUOR_THREAD_NAMES
  std::string shortName = name.substr(0, kThreadNameBytes);
  pthread_setname_np(pthread_self(), shortName.c_str());
#endif
}

namespace {

void runLogged(const std::string& name, const std::function<void()>& fn) {
  nameThisThread(name);
  try {
    fn();
  } catch (const std::exception& e) {
    logPrintf("%s: %s", name, e.what());
  }
}

}  // namespace

std::thread loggedThread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { runLogged(name, fn); });
}

void detachedThread(std::string name, std::function<void()> fn) { loggedThread(std::move(name), std::move(fn)).detach(); }

void OwnedThread::join() {
  if (!t_.joinable()) return;
  // A thread cannot join itself, so from inside it the handle is let go instead.
  if (t_.get_id() == std::this_thread::get_id()) t_.detach();
  else t_.join();
}

// ---- TaskQueue ----

struct TaskQueue::State {
  std::string name;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Ordered by due time, then by posting order.
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> tasks;
  // Keeps the keys unique: with equal due times alone, emplace would discard the second task.
  uint64_t seq = 0;
  bool stopped = false;
  std::thread::id thread;

  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (stopped) return;
      if (tasks.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = tasks.begin();
      // A copy, since the map may change while the wait has released the lock.
      Deadline due = first->first.first;
      if (due > SteadyClock::now()) {
        cv.wait_until(lk, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      tasks.erase(first);
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        logPrintf("%s: %s", name, e.what());
      }
      fn = nullptr;  // what the task held goes before the lock is taken again
      lk.lock();
    }
  }
};

TaskQueue::TaskQueue(std::string name) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  // Held until the thread id is stored: loop takes the same lock first, so no task can call
  // onQueue, which reads the id without locking, before it is set.
  std::lock_guard lk(st_->mu);
  thread_ = std::thread([st = st_] {
    nameThisThread(st->name);
    st->loop();
  });
  st_->thread = thread_.get_id();
}

TaskQueue::~TaskQueue() { stop(); }

bool TaskQueue::postAt(Deadline due, std::function<void()> fn) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopped) return false;
    st_->tasks.emplace(std::make_pair(due, st_->seq++), std::move(fn));
  }
  st_->cv.notify_one();
  return true;
}

void TaskQueue::stop() {
  // Receives the tasks so that their destructors run unlocked; one that posts would otherwise
  // block on mu.
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->tasks);
  }
  st_->cv.notify_one();
  dropped.clear();  // what the dropped tasks held goes outside the lock
  if (!thread_.joinable()) return;
  if (onQueue()) thread_.detach();
  else thread_.join();
}

bool TaskQueue::onQueue() const { return std::this_thread::get_id() == st_->thread; }

size_t TaskQueue::pending() const {
  std::lock_guard lk(st_->mu);
  return st_->tasks.size();
}

// ---- TaskGroup ----

TaskGroup::~TaskGroup() {
  std::lock_guard lk(mu_);
  for (auto& t : tasks_) t.thread.join();
}

void TaskGroup::spawn(std::string_view what, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  // A set flag means fn has ended, so the join waits only for the thread's last few steps.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back(Task{loggedThread(std::string(what),
                                     [fn = std::move(fn), done] {
                                       // A destructor sets the flag, so a task that throws is
                                       // collected too.
                                       struct MarkDone {
                                         std::atomic<bool>& d;
                                         ~MarkDone() { d.store(true); }
                                       } mark{*done};
                                       fn();
                                     }),
                        done});
}

}  // namespace quor
