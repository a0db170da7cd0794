// What threads of a test's parts report, and the test waits for: change the values with
// note() (under the lock, waking waiters), wait for a condition on them with waitFor().
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quor::testing {

class Notes {
 public:
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
  // False when the time ran out first.
  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, pred);
  }

  std::mutex mu;  // guards what the test notes
  std::condition_variable cv;
};

}  // namespace quor::testing
