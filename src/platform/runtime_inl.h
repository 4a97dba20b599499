// Template definitions for runtime.h; included from there only.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/parallel_group.hpp>

namespace orvane::platform {

namespace detail {
// The blocking pool of the process runtime; throws std::logic_error when there is no runtime.
asio::thread_pool& current_blocking_pool();
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking cannot return a reference");
  asio::thread_pool& pool = detail::current_blocking_pool();

  // The result lives in this coroutine's frame, which stays put while it is suspended; the pool
  // thread writes it before posting the completion, and the post orders that write before the
  // read below.
  std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> slot;
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &fn, &slot, &failure](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [h = std::move(handler), ex, f = std::move(fn), &slot, &failure]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              slot.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// The task and a timer run as a parallel group that waits for the first to finish and cancels the
// other. (asio's awaitable operators are not used: with g++ 12 they trip over the double
// destruction of temporaries noted in runtime.h.)
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  static_assert(std::is_default_constructible_v<T>, "with_timeout needs a default-constructible T");
  auto ex = co_await asio::this_coro::executor;
  auto work = asio::co_spawn(ex, std::move(task), asio::deferred);
  auto timer = asio::co_spawn(ex, sleep_for(limit), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(work), std::move(timer));
  auto op = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, task_error, value, timer_error] = co_await std::move(op);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (task_error) std::rethrow_exception(task_error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace orvane::platform
