// The suspension primitive under the async locks, channels and cancellation tokens.
//
// A waiter is a coroutine suspended on an asynchronous operation whose completion handler is kept
// in its owner's queue. The owner completes it exactly once, after taking it out of the queue under
// its own mutex and after releasing that mutex; the completion is always posted to the waiter's own
// executor, never run inline. When the waiting task is cancelled (terminal cancellation delivered
// through its cancellation slot, as `spawn_abortable` does), the owner's cancel hook removes the
// waiter and the task resumes with asio::error::operation_aborted thrown from the wait.
//
// Thread safety: `WaitQueue` is a plain container guarded by its owner's mutex; `Wake` may be
// invoked on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

#include "platform/runtime.h"

namespace orvane::platform::detail {

// Resumes one waiter: an empty error code for "woken", operation_aborted for "cancelled".
using Wake = std::move_only_function<void(boost::system::error_code)>;

// FIFO of waiters, each with an id (for removal on cancellation) and owner-defined data.
template <class Extra>
class WaitQueue {
 public:
  struct Entry {
    std::uint64_t id;
    Extra extra;
    Wake wake;
  };

  std::uint64_t push(Extra extra, Wake wake) {
    std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(extra), std::move(wake)});
    return id;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Entry& front() { return entries_.front(); }
  Entry pop_front() {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }
  std::optional<Entry> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Suspends the calling task until its waiter is woken.
//
// `enqueue(Wake&)` runs under `mu`: it either moves the wake into the owner's queue and returns its
// id, or returns nullopt when the condition already holds (the task is then resumed at once,
// through a post). `cancel(id)` runs from the task's cancellation slot: it must take `mu`, remove
// the waiter with that id if still queued and, after unlocking, invoke its wake with
// operation_aborted. Throws boost::system::system_error(operation_aborted) when cancelled.
//
// Callers build the awaitable in its own statement (`auto op = suspend(...); co_await
// std::move(op);`): see the note on lambda temporaries in runtime.h.
template <class Enqueue, class Cancel>
Task<void> suspend(std::mutex& mu, Enqueue enqueue, Cancel cancel) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&mu, &enqueue, &cancel](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        Wake wake = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        std::unique_lock lock(mu);
        std::optional<std::uint64_t> id = enqueue(wake);
        if (!id) {
          lock.unlock();
          if (wake) wake({});
          return;
        }
        // Assigned while `mu` is held: nobody can complete the waiter (and so clear the slot)
        // before the hook is in place.
        if (slot.is_connected()) {
          slot.assign([cancel = std::move(cancel), id = *id](asio::cancellation_type) mutable {
            cancel(id);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace orvane::platform::detail
