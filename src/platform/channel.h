// Channels between coroutine tasks.
//
// Bounded multi-producer single-consumer channel: `make_channel<T>(capacity)` returns a Sender
// (copyable; every copy counts as a sender) and a Receiver (move-only). `send` suspends while the
// channel is full and returns false when the receiver is gone; `try_send` never suspends. `recv`
// returns the next message in arrival order, or nullopt once every sender is gone and the
// channel is drained.
//
// Broadcast channel: `make_broadcast<T>(capacity)` returns a BroadcastSender; `subscribe` makes a
// receiver that sees every message sent after it subscribed. A receiver that falls more than
// `capacity` messages behind loses the oldest ones and is told how many on its next `recv`
// (a Lagged result), then continues with the oldest message still held. `send` never suspends
// and returns the number of receivers that will see the message (0 is not an error).
//
// A waiting recv or send leaves its queue when its task is cancelled and throws
// asio::error::operation_aborted. A capacity of 0 is taken as 1.
//
// Thread safety: all operations may be called from any thread; a Receiver or BroadcastReceiver is
// used by one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "platform/runtime.h"

namespace orvane::platform {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState;
template <class T>
struct BroadcastState;
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender&);
  Sender& operator=(const Sender&);
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  Task<bool> send(T value);
  // Like send, but blocks the calling thread while the channel is full: for threads outside the
  // runtime (the blocking pool, data-parallel workers). Never call it on an io thread.
  bool blocking_send(T value);
  // False when the channel is full or closed; `value` is then left unchanged.
  bool try_send(T& value);
  // True once the receiver is gone.
  bool is_closed() const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s);
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  Task<std::optional<T>> recv();
  // The next message if one is queued; nullopt when the channel is empty or closed.
  std::optional<T> try_recv();

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s);
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

struct Lagged {
  std::uint64_t skipped;
};
struct Closed {};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender&);
  BroadcastSender& operator=(const BroadcastSender&);
  BroadcastSender(BroadcastSender&&) noexcept;
  BroadcastSender& operator=(BroadcastSender&&) noexcept;
  ~BroadcastSender();

  std::size_t send(T value);
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const;

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s);
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
  ~BroadcastReceiver();
  using Item = std::variant<T, Lagged, Closed>;

  // A message, a Lagged report, or Closed once every sender is gone and this receiver has read
  // every message still held. T must be copyable: every receiver gets its own copy.
  Task<Item> recv();
  // `recv` for at most `limit`: none when the time passed with nothing to return. The time limit
  // and the arrival of a message are decided under the channel's lock, so a message is taken
  // (and the receiver advanced) only when it is returned: a timed-out wait loses nothing.
  Task<std::optional<Item>> recv_for(std::chrono::steady_clock::duration limit);

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next);
  // What recv returns now, if anything; requires the state's mutex.
  std::optional<Item> poll_locked();
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_;
};

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity);

}  // namespace orvane::platform

#include "platform/channel_inl.h"
