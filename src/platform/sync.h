// Asynchronous locks for coroutine tasks.
//
// `AsyncMutex`: a fair (FIFO) mutex whose `lock` suspends instead of blocking.
// `AsyncRwLock<T>`: a fair reader-writer lock owning a value of type T (read guards give const
// access, write guards mutable access). Fair: once a writer waits, new readers queue behind it.
// `try_read` therefore fails while a writer holds the lock or waits for it; `try_write` fails while
// anyone holds it. Guards release on destruction, on any thread.
//
// `AsyncSemaphore`: a fair (FIFO) counting semaphore handing out movable permits.
//
// A task waiting for a lock is suspended, never blocking its thread; when the lock is released it
// passes directly to the next waiter, whose resumption is posted to its own executor. A waiting
// task that receives a terminal cancellation (see `spawn_abortable`) leaves the queue and the wait
// throws asio::error::operation_aborted.
//
// Thread safety: all operations may be called from any thread; waiters resume on their own executor.
// A lock must outlive its guards and its waiters.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime.h"

namespace orvane::platform {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  Task<Guard> lock();
  // Fails while the mutex is held (including when it has just been handed to a waiter).
  std::optional<Guard> try_lock();
  // How many tasks wait for the mutex now (tests and diagnostics: it may change at once).
  std::size_t waiting() const;

 private:
  void release();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The untyped fair reader-writer lock under AsyncRwLock<T>.
class RawRwLock {
 public:
  RawRwLock();
  ~RawRwLock();
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;
  Task<void> lock_shared();
  Task<void> lock();
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  Task<Permit> acquire();
  // Fails when no permit is free or another task already waits for one.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  void release();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    void release() {
      if (l_) std::exchange(l_, nullptr)->raw_.unlock_shared();
    }
    AsyncRwLock* l_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    void release() {
      if (l_) std::exchange(l_, nullptr)->raw_.unlock();
    }
    AsyncRwLock* l_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  // Builds the value in place (for values that cannot move).
  template <class... Args>
  explicit AsyncRwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<ReadGuard> read() {
    co_await raw_.lock_shared();
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await raw_.lock();
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!raw_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  RawRwLock raw_;
  T value_{};
};

}  // namespace orvane::platform
