/*
 * Exercises the locks and CancellationToken on a runtime with several threads. In many of the
 * tests, detached tasks contend for a lock in the test coroutine's frame, count themselves off
 * after dropping their guards, and the last one cancels a token the test awaits. Without that wait
 * the frame's locals would go while tasks still use them, and the final checks could find the lock
 * held. Where queue order matters, the tasks start on one strand, and drain returns once they have
 * queued.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancel.h"
#include "platform/runtime_test_util.h"

namespace orvane::platform {
namespace {

using testing::drain;
using testing::owned;
using testing::RuntimeTest;
using testing::yield_now;

// Records events from many tasks in the order they happen.
class Log {
 public:
  // Tasks on different io threads may add at once; the order in which they get mu_ is the order
  // recorded.
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so the caller compares a snapshot without holding mu_.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

// ---------------------------------------------------------------------------------------------
// AsyncMutex

TEST_F(RuntimeTest, MutexExcludesUnderContention) {
  // This closure is a temporary that lasts until run returns, so its captures stay valid
  // throughout. The tasks spawned below outlive their statement and so go through owned.
  run([&]() -> Task<void> {
    AsyncMutex m;
    int counter = 0;  // deliberately not atomic: the mutex guards it
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    constexpr int kTasks = 16, kRounds = 200;
    CancellationToken all_done;
    std::atomic<int> remaining{kTasks};
    for (int t = 0; t < kTasks; ++t) {
      spawn_detached(ex(), owned([&]() -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await m.lock();
          int now = ++inside;
          int seen = max_inside.load();
          // Raises max_inside to now unless a higher value is already there. A failed exchange
          // reloads seen, so the loop ends once seen has reached now or the store succeeds.
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          // Read, suspend, then write back: if two tasks were inside together, both could read 7
          // and both store 8, and the total would fall short of 16 * 200 = 3200.
          int c = counter;
          co_await yield_now();  // hold the lock across a suspension
          counter = c + 1;
          --inside;
        }
        // The guard ends with each round, so when the last task gets here the mutex is free for
        // the final try_lock.
        if (--remaining == 0) all_done.cancel();
      }));
    }
    co_await all_done.cancelled();
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST_F(RuntimeTest, MutexServesWaitersInArrivalOrder) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    // Holding the mutex from the start makes all eight tasks queue.
    auto held = m.try_lock();
    CO_ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    // Tasks started on one strand run to their first suspension in start order, so they queue
    // on the mutex in that order.
    auto strand = asio::make_strand(ex());
    Log log;
    CancellationToken gate, done;
    constexpr int kWaiters = 8;
    std::atomic<int> remaining{kWaiters};
    for (int i = 0; i < kWaiters; ++i) {
      spawn_detached(strand, owned([&, i]() -> Task<void> {
        {
          auto g = co_await m.lock();
          log.add(std::to_string(i));
          // Task 0 keeps the mutex until the gate opens, so the try_lock after the handover must
          // fail whether or not task 0 has resumed yet. Later tasks find the gate already open.
          co_await gate.cancelled();
        }
        if (--remaining == 0) done.cancel();
      }));
    }
    // Once this returns, each of the eight tasks has run as far as its wait in lock.
    co_await drain(strand);
    EXPECT_FALSE(m.try_lock().has_value());
    held->unlock();
    held->unlock();  // a second unlock is a no-op
    // Handed over, not released: a try_lock cannot barge in ahead of the queue.
    EXPECT_FALSE(m.try_lock().has_value());
    gate.cancel();
    co_await done.cancelled();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  }());
}

TEST_F(RuntimeTest, MutexGuardMovesAndReleasesOnce) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    {
      // One lock travels from a to b to c and back to a. If a moved-from guard still released it,
      // a try_lock inside this block would succeed.
      AsyncMutex::Guard a = co_await m.lock();
      AsyncMutex::Guard b(std::move(a));
      EXPECT_FALSE(m.try_lock().has_value());
      AsyncMutex::Guard c;
      c = std::move(b);
      EXPECT_FALSE(m.try_lock().has_value());
      a = std::move(c);  // back into a moved-from guard
      EXPECT_FALSE(m.try_lock().has_value());
    }
    // Exactly one release happened: one lock succeeds and the next fails.
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
  }());
}

TEST_F(RuntimeTest, GuardReleasedOnAnotherThreadWakesTheWaiter) {
  run([&]() -> Task<void> {
    AsyncMutex m;
    auto held = m.try_lock();
    CancellationToken got;
    spawn_detached(ex(), owned([&]() -> Task<void> {
      { auto g = co_await m.lock(); }
      got.cancel();  // last: the mutex may be gone right after
    }));
    // The thread may unlock before the task asks for the mutex or after it has queued; the task
    // must get it either way. The moved-from guard left in held releases nothing.
    std::thread releaser([g = std::move(*held)]() mutable { g.unlock(); });
    co_await got.cancelled();
    // A std::thread that is still joinable when destroyed terminates the program.
    releaser.join();
    EXPECT_TRUE(got.is_cancelled());
  }());
}

// ---------------------------------------------------------------------------------------------
// RawRwLock / AsyncRwLock

TEST_F(RuntimeTest, RwLockTryTable) {
  // What the lock's state allows a try_read / try_write to do.
  struct Case {
    const char* name;
    int readers;         // read guards held
    bool writer;         // a write guard held
    bool writer_waits;   // a writer queued
    bool try_read_ok;
    bool try_write_ok;
  };
  const std::vector<Case> cases = {
      {"free", 0, false, false, true, true},
      {"one reader", 1, false, false, true, false},
      {"three readers", 3, false, false, true, false},
      {"writer holds", 0, true, false, false, false},
      {"reader holds, writer waits", 1, false, true, false, false},
      {"writer holds, writer waits", 0, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      AsyncRwLock<int> lock(5);
      std::vector<AsyncRwLock<int>::ReadGuard> reads;
      std::optional<AsyncRwLock<int>::WriteGuard> write;
      for (int i = 0; i < c.readers; ++i) reads.push_back(co_await lock.read());
      if (c.writer) write.emplace(co_await lock.write());
      auto strand = asio::make_strand(ex());
      CancellationToken writer_done;
      if (c.writer_waits) {
        // The strand lets drain tell when the writer has queued. Otherwise, in the row with one
        // reader and a waiting writer, try_read could run too early and succeed.
        spawn_detached(strand, owned([&]() -> Task<void> {
          {
            auto g = co_await lock.write();
            *g += 1;
          }
          // Signalled after the guard's scope, so the try_write that follows finds the lock free.
          writer_done.cancel();
        }));
        co_await drain(strand);
      }
      // A guard returned by a successful try is a temporary that dies with its statement, so in
      // the free row this try_read does not make the try_write below fail.
      EXPECT_EQ(lock.try_read().has_value(), c.try_read_ok);
      EXPECT_EQ(lock.try_write().has_value(), c.try_write_ok);
      // Whichever guards the row holds go here, and the last release lets a queued writer in.
      reads.clear();
      write.reset();
      if (c.writer_waits) co_await writer_done.cancelled();
      // Everything released: the lock is free again and the queued writer's update is visible.
      auto w = lock.try_write();
      CO_ASSERT_TRUE(w.has_value());
      // The value starts at 5 and the queued writer adds 1.
      EXPECT_EQ(**w, c.writer_waits ? 6 : 5);
    }());
  }
}

TEST_F(RuntimeTest, RwLockGrantsInArrivalOrder) {
  // The lock starts write-held; tasks queue in the order of the pattern; each entry of `want` is
  // one grant, in order. Readers next to each other in the queue are let in together.
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"RRWR", {"R0", "R1", "W2", "R3"}},
      {"WRRW", {"W0", "R1", "R2", "W3"}},
      {"RWRWR", {"R0", "W1", "R2", "W3", "R4"}},
      {"WWW", {"W0", "W1", "W2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    run([&]() -> Task<void> {
      RawRwLock lock;
      // Write-held from the start, so every task has to queue, readers included.
      CO_ASSERT_TRUE(lock.try_lock());
      auto strand = asio::make_strand(ex());
      Log log;
      CancellationToken done;
      std::atomic<int> remaining{static_cast<int>(c.pattern.size())};
      for (std::size_t i = 0; i < c.pattern.size(); ++i) {
        bool w = c.pattern[i] == 'W';
        // The letter plus its index: RRWR gives R0, R1, W2, R3.
        std::string name = std::string(1, c.pattern[i]) + std::to_string(i);
        spawn_detached(strand, owned([&, w, name]() -> Task<void> {
          if (w) {
            co_await lock.lock();
          } else {
            co_await lock.lock_shared();
          }
          // Logged with the lock held. Readers admitted together still log in queue order, because
          // their resumptions are posted in that order to one strand.
          log.add(name);
          // Keeps the lock across a suspension, so a grant made too early could show up in the
          // log.
          co_await yield_now();
          if (w) {
            lock.unlock();
          } else {
            lock.unlock_shared();
          }
          if (--remaining == 0) done.cancel();
        }));
      }
      co_await drain(strand);
      EXPECT_FALSE(lock.try_lock_shared());
      // Starts the chain: for RRWR it admits R0 and R1 together, then W2 once both have left, then
      // R3 after W2.
      lock.unlock();
      co_await done.cancelled();
      EXPECT_EQ(log.events(), c.want);
      // Succeeds only with no holder and an empty queue, so a leaked lock or a stranded waiter
      // would show here.
      EXPECT_TRUE(lock.try_lock());
      lock.unlock();
    }());
  }
}

TEST_F(RuntimeTest, RwLockReadersShareAndWritersExclude) {
  run([&]() -> Task<void> {
    AsyncRwLock<std::vector<int>> lock;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<int> max_readers{0};
    std::atomic<bool> violation{false};
    constexpr int kTasks = 16, kRounds = 100;
    std::atomic<int> remaining{kTasks};
    CancellationToken done;
    for (int t = 0; t < kTasks; ++t) {
      spawn_detached(ex(), owned([&, t]() -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          // For any t, the 100 consecutive values of t + i include exactly 25 multiples of 4, so
          // the 16 tasks push 400 elements in all.
          if ((t + i) % 4 == 0) {
            auto g = co_await lock.write();
            // Both counters change only while a guard is held, and are lowered before it goes, so
            // a nonzero count from another task means a real overlap.
            if (++writers != 1 || readers.load() != 0) violation = true;
            g->push_back(t);
            co_await yield_now();
            --writers;
          } else {
            auto g = co_await lock.read();
            int now = ++readers;
            if (writers.load() != 0) violation = true;
            int seen = max_readers.load();
            while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
            }
            co_await yield_now();
            --readers;
          }
        }
        if (--remaining == 0) done.cancel();
      }));
    }
    co_await done.cancelled();
    EXPECT_FALSE(violation.load());
    auto g = lock.try_read();
    CO_ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->size(), static_cast<std::size_t>(kTasks * kRounds / 4));
  }());
}

TEST_F(RuntimeTest, RwLockWriterGetsInWhileReadersChurn) {
  // Many readers take and drop read guards in a tight loop on 4 threads, so the lock is read-held
  // nearly all the time; a writer must still get in (new readers queue behind it), after which
  // the readers stop.
  run([&]() -> Task<void> {
    AsyncRwLock<int> lock(0);
    CancellationToken writer_in, readers_done;
    constexpr int kReaders = 8;
    std::atomic<int> remaining{kReaders};
    std::atomic<int> started{0};
    CancellationToken all_started;
    for (int r = 0; r < kReaders; ++r) {
      spawn_detached(ex(), owned([&]() -> Task<void> {
        if (++started == kReaders) all_started.cancel();
        // Only the writer ends this loop. If it were starved, the test would hang rather than fail
        // an expectation.
        while (!writer_in.is_cancelled()) {
          auto g = co_await lock.read();
          co_await yield_now();
        }
        if (--remaining == 0) readers_done.cancel();
      }));
    }
    // The writer starts only after all eight readers are running, so it competes with the full
    // set.
    co_await all_started.cancelled();
    spawn_detached(ex(), owned([&]() -> Task<void> {
      {
        auto g = co_await lock.write();
        *g = 1;
      }
      writer_in.cancel();
    }));
    co_await writer_in.cancelled();
    // The readers use the lock and tokens in this frame, so they must be finished before it ends.
    co_await readers_done.cancelled();
    EXPECT_EQ(**lock.try_read(), 1);
  }());
}

TEST_F(RuntimeTest, RwGuardsMoveAndReleaseOnce) {
  run([&]() -> Task<void> {
    AsyncRwLock<int> lock(3);
    {
      auto r1 = co_await lock.read();
      auto r2 = std::move(r1);
      EXPECT_EQ(*r2, 3);
      auto r3 = co_await lock.read();
      r3 = std::move(r2);  // releases r3's own read lock, takes over r2's
      // Two read locks were taken and one was given back, so the one left in r3 must still keep
      // writers out.
      EXPECT_FALSE(lock.try_write().has_value());
    }
    {
      auto w1 = co_await lock.write();
      auto w2 = std::move(w1);
      *w2 = 4;
      EXPECT_FALSE(lock.try_read().has_value());
    }
    // A missing or doubled release in either block would leave the lock's state wrong, and this
    // try would then fail.
    auto w = lock.try_write();
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(**w, 4);
  }());
}

// ---------------------------------------------------------------------------------------------
// AsyncSemaphore

TEST_F(RuntimeTest, SemaphoreBoundsConcurrency) {
  run([&]() -> Task<void> {
    constexpr std::size_t kPermits = 3;
    AsyncSemaphore sem(kPermits);
    std::atomic<int> inside{0}, max_inside{0};
    constexpr int kTasks = 20;
    std::atomic<int> remaining{kTasks};
    CancellationToken done;
    for (int t = 0; t < kTasks; ++t) {
      spawn_detached(ex(), owned([&]() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
          auto p = co_await sem.acquire();
          int now = ++inside;
          int seen = max_inside.load();
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          // Suspends with the permit held, so that tasks overlap and the limit is put to use.
          co_await yield_now();
          --inside;
        }
        if (--remaining == 0) done.cancel();
      }));
    }
    co_await done.cancelled();
    // How many tasks really overlap depends on scheduling, so the test requires at most 3 but does
    // not insist that 3 is reached.
    EXPECT_LE(max_inside.load(), static_cast<int>(kPermits));
    EXPECT_GE(max_inside.load(), 1);
    // Each permit goes back at the end of its round, before remaining drops, so all three are free
    // by now.
    EXPECT_EQ(sem.available(), kPermits);
  }());
}

TEST_F(RuntimeTest, SemaphoreTryAcquireAndFifo) {
  run([&]() -> Task<void> {
    AsyncSemaphore sem(1);
    // Takes the only permit, so the three tasks below must queue.
    auto p = sem.try_acquire();
    CO_ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());
    auto strand = asio::make_strand(ex());
    Log log;
    CancellationToken done;
    std::atomic<int> remaining{3};
    for (int i = 0; i < 3; ++i) {
      spawn_detached(strand, owned([&, i]() -> Task<void> {
        {
          auto q = co_await sem.acquire();
          log.add(std::to_string(i));
          co_await yield_now();
        }
        if (--remaining == 0) done.cancel();
      }));
    }
    co_await drain(strand);
    // The single permit now goes from task 0 to 1 to 2, each passing it on at the end of its
    // block.
    p->release();
    co_await done.cancelled();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"0", "1", "2"}));
    // Task 2's release finds no waiter, so the permit returns to the count; p was emptied by its
    // own release and will not add a second one.
    EXPECT_EQ(sem.available(), 1u);
  }());
}

// ---------------------------------------------------------------------------------------------
// CancellationToken

TEST_F(RuntimeTest, CancellationTokenWakesEveryWaiter) {
  run([&]() -> Task<void> {
    CancellationToken token;
    // Copies share one cancellation state, while a separately made token has its own. The waiters
    // use copy and the cancel goes through token, so the wakes must cross between them.
    CancellationToken copy = token;
    EXPECT_TRUE(copy.same_as(token));
    EXPECT_FALSE(CancellationToken().same_as(token));
    EXPECT_FALSE(copy.is_cancelled());
    constexpr int kWaiters = 10;
    std::atomic<int> woken{0};
    CancellationToken all_woken;
    for (int i = 0; i < kWaiters; ++i) {
      spawn_detached(ex(), owned([&]() -> Task<void> {
        co_await copy.cancelled();
        if (++woken == kWaiters) all_woken.cancel();
      }));
    }
    // Cancelled from a thread outside the runtime.
    std::thread canceller([&] { token.cancel(); });
    co_await all_woken.cancelled();
    canceller.join();
    EXPECT_TRUE(copy.is_cancelled());
    token.cancel();  // idempotent
    co_await token.cancelled();  // already cancelled: completes at once
    EXPECT_EQ(woken.load(), kWaiters);
  }());
}

}  // namespace
}  // namespace orvane::platform
