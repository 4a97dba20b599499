#include "indexing/worker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/temp_dir.h"
#include "tests/fakes/fake_voyage.h"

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

class WorkerTest : public platform::testing::RuntimeTest {
 protected:
  void TearDown() override {
    run([key = key_]() -> Task<void> { co_await store::stop_schema_migration(key); }());
    dbs_->try_write().value()->clear();
  }
  config::Settings settings_with(bool configured, std::vector<std::string> keys) {
    std::filesystem::create_directories(repo_);
    std::ofstream(repo_ / "app.py") << "def helper():\n    return 1\n\ndef main():\n    return helper()\n";
    config::Settings s = config::default_settings();
    if (configured) s.repos = {key_};
    s.embedding.api_keys = std::move(keys);
    s.embedding.voyage_base_url = fake_.base_url() + "/v1/";
    s.embedding.embed_concurrency = 1;
    return s;
  }
  // One job of a trigger for the repository; returns the events it emitted.
  std::vector<IndexEvent> job(const std::shared_ptr<IndexEngine>& engine, bool force,
                              RunMode* mode = nullptr) {
    std::vector<IndexEvent> events;
    run([&]() -> Task<void> {
      auto rx = subscribe_events(engine->event_bus);
      WorkerOptions options;
      options.run.mode_out = mode;
      auto running = run_index_job(engine, IndexTrigger{key_, std::nullopt, force}, options);
      co_await std::move(running);
      // Every event of the job is queued when it returns; the drain ends at the first quiet wait.
      auto next = [&rx]() -> Task<std::optional<IndexEvent>> {
        auto r = co_await rx.recv();
        if (auto* e = std::get_if<IndexEvent>(&r)) co_return *e;
        co_return std::nullopt;
      };
      while (true) {
        auto waiting = platform::with_timeout(200ms, next());
        auto got = co_await std::move(waiting);
        if (!got || !*got) break;
        events.push_back(**got);
      }
    }());
    return events;
  }
  std::shared_ptr<IndexEngine> engine_for(const config::Settings& s) {
    std::shared_ptr<IndexEngine> out;
    run([&]() -> Task<void> {
      auto creating =
          IndexEngine::create(data_dir_, dir_.path() / "cache", s, dbs_, std::make_shared<SharedSettings>(s));
      out = co_await std::move(creating);
    }());
    return out;
  }
  RepoStatus status(const std::shared_ptr<IndexEngine>& engine) {
    std::optional<RepoStatus> st;
    run([&]() -> Task<void> {
      auto reading = engine->repo_status(key_);
      st = co_await std::move(reading);
    }());
    EXPECT_TRUE(st.has_value());
    return st.value_or(RepoStatus{});
  }
  std::optional<std::string> meta(const std::string& name) {
    std::optional<std::string> out;
    run([&]() -> Task<void> {
      auto opening = store::get_or_open_db(dbs_, data_dir_, key_, 0);
      auto db = co_await std::move(opening);
      CO_ASSERT_TRUE(db.has_value());
      auto reading = store::get_index_meta(*db, name);
      auto v = co_await std::move(reading);
      CO_ASSERT_TRUE(v.has_value());
      out = *v;
    }());
    return out;
  }
  static std::vector<std::string> failures(const std::vector<IndexEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* f = std::get_if<IndexEvent::Failed>(&e.kind)) out.push_back(f->error);
    return out;
  }

  store::testing::TempDir dir_;
  std::filesystem::path repo_ = dir_.path() / "repo";
  std::string key_ = repo_key::normalize_repo_path(repo_.string());
  std::filesystem::path data_dir_ = dir_.path() / "data";
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
  fakes::FakeVoyage fake_;
};

// Jobs refused before the run: Error with the exact text, counters 0, one "failed" event, and no
// database opened or created.
TEST_F(WorkerTest, RefusedJobsOpenNoDatabase) {
  struct Case {
    bool configured;
    std::vector<std::string> keys;
    std::string error;
  } cases[] = {
      {false, {"key-1"}, "repository not configured"},
      {true, {}, "no embedding API keys configured \u2014 cannot index without embeddings"},
      {false, {}, "repository not configured"},
  };
  for (const auto& c : cases) {
    auto engine = engine_for(settings_with(c.configured, c.keys));
    const auto events = job(engine, false);
    const RepoStatus st = status(engine);
    EXPECT_EQ(st.state, IndexState::Error);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.indexed_files, 0u);
    EXPECT_EQ(st.total_files, 0u);
    EXPECT_EQ(failures(events), std::vector<std::string>{c.error});
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(dbs_->try_read().value()->empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir_));
    EXPECT_TRUE(fake_.received().empty());
  }
}

// A failed run leaves Error with its whole chain and "needs_rebuild"; the next plain job is forced,
// succeeds with the counts, and clears the flag.
TEST_F(WorkerTest, FailedRunForcesTheNextJobWhichClearsTheFlag) {
  auto engine = engine_for(settings_with(true, {"key-1"}));
  fake_.set_key_status("key-1", 400, "bad request");
  const auto failed = job(engine, false);
  RepoStatus st = status(engine);
  EXPECT_EQ(st.state, IndexState::Error);
  ASSERT_TRUE(st.error.has_value());
  EXPECT_NE(st.error->find(": "), std::string::npos) << *st.error;  // context and cause
  EXPECT_EQ(failures(failed), std::vector<std::string>{*st.error});
  EXPECT_FALSE(st.last_indexed_at.has_value());
  EXPECT_EQ(meta("needs_rebuild"), std::optional<std::string>("1"));

  fake_.clear_key_status("key-1");
  RunMode mode = RunMode::NoChange;
  const auto done = job(engine, false, &mode);
  // The failed run stored no file, so the run reports its first-run rebuild; the flag's removal
  // below happens only for a forced job.
  EXPECT_TRUE(mode == RunMode::FirstRun || mode == RunMode::ForcedRebuild);
  st = status(engine);
  EXPECT_EQ(st.state, IndexState::Idle);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.indexed_files, 1u);
  EXPECT_EQ(st.total_files, 1u);
  EXPECT_TRUE(st.last_indexed_at.has_value());
  EXPECT_TRUE(failures(done).empty());
  const bool completed = std::ranges::any_of(done, [](const IndexEvent& e) {
    auto* c = std::get_if<IndexEvent::Completed>(&e.kind);
    return c != nullptr && c->indexed_files == 1;
  });
  EXPECT_TRUE(completed);
  EXPECT_EQ(meta("needs_rebuild"), std::nullopt);
  const auto at = meta("last_indexed_at");
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->ends_with("+00:00")) << *at;
}

// Each run the worker begins has a new identity, also when two runs end the same way: the only
// way to tell the second failure from the first.
TEST_F(WorkerTest, EveryRunGetsANewIdentity) {
  auto engine = engine_for(settings_with(true, {}));  // no keys: every run fails the same way
  (void)job(engine, false);
  const RepoStatus first = status(engine);
  (void)job(engine, true);
  const RepoStatus second = status(engine);
  EXPECT_EQ(first.state, IndexState::Error);
  EXPECT_EQ(second.error, first.error);
  EXPECT_EQ(first.run, 1u);
  EXPECT_EQ(second.run, 2u);
  RepoStatus same = second;
  same.run = first.run;
  EXPECT_EQ(same, first);  // nothing but the identity differs
}

// A job for a key with a NUL byte is refused before anything: no status, no event, no database,
// no walk (a walk of such a path lists the part before the NUL at every depth, without end).
TEST_F(WorkerTest, KeyWithNulIsNeverRun) {
  config::Settings s = settings_with(true, {"key-1"});
  const std::string nul = key_ + '\0' + "x";
  s.repos.push_back(nul);
  auto engine = engine_for(s);
  std::vector<IndexEvent> events;
  run([&]() -> Task<void> {
    auto rx = subscribe_events(engine->event_bus);
    auto running = run_index_job(engine, IndexTrigger{nul, std::nullopt, true}, WorkerOptions{});
    co_await std::move(running);
    auto receiving = rx.recv_for(200ms);
    auto got = co_await std::move(receiving);
    if (got) {
      if (auto* e = std::get_if<IndexEvent>(&*got)) events.push_back(*e);
    }
    auto reading = engine->repo_status(nul);
    EXPECT_FALSE((co_await std::move(reading)).has_value());
  }());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(dbs_->try_read().value()->empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir_));
  EXPECT_TRUE(fake_.received().empty());
}

}  // namespace
}  // namespace orvane::indexing
