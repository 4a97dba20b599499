#include "indexing/worker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/temp_dir.h"

namespace orvane::indexing {
namespace {

using platform::Task;
using namespace std::chrono_literals;

TEST(KeyHints, OnlyLongKeysShowTheirEnds) {
  const std::string k32 = "pa-0123456789abcdefghijklmnopqrs";  // 32 bytes
  ASSERT_EQ(k32.size(), 32u);
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> hints;
  } cases[] = {
      {{}, {}},
      {{"12345678"}, {"****"}},
      {{"123456789"}, {"****"}},  // nine bytes: nothing of it is shown
      {{std::string(31, 'k')}, {"****"}},
      {{k32}, {"pa-0...pqrs"}},
      {{k32, "short", k32 + "XYZW"}, {"pa-0...pqrs", "****", "pa-0...XYZW"}},
      // A cut inside a two-byte character keeps the whole character.
      {{"abc\xc3\xa9" + std::string(26, 'x') + "\xc3\xa9yz"}, {"abc\xc3\xa9...\xc3\xa9yz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_hints(c.keys), c.hints);
}

class EngineTasksTest : public platform::testing::RuntimeTest {
 protected:
  store::testing::TempDir dir_;
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
};

// After a restart: the configured repository's status shows its index at once, and a saved file
// reaches the trigger channel as a change list.
TEST_F(EngineTasksTest, SeedsAndWatchesEveryConfiguredRepository) {
  const auto repo = dir_.path() / "repo";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "main.go") << "package main\n";
  const std::string key = repo.string();
  const auto data_dir = dir_.path() / "data";
  run([&]() -> Task<void> {
    auto opening = store::get_or_open_db(dbs_, data_dir, key, 0);
    auto db = co_await std::move(opening);
    CO_ASSERT_TRUE(db.has_value());
    store::FileMeta meta{key + "/main.go", 1, 14, key, 1, 1};
    auto up = store::upsert_file_meta(*db, std::move(meta));
    CO_ASSERT_TRUE((co_await std::move(up)).has_value());
  }());
  config::Settings snapshot = config::default_settings();
  snapshot.repos = {key};
  auto settings = std::make_shared<SharedSettings>(snapshot);
  WatchTiming timing;
  timing.debounce = 200ms;
  timing.tick = 50ms;
  run([&]() -> Task<void> {
    auto creating = IndexEngine::create(data_dir, dir_.path() / "cache", snapshot, dbs_, settings);
    auto engine = co_await std::move(creating);
    auto rx = engine->take_trigger_receiver();
    CO_ASSERT_TRUE(rx.has_value());
    auto tasks = start_engine_tasks(engine, snapshot, ex(), timing);
    std::optional<RepoStatus> status;
    for (int i = 0; i < 200; ++i) {
      auto reading = engine->repo_status(key);
      status = co_await std::move(reading);
      if (status && status->indexed_files == 1) break;
      co_await platform::sleep_for(10ms);
    }
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->indexed_files, 1u);
    co_await platform::sleep_for(100ms);  // the watcher is set up
    std::ofstream(repo / "main.go") << "package main\n\nfunc main() {}\n";
    auto got = co_await platform::with_timeout(10s, rx->recv());
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->repo, key);
    const std::vector<FileChange> expected = {{key + "/main.go", ChangeKind::Modified}};
    EXPECT_EQ((*got)->changes, expected);
  }());
}

}  // namespace
}  // namespace orvane::indexing
