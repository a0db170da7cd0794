#include "rtc/loop.h"

#include <glib.h>

#include <deque>
#include <exception>
#include <future>

#include "common/log.h"
#include "common/sync.h"

namespace quor::rtc {
namespace {

void runCaught(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    logPrintf("rtc: %s: %s", what, e.what());
  } catch (...) {
    logPrintf("rtc: %s: unknown exception", what);
  }
}

std::mutex sharedMu;
std::weak_ptr<EventLoop> sharedLoop;

}  // namespace

// Work posted to the loop: one queue drained by a single idle source, so that posting
// from a busy sender costs a lock and no allocation beyond the function itself.
struct EventLoop::Posts {
  std::mutex m;
  std::deque<std::function<void()>> q;
  bool scheduled = false;

  // Runs what is queued, including what the tasks themselves post.
  void drain() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard l(m);
        if (q.empty()) {
          scheduled = false;
          return;
        }
        next = std::move(q.front());
        q.pop_front();
      }
      runCaught(next, "loop task");
    }
  }
};

EventLoop::EventLoop() {
  posts_ = std::make_shared<Posts>();
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  GMainContext* ctx = ctx_;
  GMainLoop* loop = loop_;
  thread_ = std::thread([ctx, loop, &started] {
    nameThisThread("rtc loop");
    g_main_context_push_thread_default(ctx);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  });
  threadId_ = id.get();
}

EventLoop::~EventLoop() {
  // Quitting wakes the loop by writing to the context's wakeup descriptor; the loop may
  // return and let go of the context before that write is done. Our own references keep
  // the context, and with it the descriptor, until then.
  g_main_context_ref(ctx_);
  g_main_loop_ref(loop_);
  g_main_loop_quit(loop_);
  if (onLoopThread()) {
    thread_.detach();  // the last holder let go on the loop itself; it ends on its own
  } else {
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

std::shared_ptr<EventLoop> EventLoop::shared() {
  std::lock_guard lk(sharedMu);
  if (auto loop = sharedLoop.lock()) return loop;
  std::shared_ptr<EventLoop> loop(new EventLoop());
  sharedLoop = loop;
  return loop;
}

bool EventLoop::onLoopThread() const { return std::this_thread::get_id() == threadId_; }

void EventLoop::post(std::function<void()> fn) {
  std::lock_guard lk(posts_->m);
  posts_->q.push_back(std::move(fn));
  if (posts_->scheduled) return;
  posts_->scheduled = true;
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Posts>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Posts>(posts_), [](gpointer data) { delete static_cast<std::shared_ptr<Posts>*>(data); });
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void EventLoop::run(const std::function<void()>& fn) {
  if (onLoopThread()) {
    runCaught(fn, "loop task");
    return;
  }
  std::promise<void> done;
  post([&] {
    runCaught(fn, "loop task");
    done.set_value();
  });
  done.get_future().wait();
}

struct EventLoop::Timer::State {
  std::recursive_mutex m;  // held while the callback runs, so cancel() waits for it
  std::function<bool()> fn;
  GSource* source = nullptr;
  bool cancelled = false;
  ~State() {
    if (source) g_source_unref(source);
  }
};

EventLoop::Timer::Timer(Timer&& o) noexcept : state_(std::move(o.state_)) {}

EventLoop::Timer& EventLoop::Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    state_ = std::move(o.state_);
  }
  return *this;
}

void EventLoop::Timer::cancel() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->m);
    state_->cancelled = true;
    state_->fn = nullptr;
    if (state_->source) g_source_destroy(state_->source);
  }
  state_.reset();
}

EventLoop::Timer EventLoop::every(std::chrono::milliseconds period, std::function<bool()> fn) {
  Timer t;
  t.state_ = std::make_shared<Timer::State>();
  t.state_->fn = std::move(fn);
  GSource* src = g_timeout_source_new(static_cast<guint>(period.count()));
  auto* holder = new std::shared_ptr<Timer::State>(t.state_);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto& st = *static_cast<std::shared_ptr<Timer::State>*>(data);
        std::lock_guard lk(st->m);
        if (st->cancelled || !st->fn) return G_SOURCE_REMOVE;
        // Held outside the state while it runs, so that cancelling from inside the
        // callback does not destroy the function that is running.
        std::function<bool()> running = std::move(st->fn);
        bool again = false;
        runCaught([&] { again = running(); }, "timer");
        if (!again || st->cancelled) return G_SOURCE_REMOVE;
        st->fn = std::move(running);
        return G_SOURCE_CONTINUE;
      },
      holder, [](gpointer data) { delete static_cast<std::shared_ptr<Timer::State>*>(data); });
  {
    std::lock_guard lk(t.state_->m);
    t.state_->source = src;  // the state keeps a reference; destroyed sources stay valid
    g_source_attach(src, ctx_);
  }
  return t;
}

EventLoop::Timer EventLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return every(delay, [fn = std::move(fn)] {
    fn();
    return false;
  });
}

}  // namespace quor::rtc
