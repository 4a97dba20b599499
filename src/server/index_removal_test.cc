// Index removal against a run in progress: the repository lock is waited for, and held until the
// new generation is live.
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/runtime_test_util.h"
#include "server/addressing.h"
#include "server/index_handlers.h"
#include "store/store.h"
#include "store/testing/temp_dir.h"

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

}  // namespace
}  // namespace orvane::server
