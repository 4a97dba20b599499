/*
 * The tests run real searches, loads and replaces against a small database on disk, then judge
 * them by the hits returned, by `is_resident` and by how often the install line appears in the
 * captured log. The fixture writes two chunks for one repository and builds an engine over it,
 * with no shard loaded yet. Timing is forced, not hoped for: a test takes the repository's shard
 * lock itself to hold a load back, or blocks a replace inside a hook. What happens in the
 * background is awaited by polling `resident()` with a bounded number of sleeps.
 */
#include "indexing/residency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/base.h"
#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"

namespace orvane::indexing {
namespace {

using platform::Task;
using namespace std::chrono_literals;
namespace engine = store::engine;

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class ResidencyTest : public platform::testing::RuntimeTest {
 protected:
  void SetUp() override {
    repo_ = (dir_.path() / "repo").string();
    std::filesystem::create_directories(repo_);
    seed(repo_, "");
    start({repo_});
  }
  // Two embedded chunks in the repository's database, of the files `prefix` + "/f0.go" and "/f1.go".
  void seed(const std::string& repo, const std::string& prefix) {
    // The database is opened directly, not through `dbs_`, so seeding puts no handle into the map
    // that the engine uses.
    run([&]() -> Task<void> {
      auto opening = store::open_db(dir_.path() / "data", repo, 0);
      auto opened = co_await std::move(opening);
      CO_ASSERT_TRUE(opened.has_value());
      store::DbHandle db = std::move(*opened);
      // The job owns copies of the handle and the prefix, because it runs on the blocking pool and
      // not in this coroutine.
      auto job = [db, prefix]() -> Status {
        auto v = store::blocking::set_index_meta(*db, store::META_DB_SCHEMA_VERSION,
                                                 std::to_string(store::DB_SCHEMA_VERSION));
        if (!v) return v;
        std::vector<engine::Record> rows;
        for (int i = 0; i < 2; ++i) {
          engine::Object fields;
          fields.emplace_back("file", engine::Value(prefix + "/f" + std::to_string(i) + ".go"));
          fields.emplace_back("line_start", engine::Value(std::int64_t{1}));
          fields.emplace_back("line_end", engine::Value(std::int64_t{2}));
          fields.emplace_back("content", engine::Value("func x() {}"));
          // Chunk 0 gets {1, 0} and chunk 1 gets {1, 1}. The tests query with {1, 0}, which points
          // the same way as chunk 0 and lies 45 degrees from chunk 1, so the expected order is f0
          // before f1.
          fields.emplace_back("embedding",
                              engine::Value(engine::Bytes{store::pack_embedding({1.0f, i ? 1.0f : 0.0f})}));
          rows.push_back(
              engine::Record{engine::RecordId{"chunk", "k" + std::to_string(i)}, std::move(fields)});
        }
        return (*db).insert("chunk", std::move(rows));
      };
      Status st = co_await platform::spawn_blocking(std::move(job));
      CO_ASSERT_TRUE(st.has_value());
    }());
  }
  // The engine over the registered repositories `repos`.
  void start(std::vector<std::string> repos) {
    config::Settings snapshot = config::default_settings();
    snapshot.repos = std::move(repos);
    // The live settings start from the same snapshot that `create` receives, so both name the same
    // repositories.
    auto settings = std::make_shared<SharedSettings>(snapshot);
    run([&]() -> Task<void> {
      auto creating =
          IndexEngine::create(dir_.path() / "data", dir_.path() / "cache", snapshot, dbs_, settings);
      // A second call replaces the engine that `SetUp` made; a test does this after it has seeded
      // another repository.
      engine_ = co_await std::move(creating);
    }());
  }
  Task<bool> resident() { return resident(repo_); }
  Task<bool> resident(std::string key) {
    // The read lock lasts only until this coroutine ends, so a test that polls does not keep a
    // load from installing its shard.
    auto index = co_await engine_->vector_index->read();
    co_return index->is_resident(key);
  }

  // Declared first and therefore destroyed last: the fixture lets go of its engine and database
  // handles before the directory is removed.
  store::testing::TempDir dir_;
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
  std::string repo_;
  std::shared_ptr<IndexEngine> engine_;
};

TEST_F(ResidencyTest, TwoConcurrentSearchesLoadTheShardOnce) {
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    // The two searches run on different io threads: each writes only its own count.
    auto hits_a = std::make_shared<std::atomic<std::size_t>>(0);
    auto hits_b = std::make_shared<std::atomic<std::size_t>>(0);
    // Everything the coroutine needs comes in as a parameter by value, so it lives in the
    // coroutine's own frame while the task runs.
    auto one = [](std::shared_ptr<IndexEngine> e, std::string repo,
                  std::shared_ptr<std::atomic<std::size_t>> out) -> Task<void> {
      // The path form with a trailing slash names the same repository.
      auto searching = search_resident_vectors(e, repo + "/", {1.0f, 0.0f}, 10, 10s);
      auto found = co_await std::move(searching);
      out->store(found.size());
    };
    // Both tasks are started before either is awaited, so that their loads can overlap.
    auto a = platform::spawn_abortable(ex(), one(engine_, repo_, hits_a));
    auto b = platform::spawn_abortable(ex(), one(engine_, repo_, hits_b));
    co_await a.wait();
    co_await b.wait();
    EXPECT_EQ(hits_a->load(), 2u);
    EXPECT_EQ(hits_b->load(), 2u);
  }());
  // The hit counts would be the same if each search had loaded the shard; only the number of
  // installs shows that one of them reused the other's load.
  EXPECT_EQ(count_of(capture.take(), "warm: installed vector shard"), 1u);
}

TEST_F(ResidencyTest, ALoadHeldPastTheLimitGivesNoHitsAndOneWarmTask) {
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    // Holding the shard lock here stops every load of the repository until `held` is reset.
    auto locking = engine_->shard_lock(repo_);
    auto mu = co_await std::move(locking);
    // The guard sits in a `unique_ptr` so that it can be released in mid-test. The operand of
    // `decltype` is not evaluated, so the lock is taken once.
    auto held = std::make_unique<decltype(co_await mu->lock())>(co_await mu->lock());
    auto searching = search_resident_vectors(engine_, repo_, {1.0f, 0.0f}, 10, 50ms);
    auto found = co_await std::move(searching);
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(co_await resident());
    held.reset();  // the warm task may go on now
    // Polls for at most about 5 s (500 sleeps of 10 ms) and stops as soon as the shard is there.
    for (int i = 0; i < 500 && !(co_await resident()); ++i) co_await platform::sleep_for(10ms);
    EXPECT_TRUE(co_await resident());
    // Resident now: a search neither waits nor warms.
    auto again = search_resident_vectors(engine_, repo_, {1.0f, 0.0f}, 1, 0ms);
    EXPECT_EQ((co_await std::move(again)).size(), 1u);
  }());
  // One install for the whole test: the load given up at 50 ms added none of its own, and neither
  // did the last search.
  EXPECT_EQ(count_of(capture.take(), "warm: installed vector shard"), 1u);
}

TEST_F(ResidencyTest, AWarmTaskAfterAnAbandonedLoadNeverReplacesAFresherShard) {
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    auto locking = engine_->shard_lock(repo_);
    auto mu = co_await std::move(locking);
    auto held = std::make_unique<decltype(co_await mu->lock())>(co_await mu->lock());
    auto searching = search_resident_vectors(engine_, repo_, {1.0f, 0.0f}, 10, 20ms);
    EXPECT_TRUE((co_await std::move(searching)).empty());
    {
      // An index run installs a fresher shard (one row) while the warm task waits.
      const std::vector<vector::VectorRow> rows = {{"/fresh.go", 1, 2, {1.0f, 0.0f}}};
      // This is the index's write lock, not the shard lock held above, so the install can go ahead
      // while the warm task still waits. The inner scope frees it before the warm task is let go.
      auto index = co_await engine_->vector_index->write();
      index->replace_repo_shard(repo_, rows);
    }
    held.reset();
    // The expected outcome is that nothing changes, so there is no state to poll for; the warm
    // task simply gets about 200 ms to do its work.
    for (int i = 0; i < 20; ++i) co_await platform::sleep_for(10ms);
    auto again = search_resident_vectors(engine_, repo_, {1.0f, 0.0f}, 10, 10s);
    auto hits = co_await std::move(again);
    // The database holds two chunks and the fresh shard one row, so a single hit shows that the
    // stale load did not win. The size is asserted before `hits[0]` is read.
    CO_ASSERT_TRUE(hits.size() == 1u);
    EXPECT_EQ(hits[0].file, "/fresh.go");
  }());
  EXPECT_EQ(count_of(capture.take(), "warm: installed vector shard"), 0u);
}

TEST_F(ResidencyTest, ASearchAcrossAllRepositoriesNeverWaitsAndWarmsTheMissing) {
  run([&]() -> Task<void> {
    // The 10 s limit does not apply without a repository: the first answer is empty although a
    // load was possible in that time.
    auto searching = search_resident_vectors(engine_, std::nullopt, {1.0f, 0.0f}, 10, 10s);
    EXPECT_TRUE((co_await std::move(searching)).empty());
    for (int i = 0; i < 500 && !(co_await resident()); ++i) co_await platform::sleep_for(10ms);
    auto later = search_resident_vectors(engine_, std::nullopt, {1.0f, 0.0f}, 10, 10s);
    EXPECT_EQ((co_await std::move(later)).size(), 2u);
  }());
}

// The scan of a search runs on the blocking pool, never on an I/O thread, whether it names a
// repository or searches them all.
TEST_F(ResidencyTest, TheScanRunsOffTheIoThreads) {
  for (const bool scoped : {true, false}) {
    SCOPED_TRACE(scoped ? "one repository" : "every repository");
    run([&]() -> Task<void> {
      // The shard is loaded beforehand, so the search under test has only its scan left to do.
      auto loading = ensure_shard_loaded(engine_, repo_);
      co_await std::move(loading);
      CO_ASSERT_TRUE(co_await resident());
      auto scans = std::make_shared<std::atomic<int>>(0);
      auto on_io = std::make_shared<std::atomic<bool>>(false);
      // The hook runs on whichever thread scans, so it reports through shared atomics and leaves
      // the expectations to the test's coroutine.
      vector::SearchHooks hooks{[scans, on_io, io = rt_.io().get_executor()] {
        ++*scans;
        if (io.running_in_this_thread()) *on_io = true;
      }};
      std::optional<std::string> repo;
      if (scoped) repo = repo_;
      auto searching = search_resident_vectors(engine_, repo, {1.0f, 0.0f}, 10, 10s, hooks);
      auto hits = co_await std::move(searching);
      EXPECT_EQ(hits.size(), 2u);
      EXPECT_EQ(scans->load(), 1);
      EXPECT_FALSE(on_io->load());
    }());
  }
}

// A search goes on over the resident shard while an index run's new shard is being built: the
// write lock is taken only to install it.
TEST_F(ResidencyTest, ASearchAnswersWhileAReplaceIsBuilt) {
  // `reached` is set by the hook and `open` by the test, both under `mu`.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  run([&]() -> Task<void> {
    auto loading = ensure_shard_loaded(engine_, repo_);
    co_await std::move(loading);
    CO_ASSERT_TRUE(co_await resident());
    // Blocks the build until the test opens the gate. The 60 s cap lets the thread go on even if
    // the test never gets that far.
    vector::ChangeHooks hooks{[gate] {
      std::unique_lock lock(gate->mu);
      gate->reached = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
    }};
    std::vector<vector::VectorRow> rows = {{"/new.go", 1, 2, {1.0f, 0.0f}}};
    auto replacing = vector::replace_repo_shard(engine_->vector_index, repo_, std::move(rows), {}, hooks);
    auto replace = platform::spawn_abortable(ex(), std::move(replacing));
    bool reached = false;
    // Waits up to about 30 s. The mutex is released before each sleep, so it is never held while
    // the coroutine is suspended and the hook can take it.
    for (int i = 0; i < 3000 && !reached; ++i) {
      {
        std::lock_guard lock(gate->mu);
        reached = gate->reached;
      }
      if (!reached) co_await platform::sleep_for(10ms);
    }
    // A plain expectation, since returning here would leave the gate shut and the replace blocked
    // until its cap.
    EXPECT_TRUE(reached);
    // The replace is under way: the search answers from the old shard, within its own limit.
    auto searching = search_resident_vectors(engine_, repo_, {1.0f, 0.0f}, 10, 10s);
    // The 30 s limit is shorter than the gate's 60 s, so a search stuck behind the replace shows
    // up as an empty result and not as a late success.
    auto limited = platform::with_timeout(30s, std::move(searching));
    auto hits = co_await std::move(limited);
    {
      // The gate opens before `hits` is asserted, so a failed assertion cannot leave the replace
      // waiting.
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
    CO_ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->size(), 2u);
    co_await replace.wait();
    auto after = search_resident_vectors(engine_, repo_, {1.0f, 0.0f}, 10, 10s);
    auto fresh = co_await std::move(after);
    CO_ASSERT_TRUE(fresh.size() == 1u);
    EXPECT_EQ(fresh[0].file, "/new.go");
  }());
}

// Deleting the index of a repository that contains another registered one leaves the inner
// repository searchable: its shard, which held rows under the removed path, is dropped and loaded
// again from its own database.
TEST_F(ResidencyTest, RemovingAnOuterRepositoryLeavesTheInnerOneSearchable) {
  const std::string inner = repo_ + "/sub";
  std::filesystem::create_directories(inner);
  // The inner repository's files carry its full path, which also lies under the outer repository's
  // path; that overlap is what the reset has to cope with.
  seed(inner, inner);
  start({repo_, inner});
  run([&]() -> Task<void> {
    // Both shards must be resident before the reset, or there would be nothing for it to drop.
    for (const std::string& key : {repo_, inner}) {
      auto loading = ensure_shard_loaded(engine_, key);
      co_await std::move(loading);
      CO_ASSERT_TRUE(co_await resident(key));
    }
    auto resetting = engine_->reset_repo_state(repo_);
    co_await std::move(resetting);
    EXPECT_FALSE(co_await resident(repo_));
    auto searching = search_resident_vectors(engine_, inner, {1.0f, 0.0f}, 10, 10s);
    auto hits = co_await std::move(searching);
    CO_ASSERT_TRUE(hits.size() == 2u);
    EXPECT_EQ(hits[0].file, inner + "/f0.go");
    EXPECT_EQ(hits[1].file, inner + "/f1.go");
  }());
}

}  // namespace
}  // namespace orvane::indexing
