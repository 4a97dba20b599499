// Template definitions for channel.h; included from there only.
#pragma once

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sync_waiter.h"

namespace orvane::platform {
namespace detail {

// State shared by the senders and the receiver of one bounded channel. `push` and `take` must run
// under `mu`; they only collect the wakes they cause, and the caller runs those after releasing
// the mutex.
template <class T>
struct ChannelState {
  // With a capacity of 0 the queue could never hold a message, and `take` admits a waiting sender
  // only after popping one, so every send would wait until the receiver is gone.
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  // A sender waiting for room. Its value stays in the sender's own frame (or stack, for a blocking
  // send) until the receiver moves it into the queue and sets `accepted`, both under `mu`.
  struct SendSlot {
    T* value;
    bool* accepted;
  };

  std::mutex mu;  // guards every field below
  const std::size_t capacity;
  std::deque<T> queue;
  // Starts at 1 for the Sender that make_channel builds, since only copying a Sender adds to the
  // count.
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Invariant: senders wait only while the queue is full, so a waiting sender means a full queue.
  WaitQueue<SendSlot> send_waiters;
  WaitQueue<std::monostate> recv_waiters;  // at most one: there is one receiver

  // Testing send_waiters as well keeps arrival order: a new send cannot overtake one that is
  // already waiting.
  bool has_room() const { return queue.size() < capacity && send_waiters.empty(); }

  // Queues `value` and collects the receiver's wake. Requires receiver_alive and has_room().
  void push(T&& value, std::vector<Wake>& wakes) {
    queue.push_back(std::move(value));
    // The message is not handed over directly: the woken receiver loops and takes it from the
    // queue itself.
    if (!recv_waiters.empty()) wakes.push_back(recv_waiters.pop_front().wake);
  }

  // Takes the next message into `out`; true when recv may return (a message, or closed).
  bool take(std::optional<T>& out, std::vector<Wake>& wakes) {
    if (!queue.empty()) {
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      // The freed place goes to the longest-waiting sender in the same critical section, so the
      // queue stays full while others wait. With capacity 2, queue [A, B] and C waiting, this call
      // yields A and leaves [B, C].
      if (!send_waiters.empty()) {
        auto e = send_waiters.pop_front();
        queue.push_back(std::move(*e.extra.value));
        *e.extra.accepted = true;
        wakes.push_back(std::move(e.wake));
      }
      return true;
    }
    // Reached only with an empty queue, so queued messages are delivered before the close is
    // reported. True with `out` still empty is what recv returns as its final nullopt.
    return senders == 0;
  }

  // Ends one wait in either queue, chosen by the member pointer `q`. Whoever removes an entry
  // under `mu` is the one who wakes it, so if the wait was already served, nothing is found here
  // and the normal result stands.
  template <class Extra>
  static void cancel(const std::shared_ptr<ChannelState>& s, WaitQueue<Extra> ChannelState::*q,
                     std::uint64_t id) {
    std::unique_lock lock(s->mu);
    auto e = ((*s).*q).remove(id);
    lock.unlock();
    if (e) e->wake(asio::error::operation_aborted);
  }
};

// Resumes the collected waiters with a success code. Call it without holding the channel's mutex,
// because a resumed waiter may lock it again.
inline void run_wakes(std::vector<Wake>& wakes) {
  for (auto& w : wakes) w({});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Sender

template <class T>
Sender<T>::Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

template <class T>
Sender<T>::Sender(const Sender& o) : s_(o.s_) {
  // A moved-from sender holds no state and is counted nowhere; its copy is equally empty.
  if (s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& o) {
  if (this != &o) {
    // The copy raises the new channel's count first; the move assignment then releases the old
    // one.
    Sender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
Sender<T>::Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& o) noexcept {
  if (this != &o) {
    // `old` takes over the previous state and gives up its sender count at the end of this block,
    // which may close that channel. Without it the count would never drop.
    Sender old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  if (!s_) return;
  std::vector<detail::Wake> wakes;
  {
    std::lock_guard lock(s_->mu);
    // Only the last sender has to wake the receiver: no further message can arrive, so it must
    // look again and find the channel closed.
    if (--s_->senders == 0 && !s_->recv_waiters.empty()) {
      wakes.push_back(s_->recv_waiters.pop_front().wake);
    }
  }
  detail::run_wakes(wakes);
}

template <class T>
Task<bool> Sender<T>::send(T value) {
  // The coroutine's own reference keeps the state alive while it is suspended, even if this Sender
  // is destroyed or reassigned meanwhile.
  std::shared_ptr<detail::ChannelState<T>> s = s_;
  if (!s) co_return false;
  using State = detail::ChannelState<T>;
  bool accepted = false;
  std::vector<detail::Wake> wakes;
  bool waited = false;
  {
    std::lock_guard lock(s->mu);
    if (s->receiver_alive && s->has_room()) {
      s->push(std::move(value), wakes);
      accepted = true;
    } else {
      // With the receiver gone there is nothing to wait for, and the send returns false.
      waited = s->receiver_alive;
    }
  }
  if (waited) {
    auto op = detail::suspend(
        s->mu,
        [&](detail::Wake& w) -> std::optional<std::uint64_t> {
          // The mutex was released after the first check, so both conditions are tested again
          // before queueing. Otherwise a place freed in between, or the receiver's end, would go
          // unnoticed. Returning nullopt means no wait is needed.
          if (!s->receiver_alive) return std::nullopt;
          if (s->has_room()) {
            s->push(std::move(value), wakes);
            accepted = true;
            return std::nullopt;
          }
          // The slot points into this coroutine's frame, which stays put while suspended.
          // Cancellation must therefore remove the entry before the frame goes away.
          return s->send_waiters.push({&value, &accepted}, std::move(w));
        },
        [s](std::uint64_t id) { State::cancel(s, &State::send_waiters, id); });
    co_await std::move(op);
  }
  // Holds a wake only if this call queued the value itself; for a waiting send, the receiver's
  // `take` did the queueing.
  detail::run_wakes(wakes);
  co_return accepted;
}

template <class T>
bool Sender<T>::blocking_send(T value) {
  if (!s_) return false;
  bool accepted = false;
  std::vector<detail::Wake> wakes;
  std::promise<void> woken;
  std::future<void> done = woken.get_future();
  {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return false;
    if (s_->has_room()) {
      s_->push(std::move(value), wakes);
      accepted = true;
    } else {
      // The error code is ignored because both ways this slot leaves the queue end in success:
      // `take` sets `accepted` first, while ~Receiver leaves it false.
      s_->send_waiters.push({&value, &accepted},
                            [p = std::move(woken)](boost::system::error_code) mutable {
                              p.set_value();
                            });
    }
  }
  detail::run_wakes(wakes);
  if (!accepted) done.wait();
  // `accepted` was written under the mutex before the wake; the future orders it before here.
  return accepted;
}

template <class T>
bool Sender<T>::try_send(T& value) {
  if (!s_) return false;
  std::vector<detail::Wake> wakes;
  {
    std::lock_guard lock(s_->mu);
    // Both refusals come before the move, which is why the caller can retry with the same value.
    if (!s_->receiver_alive || !s_->has_room()) return false;
    s_->push(std::move(value), wakes);
  }
  detail::run_wakes(wakes);
  return true;
}

template <class T>
bool Sender<T>::is_closed() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  // Only a snapshot: the receiver may go away right after a false result, so the result of a send
  // still has to be checked.
  return !s_->receiver_alive;
}

// ---------------------------------------------------------------------------------------------
// Receiver

template <class T>
Receiver<T>::Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

template <class T>
Receiver<T>::Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    // Ends the previous channel as ~Receiver does: its queued messages are dropped and its waiting
    // senders fail.
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  if (!s_) return;
  // Destroying a T may run code that uses this channel, such as the destructor of a Sender inside
  // a message, which would lock the mutex again.
  std::deque<T> dropped;  // destroyed after the mutex is released
  decltype(s_->send_waiters.take_all()) waiters;
  {
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    dropped.swap(s_->queue);
    waiters = s_->send_waiters.take_all();
  }
  // Their `accepted` flags are still false, so the waiting sends return false.
  for (auto& w : waiters) w.wake({});
}

template <class T>
Task<std::optional<T>> Receiver<T>::recv() {
  std::shared_ptr<detail::ChannelState<T>> s = s_;
  using State = detail::ChannelState<T>;
  // A wake carries no message, only the news that something changed, so each round asks `take`
  // again.
  for (;;) {
    std::optional<T> out;
    std::vector<detail::Wake> wakes;
    bool ready;
    {
      std::lock_guard lock(s->mu);
      ready = s->take(out, wakes);
    }
    detail::run_wakes(wakes);
    if (ready) co_return out;
    auto op = detail::suspend(
        s->mu,
        [&](detail::Wake& w) -> std::optional<std::uint64_t> {
          // Repeats the test of `take` before queueing: a message or the last sender's end may
          // have come since the mutex was released, and its wake would have found no waiter.
          if (!s->queue.empty() || s->senders == 0) return std::nullopt;
          return s->recv_waiters.push({}, std::move(w));
        },
        [s](std::uint64_t id) { State::cancel(s, &State::recv_waiters, id); });
    co_await std::move(op);
  }
}

template <class T>
std::optional<T> Receiver<T>::try_recv() {
  std::optional<T> out;
  std::vector<detail::Wake> wakes;
  {
    std::lock_guard lock(s_->mu);
    // The result of `take` is dropped, so an open empty channel and a closed one look alike here.
    // A sender waiting for room is still admitted and woken.
    s_->take(out, wakes);
  }
  detail::run_wakes(wakes);
  return out;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  // The initial `senders` and `receiver_alive` values already account for these two handles.
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast

namespace detail {

// One ring shared by all receivers, each with its own position in it. Sequence numbers keep
// growing as messages are evicted: with capacity 2, after messages 0 to 3, the ring holds 2 and 3,
// `head` is 2 and `tail()` is 4.
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;  // guards every field below
  const std::size_t capacity;
  // The last `capacity` messages; ring.front() has sequence number `head`.
  std::deque<T> ring;
  std::uint64_t head = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue<std::monostate> waiters;

  std::uint64_t tail() const { return head + ring.size(); }

  // Call with `lock` held; it is released on return. Taking the whole queue out first lets woken
  // receivers lock the mutex and queue again without disturbing the loop.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto all = waiters.take_all();
    lock.unlock();
    for (auto& w : all) w.wake({});
  }
};

}  // namespace detail

template <class T>
BroadcastSender<T>::BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s)
    : s_(std::move(s)) {}

template <class T>
BroadcastSender<T>::BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
  if (s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(const BroadcastSender& o) {
  if (this != &o) {
    BroadcastSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
BroadcastSender<T>::BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(BroadcastSender&& o) noexcept {
  if (this != &o) {
    BroadcastSender old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
BroadcastSender<T>::~BroadcastSender() {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  // Waiting receivers must look again to find the broadcast closed; those behind read the
  // remaining messages first.
  if (--s_->senders == 0) {
    s_->wake_all(lock);
  }
}

template <class T>
std::size_t BroadcastSender<T>::send(T value) {
  if (!s_) return 0;
  std::optional<T> evicted;  // destroyed after the mutex is released
  std::unique_lock lock(s_->mu);
  std::size_t n = s_->receivers;
  // Nothing is stored, so the sequence numbers do not move either.
  if (n == 0) return 0;  // nobody could ever read it
  s_->ring.push_back(std::move(value));
  // Each send adds one message, so evicting one is enough to restore the limit. Receivers still
  // before the new head find out in poll_locked.
  if (s_->ring.size() > s_->capacity) {
    evicted.emplace(std::move(s_->ring.front()));
    s_->ring.pop_front();
    ++s_->head;
  }
  s_->wake_all(lock);
  return n;
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  ++s_->receivers;
  // Starting at the tail skips whatever the ring still holds. The count and the position are taken
  // under one lock, so no send can fall between them.
  return BroadcastReceiver<T>(s_, s_->tail());
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->mu);
  return s_->receivers;
}

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s,
                                        std::uint64_t next)
    : s_(std::move(s)), next_(next) {}

// The receiver count is unchanged: the source is left without state, and its destructor then does
// nothing.
template <class T>
BroadcastReceiver<T>::BroadcastReceiver(BroadcastReceiver&& o) noexcept
    : s_(std::move(o.s_)), next_(o.next_) {}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    // Leaves the previous broadcast, lowering its receiver count when the block ends.
    BroadcastReceiver old(std::move(*this));
    s_ = std::move(o.s_);
    next_ = o.next_;
  }
  return *this;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  --s_->receivers;
}

template <class T>
std::optional<typename BroadcastReceiver<T>::Item> BroadcastReceiver<T>::poll_locked() {
  // Lag is reported before any message. With next_ 0 and head 2, this returns Lagged{2} and moves
  // to 2, so the following call returns the oldest message held.
  if (next_ < s_->head) {
    Lagged lag{s_->head - next_};
    next_ = s_->head;
    return Item(lag);
  }
  if (next_ < s_->tail()) {
    T copy = s_->ring[next_ - s_->head];
    // Advanced only after the copy, so a copy that throws does not skip the message.
    ++next_;
    return Item(std::move(copy));
  }
  if (s_->senders == 0) return Item(Closed{});
  return std::nullopt;
}

template <class T>
Task<std::variant<T, Lagged, Closed>> BroadcastReceiver<T>::recv() {
  // Keeps the state alive during a wait, but `next_` is still reached through this receiver, which
  // must not be moved or destroyed until recv finishes.
  std::shared_ptr<detail::BroadcastState<T>> s = s_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (auto item = poll_locked()) co_return std::move(*item);
    }
    auto op = detail::suspend(
        s->mu,
        [&](detail::Wake& w) -> std::optional<std::uint64_t> {
          // Covers lag too: `head` is at most `tail()`, so a receiver behind the head is also
          // behind the tail.
          if (next_ < s->tail() || s->senders == 0) return std::nullopt;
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
}

template <class T>
Task<std::optional<typename BroadcastReceiver<T>::Item>> BroadcastReceiver<T>::recv_for(
    std::chrono::steady_clock::duration limit) {
  using State = detail::BroadcastState<T>;
  std::shared_ptr<State> s = s_;
  // Fixed once, so waking up without an item does not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  // One wait's hand-over between the timer and the queue, guarded by the state's mutex: the timer
  // either finds the waiter queued and wakes it, or marks the wait expired before it is queued.
  struct Pending {
    // Empty until the wait is queued.
    std::optional<std::uint64_t> id;
    bool expired = false;
  };
  // Cancels the timer on every way out of a round, including the exception of a cancelled wait.
  struct TimerGuard {
    std::shared_ptr<asio::steady_timer> timer;
    ~TimerGuard() { timer->cancel(); }
  };
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      // Looks for an item before checking the clock, so one that is present at the deadline is
      // still returned, and a zero limit acts as a single poll.
      if (auto item = poll_locked()) co_return std::move(item);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    auto pending = std::make_shared<Pending>();
    TimerGuard guard{std::make_shared<asio::steady_timer>(ex, deadline)};
    // Owns `s` and `pending` by value because the handler may run after this coroutine has
    // finished. Each round has its own Pending, so a late handler cannot mark a later wait
    // expired.
    guard.timer->async_wait([s, pending](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the wait ended first
      std::unique_lock lock(s->mu);
      pending->expired = true;
      std::optional<typename detail::WaitQueue<std::monostate>::Entry> e;
      if (pending->id) e = s->waiters.remove(*pending->id);
      lock.unlock();
      // Woken as by a message: the loop looks again under the mutex and sees the deadline.
      if (e) e->wake({});
    });
    auto op = detail::suspend(
        s->mu,
        [&](detail::Wake& w) -> std::optional<std::uint64_t> {
          // Without the `expired` test, a timer that fired before the wait was queued would leave
          // it with nothing to end it at the deadline.
          if (next_ < s->tail() || s->senders == 0 || pending->expired) return std::nullopt;
          // Stored under the mutex, so the timer's handler sees either no entry or the id of a
          // queued one.
          pending->id = s->waiters.push({}, std::move(w));
          return pending->id;
        },
        [s](std::uint64_t id) {
          std::unique_lock lock(s->mu);
          auto e = s->waiters.remove(id);
          lock.unlock();
          if (e) e->wake(asio::error::operation_aborted);
        });
    co_await std::move(op);
  }
}

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  // The state starts with one sender, this one, and no receivers, so messages sent before the
  // first subscribe are discarded.
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace orvane::platform
