#include "store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base.h"
#include "platform/runtime_test_util.h"
#include "store/dir_owners.h"
#include "store/engine/database.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using platform::Task;
using namespace std::chrono_literals;

class DbTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("orvaned=info,warn"), false);
    log::capture_for_tests(true);
  }
  void TearDown() override {
    // Let any migration started by an open finish before the directory goes.
    run([this]() -> Task<void> {
      for (const auto& k : keys_) co_await stop_schema_migration(k);
    });
    handles_->try_write().value()->clear();
    log::capture_for_tests(false);
  }
  std::string key(const std::string& k) {
    keys_.push_back(repo_key::normalize_repo_path(k));
    return k;
  }

  // A sleeper that records the delays and sleeps for none of them.
  OpenHooks recording_hooks(std::vector<std::chrono::milliseconds>& delays,
                            std::function<void(std::size_t)> after_sleep = {}) {
    OpenHooks h;
    h.sleep = [&delays, after_sleep](std::chrono::milliseconds d) -> Task<void> {
      delays.push_back(d);
      if (after_sleep) after_sleep(delays.size());
      co_return;
    };
    return h;
  }

  testing::TempDir dir_;
  SharedDbHandleMap handles_ = std::make_shared<DbHandleMap>();
  std::vector<std::string> keys_;
};

// One of the concurrent callers: its arguments live in its own frame.
Task<void> open_one(SharedDbHandleMap handles, std::filesystem::path data_dir, std::string repo,
                    std::atomic<int>* attempts, std::mutex* mu, std::vector<DbHandle>* got) {
  OpenHooks hooks;
  hooks.on_attempt = [attempts](const std::filesystem::path&, std::uint32_t) { ++*attempts; };
  auto h = co_await get_or_open_db(handles, data_dir, repo, 0, hooks);
  EXPECT_TRUE(h) << h.error().full();
  std::lock_guard lock(*mu);
  if (h) got->push_back(*h);
}

TEST_F(DbTest, SixteenConcurrentFirstOpensShareOneHandle) {
  const std::string repo = key("/work/race/repo");
  std::atomic<int> attempts{0};
  std::mutex mu;
  std::vector<DbHandle> got;
  run([&]() -> Task<void> {
    std::vector<platform::AbortHandle> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(
          platform::spawn_abortable(ex(), open_one(handles_, dir_.path(), repo, &attempts, &mu, &got)));
    }
    for (auto& t : tasks) co_await t.wait();
  });
  EXPECT_EQ(attempts.load(), 1);
  ASSERT_EQ(got.size(), 16u);
  for (const auto& h : got) EXPECT_EQ(h.get(), got[0].get());
  auto map = handles_->try_read();
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)->size(), 1u);
}

TEST_F(DbTest, FormsOfOnePathShareAHandle) {
  const std::string a = key("/work/Forms/repo");
  run([&]() -> Task<void> {
    auto h1 = co_await get_or_open_db(handles_, dir_.path(), a, 0);
    const std::string backslashed = "\\work\\Forms\\repo\\";
    const std::string trailing = "/work/Forms/repo//";
    auto h2 = co_await get_or_open_db(handles_, dir_.path(), backslashed, 0);
    auto h3 = co_await get_or_open_db(handles_, dir_.path(), trailing, 0);
    EXPECT_TRUE(h1 && h2 && h3);
    EXPECT_EQ(h1->get(), h2->get());
    EXPECT_EQ(h1->get(), h3->get());
    EXPECT_EQ((**h1).dir(), index_generation_dir(dir_.path(), a, 0));
    EXPECT_EQ((**h1).selected_ns(), "orvane");
    EXPECT_EQ((**h1).selected_db(), "work_Forms_repo");
  });
}

// After an index reset moved the repository on, a map entry of the old generation is a miss: the
// new generation's database is opened and replaces it, and the old directory is never reopened.
TEST_F(DbTest, EntryOfAnotherGenerationIsAMiss) {
  const std::string a = key("/work/Gen/repo");
  run([&]() -> Task<void> {
    auto old_gen = co_await get_or_open_db(handles_, dir_.path(), a, 0);
    CO_ASSERT_TRUE(old_gen);
    EXPECT_FALSE(handle_of_other_generation(*old_gen, dir_.path(), a, 0));
    EXPECT_TRUE(handle_of_other_generation(*old_gen, dir_.path(), a, 1));
    co_await stop_schema_migration(repo_key::normalize_repo_path(a));
    auto new_gen = co_await get_or_open_db(handles_, dir_.path(), a, 1);
    CO_ASSERT_TRUE(new_gen);
    EXPECT_NE(old_gen->get(), new_gen->get());
    EXPECT_EQ((**new_gen).dir(), index_generation_dir(dir_.path(), a, 1));
    auto again = co_await get_or_open_db(handles_, dir_.path(), a, 1);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), new_gen->get());
    auto map = co_await handles_->read();
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at(repo_key::normalize_repo_path(a)).get(), new_gen->get());
  });
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "rocksdb" / "1"));
}

TEST_F(DbTest, FreshDatabaseHasEveryTableAndStartsItsMigration) {
  const std::string repo = key("/work/fresh");
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0);
    EXPECT_TRUE(h);
    if (!h) co_return;
    EXPECT_EQ((**h).catalogue()->tables.size(), 11u);
    // The migration runs to the current version in the background.
    while (migration_registered(repo_key::normalize_repo_path(repo))) co_await platform::sleep_for(5ms);
    EXPECT_EQ(blocking::read_db_schema_version(**h), 5u);
  });
  const std::string logs = log::take_captured();
  EXPECT_NE(logs.find("spawning chained DB migration background task stored_version=1 target=5"),
            std::string::npos);
  EXPECT_NE(logs.find("migration v4→v5 complete"), std::string::npos);
}

TEST_F(DbTest, CurrentDatabaseStartsNoMigration) {
  const std::string repo = key("/work/current");
  {
    auto db = engine::Database::open(index_generation_dir(dir_.path(), repo, 0));
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).use("orvane", "work_current"));
    ASSERT_TRUE(apply_schema(**db));
    ASSERT_TRUE(blocking::set_index_meta(**db, META_DB_SCHEMA_VERSION, "5"));
  }
  log::take_captured();
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0);
    EXPECT_TRUE(h);
    EXPECT_FALSE(migration_registered(repo_key::normalize_repo_path(repo)));
  });
  EXPECT_EQ(log::take_captured().find("spawning"), std::string::npos);
}

TEST_F(DbTest, LockedStorageIsRetriedUntilReleased) {
  const std::string repo = key("/work/locked");
  const auto dir = index_generation_dir(dir_.path(), repo, 0);
  auto holder = engine::Database::open(dir);
  ASSERT_TRUE(holder);
  std::vector<std::chrono::milliseconds> delays;
  std::uint32_t attempts = 0;
  auto hooks = recording_hooks(delays, [&](std::size_t n) {
    if (n == 3) holder->reset();  // the earlier handle finishes closing
  });
  hooks.on_attempt = [&](const std::filesystem::path&, std::uint32_t) { ++attempts; };
  run([&]() -> Task<void> {
    const std::string k = repo_key::normalize_repo_path(repo);
    auto h = co_await open_db(dir_.path(), k, 0, hooks);
    EXPECT_TRUE(h) << h.error().full();
  });
  EXPECT_EQ(attempts, 4u);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms}));
  const std::string logs = log::take_captured();
  EXPECT_NE(logs.find("attempt=0"), std::string::npos);
  EXPECT_EQ(logs.find("attempt=1"), std::string::npos);
}

TEST_F(DbTest, StorageThatStaysLockedFailsAfterTwentyAttempts) {
  const std::string repo = key("/work/stuck");
  auto holder = engine::Database::open(index_generation_dir(dir_.path(), repo, 0));
  ASSERT_TRUE(holder);
  std::vector<std::chrono::milliseconds> delays;
  const OpenHooks hooks = recording_hooks(delays);
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0, hooks);
    EXPECT_FALSE(h);
    if (!h) {
      EXPECT_EQ(h.error().text(), "open RocksDB");
    }
  });
  ASSERT_EQ(delays.size(), 20u);
  std::chrono::milliseconds total{0};
  for (auto d : delays) total += d;
  EXPECT_EQ(total, 31000ms);
  EXPECT_EQ(delays[8], 1800ms);
  EXPECT_EQ(delays[9], 2000ms);
  const std::string logs = log::take_captured();
  for (const char* a : {"attempt=0", "attempt=5", "attempt=10", "attempt=15"}) {
    EXPECT_NE(logs.find(a), std::string::npos) << a;
  }
  EXPECT_EQ(logs.find("attempt=6"), std::string::npos);
  EXPECT_TRUE(handles_->try_read().value()->empty());
  // Once the lock is gone, a later call opens afresh.
  holder->reset();
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0);
    EXPECT_TRUE(h);
  });
}

TEST_F(DbTest, EntryInsertedMeanwhileWins) {
  const std::string repo = key("/work/meanwhile");
  const std::string k = repo_key::normalize_repo_path(repo);
  auto other = engine::Database::open(dir_.path() / "elsewhere");
  ASSERT_TRUE(other);
  DbHandle winner(std::move(*other));
  OpenHooks hooks;
  // The other caller's entry lands after this caller's connection attempt.
  hooks.on_attempt = [&](const std::filesystem::path&, std::uint32_t) {
    handles_->try_write().value()->emplace(k, winner);
  };
  log::take_captured();
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0, hooks);
    EXPECT_TRUE(h);
    if (h) {
      EXPECT_EQ((*h).get(), winner.get());
    }
    EXPECT_FALSE(migration_registered(k));
  });
  EXPECT_EQ(log::take_captured().find("spawning"), std::string::npos);
  // The caller's own handle was closed: its directory can be opened again.
  auto again = engine::Database::open(index_generation_dir(dir_.path(), repo, 0));
  EXPECT_TRUE(again) << again.error().full();
}

TEST_F(DbTest, KeysThatNameNoDirectoryAreRefusedBeforeAnyOpen) {
  for (const char* repo : {"/", "/-/", "/123"}) {
    SCOPED_TRACE(repo);
    run([&]() -> Task<void> {
      const std::string r = repo;
      auto h = co_await get_or_open_db(handles_, dir_.path(), r, 0);
      EXPECT_FALSE(h);
      if (!h) {
        EXPECT_EQ(h.error().kind(), ErrorKind::kInvalidArgument);
      }
    });
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rocksdb"));
}

// The reader's open: only a directory of the live generation that exists is opened; a key that
// names no directory, a generation never indexed and a generation whose directory is gone open
// and create nothing.
TEST_F(DbTest, ReaderOpensOnlyTheLiveGenerationsExistingDirectory) {
  const std::string repo = key("/work/reader/repo");
  std::uint32_t live = 0;
  GenerationSource current = [&live]() -> Task<std::uint32_t> { co_return live; };
  run([&]() -> Task<void> {
    for (const char* bad : {"/", "/123"}) {
      const std::string k = bad;
      auto opening = open_current_db_if_present(handles_, dir_.path(), k, current);
      auto none = co_await std::move(opening);
      CO_ASSERT_TRUE(none.has_value());
      EXPECT_FALSE(none->has_value()) << bad;
    }
    auto opening = open_current_db_if_present(handles_, dir_.path(), repo, current);
    auto never = co_await std::move(opening);
    CO_ASSERT_TRUE(never.has_value());
    EXPECT_FALSE(never->has_value());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rocksdb"));

    // Written in generation 0, then closed as after a restart: the reader opens it.
    {
      auto writing = get_or_open_current_db(handles_, dir_.path(), repo, current);
      auto writer = co_await std::move(writing);
      CO_ASSERT_TRUE(writer.has_value());
      co_await stop_schema_migration(repo_key::normalize_repo_path(repo));
      auto map = co_await handles_->write();
      map->clear();
    }
    auto reopening = open_current_db_if_present(handles_, dir_.path(), repo, current);
    auto found = co_await std::move(reopening);
    CO_ASSERT_TRUE(found.has_value());
    CO_ASSERT_TRUE(found->has_value());
    EXPECT_EQ((***found).dir(), index_generation_dir(dir_.path(), repo, 0));

    // The generation moves on: the open handle of generation 0 is a miss, and generation 1 has
    // no directory yet.
    live = 1;
    auto moving = open_current_db_if_present(handles_, dir_.path(), repo, current);
    auto moved = co_await std::move(moving);
    CO_ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(moved->has_value());
  });
  EXPECT_FALSE(std::filesystem::exists(index_generation_dir(dir_.path(), repo, 1)));
}

TEST_F(DbTest, TwoKeysWithOneDirectoryNameDoNotShareADatabase) {
  const std::string a = key("/work/my-app");
  const std::string b = key("/work/my_app");
  ASSERT_EQ(repo_key::sanitize_repo_name(a), repo_key::sanitize_repo_name(b));
  run([&]() -> Task<void> {
    auto ha = co_await get_or_open_db(handles_, dir_.path(), a, 0);
    EXPECT_TRUE(ha);
    auto hb = co_await get_or_open_db(handles_, dir_.path(), b, 0);
    EXPECT_FALSE(hb);
    if (!hb) {
      EXPECT_NE(hb.error().text().find("/work/my-app"), std::string::npos);
      EXPECT_NE(hb.error().text().find("/work/my_app"), std::string::npos);
    }
  });
}

TEST_F(DbTest, SchemaFailureLeavesNoEntryAndALaterCallRetries) {
  const std::string repo = key("/work/broken");
  const auto dir = index_generation_dir(dir_.path(), repo, 0);
  {
    // Duplicate paths without the unique index: the schema's index statement fails.
    auto db = engine::Database::open(dir);
    ASSERT_TRUE(db);
    using namespace engine;
    ASSERT_TRUE((**db).apply(ddl::DefineTable{{"file_meta", TableMode::kSchemaless, false, {}, {}}}));
    ASSERT_TRUE((**db).create("file_meta", Object{{"path", "a"}}));
    ASSERT_TRUE((**db).create("file_meta", Object{{"path", "a"}}));
  }
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0);
    EXPECT_FALSE(h);
    if (!h) {
      EXPECT_EQ(h.error().text(), "schema DDL contained errors");
    }
    EXPECT_TRUE(handles_->try_read().value()->empty());
    EXPECT_FALSE(migration_registered(repo_key::normalize_repo_path(repo)));
  });
  {
    auto db = engine::Database::open(dir);  // the failed open's handle was dropped
    ASSERT_TRUE(db);
    auto rows = (**db).select_eq("file_meta", "path", engine::Value("a"));
    ASSERT_TRUE(rows);
    ASSERT_TRUE((**db).remove(rows->front().id));
  }
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0);
    EXPECT_TRUE(h) << h.error().full();
  });
}

// Opens the bare database in `dir`, waiting while an earlier handle (a cut-short open's job) still
// holds its LOCK file.
std::unique_ptr<engine::Database> open_when_free(const std::filesystem::path& dir) {
  for (int i = 0; i < 6000; ++i) {
    auto db = engine::Database::open(dir);
    if (db) return std::move(*db);
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

// An open cut short by a time limit while the schema is applied (here the schema builds an index
// over 60,000 chunks) leaves the blocking job that applies it owning the database: the database
// closes when that job ends, not under it. Limits from 0 to 800 ms land in each step of the open.
TEST_F(DbTest, OpenCutShortWhileTheSchemaBuildsAnIndexDoesNotCloseTheDatabaseUnderIt) {
  const std::string repo = key("/work/big");
  const auto dir = index_generation_dir(dir_.path(), repo, 0);
  const engine::ddl::Statement drop_index = engine::ddl::RemoveIndex{"chunk", "idx_chunk_file_lines", true};
  {
    auto db = engine::Database::open(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).use(DB_NAMESPACE, repo_key::sanitize_repo_name(repo)));
    ASSERT_TRUE(apply_schema(**db));
    ASSERT_TRUE(blocking::set_index_meta(**db, "db_schema_version", "5"));
    for (int batch = 0; batch < 12; ++batch) {
      std::vector<ChunkRecord> rows;
      for (int i = 0; i < 5000; ++i) {
        const auto n = static_cast<std::uint64_t>(batch * 5000 + i);
        rows.push_back(
            ChunkRecord{"src/f" + std::to_string(n % 500) + ".rs", n, n + 3, "x", "", std::nullopt});
      }
      ASSERT_TRUE(blocking::insert_chunk_rows(**db, std::move(rows)));
    }
  }
  const std::chrono::milliseconds limits[] = {0ms, 1ms, 5ms, 20ms, 50ms, 100ms, 200ms, 400ms, 800ms};
  for (const auto limit : limits) {
    SCOPED_TRACE(limit.count());
    {
      // The open must build the index again.
      auto db = open_when_free(dir);
      ASSERT_NE(db, nullptr) << "the database stayed locked";
      ASSERT_TRUE(db->use(DB_NAMESPACE, repo_key::sanitize_repo_name(repo)));
      ASSERT_TRUE(db->apply(drop_index));
    }
    run([&]() -> Task<void> {
      auto opening = get_or_open_db(handles_, dir_.path(), repo, 0);
      auto limited = platform::with_timeout(limit, std::move(opening));
      auto got = co_await std::move(limited);
      if (got) {
        EXPECT_TRUE(*got) << got->error().full();
      }
    });
    handles_->try_write().value()->clear();
  }
  // A later open finds the database whole, with its index.
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 0);
    CO_ASSERT_TRUE(h);
    auto count = co_await count_chunks(*h);
    EXPECT_EQ(count.value_or(0), 60000);
    const auto cat = (**h).catalogue();
    const auto* chunk = cat->table("chunk");
    CO_ASSERT_TRUE(chunk != nullptr);
    EXPECT_NE(chunk->index("idx_chunk_file_lines"), nullptr);
  });
}

// While an index directory is being deleted, an open of it is refused instead of writing into
// files that are going away.
TEST_F(DbTest, DirectoryBeingDeletedIsNotOpened) {
  const std::string repo = key("/work/going");
  const auto dir = index_generation_dir(dir_.path(), repo, 1).string();
  ASSERT_FALSE(dir_owners().reserve_removal(dir).has_value());
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 1);
    EXPECT_FALSE(h);
    if (!h) {
      EXPECT_NE(h.error().text().find("is being deleted"), std::string::npos) << h.error().text();
    }
  });
  dir_owners().end_removal(dir);
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 1);
    EXPECT_TRUE(h) << h.error().full();
    // An open handle keeps a deletion away.
    EXPECT_EQ(dir_owners().reserve_removal(dir), std::optional<std::string>("/work/going"));
  });
}

// Makes the database in `dir` unreadable: a CURRENT file RocksDB refuses as corrupt.
void damage(const std::filesystem::path& dir) {
  std::ofstream(dir / "CURRENT", std::ios::trunc) << "MANIFEST-000001";
}

TEST_F(DbTest, CorruptDatabaseIsResetAndReopened) {
  const std::string repo = key("/work/damaged");
  const auto dir = index_generation_dir(dir_.path(), repo, 2);
  std::weak_ptr<engine::Database> first;
  run([&]() -> Task<void> {
    auto h = co_await get_or_open_db(handles_, dir_.path(), repo, 2);
    CO_ASSERT_TRUE(h);
    first = store::testing::watch(*h);
    auto st = co_await set_index_meta(*h, "marker", "old");
    EXPECT_TRUE(st);
  });
  run([&]() -> Task<void> { co_await stop_schema_migration(repo_key::normalize_repo_path(repo)); });
  handles_->try_write().value()->clear();
  // A cancelled migration's blocking job may still own the database for a moment; its lock is
  // released with the last owner, and a held lock is (rightly) retried with delays.
  for (int i = 0; i < 1000 && !first.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first.expired());
  damage(dir);
  std::vector<std::chrono::milliseconds> delays;
  run([&]() -> Task<void> {
    ResetHooks hooks;
    hooks.open = recording_hooks(delays);
    auto opened = co_await open_db_with_reset(handles_, dir_.path(), repo, 2, std::move(hooks));
    if (!opened) ADD_FAILURE() << opened.error().full();
    CO_ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->reset);
    auto marker = co_await get_index_meta(opened->db, "marker");
    CO_ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->has_value());  // a fresh database
    EXPECT_EQ(handles_->try_read().value()->at(repo_key::normalize_repo_path(repo)), opened->db);
  });
  EXPECT_TRUE(delays.empty());  // corruption is not retried like a held lock
  run([&]() -> Task<void> {
    auto again = co_await open_db_with_reset(handles_, dir_.path(), repo, 2);
    CO_ASSERT_TRUE(again);
    EXPECT_FALSE(again->reset);
  });
}

TEST_F(DbTest, FailuresOtherThanCorruptionNeverReset) {
  const std::string a = key("/work/my-app");
  const std::string b = key("/work/my_app");
  const std::string locked = key("/work/locked");
  const auto locked_dir = index_generation_dir(dir_.path(), locked, 0);
  auto holder = engine::Database::open(locked_dir);  // a live handle of another owner
  ASSERT_TRUE(holder);
  std::vector<std::chrono::milliseconds> delays;
  run([&]() -> Task<void> {
    auto ha = co_await get_or_open_db(handles_, dir_.path(), a, 0);
    CO_ASSERT_TRUE(ha);
    // The directory is open for another repository: refused, and its live index kept.
    auto hb = co_await open_db_with_reset(handles_, dir_.path(), b, 0);
    EXPECT_FALSE(hb);
    auto meta = co_await get_index_meta(*ha, META_DB_SCHEMA_VERSION);
    EXPECT_TRUE(meta);
    // The storage is locked by a live handle: the lock error, nothing removed.
    ResetHooks hooks;
    hooks.open = recording_hooks(delays);
    auto hl = co_await open_db_with_reset(handles_, dir_.path(), locked, 0, std::move(hooks));
    CO_ASSERT_TRUE(!hl);
    EXPECT_EQ(hl.error().text(), "open RocksDB");
  });
  EXPECT_TRUE(std::filesystem::exists(index_generation_dir(dir_.path(), a, 0) / "CURRENT"));
  EXPECT_TRUE(std::filesystem::exists(locked_dir / "CURRENT"));
  EXPECT_EQ(delays.size(), OPEN_ATTEMPTS);
  EXPECT_TRUE((**holder).create("t", engine::Object{}).error().kind() == ErrorKind::kNotFound);
}

TEST_F(DbTest, HandlesAreListedInKeyOrder) {
  const std::vector<std::string> repos = {key("/work/c"), key("/work/a"), key("/work/b")};
  run([&]() -> Task<void> {
    for (const auto& r : repos) {
      auto h = co_await get_or_open_db(handles_, dir_.path(), r, 0);
      EXPECT_TRUE(h);
    }
  });
  std::vector<std::string> listed;
  for (const auto& [k, h] : *handles_->try_read().value()) listed.push_back(k);
  EXPECT_EQ(listed, (std::vector<std::string>{"/work/a", "/work/b", "/work/c"}));
}

TEST_F(DbTest, PathLocksAreOnePerKeyForever) {
  EXPECT_EQ(db_path_locks("/a").get(), db_path_locks("/a").get());
  EXPECT_NE(db_path_locks("/a").get(), db_path_locks("/b").get());
}

}  // namespace
}  // namespace orvane::store
