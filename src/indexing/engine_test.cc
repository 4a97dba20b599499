#include "indexing/engine.h"

#include <limits>

#include <gtest/gtest.h>

namespace orvane::indexing {
namespace {

TEST(IndexEngine, VectorCapBytesTable) {
  struct Case {
    std::uint64_t mb;
    std::uint64_t bytes;
  } cases[] = {
      {0, 0},
      {1, 1048576},
      {2048, 2147483648ull},
      {(std::uint64_t{1} << 44) - 1, ((std::uint64_t{1} << 44) - 1) * 1048576u},
      {std::uint64_t{1} << 44, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_cap_bytes(c.mb), c.bytes) << c.mb;
}

platform::Task<void> build_and_check(config::Settings snapshot) {
  auto settings = std::make_shared<SharedSettings>(snapshot);
  auto dbs = std::make_shared<store::DbHandleMap>();
  auto engine = co_await IndexEngine::create("/data", "/cache", snapshot, dbs, settings);
  {
    auto statuses = co_await engine->statuses->read();
    EXPECT_EQ(statuses->size(), 2u);  // "/r/a/" and "/r/a" share one key
    EXPECT_TRUE(statuses->contains("/r/b"));
    if (!statuses->contains("/r/a")) {
      ADD_FAILURE() << "missing /r/a";
      co_return;
    }
    const RepoStatus& s = statuses->at("/r/a");
    EXPECT_EQ(s.state, IndexState::Idle);
    EXPECT_EQ(s.indexed_files, 0u);
    EXPECT_FALSE(s.last_indexed_at);
    EXPECT_FALSE(s.error);
  }
  {
    auto vectors = co_await engine->vectors->read();
    EXPECT_EQ(vectors->cap_bytes(), 3u * 1048576u);
  }
  // The channel holds 256 triggers while no worker takes them; the engine keeps it open.
  for (std::size_t i = 0; i < TRIGGER_CHANNEL_CAPACITY; ++i) {
    IndexTrigger t{"/r/a", false};
    EXPECT_TRUE(engine->trigger_tx.try_send(t)) << i;
  }
  IndexTrigger extra{"/r/b", false};
  EXPECT_FALSE(engine->trigger_tx.try_send(extra));
  auto rx = engine->take_trigger_receiver();
  if (!rx) {
    ADD_FAILURE() << "no receiver";
    co_return;
  }
  auto first = rx->try_recv();
  EXPECT_TRUE(first && first->repo == "/r/a");
  EXPECT_FALSE(engine->take_trigger_receiver());
  // Nobody listens yet: an event reaches no one but does not fail.
  EXPECT_EQ(engine->events.send(IndexEvent{config::Json{{"type", "probe"}}}), 0u);
}

TEST(IndexEngine, CreateRegistersEveryRepositoryOfTheSnapshot) {
  config::Settings snapshot = config::default_settings();
  snapshot.repos = {"/r/a/", "/r/b", "/r/a"};
  snapshot.vector_resident_cap_mb = 3;
  platform::Runtime rt(2, 2);
  rt.block_on(build_and_check(snapshot));
}

}  // namespace
}  // namespace orvane::indexing
