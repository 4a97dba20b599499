/*
 * Implements locks that suspend a coroutine instead of blocking its thread. Each lock keeps its
 * state and a queue of waiters behind a briefly held std::mutex. An acquire tries the fast path
 * first, then checks again through detail::suspend and either takes the lock or queues a wake. A
 * release passes ownership on to waiters at the head of the queue where the state allows, and runs
 * their wakes only after unlocking the std::mutex. Cancelling takes a waiter out of the queue and
 * wakes it with operation_aborted.
 */
#include "platform/sync.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/sync_waiter.h"

namespace orvane::platform {

// ---------------------------------------------------------------------------------------------
// AsyncMutex

struct AsyncMutex::Impl {
  std::mutex mu;  // guards locked and waiters
  bool locked = false;
  // Ownership passes straight from the unlocking task to the first waiter, so nobody can barge
  // in between and the order is strictly FIFO.
  detail::WaitQueue<std::monostate> waiters;

  // An id no longer queued was already popped by release and owns the mutex, so it is left alone;
  // aborting it would leave locked set with no owner.
  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto e = waiters.remove(id);
    lock.unlock();
    if (e) e->wake(asio::error::operation_aborted);
  }
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  Impl* impl = impl_.get();
  auto op = detail::suspend(
      impl->mu,
      [impl](detail::Wake& w) -> std::optional<std::uint64_t> {
        // try_lock gave mu up after failing, so the holder may have released since; without this
        // second check the task could queue on a free mutex with nobody left to wake it.
        if (!impl->locked) {
          impl->locked = true;
          return std::nullopt;
        }
        return impl->waiters.push({}, std::move(w));
      },
      [impl](std::uint64_t id) { impl->cancel(id); });
  co_await std::move(op);
  // Reached only with locked already set for this task, by the lambda above or by release handing
  // over.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(impl_->mu);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiters.size();
}

void AsyncMutex::release() {
  std::unique_lock lock(impl_->mu);
  if (impl_->waiters.empty()) {
    impl_->locked = false;
    return;
  }
  // locked stays true across the handover, so a try_lock made before the waiter resumes still
  // fails.
  auto next = impl_->waiters.pop_front();
  lock.unlock();
  next.wake({});
}

AsyncMutex::Guard::Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  // Without this check a self-move would release the lock the guard should keep.
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // m_ is cleared before the release, so a repeated unlock and the destructor do nothing.
  if (m_) std::exchange(m_, nullptr)->release();
}

// ---------------------------------------------------------------------------------------------
// RawRwLock

struct RawRwLock::Impl {
  std::mutex mu;  // guards readers, writer and queue
  std::size_t readers = 0;
  bool writer = false;
  // Waiters in arrival order; the flag is true for a writer.
  detail::WaitQueue<bool> queue;

  // The empty-queue test sends new arrivals behind the waiters even when the state would admit
  // them; otherwise a stream of readers could starve a writer.
  bool can_read() const { return !writer && queue.empty(); }
  bool can_write() const { return !writer && readers == 0 && queue.empty(); }

  // Hands the lock to the waiters at the head of the queue that may now hold it: one writer, or
  // every reader up to the next writer. Their wakes go to `out`, to be run after unlocking.
  void grant(std::vector<detail::Wake>& out) {
    // With the lock free and R R W R queued, readers goes to 2 and the loop stops at W, leaving
    // the last R behind it. Granting a writer ends the loop through the writer flag.
    while (!queue.empty() && !writer) {
      bool wants_write = queue.front().extra;
      if (wants_write) {
        if (readers != 0) return;
        writer = true;
      } else {
        ++readers;
      }
      out.push_back(queue.pop_front().wake);
    }
  }

  // Takes the caller's lock still held, so the release and the grants form one critical section
  // and no newcomer slips in between.
  void finish(std::unique_lock<std::mutex>& lock) {
    std::vector<detail::Wake> wakes;
    grant(wakes);
    lock.unlock();
    for (auto& w : wakes) w({});
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto e = queue.remove(id);
    if (!e) return;
    // A writer leaving the head of the queue may let the readers behind it in.
    std::vector<detail::Wake> wakes;
    // For example, with one reader inside and W R queued, removing W admits R and readers becomes
    // 2.
    grant(wakes);
    lock.unlock();
    e->wake(asio::error::operation_aborted);
    for (auto& w : wakes) w({});
  }

  Task<void> wait(bool for_write) {
    auto op = detail::suspend(
        mu,
        [this, for_write](detail::Wake& w) -> std::optional<std::uint64_t> {
          if (for_write ? can_write() : can_read()) {
            if (for_write) {
              writer = true;
            } else {
              ++readers;
            }
            return std::nullopt;
          }
          return queue.push(for_write, std::move(w));
        },
        [this](std::uint64_t id) { cancel(id); });
    co_await std::move(op);
  }
};

RawRwLock::RawRwLock() : impl_(std::make_unique<Impl>()) {}
RawRwLock::~RawRwLock() = default;

Task<void> RawRwLock::lock_shared() {
  if (try_lock_shared()) co_return;
  co_await impl_->wait(false);
}

Task<void> RawRwLock::lock() {
  if (try_lock()) co_return;
  co_await impl_->wait(true);
}

bool RawRwLock::try_lock_shared() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->can_read()) return false;
  ++impl_->readers;
  return true;
}

bool RawRwLock::try_lock() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->can_write()) return false;
  impl_->writer = true;
  return true;
}

void RawRwLock::unlock_shared() {
  std::unique_lock lock(impl_->mu);
  // The caller must hold a shared lock: readers is unsigned and would wrap below 0.
  --impl_->readers;
  impl_->finish(lock);
}

void RawRwLock::unlock() {
  std::unique_lock lock(impl_->mu);
  impl_->writer = false;
  impl_->finish(lock);
}

// ---------------------------------------------------------------------------------------------
// AsyncSemaphore

struct AsyncSemaphore::Impl {
  std::mutex mu;  // guards available and waiters
  // Above 0 only while waiters is empty, since release serves waiters first; a cancelled waiter
  // therefore leaves no permit to pass on.
  std::size_t available;
  // Permits pass to waiters in arrival order; a waiter at the head blocks try_acquire.
  detail::WaitQueue<std::monostate> waiters;

  explicit Impl(std::size_t permits) : available(permits) {}

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto e = waiters.remove(id);
    lock.unlock();
    if (e) e->wake(asio::error::operation_aborted);
  }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : impl_(std::make_unique<Impl>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() = default;

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  Impl* impl = impl_.get();
  auto op = detail::suspend(
      impl->mu,
      [impl](detail::Wake& w) -> std::optional<std::uint64_t> {
        if (impl->available > 0 && impl->waiters.empty()) {
          --impl->available;
          return std::nullopt;
        }
        return impl->waiters.push({}, std::move(w));
      },
      [impl](std::uint64_t id) { impl->cancel(id); });
  co_await std::move(op);
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(impl_->mu);
  if (impl_->available == 0 || !impl_->waiters.empty()) return std::nullopt;
  --impl_->available;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(impl_->mu);
  return impl_->available;
}

void AsyncSemaphore::release() {
  std::unique_lock lock(impl_->mu);
  if (impl_->waiters.empty()) {
    ++impl_->available;
    return;
  }
  // The permit skips available on its way to the waiter. With the only permit held and two tasks
  // waiting, available stays 0 for two releases and becomes 1 on the third.
  auto next = impl_->waiters.pop_front();
  lock.unlock();
  next.wake({});
}

AsyncSemaphore::Permit::Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (s_) std::exchange(s_, nullptr)->release();
}

}  // namespace orvane::platform
