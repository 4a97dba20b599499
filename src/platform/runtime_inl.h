// Template definitions for runtime.h; included from there only.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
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

namespace detail {

// The awaiting task's handler, shared by the blocking job and the cancellation handler: whichever
// of completion and cancellation comes first takes it.
template <class Handler>
struct BlockingOp {
  explicit BlockingOp(Handler h) : handler(std::move(h)) {}
  std::mutex mu;
  std::optional<Handler> handler;  // taken once, under mu

  std::optional<Handler> take() {
    std::lock_guard lock(mu);
    std::optional<Handler> h = std::move(handler);
    handler.reset();
    return h;
  }
};

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking cannot return a reference");
  asio::thread_pool& pool = detail::current_blocking_pool();

  // The job may outlive this frame (a cancelled wait resumes at once), so the result lands in
  // shared state, written only when the job still has a waiter.
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  struct Outcome {
    Slot slot;
    std::exception_ptr failure;
  };
  std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      // Captures by reference only (see the compiler note in runtime.h); the initiation runs
      // before this frame suspends, so the references are valid while it copies from them.
      [&pool, &fn, &out](auto handler) {
        using Handler = decltype(handler);
        using Op = detail::BlockingOp<Handler>;
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler));
        if (slot.is_connected()) {
          // On a terminal cancellation the awaiting task resumes at once with operation_aborted;
          // the job runs on and its result is dropped. Partial and total cancellation are
          // ignored: they promise that the operation had no effect, and the job's effects stay.
          slot.assign([op, ex](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            if (auto h = op->take()) {
              asio::post(ex, [h = std::move(*h)]() mutable {
                std::move(h)(boost::system::error_code(asio::error::operation_aborted));
              });
            }
          });
        }
        asio::post(pool, [op, ex, out, f = std::move(fn)]() mutable {
          Outcome result;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              result.slot.emplace(f());
            }
          } catch (...) {
            result.failure = std::current_exception();
          }
          auto h = op->take();
          if (!h) return;  // cancelled: nobody waits for this result
          *out = std::move(result);
          // The post orders the writes above before the awaiting task reads them.
          asio::post(ex, [h = std::move(*h)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(boost::system::error_code());
          });
        });
      },
      asio::use_awaitable);
  if (out->failure) std::rethrow_exception(out->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->slot);
}

template <class T>
Task<T> on_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    co_return co_await std::move(op);
  }
}

namespace detail {

// The task and a timer run as a parallel group that waits for the first to finish and cancels the
// other. (asio's awaitable operators are not used: with g++ 12 they trip over the double
// destruction of temporaries noted in runtime.h.) Called on a strand, for the reason `on_strand`
// gives, which holds here twice over: the group is launched, and its winner's completion cancels
// the loser, on the strand, so neither meets the other branch ending or clearing its cancellation
// handler on another thread. The task starts inline, before anything can cancel it; the timer is
// a plain wait, not a coroutine: a coroutine cancelled before its first suspension throws from
// co_spawn's own last step (Boost 1.81), its completion never comes and the group waits for ever.
template <class T>
Task<std::optional<T>> with_timeout_on_strand(std::chrono::steady_clock::duration limit, Task<T> task) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer clock(strand, limit);
  auto work = asio::co_spawn(strand, std::move(task), asio::deferred);
  auto timer = clock.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(work), std::move(timer));
  auto op = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, task_error, value, timer_error] = co_await std::move(op);
  (void)timer_error;
  // The group waits for both to end: a task that ran to its end as the timer fired keeps its
  // result (it may have taken an item from somewhere), whichever finished first.
  if (!task_error) co_return std::optional<T>(std::move(value));
  if (order[0] != 0) co_return std::nullopt;
  std::rethrow_exception(task_error);
}

}  // namespace detail

template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  static_assert(std::is_default_constructible_v<T>, "with_timeout needs a default-constructible T");
  auto racing = on_strand(detail::with_timeout_on_strand(limit, std::move(task)));
  co_return co_await std::move(racing);
}

}  // namespace orvane::platform
