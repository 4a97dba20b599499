// The process's asynchronous runtime: one Boost.Asio io_context run by a thread per core, a
// blocking pool for file work and other blocking calls, and helpers to spawn coroutine tasks.
//
// Conventions: asynchronous functions are `Task<T>` (an `asio::awaitable<T>`). Nothing blocking
// (RocksDB, files, sleeps) runs on an io thread: wrap it in `spawn_blocking`. Parsing and vector
// scoring use oneTBB directly.
//
// Compiler note (g++ 12): an object made by a lambda expression or by aggregate initialisation
// (`Agg{...}`) written inside a `co_await` expression is destroyed twice when it has non-trivial
// members (a lambda capturing a shared_ptr or a string by value). Build it in its own statement:
//   auto job = [db, key] { return db->get(key); };
//   auto value = co_await spawn_blocking(std::move(job));
// Lambdas capturing only by reference or nothing, named objects passed by std::move, and objects
// made by constructors (std::string, std::optional, ...) are not affected.
//
// Thread safety: a Runtime is built once by `main` and shared; all members are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

namespace orvane::platform {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  // `worker_threads` 0 means one per core; `blocking_threads` 0 means a default pool size.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();  // stops the io_context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `main_task` on the calling thread (which joins the io_context's workers) until it
  // completes; rethrows what the task threw.
  void block_on(Task<void> main_task);

  // The runtime of the process, or nullptr before one exists. Set by the constructor.
  static Runtime* current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
// An exception thrown by fn is rethrown in the caller. The wait is cancellable: a cancelled caller
// (terminal cancellation, a `with_timeout` limit, `AbortHandle::abort`) resumes at once with
// asio::error::operation_aborted while fn runs on to its end and its result is dropped. So fn must
// own (capture by value or shared pointer) everything it touches, never the caller's locals.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F fn);

// Suspends the calling task for `d` without blocking a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Awaits `task` for at most `limit`. When the limit passes first the task is cancelled (it sees a
// terminal cancellation at its suspension point) and the result is nullopt (false for a void task);
// this returns at the limit also when the task waits on `spawn_blocking`. A task that still ran to
// its end (it had resumed as the limit passed) keeps its result. An exception thrown by the task is
// rethrown. To wait on a channel with a limit, use the channel's own timed receive: a cancelled
// receive cannot tell whether its item was already taken. The task runs on a strand of the
// caller's executor (see `on_strand`).
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task);
Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> task);

// Awaits `task` run on a strand of the caller's executor. A parallel group (asio's awaitable
// operators, `a || b`) must run on one: its branches complete on their executor's threads, and
// the group cancels the losing branch from the winner's completion. On a plain multi-threaded
// executor that cancellation can run on one thread while the loser, just woken, clears its
// cancellation handler on another, and the handler is then called after it is freed. On a strand
// the two take turns.
template <class T>
Task<T> on_strand(Task<T> task);

// Starts `task` on `ex`; nobody awaits it. An exception escaping it is logged and swallowed.
void spawn_detached(Executor ex, Task<void> task);

// A handle to a spawned task that can be aborted: aborting delivers a terminal cancellation to the
// task at its current or next suspension point (which then throws asio::error::operation_aborted
// out of it); a task waiting on `spawn_blocking` ends at once.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Requests a terminal cancellation; a no-op once the task has finished.
  void abort();
  // True once the task has ended in any way (completed, thrown, aborted).
  bool is_finished() const;
  // Completes once the task has ended in any way (at once for an empty handle).
  Task<void> wait() const;

 private:
  friend AbortHandle spawn_abortable(Executor ex, Task<void> task);
  struct State;
  std::shared_ptr<State> state_;
};
AbortHandle spawn_abortable(Executor ex, Task<void> task);

}  // namespace orvane::platform

#include "platform/runtime_inl.h"
