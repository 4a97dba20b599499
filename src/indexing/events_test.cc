/*
 * Pins down the JSON form of index events and the delivery rules of the event bus. The JSON tests
 * compare whole strings, so a renamed, moved or dropped member fails them. The bus tests publish
 * Cancelled events whose repo text serves as a tag, then read them back inside a coroutine and
 * compare the tags. Each receiver must subscribe before the events it is expected to see are
 * published.
 */
#include "indexing/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/runtime_test_util.h"

namespace orvane::indexing {
namespace {

using platform::Task;

// Some kinds appear twice to cover both values of a bool, zero counts and an empty text, which
// must still be written out. The largest 64-bit value must come out as an integer with all its
// digits, not as a rounded floating-point number.
TEST(IndexEventJson, GoldenFormOfEveryKind) {
  struct Case {
    IndexEvent event;
    std::string json;
  } cases[] = {
      {IndexEvent::Started{"/r/a", 12, true},
       R"({"type":"started","repo":"/r/a","total_files":12,"is_rebuild":true})"},
      {IndexEvent::Started{"/r/a", 0, false},
       R"({"type":"started","repo":"/r/a","total_files":0,"is_rebuild":false})"},
      {IndexEvent::FileParsed{"/r/a/x.rs", 3, 2, 15, 4},
       R"({"type":"file_parsed","file":"/r/a/x.rs","chunks":3,"symbols":2,"parse_ms":15,"queue_wait_ms":4})"},
      {IndexEvent::FileSkipped{"/r/a/big.json", "too large"},
       R"({"type":"file_skipped","file":"/r/a/big.json","reason":"too large"})"},
      {IndexEvent::FileEmbedded{"/r/a/x.rs", 3, 120, false, "pa-1...wxyz"},
       R"({"type":"file_embedded","file":"/r/a/x.rs","chunks":3,"elapsed_ms":120,"cached":false,"key_hint":"pa-1...wxyz"})"},
      {IndexEvent::FileEmbedded{"/r/a/y.rs", 1, 0, true, ""},
       R"({"type":"file_embedded","file":"/r/a/y.rs","chunks":1,"elapsed_ms":0,"cached":true,"key_hint":""})"},
      {IndexEvent::FileStored{"/r/a/x.rs", 9, 1},
       R"({"type":"file_stored","file":"/r/a/x.rs","elapsed_ms":9,"queue_wait_ms":1})"},
      {IndexEvent::FileIndexed{"/r/a/x.rs", 5, 12, 140, "no_embeddings"},
       R"({"type":"file_indexed","file":"/r/a/x.rs","indexed":5,"total":12,"total_elapsed_ms":140,"status":"no_embeddings"})"},
      {IndexEvent::Phase2Start{"/r/a"}, R"({"type":"phase2_start","repo":"/r/a"})"},
      {IndexEvent::Phase2Done{"/r/a", 77}, R"({"type":"phase2_done","repo":"/r/a","elapsed_ms":77})"},
      {IndexEvent::Completed{"/r/a", 12, 12, 18446744073709551615ull},
       R"({"type":"completed","repo":"/r/a","indexed_files":12,"total_files":12,"elapsed_ms":18446744073709551615})"},
      {IndexEvent::Failed{"/r/a", "incremental_run: streaming_index: \"quoted\"\n"},
       R"({"type":"failed","repo":"/r/a","error":"incremental_run: streaming_index: \"quoted\"\n"})"},
      {IndexEvent::Cancelled{"/r/a"}, R"({"type":"cancelled","repo":"/r/a"})"},
  };
  // Collects the type names met, so that a kind added to the variant without a case here fails the
  // count at the end.
  std::vector<std::string> kinds_seen;
  for (const auto& c : cases) {
    EXPECT_EQ(index_event_json_text(c.event), c.json);
    // The plain dump uses the strict handler, which gives the same text here because each case
    // holds valid UTF-8.
    EXPECT_EQ(index_event_to_json(c.event).dump(), c.json);
    EXPECT_EQ(index_event_to_json(c.event).begin().key(), "type");
    // Compares the name written by the visitor with the one from the index table, which exposes
    // table entries in the wrong order.
    EXPECT_EQ(index_event_to_json(c.event)["type"], index_event_type(c.event));
    kinds_seen.emplace_back(index_event_type(c.event));
  }
  std::sort(kinds_seen.begin(), kinds_seen.end());
  // unique only drops equal neighbours, hence the sort before it. The 13 cases shrink to 11
  // distinct names.
  kinds_seen.erase(std::unique(kinds_seen.begin(), kinds_seen.end()), kinds_seen.end());
  EXPECT_EQ(kinds_seen.size(), std::variant_size_v<IndexEvent::Kind>);
}

TEST(IndexEventJson, TextThatIsNotUtf8IsReplacedNotThrown) {
  IndexEvent e = IndexEvent::Failed{"/r/a", "bad \xFF byte"};
  // The single byte FF turns into the three bytes EF BF BD, the UTF-8 form of U+FFFD, and the text
  // around it is kept.
  EXPECT_EQ(index_event_json_text(e),
            "{\"type\":\"failed\",\"repo\":\"/r/a\",\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

class EventBusTest : public platform::testing::RuntimeTest {};

// Returns a marker text for a lag notice, a closed channel or another kind, so a wrong result
// shows up as a readable mismatch instead of a bad_variant_access exception.
std::string repo_of(const std::variant<IndexEvent, platform::Lagged, platform::Closed>& got) {
  if (!std::holds_alternative<IndexEvent>(got)) return "<not an event>";
  const auto& kind = std::get<IndexEvent>(got).kind;
  if (!std::holds_alternative<IndexEvent::Cancelled>(kind)) return "<other kind>";
  return std::get<IndexEvent::Cancelled>(kind).repo;
}

TEST_F(EventBusTest, WithoutListenerEventsAreDroppedSilently) {
  EventBus bus = new_event_bus();
  EXPECT_EQ(bus.receiver_count(), 0u);
  emit_event(bus, IndexEvent::Cancelled{"/r/early"});
  // The coroutine reaches bus through the closure, a temporary that dies at the end of this
  // statement, so the task has to finish within run.
  run([&]() -> Task<void> {
    EventReceiver rx = subscribe_events(bus);
    emit_event(bus, IndexEvent::Cancelled{"/r/late"});
    auto got = co_await rx.recv();
    EXPECT_EQ(repo_of(got), "/r/late");  // the earlier event is never replayed
  }());
}

TEST_F(EventBusTest, TwoListenersReceiveEveryEventInOrder) {
  EventBus bus = new_event_bus();
  run([&]() -> Task<void> {
    EventReceiver a = subscribe_events(bus);
    EventReceiver b = subscribe_events(bus);
    // Ten events fit well within the ring, so neither listener can lag although nothing is read
    // until all are published.
    for (int i = 0; i < 10; ++i) emit_event(bus, IndexEvent::Cancelled{std::to_string(i)});
    for (int i = 0; i < 10; ++i) {
      auto ga = co_await a.recv();
      auto gb = co_await b.recv();
      EXPECT_EQ(repo_of(ga), std::to_string(i));
      EXPECT_EQ(repo_of(gb), std::to_string(i));
    }
  }());
}

TEST_F(EventBusTest, ListenerThatReadsNothingDuring1025EventsIsToldItLagged) {
  EventBus bus = new_event_bus();
  run([&]() -> Task<void> {
    EventReceiver rx = subscribe_events(bus);
    // One event more than the 1024 slots: event 0 is overwritten, so the receiver is told it
    // skipped 1 and can still read events 1 to 1024.
    for (int i = 0; i < 1025; ++i) emit_event(bus, IndexEvent::Cancelled{std::to_string(i)});
    auto first = co_await rx.recv();
    // The usual gtest ASSERT macros leave with a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(std::holds_alternative<platform::Lagged>(first));
    EXPECT_GE(std::get<platform::Lagged>(first).skipped, 1u);
    EXPECT_EQ(std::get<platform::Lagged>(first).skipped, 1025u - EVENT_BUS_CAPACITY);
    // Then the oldest event still held, and the rest in order.
    for (int i = 1; i < 1025; ++i) {
      auto got = co_await rx.recv();
      EXPECT_EQ(repo_of(got), std::to_string(i));
    }
  }());
}

// Four threads publish 200 events each. The total of 800 stays below the ring's 1024, so a lag
// notice would be an error here.
TEST_F(EventBusTest, PublishingFromManyThreadsReachesTheListenerWhole) {
  EventBus bus = new_event_bus();
  run([&]() -> Task<void> {
    EventReceiver rx = subscribe_events(bus);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run; bus is shared by
      // reference on purpose, as all threads publish through one handle.
      threads.emplace_back([&bus, t] {
        for (int i = 0; i < 200; ++i) emit_event(bus, IndexEvent::Cancelled{std::to_string(t)});
      });
    }
    for (auto& th : threads) th.join();
    int counts[4] = {};
    for (int i = 0; i < 800; ++i) {
      auto got = co_await rx.recv();
      const std::string r = repo_of(got);
      // Also keeps the index below in range: only "0" to "3" pass, and a marker text from repo_of
      // stops the test.
      CO_ASSERT_TRUE(r.size() == 1 && r[0] >= '0' && r[0] <= '3');
      ++counts[r[0] - '0'];
    }
    // Only totals are checked, since the threads may interleave in any order.
    for (int c : counts) EXPECT_EQ(c, 200);
  }());
}

}  // namespace
}  // namespace orvane::indexing
