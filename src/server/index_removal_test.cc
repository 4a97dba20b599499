// Index removal against a run in progress: the repository lock is waited for, and held until the
// new generation is live; a run queued behind the removal indexes into the new generation.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "indexing/indexing.h"
#include "mcp/mcp.h"
#include "platform/runtime_test_util.h"
#include "server/addressing.h"
#include "server/index_handlers.h"
#include "store/store.h"
#include "store/testing/temp_dir.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::server {
namespace {

using platform::Task;

class IndexRemovalTest : public platform::testing::RuntimeTest {};

Task<void> remove_into(std::shared_ptr<AppState> state, RouteRequest req, platform::http::Response* out) {
  auto t = delete_index_handler(std::move(state), std::move(req));
  *out = co_await std::move(t);
}

TEST_F(IndexRemovalTest, WaitsForTheRunningJobAndHoldsTheLockUntilTheGenerationIsLive) {
  store::testing::TempDir home;
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  const std::string key = "/work/removal/repo";
  config::Settings s = config::default_settings();
  s.repos = {key};
  std::filesystem::create_directories(config::settings_path(home.path()).parent_path());
  ASSERT_TRUE(config::save_settings(config::settings_path(home.path()), s));
  std::filesystem::create_directories(store::index_generation_dir(data, key, 0));

  run([&]() -> Task<void> {
    auto state = std::make_shared<AppState>();
    state->home_dir = home.path();
    state->data_dir = data;
    state->embeddings_dir = home.path() / "cache";
    state->settings = std::make_shared<indexing::SharedSettings>(s);
    state->dbs = std::make_shared<store::DbHandleMap>();
    auto creating =
        indexing::IndexEngine::create(data, state->embeddings_dir, s, state->dbs, state->settings);
    state->engine = co_await std::move(creating);

    // A job of the repository holds its lock.
    auto lock_task = state->engine->repo_lock(key);
    auto mutex = co_await std::move(lock_task);
    auto locking = mutex->lock();
    std::optional<platform::AsyncMutex::Guard> job = co_await std::move(locking);

    RouteRequest req;
    req.http.method = "DELETE";
    req.params.emplace_back("repo_id", encode_base64url(key));
    platform::http::Response reply;
    auto removal = platform::spawn_abortable(ex(), remove_into(state, std::move(req), &reply));
    co_await platform::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removal.is_finished()) << "removal went on while the job held the lock";
    {
      auto live = co_await state->settings->read();
      EXPECT_EQ(live->repo_generation(key), 0u);
    }
    // A queued run waits behind the removal for the lock (the lock is fair): when it gets it, the
    // new generation is already live, so it cannot reopen the old directory.
    auto next_locking = mutex->lock();
    job.reset();  // the job ends
    {
      auto next_run = co_await std::move(next_locking);
      auto live = co_await state->settings->read();
      EXPECT_EQ(live->repo_generation(key), 1u) << "the lock was released before the generation was live";
      auto map = co_await state->dbs->read();
      EXPECT_TRUE(map->empty());
    }
    co_await removal.wait();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    {
      auto live = co_await state->settings->read();
      EXPECT_EQ(live->repo_generation(key), 1u);
    }
    // Released once the generation is live.
    auto relock = mutex->try_lock();
    EXPECT_TRUE(relock.has_value());
  }());
  EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data, key, 0)));
  auto saved = config::load_settings(home.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->repo_generation(key), 1u);
}

Task<void> index_job(std::shared_ptr<indexing::IndexEngine> engine, std::string key) {
  auto t =
      indexing::run_index_job(std::move(engine), indexing::IndexTrigger{std::move(key), std::nullopt, false});
  co_await std::move(t);
}

// Waits (without a time limit of its own; the test's deadline bounds it) until `n` tasks wait for
// the mutex.
Task<bool> until_waiting(const platform::AsyncMutex& mutex, std::size_t n) {
  for (int i = 0; i < 60000; ++i) {
    if (mutex.waiting() >= n) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(1));
  }
  co_return false;
}

// The real worker's job, queued behind a removal: it took its settings copy while the old
// generation was current, and gets the repository's lock only once the removal has made the new
// one live. It must index into the new generation, whose directory the removal leaves alone, and
// not into the old one that the removal deletes.
TEST_F(IndexRemovalTest, RunQueuedBehindARemovalIndexesIntoTheNewGeneration) {
  store::testing::TempDir home;
  const auto data = home.path() / "data";
  const auto repo = home.path() / "repo";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "main.go") << "package main\n\nfunc main() {}\n";
  const std::string key = repo_key::normalize_repo_path(repo.string());
  fakes::FakeVoyage voyage;
  config::Settings s = config::default_settings();
  s.repos = {key};
  s.embedding.api_keys = {"key-1"};
  s.embedding.voyage_base_url = voyage.base_url() + "/v1/";
  s.embedding.embed_concurrency = 1;
  std::filesystem::create_directories(config::settings_path(home.path()).parent_path());
  ASSERT_TRUE(config::save_settings(config::settings_path(home.path()), s));
  std::filesystem::create_directories(store::index_generation_dir(data, key, 0) / "old");

  platform::http::Response reply;
  bool same_handle = false;
  std::optional<indexing::RepoStatus> status;
  std::size_t files_in_index = 0;
  run([&]() -> Task<void> {
    auto state = std::make_shared<AppState>();
    state->home_dir = home.path();
    state->data_dir = data;
    state->embeddings_dir = home.path() / "cache";
    state->settings = std::make_shared<indexing::SharedSettings>(s);
    state->dbs = std::make_shared<store::DbHandleMap>();
    state->remove_retry_sleep = [](std::chrono::milliseconds) {
      return platform::sleep_for(std::chrono::milliseconds(1));
    };
    auto creating =
        indexing::IndexEngine::create(data, state->embeddings_dir, s, state->dbs, state->settings);
    state->engine = co_await std::move(creating);

    // A run of the repository holds its lock; the removal queues for it, then the next job, which
    // copies the settings first.
    auto lock_task = state->engine->repo_lock(key);
    auto mutex = co_await std::move(lock_task);
    auto locking = mutex->lock();
    std::optional<platform::AsyncMutex::Guard> running = co_await std::move(locking);
    RouteRequest req;
    req.http.method = "DELETE";
    req.params.emplace_back("repo_id", encode_base64url(key));
    auto removal = platform::spawn_abortable(ex(), remove_into(state, std::move(req), &reply));
    auto first = until_waiting(*mutex, 1);
    CO_ASSERT_TRUE(co_await std::move(first));
    auto job = platform::spawn_abortable(ex(), index_job(state->engine, key));
    auto second = until_waiting(*mutex, 2);
    CO_ASSERT_TRUE(co_await std::move(second));
    running.reset();
    co_await removal.wait();
    co_await job.wait();

    auto reading = state->engine->repo_status(key);
    status = co_await std::move(reading);
    store::DbHandle cached;
    {
      auto map = co_await state->dbs->read();
      if (auto it = map->find(key); it != map->end()) cached = it->second;
    }
    CO_ASSERT_TRUE(cached);
    // A cached handle of another generation would be replaced by an open of generation 1.
    auto opening = store::get_or_open_db(state->dbs, data, key, 1);
    auto current = co_await std::move(opening);
    CO_ASSERT_TRUE(current.has_value());
    same_handle = *current == cached;
    auto listing = store::get_all_file_meta(cached, key);
    auto metas = co_await std::move(listing);
    if (metas) files_in_index = metas->size();
    auto stopping = store::stop_schema_migration(key);
    co_await std::move(stopping);
  }());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, indexing::IndexState::Idle) << status->error.value_or("");
  EXPECT_EQ(status->indexed_files, 1u);
  EXPECT_TRUE(same_handle) << "the run opened a database of another generation";
  EXPECT_EQ(files_in_index, 1u);
  EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data, key, 0)));
  EXPECT_TRUE(std::filesystem::exists(store::index_generation_dir(data, key, 1) / "CURRENT"));
  auto saved = config::load_settings(home.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->repo_generation(key), 1u);
}

// The real worker's job, queued behind a removal that takes the repository out of `repos`: it
// gets the repository's lock only once the removal is done, and then finds the repository no
// longer configured. It indexes nothing, sends nothing to the embedding service and creates no
// directory for the new generation.
TEST_F(IndexRemovalTest, RunQueuedBehindARepositorysRemovalIndexesAndUploadsNothing) {
  store::testing::TempDir home;
  const auto data = home.path() / "data";
  const auto repo = home.path() / "repo";
  std::filesystem::create_directories(repo);
  for (int i = 0; i < 20; ++i) {
    std::ofstream(repo / ("f" + std::to_string(i) + ".py"))
        << "def f" << i << "():\n    return " << i << "\n";
  }
  const std::string key = repo_key::normalize_repo_path(repo.string());
  fakes::FakeVoyage voyage;
  config::Settings s = config::default_settings();
  s.repos = {key};
  s.embedding.api_keys = {"key-1"};
  s.embedding.voyage_base_url = voyage.base_url() + "/v1/";
  s.embedding.embed_concurrency = 1;
  std::filesystem::create_directories(config::settings_path(home.path()).parent_path());
  ASSERT_TRUE(config::save_settings(config::settings_path(home.path()), s));
  std::filesystem::create_directories(store::index_generation_dir(data, key, 0) / "old");

  platform::http::Response reply;
  std::vector<std::string> repos_after;
  run([&]() -> Task<void> {
    auto state = std::make_shared<AppState>();
    state->home_dir = home.path();
    state->data_dir = data;
    state->embeddings_dir = home.path() / "cache";
    state->settings = std::make_shared<indexing::SharedSettings>(s);
    state->dbs = std::make_shared<store::DbHandleMap>();
    auto creating =
        indexing::IndexEngine::create(data, state->embeddings_dir, s, state->dbs, state->settings);
    state->engine = co_await std::move(creating);

    // A run holds the lock; the removal queues for it, then the next job of the repository.
    auto lock_task = state->engine->repo_lock(key);
    auto mutex = co_await std::move(lock_task);
    auto locking = mutex->lock();
    std::optional<platform::AsyncMutex::Guard> running = co_await std::move(locking);
    RouteRequest req;
    req.http.method = "DELETE";
    req.http.query.emplace_back("remove_repo", "true");
    req.params.emplace_back("repo_id", encode_base64url(key));
    auto removal = platform::spawn_abortable(ex(), remove_into(state, std::move(req), &reply));
    auto first = until_waiting(*mutex, 1);
    CO_ASSERT_TRUE(co_await std::move(first));
    auto job = platform::spawn_abortable(ex(), index_job(state->engine, key));
    auto second = until_waiting(*mutex, 2);
    CO_ASSERT_TRUE(co_await std::move(second));
    running.reset();
    co_await removal.wait();
    co_await job.wait();
    {
      auto live = co_await state->settings->read();
      repos_after = live->repos;
    }
    auto map = co_await state->dbs->read();
    EXPECT_TRUE(map->empty()) << "the job opened a database";
  }());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
  EXPECT_TRUE(repos_after.empty());
  EXPECT_TRUE(voyage.received().empty()) << voyage.received().size() << " embedding requests";
  EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data, key, 0)));
  EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data, key, 1)));
}

// Waits (bounded by the test's deadline) until `done` holds.
Task<bool> until(std::function<bool()> done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(1));
  }
  co_return false;
}

// An opener of a repository's index racing its removal. The removal is held at the moment it has
// dropped the registry's handle and waits to reset the status (the test holds the status table's
// read side); then the opener starts, and the removal goes on once the opener waits for a lock or
// has registered a handle of its own.
class OpenerRacingARemovalTest : public IndexRemovalTest {
 protected:
  using Opener = std::function<Task<void>(std::shared_ptr<AppState>)>;

  struct Outcome {
    platform::http::Response reply;
    std::optional<indexing::RepoStatus> status;
    bool old_handle_registered = false;
  };

  Outcome race(const Opener& opener) {
    std::filesystem::create_directories(repo_);
    std::ofstream(repo_ / "main.go") << "package main\n\nfunc main() {}\n";
    config::Settings s = config::default_settings();
    s.repos = {key_};
    s.embedding.api_keys = {"key-1"};
    s.embedding.voyage_base_url = voyage_.base_url() + "/v1/";
    std::filesystem::create_directories(config::settings_path(home_.path()).parent_path());
    EXPECT_TRUE(config::save_settings(config::settings_path(home_.path()), s));
    Outcome out;
    run([&]() -> Task<void> {
      auto state = std::make_shared<AppState>();
      state->home_dir = home_.path();
      state->data_dir = data_;
      state->embeddings_dir = home_.path() / "cache";
      state->settings = std::make_shared<indexing::SharedSettings>(s);
      state->dbs = std::make_shared<store::DbHandleMap>();
      state->remove_retry_sleep = [](std::chrono::milliseconds) {
        return platform::sleep_for(std::chrono::milliseconds(1));
      };
      // The index of generation 0, closed again as after a restart.
      {
        auto opening = store::get_or_open_db(state->dbs, data_, key_, 0);
        auto db = co_await std::move(opening);
        CO_ASSERT_TRUE(db.has_value());
        for (int i = 0; i < 3; ++i) {
          store::FileMeta meta{key_ + "/f" + std::to_string(i) + ".go", 1, 2, key_, 1, 1};
          auto up = store::upsert_file_meta(*db, std::move(meta));
          CO_ASSERT_TRUE((co_await std::move(up)).has_value());
        }
        auto set = store::set_index_meta(*db, store::META_LAST_INDEXED_AT, "2025-01-02T03:04:05+00:00");
        CO_ASSERT_TRUE((co_await std::move(set)).has_value());
        auto stopping = store::stop_schema_migration(key_);
        co_await std::move(stopping);
        auto map = co_await state->dbs->write();
        map->clear();
      }
      auto creating =
          indexing::IndexEngine::create(data_, state->embeddings_dir, s, state->dbs, state->settings);
      state->engine = co_await std::move(creating);
      auto lock_task = state->engine->repo_lock(key_);
      auto repo_mutex = co_await std::move(lock_task);
      auto path_mutex = store::db_path_locks(key_);

      std::optional<indexing::StatusTable::ReadGuard> table = co_await state->engine->statuses->read();
      RouteRequest req;
      req.http.method = "DELETE";
      req.params.emplace_back("repo_id", encode_base64url(key_));
      auto removal = platform::spawn_abortable(ex(), remove_into(state, std::move(req), &out.reply));
      auto at_reset = until([&] {
        return !state->engine->statuses->try_read().has_value() && !repo_mutex->try_lock().has_value();
      });
      CO_ASSERT_TRUE(co_await std::move(at_reset));

      auto opening = platform::spawn_abortable(ex(), opener(state));
      auto parked = until([&] {
        if (repo_mutex->waiting() > 0 || path_mutex->waiting() > 0) return true;
        auto map = state->dbs->try_read();
        return map && (*map)->contains(key_);
      });
      CO_ASSERT_TRUE(co_await std::move(parked));
      table.reset();
      co_await removal.wait();
      co_await opening.wait();

      {
        auto map = co_await state->dbs->read();
        if (auto it = map->find(key_); it != map->end()) {
          out.old_handle_registered = store::handle_of_other_generation(it->second, data_, key_, 1);
        }
      }
      auto reading = state->engine->repo_status(key_);
      out.status = co_await std::move(reading);
      auto stopping = store::stop_schema_migration(key_);
      co_await std::move(stopping);
      auto map = co_await state->dbs->write();
      map->clear();
    }());
    return out;
  }

  // The removal completed at once, took the old directory with it, and its reset stands.
  void expect_removed(const Outcome& out) {
    EXPECT_EQ(out.reply.status, 200u);
    EXPECT_EQ(out.reply.body, R"({"status":"ok"})");
    EXPECT_FALSE(out.old_handle_registered) << "a handle of the old generation is registered";
    EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data_, key_, 0)));
    ASSERT_TRUE(out.status.has_value());
    EXPECT_EQ(out.status->state, indexing::IndexState::Idle);
    EXPECT_EQ(out.status->indexed_files, 0u) << "a count was written over the reset";
    EXPECT_EQ(out.status->last_indexed_at, std::nullopt);
  }

  store::testing::TempDir home_;
  std::filesystem::path data_ = home_.path() / "data";
  std::filesystem::path repo_ = home_.path() / "repo";
  std::string key_ = repo_key::normalize_repo_path(repo_.string());
  fakes::FakeVoyage voyage_;
};

// The start-up seed works on a repository with its lock held and in the generation of now: it
// neither brings back the old directory nor writes the old index's count over the reset status.
TEST_F(OpenerRacingARemovalTest, StatusSeed) {
  const Outcome out = race([this](std::shared_ptr<AppState> state) -> Task<void> {
    auto seeding = indexing::seed_repo_statuses(state->engine, {key_});
    co_await std::move(seeding);
  });
  expect_removed(out);
  // Nothing was indexed in the new generation, so the seed created nothing there.
  EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data_, key_, 1)));
}

// A search loading the repository's shard (which does not wait for runs, so not for the
// repository's lock) opens the generation that is live when it opens.
TEST_F(OpenerRacingARemovalTest, ShardLoad) {
  const Outcome out = race([this](std::shared_ptr<AppState> state) -> Task<void> {
    auto loading = indexing::ensure_shard_loaded(state->engine, key_);
    co_await std::move(loading);
  });
  expect_removed(out);
}

// An MCP tool call opens the generation that is live when it opens, not its settings snapshot's.
TEST_F(OpenerRacingARemovalTest, McpFileRetrieval) {
  std::string answer;
  const Outcome out = race([this, &answer](std::shared_ptr<AppState> state) -> Task<void> {
    mcp::ToolContext ctx{home_.path(), data_, state->embeddings_dir, state->settings, state->engine,
                         state->dbs,   {}};
    config::Settings snapshot;
    {
      auto live = co_await state->settings->read();
      snapshot = *live;
    }
    auto retrieving =
        mcp::run_file_retrieval(ctx, std::move(snapshot), key_, "main.go", "the entry point", 5);
    answer = co_await std::move(retrieving);
  });
  expect_removed(out);
  EXPECT_EQ(answer, "No indexed chunks found for file: main.go");
}

// A GET view of the repository opens only a database that exists in the generation live when it
// opens: it neither brings back the directory the removal deleted nor creates the new one.
TEST_F(OpenerRacingARemovalTest, GetView) {
  bool indexed = true;
  const Outcome out = race([this, &indexed](std::shared_ptr<AppState> state) -> Task<void> {
    auto resolving = resolve_repo_db(*state, key_);
    auto resolved = co_await std::move(resolving);
    CO_ASSERT_TRUE(resolved.has_value());
    indexed = resolved->has_value();
  });
  expect_removed(out);
  EXPECT_FALSE(indexed) << "the view found an index the removal had taken";
  EXPECT_FALSE(std::filesystem::exists(store::index_generation_dir(data_, key_, 1)));
}

}  // namespace
}  // namespace orvane::server
