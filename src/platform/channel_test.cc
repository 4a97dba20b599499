/*
 * Exercises the bounded channel with many senders and the broadcast channel from coroutines handed
 * to the fixture's run. A handle is dropped by moving it into a local of an inner block, which
 * fixes the moment at which its side goes away. Where a coroutine has to be parked first, it is
 * spawned on a strand and the strand is drained before the test goes on. A CancellationToken
 * serves as the finished signal: the test awaits it before it reads results or lets captured
 * locals go out of scope.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancel.h"
#include "platform/runtime_test_util.h"

namespace orvane::platform {
namespace {

using testing::drain;
using testing::owned;
using testing::RuntimeTest;

// ---------------------------------------------------------------------------------------------
// Bounded MPSC channel

TEST_F(RuntimeTest, ChannelDeliversInOrderThenCloses) {
  // The lambda is called on the spot and its Task is passed to run. The closure is a temporary
  // that lives until the end of this statement, so captures stay usable only because run finishes
  // the coroutine before it returns.
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<std::string>(4);
    EXPECT_TRUE(co_await tx.send("a"));
    EXPECT_TRUE(co_await tx.send("b"));
    { auto gone = std::move(tx); }
    // Queued messages survive the last sender and are drained before the close shows.
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("a"));
    // No sender is left here, yet the non-waiting receive still gets the queued message.
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("b"));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // Closed is a lasting state: a further receive gives nullopt again instead of waiting.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST_F(RuntimeTest, ChannelManyProducersKeepTheirOwnOrder) {
  run([&]() -> Task<void> {
    constexpr int kProducers = 8, kEach = 200;
    // Three slots for eight producers, so that sends regularly find the channel full.
    auto [tx, rx] = make_channel<std::pair<int, int>>(3);
    for (int p = 0; p < kProducers; ++p) {
      // This lambda captures nothing and takes the sender and the number as parameters, because
      // parameters are moved into the coroutine's frame while the closure itself is gone after
      // this statement.
      spawn_detached(ex(), [](Sender<std::pair<int, int>> tx, int p) -> Task<void> {
        for (int i = 0; i < kEach; ++i) {
          bool ok = co_await tx.send({p, i});
          EXPECT_TRUE(ok);
        }
      }(tx, p));
    }
    { auto gone = std::move(tx); }
    // Next index expected from each producer. A missing key starts at 0, which is also the first
    // index sent. Only the order within one producer is checked, not how producers interleave.
    std::map<int, int> next;
    int total = 0;
    // Ends once the last producer has finished and its copy of the sender is gone; the test's own
    // sender had to be dropped first, or this loop would wait forever.
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->second, next[m->first]) << "producer " << m->first;
      next[m->first] = m->second + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
  }());
}

TEST_F(RuntimeTest, ChannelBackPressure) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(2);
    int v = 1;
    // Capacity 2: the values 1 and 2 fill the channel, and 3 is refused without waiting.
    EXPECT_TRUE(tx.try_send(v));
    v = 2;
    EXPECT_TRUE(tx.try_send(v));
    v = 3;
    EXPECT_FALSE(tx.try_send(v));
    EXPECT_EQ(v, 3);  // left unchanged

    // A sender parks while the channel is full and goes through once there is room.
    auto strand = asio::make_strand(ex());
    std::atomic<bool> sent{false};
    CancellationToken done;
    // The coroutine gets its own copy of the sender, while sent and done refer to this frame,
    // which stays alive because done is awaited below.
    spawn_detached(strand, owned([&, tx = tx]() mutable -> Task<void> {
      sent = co_await tx.send(30);
      done.cancel();
    }));
    // Gives the spawned sender its turn, so that the next check sees it parked and not merely
    // unstarted.
    co_await drain(strand);
    EXPECT_FALSE(sent.load());
    v = 4;
    EXPECT_FALSE(tx.try_send(v));  // the parked sender is ahead of it
    // Taking 1 frees a slot for the parked 30, which therefore arrives after 2.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    co_await done.cancelled();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(30));
    // Neither refused value, 3 or 4, left anything in the channel.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }());
}

TEST_F(RuntimeTest, ChannelReceiverGoneFailsSenders) {
  run([&]() -> Task<void> {
    // A move-only message type, so the channel has to move messages through and cannot copy them.
    // The first one fills the single slot.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    EXPECT_TRUE(co_await tx.send(std::make_unique<int>(1)));
    auto strand = asio::make_strand(ex());
    // -1 means the sender has not finished, 0 that its send failed and 1 that it succeeded.
    std::atomic<int> result{-1};
    CancellationToken done;
    spawn_detached(strand, owned([&, tx = tx]() mutable -> Task<void> {
      result = (co_await tx.send(std::make_unique<int>(2))) ? 1 : 0;
      done.cancel();
    }));
    co_await drain(strand);
    // A full channel with a parked sender does not count as closed; only the loss of the receiver
    // does.
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    co_await done.cancelled();
    EXPECT_EQ(result.load(), 0);  // the parked sender learns the receiver is gone
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(std::make_unique<int>(3)));
    auto v = std::make_unique<int>(4);
    EXPECT_FALSE(tx.try_send(v));
    // A refused try_send leaves the message with the caller, so the pointer still holds its
    // object.
    EXPECT_NE(v, nullptr);
    // The blocking form must also fail at once here, since it is called from the coroutine itself.
    EXPECT_FALSE(tx.blocking_send(std::make_unique<int>(5)));
  }());
}

TEST_F(RuntimeTest, ChannelCloseWakesAParkedReceiver) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    auto copy = tx;  // two senders: the close waits for both
    auto strand = asio::make_strand(ex());
    // -1 is untouched and 0 stands for nullopt, so a final 0 shows that the receiver woke through
    // the close and not through a message.
    std::atomic<int> got{-1};
    CancellationToken done;
    spawn_detached(strand, owned([&, rx = std::move(rx)]() mutable -> Task<void> {
      auto v = co_await rx.recv();
      got = v ? *v : 0;
      done.cancel();
    }));
    co_await drain(strand);
    { auto gone = std::move(tx); }
    // Gives a receiver that was woken too early the chance to run before the check that it is
    // still parked.
    co_await drain(strand);
    EXPECT_FALSE(done.is_cancelled());
    { auto gone = std::move(copy); }
    co_await done.cancelled();
    EXPECT_EQ(got.load(), 0);
  }());
}

TEST_F(RuntimeTest, ChannelBlockingSendFromPlainThreads) {
  run([&]() -> Task<void> {
    constexpr int kThreads = 3, kEach = 300;
    // 900 messages pass through four slots, so the threads have to wait for room.
    auto [tx, rx] = make_channel<std::pair<int, int>>(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread owns a copy of the sender, released when the thread's function has ended; the
      // receive loop depends on that to see the close.
      threads.emplace_back([t, tx = tx]() mutable {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.blocking_send({t, i}));
      });
    }
    { auto gone = std::move(tx); }
    std::map<int, int> next;
    int total = 0;
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->second, next[m->first]);
      next[m->first] = m->second + 1;
      ++total;
    }
    // Joining must come after the receive loop. Before it, the threads would wait for room that
    // nobody makes, and the join would never return.
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, kThreads * kEach);
  }());
}

TEST_F(RuntimeTest, ChannelCapacityZeroActsAsOne) {
  run([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(0);
    int v = 1;
    EXPECT_TRUE(tx.try_send(v));
    // The second message is refused, so a requested capacity of 0 holds exactly one.
    EXPECT_FALSE(tx.try_send(v));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  }());
}

// ---------------------------------------------------------------------------------------------
// Broadcast channel

using Item = std::variant<int, Lagged, Closed>;

// Turns a received item into text, so that whole sequences can be compared as strings: the message
// 3 gives "3" and a lag with skipped = 5 gives "lagged 5".
std::string show(const Item& r) {
  if (auto* v = std::get_if<int>(&r)) return std::to_string(*v);
  if (auto* l = std::get_if<Lagged>(&r)) return "lagged " + std::to_string(l->skipped);
  return "closed";
}

TEST_F(RuntimeTest, BroadcastLagTable) {
  // A receiver that reads nothing while `sent` messages go out on a channel of `capacity`, then
  // the sender is dropped; what the receiver reads until closed.
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<std::string> want;
  };
  // When more is sent than fits, the oldest messages go and the count of lost ones is reported
  // first. With capacity 2 and messages 0 to 6, only 5 and 6 remain, hence "lagged 5" (7 - 2)
  // followed by "5" and "6".
  const std::vector<Case> cases = {
      {4, 0, {"closed"}},
      {4, 3, {"0", "1", "2", "closed"}},
      {4, 4, {"0", "1", "2", "3", "closed"}},
      {4, 5, {"lagged 1", "1", "2", "3", "4", "closed"}},
      {2, 7, {"lagged 5", "5", "6", "closed"}},
      {1, 3, {"lagged 2", "2", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.sent));
    run([&]() -> Task<void> {
      auto tx = make_broadcast<int>(c.capacity);
      auto rx = tx.subscribe();
      // The return value is the number of receivers, here one. It stays 1 when this receiver is
      // far behind, so a slow reader neither blocks nor fails the sender.
      for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
      { auto gone = std::move(tx); }
      std::vector<std::string> got;
      for (;;) {
        Item r = co_await rx.recv();
        got.push_back(show(r));
        // The size limit ends the loop if messages keep coming without a close; the longest
        // expected list has six entries.
        if (std::holds_alternative<Closed>(r) || got.size() > 20) break;
      }
      EXPECT_EQ(got, c.want);
    }());
  }
}

TEST_F(RuntimeTest, BroadcastEveryReceiverSeesMessagesAfterItSubscribed) {
  run([&]() -> Task<void> {
    auto tx = make_broadcast<int>(16);
    EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped, not an error
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    // Subscribes after 1 was sent, so its first message is 2.
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(show(co_await early.recv()), "1");
    EXPECT_EQ(show(co_await early.recv()), "2");
    EXPECT_EQ(show(co_await late.recv()), "2");
    { auto gone = std::move(late); }
    // A dropped receiver leaves the count at once, and the next send reports one listener instead
    // of two.
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.send(3), 1u);
    EXPECT_EQ(show(co_await early.recv()), "3");
  }());
}

TEST_F(RuntimeTest, BroadcastClosesOnlyWhenEverySenderIsGone) {
  run([&]() -> Task<void> {
    auto tx = make_broadcast<int>(4);
    auto rx = tx.subscribe();
    auto copy = tx;
    tx.send(7);
    { auto gone = std::move(tx); }
    // The message outlives the sender that sent it, and the remaining copy keeps the channel open.
    EXPECT_EQ(show(co_await rx.recv()), "7");
    // One sender left: a parked receiver is woken by its message, then by its going.
    auto strand = asio::make_strand(ex());
    // Needs no lock: only the spawned coroutine writes it, and the test reads it after done has
    // been signalled.
    std::vector<std::string> got;
    CancellationToken done;
    spawn_detached(strand, owned([&]() -> Task<void> {
      for (;;) {
        Item r = co_await rx.recv();
        got.push_back(show(r));
        if (std::holds_alternative<Closed>(r)) break;
      }
      done.cancel();
    }));
    co_await drain(strand);
    // The message and the close follow each other directly, and the receiver must still see the
    // message first.
    copy.send(8);
    { auto gone = std::move(copy); }
    co_await done.cancelled();
    EXPECT_EQ(got, (std::vector<std::string>{"8", "closed"}));
  }());
}

TEST_F(RuntimeTest, BroadcastConcurrentReceiversGetEverything) {
  run([&]() -> Task<void> {
    constexpr int kReceivers = 6, kMessages = 500;
    auto tx = make_broadcast<int>(kMessages);  // room for all: nobody lags
    std::atomic<int> finished{0};
    // Atomic because the receivers may run on several threads at once.
    std::atomic<bool> wrong{false};
    CancellationToken done;
    for (int r = 0; r < kReceivers; ++r) {
      // The subscription is made in the capture, while this loop runs and before the sender thread
      // starts. Subscribing inside the coroutine's body could come too late for the first
      // messages.
      spawn_detached(ex(), owned([&, rx = tx.subscribe()]() mutable -> Task<void> {
        int want = 0;
        for (;;) {
          Item item = co_await rx.recv();
          if (std::holds_alternative<Closed>(item)) break;
          auto* v = std::get_if<int>(&item);
          if (!v || *v != want) wrong = true;
          ++want;
        }
        // Catches a close that arrives before all messages were seen.
        if (want != kMessages) wrong = true;
        // The increment yields each value once, so exactly one receiver, the last to finish, gives
        // the signal.
        if (++finished == kReceivers) done.cancel();
      }));
    }
    // The thread's closure holds the only sender; its destruction after the last message is what
    // closes the channel for the receivers.
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kMessages; ++i) tx.send(i);
    });
    co_await done.cancelled();
    sender.join();
    EXPECT_FALSE(wrong.load());
  }());
}

// The timed receive answers at once with what is there, and with none only once the limit passed.
TEST_F(RuntimeTest, BroadcastTimedReceiveTable) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int sent;                       // messages sent before the receive
    bool sender_gone;               // every sender dropped before the receive
    std::vector<std::string> want;  // what successive timed receives of 20 ms give ("none": timed out)
  };
  // In the last case six messages meet four slots: 0 and 1 are lost, so the reads give "lagged 2",
  // then 2 to 5, then a timeout.
  const std::vector<Case> cases = {
      {"nothing sent", 0, false, {"none", "none"}},
      {"messages then the limit", 2, false, {"0", "1", "none"}},
      {"closed after the messages", 1, true, {"0", "closed", "closed"}},
      {"lagged first", 6, false, {"lagged 2", "2", "3", "4", "5", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto tx = make_broadcast<int>(4);
      auto rx = tx.subscribe();
      for (int i = 0; i < c.sent; ++i) tx.send(i);
      // Otherwise tx lives until the end of the coroutine, which keeps the channel open and makes
      // an empty read time out instead of reporting a close.
      if (c.sender_gone) {
        auto gone = std::move(tx);
      }
      std::vector<std::string> got;
      // The expected list sets the number of receives, because an open channel would go on giving
      // "none" without end.
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        const auto before = std::chrono::steady_clock::now();
        std::optional<Item> r = co_await rx.recv_for(20ms);
        if (!r) {
          // Only a lower bound is checked, so a slow machine cannot fail the test.
          EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
        }
        got.push_back(r ? show(*r) : "none");
      }
      EXPECT_EQ(got, c.want);
    }());
  }
}

// A message that arrives as the limit passes is returned by this receive or the next one, never
// lost: a sender thread races limits of a few microseconds to a millisecond, many times over.
TEST_F(RuntimeTest, BroadcastTimedReceiveLosesNothingAtTheLimit) {
  using namespace std::chrono_literals;
  static constexpr int kMessages = 3000;
  run([&]() -> Task<void> {
    auto tx = make_broadcast<int>(kMessages);  // room for all: nobody lags
    auto rx = tx.subscribe();
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kMessages; ++i) {
        tx.send(i);
        // Every third send is followed by a pause of 50 to 410 microseconds; for i = 3 it is 50 +
        // 3 * 60 = 230.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 + (i % 7) * 60));
      }
    });
    int want = 0;
    int timeouts = 0;
    bool wrong = false;
    for (int turn = 0; want < kMessages && !wrong; ++turn) {
      // Limits run from 1 to 971 microseconds in a cycle of 11, so they keep shifting against the
      // sender's cycle of pauses.
      const auto limit = std::chrono::microseconds(1 + (turn % 11) * 97);
      std::optional<Item> r = co_await rx.recv_for(limit);
      if (!r) {
        // A timeout leaves want as it is: the next message must still carry that number, so one
        // lost at the limit would show up as a gap.
        ++timeouts;
        continue;
      }
      const int* v = std::get_if<int>(&*r);
      if (v == nullptr || *v != want) wrong = true;
      ++want;
    }
    // The sender does not wait for receivers, so this join returns even when the loop stopped
    // early.
    sender.join();
    EXPECT_FALSE(wrong) << "message " << want << " missing or out of order";
    EXPECT_EQ(want, kMessages);
    EXPECT_GT(timeouts, 0);  // the limits did strike between messages
  }());
}

// A receive that is cancelled (terminal) leaves its queue and throws; the message sent after it is
// still there for the next receive.
TEST_F(RuntimeTest, BroadcastTimedReceiveCancelledKeepsLaterMessages) {
  using namespace std::chrono_literals;
  run([&]() -> Task<void> {
    auto tx = make_broadcast<int>(4);
    auto rx = tx.subscribe();
    // The outer limit of 20 ms strikes long before the inner hour, so the receive ends by
    // cancellation and not by its own timeout.
    auto waiting = with_timeout(20ms, owned([&]() -> Task<void> { (void)co_await rx.recv_for(1h); }));
    EXPECT_FALSE(co_await std::move(waiting));
    tx.send(7);
    // The message is already there, so this returns at once in spite of the long limit.
    std::optional<Item> r = co_await rx.recv_for(1h);
    // The plain ASSERT macros contain a return statement, which a coroutine does not allow.
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(show(*r), "7");
  }());
}

}  // namespace
}  // namespace orvane::platform
