// The one GLib main-loop thread that runs every ICE agent of the process, and with it
// the DTLS and SCTP work of every connection and the callbacks into their owners.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace quor::rtc {

class EventLoop {
 public:
  // The running loop, started on first use; it stops when the last holder lets go.
  static std::shared_ptr<EventLoop> shared();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return ctx_; }
  bool onLoopThread() const;
  // Runs fn on the loop thread later, in the order posted. Exceptions are caught and logged.
  void post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; runs it at once on the loop thread.
  void run(const std::function<void()>& fn);

  // A repeating timer on the loop thread; cancelled when the handle goes (the callback
  // then never runs again) or when the callback returns false.
  class Timer {
   public:
    Timer() = default;
    ~Timer() { cancel(); }
    Timer(Timer&& o) noexcept;
    Timer& operator=(Timer&& o) noexcept;
    void cancel();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class EventLoop;
    struct State;
    std::shared_ptr<State> state_;
  };
  Timer every(std::chrono::milliseconds period, std::function<bool()> fn);
  // Runs once after the delay (a timer whose callback returns false).
  Timer after(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  EventLoop();
  struct Posts;
  std::shared_ptr<Posts> posts_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace quor::rtc
