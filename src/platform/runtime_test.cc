#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/cancel.h"
#include "platform/channel.h"
#include "platform/runtime_test_util.h"
#include "platform/sync.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::owned;
using testing::RuntimeTest;

bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Holds blocking jobs until released (or for 30 s), counting the jobs that ran to their end. Jobs
// capture it by shared pointer: they may outlive the task that started them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> finished{0};

  void pass() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
    ++finished;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A task that waits on a blocking job held by `gate`.
Task<void> wait_on_blocking_job(std::shared_ptr<Gate> gate) {
  auto job = [gate] { gate->pass(); };
  co_await spawn_blocking(std::move(job));
}

TEST_F(RuntimeTest, CurrentIsTheLatestRuntime) { EXPECT_EQ(Runtime::current(), &rt_); }

TEST_F(RuntimeTest, BlockOnRunsTheTaskToCompletion) {
  int steps = 0;
  run([&]() -> Task<void> {
    ++steps;
    co_await sleep_for(1ms);
    co_await testing::yield_now();
    ++steps;
  }());
  EXPECT_EQ(steps, 2);
}

TEST_F(RuntimeTest, BlockOnRethrowsWhatTheTaskThrew) {
  EXPECT_THROW(run([]() -> Task<void> {
                 co_await sleep_for(0ms);
                 throw std::runtime_error("boom");
               }()),
               std::runtime_error);
  // The runtime stays usable afterwards.
  bool ran = false;
  run([&]() -> Task<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(ran);
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheIoThreadsAndResumesOnThem) {
  run([&]() -> Task<void> {
    EXPECT_TRUE(rt_.io().get_executor().running_in_this_thread());
    bool on_io = true;
    int v = co_await spawn_blocking([&] {
      on_io = rt_.io().get_executor().running_in_this_thread();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(on_io);
    EXPECT_TRUE(rt_.io().get_executor().running_in_this_thread());
  }());
}

TEST_F(RuntimeTest, SpawnBlockingResultKinds) {
  run([&]() -> Task<void> {
    // void result
    std::atomic<int> side{0};
    co_await spawn_blocking([&] { side = 7; });
    EXPECT_EQ(side.load(), 7);

    // move-only result
    std::unique_ptr<std::string> p =
        co_await spawn_blocking([] { return std::make_unique<std::string>("moved"); });
    CO_ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, "moved");

    // move-only callable
    auto job = [o = std::make_unique<int>(5)] { return *o + 1; };
    int got = co_await spawn_blocking(std::move(job));
    EXPECT_EQ(got, 6);
  }());
}

TEST_F(RuntimeTest, SpawnBlockingPropagatesExceptions) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"logic_error", [] { throw std::logic_error("bad state"); }, "bad state"},
      {"out_of_range", [] { (void)std::string("ab").at(9); }, "basic_string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      std::string what;
      try {
        co_await spawn_blocking(c.body);
      } catch (const std::exception& e) {
        what = e.what();
      }
      EXPECT_NE(what.find(c.want), std::string::npos) << what;
      // The caller continues on an io thread after the exception.
      EXPECT_TRUE(rt_.io().get_executor().running_in_this_thread());
    }());
  }
  // A void callable and a value-returning one both rethrow.
  EXPECT_THROW(run([]() -> Task<void> {
                 int v = co_await spawn_blocking([]() -> int { throw std::runtime_error("x"); });
                 (void)v;
               }()),
               std::runtime_error);
}

TEST_F(RuntimeTest, ManyConcurrentBlockingCalls) {
  run([&]() -> Task<void> {
    constexpr int kTasks = 64;
    auto [tx, rx] = make_channel<int>(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      spawn_detached(ex(), [](Sender<int> tx, int i) -> Task<void> {
        int v = co_await spawn_blocking([i] { return i * i; });
        co_await tx.send(v);
      }(tx, i));
    }
    { auto drop = std::move(tx); }
    long sum = 0;
    int count = 0;
    while (auto v = co_await rx.recv()) {
      sum += *v;
      ++count;
    }
    EXPECT_EQ(count, kTasks);
    long want = 0;
    for (int i = 0; i < kTasks; ++i) want += i * i;
    EXPECT_EQ(sum, want);
  }());
}

TEST_F(RuntimeTest, SpawnDetachedLogsAndSwallowsAnEscapedException) {
  log::capture_for_tests(true);
  run([&]() -> Task<void> {
    spawn_detached(ex(), []() -> Task<void> {
      co_await sleep_for(0ms);
      throw std::runtime_error("detached failure 17");
    }());
    // No event marks the end of a detached task, so poll the captured log with a deadline.
    std::string captured;
    for (int i = 0; i < 5000 && captured.find("detached failure 17") == std::string::npos; ++i) {
      co_await sleep_for(1ms);
      captured += log::take_captured();
    }
    EXPECT_NE(captured.find("detached failure 17"), std::string::npos);
    EXPECT_NE(captured.find("orvaned::platform"), std::string::npos);
    EXPECT_NE(captured.find("ERROR"), std::string::npos);
  }());
  log::capture_for_tests(false);
}

// Each case parks an abortable task on a different kind of wait, aborts it, and expects the wait
// to throw operation_aborted and the task to finish.
TEST_F(RuntimeTest, AbortEndsATaskParkedOnAnyWait) {
  struct Case {
    const char* name;
    std::function<Task<void>()> park;
  };
  CancellationToken never;
  AsyncMutex mutex;
  AsyncRwLock<int> rw(0);
  AsyncSemaphore sem(0);
  auto [tx, rx] = make_channel<int>(1);
  auto [full_tx, full_rx] = make_channel<int>(1);
  int filler = 0;
  ASSERT_TRUE(full_tx.try_send(filler));
  auto bus = make_broadcast<int>(4);
  auto sub = bus.subscribe();
  std::optional<AsyncMutex::Guard> held_mutex = mutex.try_lock();
  auto held_rw = rw.try_write();
  ASSERT_TRUE(held_mutex && held_rw);
  auto gate = std::make_shared<Gate>();

  const std::vector<Case> cases = {
      {"sleep", [] { return sleep_for(1h); }},
      {"token", [&] { return never.cancelled(); }},
      {"mutex", [&]() -> Task<void> { auto g = co_await mutex.lock(); }},
      {"rwlock read", [&]() -> Task<void> { auto g = co_await rw.read(); }},
      {"rwlock write", [&]() -> Task<void> { auto g = co_await rw.write(); }},
      {"semaphore", [&]() -> Task<void> { auto p = co_await sem.acquire(); }},
      {"channel recv", [&]() -> Task<void> { (void)co_await rx.recv(); }},
      {"channel send", [&]() -> Task<void> { (void)co_await full_tx.send(2); }},
      {"broadcast recv", [&]() -> Task<void> { (void)co_await sub.recv(); }},
      {"blocking job", [gate] { return wait_on_blocking_job(gate); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      CancellationToken parked;
      std::atomic<bool> saw_abort{false};
      std::atomic<bool> passed{false};
      AbortHandle h = spawn_abortable(ex(), owned([&]() -> Task<void> {
        parked.cancel();
        try {
          co_await c.park();
        } catch (const boost::system::system_error& e) {
          saw_abort = is_aborted(e);
          throw;
        }
        passed = true;
      }));
      co_await parked.cancelled();
      EXPECT_FALSE(h.is_finished());
      h.abort();
      co_await h.wait();
      EXPECT_TRUE(h.is_finished());
      EXPECT_TRUE(saw_abort.load());
      EXPECT_FALSE(passed.load());
    }());
  }
  // The abort did not wait for the blocking job, which runs on once released.
  EXPECT_EQ(gate->finished.load(), 0);
  gate->release();
  // The aborted waiters left their queues: the locks and channels still work.
  held_mutex.reset();
  held_rw.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_TRUE(rw.try_read().has_value());
  int one = 1;
  EXPECT_TRUE(tx.try_send(one));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
}

TEST_F(RuntimeTest, AbortHandleFinishesOnEveryEnding) {
  struct Case {
    const char* name;
    std::function<Task<void>()> body;
  };
  const std::vector<Case> cases = {
      {"returns", []() -> Task<void> { co_await sleep_for(0ms); }},
      {"throws", []() -> Task<void> {
         co_await sleep_for(0ms);
         throw std::runtime_error("abortable failure");
       }},
      {"immediate", []() -> Task<void> { co_return; }},
  };
  log::capture_for_tests(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      AbortHandle h = spawn_abortable(ex(), c.body());
      co_await h.wait();
      EXPECT_TRUE(h.is_finished());
      h.abort();  // after the end: harmless
      co_await h.wait();
    }());
  }
  EXPECT_NE(log::take_captured().find("abortable failure"), std::string::npos);
  log::capture_for_tests(false);
  AbortHandle empty;
  EXPECT_TRUE(empty.is_finished());
  empty.abort();
}

TEST_F(RuntimeTest, AbortBeforeTheTaskStartsStillEndsIt) {
  run([&]() -> Task<void> {
    std::atomic<bool> passed{false};
    AbortHandle h = spawn_abortable(ex(), owned([&]() -> Task<void> {
      co_await sleep_for(1h);
      passed = true;
    }));
    h.abort();
    co_await h.wait();
    EXPECT_FALSE(passed.load());
  }());
}

TEST_F(RuntimeTest, WithTimeout) {
  run([&]() -> Task<void> {
    // The task wins.
    std::optional<int> v = co_await with_timeout(1h, []() -> Task<int> {
      co_await sleep_for(0ms);
      co_return 9;
    }());
    EXPECT_EQ(v, std::optional<int>(9));
    EXPECT_TRUE(co_await with_timeout(1h, sleep_for(0ms)));

    // The limit wins; the task is cancelled at its suspension point.
    CancellationToken never;
    std::atomic<bool> cancelled{false};
    bool finished = co_await with_timeout(1ms, [&]() -> Task<void> {
      try {
        co_await never.cancelled();
      } catch (const boost::system::system_error& e) {
        cancelled = is_aborted(e);
        throw;
      }
    }());
    EXPECT_FALSE(finished);
    EXPECT_TRUE(cancelled.load());

    // The limit wins over a task waiting on a blocking job: the wait returns at the limit while
    // the job still runs, and the job's result is dropped when it ends.
    auto gate = std::make_shared<Gate>();
    auto job = [gate] {
      gate->pass();
      return 5;
    };
    std::optional<int> late = co_await with_timeout(10ms, spawn_blocking(std::move(job)));
    EXPECT_EQ(late, std::nullopt);
    EXPECT_EQ(gate->finished.load(), 0);
    EXPECT_FALSE(co_await with_timeout(10ms, wait_on_blocking_job(gate)));
    EXPECT_EQ(gate->finished.load(), 0);
    gate->release();
    // A blocking job that ends within the limit still delivers its result.
    auto quick = [] { return 6; };
    EXPECT_EQ(co_await with_timeout(1h, spawn_blocking(std::move(quick))), std::optional<int>(6));

    // An exception from the task passes through.
    bool threw = false;
    try {
      (void)co_await with_timeout(1h, []() -> Task<int> {
        co_await sleep_for(0ms);
        throw std::runtime_error("inner");
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

// A receive raced by a cancellation on four io threads, the message and the cancellation sent
// from two other tasks at the same moment, many times over: whichever branch wins, the other is
// cancelled while the winner's completion runs, and on the strand that never meets the loser
// clearing its own cancellation handler on another thread (a use after free under the address
// sanitizer, a crash now and then without it).
TEST_F(RuntimeTest, ReceiveRacedByACancellationOnAStrand) {
  using namespace asio::experimental::awaitable_operators;
  std::atomic<int> received{0}, cancelled{0};
  run([&]() -> Task<void> {
    for (int round = 0; round < 3000; ++round) {
      auto [tx, rx] = make_channel<int>(1);
      CancellationToken cancel;
      auto go = std::make_shared<std::atomic<bool>>(false);
      spawn_detached(ex(), [](Sender<int> tx, std::shared_ptr<std::atomic<bool>> go) -> Task<void> {
        while (!go->load()) co_await testing::yield_now();
        (void)co_await tx.send(1);
      }(std::move(tx), go));
      spawn_detached(ex(), [](CancellationToken cancel, std::shared_ptr<std::atomic<bool>> go) -> Task<void> {
        while (!go->load()) co_await testing::yield_now();
        cancel.cancel();
      }(cancel, go));
      go->store(true);
      auto either = on_strand(rx.recv() || cancel.cancelled());
      auto which = co_await std::move(either);
      ++(which.index() == 0 ? received : cancelled);
    }
  }());
  EXPECT_EQ(received + cancelled, 3000);
}

// A limit that passes as the task ends, many times over on four io threads: the task finishing on
// one thread while the timer's completion cancels it from another must never meet its handler
// being cleared (a use after free under the address sanitizer). Tasks that end by themselves, and
// ones that end through a blocking job, whose cancellation handler is cleared as its result lands.
TEST_F(RuntimeTest, WithTimeoutRacedByItsLimit) {
  std::atomic<int> finished{0}, timed_out{0};
  run([&]() -> Task<void> {
    for (int round = 0; round < 3000; ++round) {
      const auto limit = std::chrono::microseconds(round % 40);
      std::optional<int> r;
      if (round % 2 == 0) {
        auto quick = []() -> Task<int> {
          co_await testing::yield_now();
          co_return 1;
        };
        auto racing = with_timeout(limit, quick());
        r = co_await std::move(racing);
      } else {
        auto job = [] { return 2; };
        auto racing = with_timeout(limit, spawn_blocking(std::move(job)));
        r = co_await std::move(racing);
      }
      ++(r ? finished : timed_out);
      auto unit = []() -> Task<void> { co_await testing::yield_now(); };
      auto racing_void = with_timeout(limit, unit());
      (void)co_await std::move(racing_void);
    }
  }());
  EXPECT_EQ(finished + timed_out, 3000);
}

// The caller's executor is kept: a task run on a strand resumes its caller where it was.
TEST_F(RuntimeTest, OnStrandReturnsTheTasksResult) {
  run([&]() -> Task<void> {
    auto op = on_strand([]() -> Task<int> {
      co_await testing::yield_now();
      co_return 7;
    }());
    EXPECT_EQ(co_await std::move(op), 7);
    bool threw = false;
    try {
      auto failing = on_strand([]() -> Task<void> {
        co_await testing::yield_now();
        throw std::runtime_error("inner");
      }());
      co_await std::move(failing);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(RuntimeLifetime, DestructorReturnsWhileATaskIsStillParked) {
  // A task parked on a token that is never cancelled is destroyed with the token, not resumed,
  // and the runtime still shuts down.
  // The tokens and the counter outlive the runtime: the task still runs on after it wakes the
  // main thread, until it parks on `never`.
  CancellationToken never;
  CancellationToken parked;
  std::atomic<int> resumed{0};
  Runtime rt(2, 2);
  spawn_detached(rt.executor(), owned([&]() -> Task<void> {
    parked.cancel();
    co_await never.cancelled();
    ++resumed;
  }));
  rt.block_on(parked.cancelled());
  rt.block_on(sleep_for(0ms));
  EXPECT_EQ(resumed.load(), 0);
}

}  // namespace
}  // namespace orvane::platform

#if defined(__SANITIZE_ADDRESS__)
// g++ 12 does not destroy the co_await operands of a coroutine that is destroyed while suspended,
// so the frames above the parked task of DestructorReturnsWhileATaskIsStillParked leak. The
// suppression names that test only: every other leak in this binary is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:RuntimeLifetime_DestructorReturnsWhileATaskIsStillParked_Test\n";
}
#endif
