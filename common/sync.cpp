#include "common/sync.h"

#include <algorithm>

namespace quor {
namespace detail {

void Waiter::wake() {
  {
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

bool Signal::close() {
  {
    std::lock_guard lk(m_);
    if (closed_) return false;
    closed_ = true;
  }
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
    std::unique_lock lk(w.m);
    if (!w.woken) {
      if (d == kNoDeadline) {
        w.cv.wait(lk, [&] { return w.woken; });
      } else if (!w.cv.wait_until(lk, d, [&] { return w.woken; })) {
        break;
      }
    }
    w.woken = false;
  }
  return result;
}

}  // namespace quor
