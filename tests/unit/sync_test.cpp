/*
 * Runs the blocking primitives of common/sync.h under real threads: signals, bounded queues,
 * slots, select, and the owners of tasks and threads. The concurrent tests let std::jthreads race,
 * then join them or wait on a Signal before reading plain data, and that hand-over keeps the final
 * checks free of data races. Waits that are meant to run out use kShort and compare the clock from
 * below only, so lateness alone does not fail them. Where a step could hang, kHangGuard mostly
 * turns the hang into a failed check.
 */
#include "common/sync.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quor {
namespace {

using namespace std::chrono_literals;

// A wait that only guards against a hang: a correct primitive returns long before it.
constexpr auto kHangGuard = 20s;
// A short deadline for the waits that are meant to run out.
constexpr auto kShort = 30ms;

TEST(Signal, ClosesOnceAndWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woken{0}, closers{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // Waiters may arrive before or after the close and must return either way, so the two groups
      // need no ordering.
      s.wait();
      woken++;
    });
  }
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      // close() gives true to the one call that did the closing, so four racing closers add
      // exactly 1.
      if (s.close()) closers++;
    });
  }
  // A waiter that missed the close would hang here, as s.wait() has no deadline.
  threads.clear();  // joins
  EXPECT_EQ(closers.load(), 1);
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(s.closed());
  EXPECT_FALSE(s.close());
  // Once closed, the signal satisfies even a wait of 0ns.
  EXPECT_TRUE(s.waitFor(0ns));
}

TEST(Signal, WaitRunsOutAtTheDeadlineNotBefore) {
  Signal s;
  Deadline d = deadlineIn(kShort);
  EXPECT_FALSE(s.waitUntil(d));
  EXPECT_GE(SteadyClock::now(), d);
  // waitFor takes a duration, not a time point, so the start is read before the call to measure
  // from.
  auto before = SteadyClock::now();
  EXPECT_FALSE(s.waitFor(kShort));
  EXPECT_GE(SteadyClock::now() - before, kShort);
}

TEST(Signal, FarDeadlinesDoNotWrapAround) {
  // A duration too large to add to the clock waits for ever rather than not at all.
  EXPECT_GT(deadlineIn(std::chrono::nanoseconds::max()), SteadyClock::now() + 24h);
  // One nanosecond below the maximum still overflows when added to the clock, so a special case
  // for max() alone would not pass.
  EXPECT_GT(deadlineIn(std::chrono::nanoseconds::max() - 1ns), SteadyClock::now() + 24h);
  Signal s, started;
  std::jthread closer([&] {
    // Holds the closer back until the main thread is about to wait. Either may still get to s
    // first, and both orders must pass.
    started.wait();
    s.close();
  });
  started.close();
  EXPECT_TRUE(s.waitFor(std::chrono::nanoseconds::max()));
}

TEST(Chan, QueuesInOrderUpToItsCapacity) {
  Chan<int> c(3);
  EXPECT_TRUE(c.offer(1));
  EXPECT_TRUE(c.send(2));
  EXPECT_TRUE(c.offer(3));
  // offer reports a full queue with false; send would wait for room, and nobody receives here.
  EXPECT_FALSE(c.offer(4));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.recv(), 1);
  EXPECT_EQ(c.tryRecv(), 2);
  EXPECT_EQ(c.recv(), 3);
  // tryRecv answers at once on an empty open queue, where recv would block with no sender left.
  EXPECT_EQ(c.tryRecv(), std::nullopt);
  Chan<int> zero(0);  // a capacity of 0 holds one value
  EXPECT_TRUE(zero.offer(1));
  EXPECT_FALSE(zero.offer(2));
}

TEST(Chan, ClosedQueueDrainsThenEnds) {
  Chan<std::string> c(2);
  c.send("a");
  c.close();
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.send("b"));
  EXPECT_FALSE(c.offer("b"));
  EXPECT_EQ(c.recv(), "a");
  EXPECT_EQ(c.recv(), std::nullopt);
  bool ready = false;
  // ready comes back true without a value: the closed, drained queue has an outcome to report,
  // namely its end.
  EXPECT_EQ(c.tryRecv(ready), std::nullopt);
  EXPECT_TRUE(ready);
}

TEST(Chan, TimedWaitsRunOutAtTheDeadline) {
  Chan<int> c(1);
  Deadline d = deadlineIn(kShort);
  EXPECT_EQ(c.recvUntil(d), std::nullopt);
  EXPECT_GE(SteadyClock::now(), d);
  c.send(1);
  d = deadlineIn(kShort);
  // The only place is still taken by 1, so this send runs out, and the receive below gets the 1.
  EXPECT_FALSE(c.sendUntil(2, d));
  EXPECT_GE(SteadyClock::now(), d);
  EXPECT_EQ(c.recvUntil(deadlineIn(kShort)), 1);
}

TEST(Chan, ManySendersAndReceiversLoseNothing) {
  constexpr int kSenders = 4, kReceivers = 4, kEach = 5000;
  Chan<int> c(8);
  std::vector<std::vector<int>> got(kReceivers);
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; r++) {
      // r is copied because the loop variable moves on while the threads run. Each receiver
      // appends only to its own got[r], so the vectors need no lock.
      receivers.emplace_back([&, r] {
        while (auto v = c.recv()) got[r].push_back(*v);
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; s++) {
        senders.emplace_back([&, s] {
          // The senders' ranges meet without overlap and cover 0 to 19999: s = 2, i = 7 sends
          // 10007.
          for (int i = 0; i < kEach; i++) ASSERT_TRUE(c.send(s * kEach + i));
        });
      }
    }
    // The inner scope has joined the senders, so this close refuses no value. Without it the
    // receivers would wait for ever and their join would hang.
    c.close();
  }
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kSenders * kEach});
  // The size alone would miss one value lost and another delivered twice; comparing each place
  // catches that.
  for (int i = 0; i < kSenders * kEach; i++) ASSERT_EQ(all[i], i);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1), empty(1);
  // With its one place taken and no receiver, full refuses send(1) whether a thread blocks before
  // the close or arrives after it. The counts therefore do not depend on timing.
  full.send(0);
  std::atomic<int> refused{0}, ended{0};
  Signal allDone;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      if (!full.send(1)) refused++;
    });
    threads.emplace_back([&] {
      if (!empty.recv()) ended++;
    });
  }
  full.close();
  empty.close();
  std::jthread watcher([&] {
    // Joining on a separate thread lets the main thread put a limit on the joins.
    for (auto& t : threads) t.join();
    allDone.close();
  });
  ASSERT_TRUE(allDone.waitFor(kHangGuard));
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(ended.load(), 4);
}

TEST(Slot, OfferCollapsesRepeatedRequests) {
  Slot<int> s;
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 200; k++) {
          // Nothing is received while the 1600 offers run, so only the first finds the slot free.
          if (s.offer(i)) accepted++;
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(s.size(), 1u);
  // Which thread's value was kept depends on the race, so only its presence is checked. Taking it
  // frees the slot for the next offer.
  EXPECT_TRUE(s.tryRecv().has_value());
  EXPECT_TRUE(s.offer(9));
  EXPECT_EQ(s.recv(), 9);
}

TEST(Slot, EveryBurstOfRequestsIsServed) {
  // A worker serves requests from a slot; however requests collapse, the last one is
  // always followed by a pass of the worker that sees it.
  constexpr int kLast = 2000;
  Slot<int> requests;
  std::atomic<int> latest{0};
  Signal sawLast;
  std::jthread worker([&] {
    while (requests.recv()) {
      if (latest.load() == kLast) sawLast.close();
    }
  });
  for (int i = 1; i <= kLast; i++) {
    // The store must come before the offer. The other way round, the worker could take the last
    // request, still read 1999 and then sleep for good.
    latest = i;
    requests.offer(i);
  }
  EXPECT_TRUE(sawLast.waitFor(kHangGuard));
  // Ends the worker's loop, so that its jthread can be joined at the end of the test.
  requests.close();
}

TEST(Select, TakesAReadyValueAndPrefersTheEarlierCase) {
  Chan<int> a(1), b(1);
  a.send(1);
  b.send(2);
  std::optional<int> va, vb;
  // A deadline of 0ns makes this a poll. Both queues are ready and index 0 wins; a is then empty,
  // so the same call next gives 1.
  EXPECT_EQ(select(deadlineIn(0ns), {onRecv(a, va), onRecv(b, vb)}), 0);
  EXPECT_EQ(va, 1);
  EXPECT_EQ(select(deadlineIn(0ns), {onRecv(a, va), onRecv(b, vb)}), 1);
  EXPECT_EQ(vb, 2);
}

TEST(Select, RunsOutAtTheDeadlineNotBefore) {
  Chan<int> a(1);
  Signal s;
  std::optional<int> v;
  Deadline d = deadlineIn(kShort);
  EXPECT_EQ(select(d, {onRecv(a, v), onClosed(s)}), -1);
  EXPECT_GE(SteadyClock::now(), d);
  EXPECT_EQ(v, std::nullopt);
}

TEST(Select, WakesOnALaterSendCloseOrSignal) {
  // Each round races the waking event against the select going to sleep, so a
  // wake-up lost in that window shows as a round that never ends.
  constexpr int kRounds = 1500;
  for (int round = 0; round < kRounds; round++) {
    Chan<int> c(1);
    Signal s;
    std::optional<int> v;
    // The 1500 rounds split into 500 each of send, queue close and signal close.
    int kind = round % 3;
    std::jthread waker([&] {
      if (kind == 0) c.send(round);
      else if (kind == 1) c.close();
      else s.close();
    });
    int got = select(deadlineIn(kHangGuard), {onRecv(c, v), onClosed(s)});
    ASSERT_NE(got, -1) << "round " << round;
    if (kind == 0) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(v, round);
    } else if (kind == 1) {
      // A closed queue counts as ready: its index is returned with v empty, unlike -1 for a
      // deadline that ran out.
      EXPECT_EQ(got, 0);
      EXPECT_EQ(v, std::nullopt);
    } else {
      EXPECT_EQ(got, 1);
    }
  }
}

TEST(Select, ManySelectingReceiversOverTwoQueuesLoseNothing) {
  constexpr int kEach = 4000, kReceivers = 4;
  Chan<int> a(4), b(4);
  std::vector<std::vector<int>> got(kReceivers);
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; r++) {
      receivers.emplace_back([&, r] {
        bool aOpen = true, bOpen = true;
        while (aOpen || bOpen) {
          std::optional<int> va, vb;
          // No one sends to or closes this queue, so its case cannot fire. It replaces a finished
          // queue and keeps index 0 for a and 1 for b; a closed a would otherwise be ready on each
          // pass and win over b.
          Chan<int> never(1);
          std::optional<int> unused;
          int i = select(deadlineIn(kHangGuard),
                         {aOpen ? onRecv(a, va) : onRecv(never, unused), bOpen ? onRecv(b, vb) : onRecv(never, unused)});
          ASSERT_NE(i, -1);
          if (i == 0 && aOpen) {
            // The index with an empty optional means closed and drained. Each receiver finds this
            // out for itself and then stops asking that queue.
            if (va) got[r].push_back(*va);
            else aOpen = false;
          } else if (i == 1 && bOpen) {
            if (vb) got[r].push_back(*vb);
            else bOpen = false;
          }
        }
      });
    }
    std::jthread sendA([&] {
      for (int i = 0; i < kEach; i++) a.send(i);
      a.close();
    });
    std::jthread sendB([&] {
      for (int i = kEach; i < 2 * kEach; i++) b.send(i);
      b.close();
    });
  }
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{2 * kEach});
  for (int i = 0; i < 2 * kEach; i++) ASSERT_EQ(all[i], i);
}

TEST(Select, BlockedSelectAndReceiverShareOneQueue) {
  // A plain receiver and a select wait on the same queue; every value reaches exactly one.
  constexpr int kValues = 3000;
  Chan<int> c(1);
  std::atomic<int> byRecv{0}, bySelect{0};
  {
    std::jthread receiver([&] {
      while (c.recv()) byRecv++;
    });
    std::jthread selector([&] {
      for (;;) {
        std::optional<int> v;
        // Index 0 with v empty is the end of the queue and -1 the deadline; neither is counted.
        if (select(deadlineIn(kHangGuard), {onRecv(c, v)}) != 0 || !v) return;
        bySelect++;
      }
    });
    for (int i = 0; i < kValues; i++) c.send(i);
    c.close();
  }
  EXPECT_EQ(byRecv + bySelect, kValues);
}

// ---- TaskQueue, TaskGroup, threads ----

TEST(TaskQueue, RunsPostedTasksInOrderOneAtATime) {
  TaskQueue q("test queue");
  std::vector<int> order;  // touched only by the queue's tasks
  std::atomic<int> running{0}, overlaps{0};
  Signal done;
  std::vector<std::jthread> posters;
  for (int t = 0; t < 4; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 250; i++) {
        q.post([&, t, i] {
          // fetch_add returns the count before the addition, so anything but 0 means that another
          // task was still inside.
          if (running.fetch_add(1) != 0) overlaps++;
          // Packs poster and position into one number: t = 2, i = 37 gives 2037, taken apart below
          // with / 1000 and % 1000. i stays under 250, so the parts cannot mix.
          order.push_back(t * 1000 + i);
          running--;
        });
      }
    });
  }
  posters.clear();  // joined
  // Posted after all posters are joined, so in posting order it runs last, and order can be read
  // once done is closed.
  q.post([&] { done.close(); });
  ASSERT_TRUE(done.waitFor(kHangGuard));
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), 1000u);
  // Each poster's tasks keep their posting order.
  for (int t = 0; t < 4; t++) {
    int last = -1;
    for (int v : order) {
      if (v / 1000 != t) continue;
      EXPECT_GT(v % 1000, last);
      last = v % 1000;
    }
  }
}

TEST(TaskQueue, DelayedTasksRunAtTheirTimeAndNowTasksGoFirst) {
  TaskQueue q("test queue");
  std::vector<std::string> order;
  Signal done;
  const auto t0 = SteadyClock::now();
  std::chrono::nanoseconds lateAt{0};
  q.postAfter(120ms, [&] {
    // lateAt and order are plain data: the queue's thread writes them before done closes, and the
    // test reads them after its wait.
    lateAt = SteadyClock::now() - t0;
    order.push_back("late");
    done.close();
  });
  q.postAfter(40ms, [&] { order.push_back("soon"); });
  q.post([&] { order.push_back("now"); });
  ASSERT_TRUE(done.waitFor(kHangGuard));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "late"}));
  EXPECT_GE(lateAt, 120ms) << "a delayed task never runs early";
}

TEST(TaskQueue, StopDropsWhatIsQueuedWaitsForTheRunningTaskAndRefusesMore) {
  auto q = std::make_unique<TaskQueue>("test queue");
  Signal started, release;
  std::atomic<bool> finished{false}, droppedRan{false};
  auto held = std::make_shared<int>(7);
  q->post([&] {
    started.close();
    release.waitFor(kHangGuard);
    finished = true;
  });
  // The closure keeps its own reference to held, so a count of 1 after stop() shows that the
  // closure itself was destroyed.
  q->postAfter(10ms, [&, held] { droppedRan = true; });
  // Without this wait stop() could come before the first task starts and drop it too.
  ASSERT_TRUE(started.waitFor(kHangGuard));
  // stop() blocks on the running task, so the release has to come from another thread. The 50ms
  // also let the delayed task fall due, at 10ms, while the queue is being stopped.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.close();
  });
  q->stop();
  EXPECT_TRUE(finished) << "stop waits for the task that runs";
  EXPECT_FALSE(droppedRan);
  EXPECT_EQ(held.use_count(), 1) << "what a dropped task held is let go";
  EXPECT_FALSE(q->post([] {}));
  EXPECT_EQ(q->pending(), 0u);
  q.reset();
}

TEST(TaskQueue, ATaskMayStopAndEvenDestroyItsOwnQueue) {
  auto q = std::make_shared<TaskQueue>("test queue");
  Signal done;
  std::atomic<bool> onQueue{false};
  std::weak_ptr<TaskQueue> weak = q;
  // The task holds the last reference: the queue goes from inside its own thread.
  q->post([q, &done, &onQueue]() mutable {
    onQueue = q->onQueue();
    q->stop();
    q.reset();
    done.close();
  });
  q.reset();
  ASSERT_TRUE(done.waitFor(kHangGuard));
  EXPECT_TRUE(onQueue);
  // done only says that the task got this far; a reference may go slightly later, so weak is
  // polled up to 100 times, 10ms apart.
  for (int i = 0; i < 100 && !weak.expired(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST(TaskQueue, ATaskThatThrowsIsLoggedAndTheQueueGoesOn) {
  TaskQueue q("test queue");
  Signal done;
  q.post([] { throw std::runtime_error("boom"); });
  // Runs only if the throw was caught on the queue's thread; an exception that leaves a thread's
  // function ends the process.
  q.post([&] { done.close(); });
  EXPECT_TRUE(done.waitFor(kHangGuard));
}

TEST(OwnedThread, JoinsWhenItGoesAndDetachesWhenItGoesOnItsOwnThread) {
  std::atomic<bool> ran{false};
  { OwnedThread t("owned", [&] { ran = true; }); }
  EXPECT_TRUE(ran) << "joined before the scope ended";

  // The record owning the thread is let go from inside the thread itself.
  auto holder = std::make_shared<OwnedThread>();
  Signal go, done;
  *holder = OwnedThread("owned", [&, holder]() mutable {
    // Holds the thread until the test has dropped its own holder, so that the reset below can
    // destroy the OwnedThread on the thread it owns. A join there would wait for itself.
    go.waitFor(kHangGuard);
    holder.reset();
    done.close();
  });
  holder.reset();
  go.close();
  EXPECT_TRUE(done.waitFor(kHangGuard));
}

TEST(TaskGroup, JoinsItsThreadsAndSurvivesOneThatThrows) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 5; i++) g.spawn("side task", [&] { ran++; });
    g.spawn("side task", [] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 5; i++) g.spawn("side task", [&] { ran++; });
  }
  // Leaving the scope has joined the group, so the count is final: 5 + 5, with nothing from the
  // task that threw.
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace quor
