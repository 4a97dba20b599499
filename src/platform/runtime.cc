/*
 * Runs coroutine tasks on one io_context served by a set of worker threads, with a separate thread
 * pool for blocking calls. The constructor starts the workers and publishes the runtime through a
 * process-wide pointer, which `spawn_blocking` reads to find its pool. Free functions add
 * sleeping, time limits, detached tasks and abortable tasks on top of asio. An abortable task, its
 * handle and those waiting for its end meet in one shared state, whose strand carries both the
 * task and its cancellation.
 */
#include "platform/runtime.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/base.h"
#include "platform/sync_waiter.h"

namespace orvane::platform {

namespace {

constexpr const char* kTarget = "orvaned::platform";

std::atomic<Runtime*> g_current{nullptr};

std::size_t default_workers() {
  // The standard lets this return 0 when the count is unknown; without the fallback no worker
  // would start.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Two workers give max(8, 4) = 8 threads, sixteen give 32.
std::size_t default_blocking(std::size_t workers) { return std::max<std::size_t>(8, 2 * workers); }

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace detail {
asio::thread_pool& current_blocking_pool() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("spawn_blocking called without a runtime");
  return rt->blocking_pool();
}
}  // namespace detail

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads != 0
                    ? blocking_threads
                    : default_blocking(worker_threads != 0 ? worker_threads : default_workers())) {
  std::size_t n = worker_threads != 0 ? worker_threads : default_workers();
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          // `run` may be called again after a handler's exception without restarting the context.
          // It returns normally only once the context is stopped, since `work_` keeps it from
          // running out of work.
          io_.run();
          return;
        } catch (...) {
          // A handler that throws would otherwise take the whole worker down.
          log::error(kTarget, "exception escaped an io handler",
                     {{"error", describe(std::current_exception())}});
        }
      }
    });
  }
  g_current.store(this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  // Clears the pointer only if it still names this runtime, so one constructed later stays
  // current.
  g_current.compare_exchange_strong(self, nullptr);
  work_.reset();
  // Makes `run` return even while tasks are still parked; waiting for them could block the joins
  // below for ever.
  io_.stop();
  for (auto& t : workers_) t.join();
  // Jobs not yet started are dropped, but `join` still waits for those already running, so a long
  // job delays destruction.
  blocking_.stop();
  blocking_.join();
}

Runtime* Runtime::current() { return g_current.load(); }

void Runtime::block_on(Task<void> main_task) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  asio::co_spawn(io_, std::move(main_task), [this, &done, &failure](std::exception_ptr e) {
    // Stored before `done`, so the loop below cannot see `done` set and then read `failure` too
    // early.
    failure = e;
    done.store(true);
    // Wakes this thread if it is parked in run_one below; should a worker take the no-op
    // instead, the bounded wait below still ends the loop.
    asio::post(io_, [] {});
  });
  while (!done.load()) {
    try {
      io_.run_one_for(std::chrono::milliseconds(5));
    } catch (...) {
      // Only exceptions of other handlers that this thread happened to run arrive here; those of
      // `main_task` go to `failure`.
      log::error(kTarget, "exception escaped an io handler",
                 {{"error", describe(std::current_exception())}});
    }
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// The void form of `detail::with_timeout_on_strand`, on a strand for the same reasons.
Task<bool> with_timeout_on_strand(std::chrono::steady_clock::duration limit, Task<void> task) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer clock(strand, limit);
  // Deferred, so neither the task nor the timer wait starts until the group launches both.
  auto work = asio::co_spawn(strand, std::move(task), asio::deferred);
  auto timer = clock.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(work), std::move(timer));
  auto op = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, task_error, timer_error] = co_await std::move(op);
  (void)timer_error;
  // A task that ran to its end as the timer fired counts as completed (see the template form).
  if (!task_error) co_return true;
  // `order[0]` is the index of the branch that ended first: 0 for the task, 1 for the timer. With
  // order {1, 0} the task's error is taken as the result of the cancellation and dropped; with {0,
  // 1} the task failed by itself and the error is rethrown.
  if (order[0] != 0) co_return false;
  std::rethrow_exception(task_error);
}

}  // namespace

Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> task) {
  auto racing = on_strand(with_timeout_on_strand(limit, std::move(task)));
  co_return co_await std::move(racing);
}

void spawn_detached(Executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) log::error(kTarget, "detached task failed", {{"error", describe(e)}});
  });
}

struct AbortHandle::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)) {}

  // The task runs on this strand, and the cancellation signal is emitted on it too, so the
  // signal never races with the task installing or clearing its cancellation handlers.
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;

  std::mutex mu;  // guards waiters, and the setting of finished
  // Atomic so that `is_finished` can read it without taking `mu`.
  std::atomic<bool> finished{false};
  detail::WaitQueue<std::monostate> waiters;
};

void AbortHandle::abort() {
  if (!state_) return;
  // Only queues the signal, so the task may still be running when this returns; use `wait` to
  // learn of its end. The captured state keeps the signal alive until then.
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool AbortHandle::is_finished() const { return !state_ || state_->finished.load(); }

Task<void> AbortHandle::wait() const {
  if (!state_) co_return;
  std::shared_ptr<State> s = state_;
  auto op = detail::suspend(
      s->mu,
      [&](detail::Wake& w) -> std::optional<std::uint64_t> {
        // This check and the push must be one step under `mu`: if the task ended between them, its
        // completion would empty the queue before this waiter joined, and nothing would wake it.
        if (s->finished) return std::nullopt;
        return s->waiters.push({}, std::move(w));
      },
      [s](std::uint64_t id) {
        std::unique_lock lock(s->mu);
        // Whoever takes the entry out of the queue wakes it. If the completion has already taken
        // it, `e` is empty and there is no second wake.
        auto e = s->waiters.remove(id);
        lock.unlock();
        if (e) e->wake(asio::error::operation_aborted);
      });
  co_await std::move(op);
}

AbortHandle spawn_abortable(Executor ex, Task<void> task) {
  AbortHandle h;
  h.state_ = std::make_shared<AbortHandle::State>(ex);
  auto s = h.state_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   // An abort is an expected ending, so it is not logged as a failure.
                   if (e && !is_abort(e)) {
                     log::error(kTarget, "abortable task failed", {{"error", describe(e)}});
                   }
                   std::unique_lock lock(s->mu);
                   s->finished.store(true);
                   auto waiters = s->waiters.take_all();
                   // Released first so that no waiter is woken with `mu` held.
                   lock.unlock();
                   for (auto& w : waiters) w.wake({});
                 }));
  return h;
}

}  // namespace orvane::platform
