// A test fixture with its own multi-threaded runtime, and helpers to run tasks to completion.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/platform.h"

namespace orvane::store::testing {

class RuntimeFixture : public ::testing::Test {
 protected:
  // Runs the coroutine made by `f` to completion; `f` stays alive meanwhile.
  template <class F>
  void run(F f) {
    rt_.block_on([](F fn) -> platform::Task<void> { co_await fn(); }(std::move(f)));
  }
  platform::Executor ex() { return rt_.executor(); }

  platform::Runtime rt_{4, 4};
};

}  // namespace orvane::store::testing
