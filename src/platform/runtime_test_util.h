// Helpers shared by the platform tests: a multi-threaded runtime per test and a few awaitables.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "platform/runtime.h"

// ASSERT_* return from the function, which a coroutine cannot; these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)              \
  if (!(cond)) {                          \
    ADD_FAILURE() << "expected: " #cond; \
    co_return;                            \
  }
#define CO_ASSERT_NE(a, b) CO_ASSERT_TRUE((a) != (b))

namespace orvane::platform::testing {

// Every test gets its own runtime with 4 io threads (plus the thread running block_on).
class RuntimeTest : public ::testing::Test {
 protected:
  void run(Task<void> t) { rt_.block_on(std::move(t)); }
  Executor ex() { return rt_.executor(); }

  Runtime rt_{4, 4};
};

// Lets every handler already queued on `ex` run first (a strand runs its handlers in order).
template <class Ex>
Task<void> drain(Ex ex) {
  co_await asio::post(ex, asio::use_awaitable);
}

// Runs the coroutine lambda `f` with the closure kept alive in this frame. A lambda coroutine
// started as `[&]() -> Task<void> {...}()` refers to its captures through the temporary closure,
// which is gone once a detached task outlives the statement that spawned it.
template <class F>
Task<void> owned(F f) {
  co_await f();
}

// Gives up the thread once, resuming on the same executor.
inline Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace orvane::platform::testing
