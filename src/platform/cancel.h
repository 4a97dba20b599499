// A cancellation token shared by a long-running job and whoever may stop it.
//
// Copies share one state: cancelling any copy cancels them all, once and for good. The job polls
// `is_cancelled()` between steps or awaits `cancelled()`, which completes when the token is
// cancelled (typically raced against other work, or run as a watcher task).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/runtime.h"
#include "platform/sync_waiter.h"

namespace orvane::platform {

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<State>()) {}

  // Marks the token cancelled and resumes every task awaiting `cancelled()`. Idempotent.
  void cancel() const {
    std::shared_ptr<State> s = s_;  // a woken waiter may destroy this token at once
    std::unique_lock lock(s->mu);
    if (s->cancelled.exchange(true)) return;
    auto waiters = s->waiters.take_all();
    lock.unlock();
    for (auto& w : waiters) w.wake({});
  }

  bool is_cancelled() const { return s_->cancelled.load(); }

  // Completes once the token is cancelled (at once if it already is). The wait itself can be
  // cancelled like any other asynchronous operation; it then throws operation_aborted.
  Task<void> cancelled() const {
    std::shared_ptr<State> s = s_;
    if (s->cancelled.load()) co_return;
    auto op = detail::suspend(
        s->mu,
        [&s](detail::Wake& w) -> std::optional<std::uint64_t> {
          if (s->cancelled.load()) return std::nullopt;
          return s->waiters.push({}, std::move(w));
        },
        [s](std::uint64_t id) {
          std::unique_lock lock(s->mu);
          auto e = s->waiters.remove(id);
          lock.unlock();
          if (e) e->wake(asio::error::operation_aborted);
        });
    co_await std::move(op);
  }

  // True when both tokens share one state.
  bool same_as(const CancellationToken& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::mutex mu;  // guards waiters and the setting of cancelled
    std::atomic<bool> cancelled{false};
    detail::WaitQueue<std::monostate> waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace orvane::platform
