/*
 * Runs the schema migration chain on databases opened in temporary directories, first by awaiting
 * it directly and then through the background task and its registry. The first fixture writes rows
 * in an older layout, applies the schema, runs the chain and compares the tables with values
 * worked out again from the row counts. The second puts a database handle in a shared map and
 * steers the spawned task's timing with the map's write lock, hooks and atomic flags. Handle use
 * counts then show whether a task has let go of the database. Log capture and the task hooks are
 * set through free functions, so they are switched back after use.
 */
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base.h"
#include "store/chunk_rows.h"
#include "store/engine/database.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/testing/legacy_writer.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using namespace engine;
using platform::Task;
using namespace std::chrono_literals;

// Values rise by 0.5 from `seed`: `vec(3, 2)` gives 2, 2.5, 3. Steps of one half from small whole
// seeds are exact in binary floating point, so the packed bytes can be compared for equality.
std::vector<float> vec(std::size_t n, float seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = seed + static_cast<float>(i) * 0.5f;
  return v;
}

class MigrationTest : public testing::RuntimeFixture {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs on a database that did
  // not open.
  void SetUp() override {
    log::install(*log::Filter::parse("orvaned=info,warn"), false);
    log::capture_for_tests(true);
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = DbHandle(std::move(*db));
    ASSERT_TRUE((*db_).use(DB_NAMESPACE, "repo"));
  }
  void TearDown() override { log::capture_for_tests(false); }

  // A legacy database of `version` with symbols, calls, files and array-embedding chunks, then
  // the schema applied as an open would.
  void build(std::uint32_t version, int calls, int files, int chunks, std::size_t dim = 8) {
    // The older layout is defined before any row is written; the current schema comes last, over
    // rows that already exist.
    ASSERT_TRUE(testing::define_legacy_schema(*db_, version));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(
          testing::write_symbol(*db_, "a.rs::f" + std::to_string(i), "f" + std::to_string(i), "a.rs"));
    }
    for (int i = 0; i < calls; ++i) {
      // Every tenth call points at a symbol that no longer exists.
      const std::string to = i % 10 == 9 ? "gone.rs::x" : "a.rs::f" + std::to_string((i + 1) % 10);
      // Call i runs from f(i % 10) to the next symbol: 8 gives f8 to f9, while 9 gives f9 to the
      // missing symbol.
      ASSERT_TRUE(testing::write_legacy_call(*db_, "a.rs::f" + std::to_string(i % 10), to, i));
    }
    for (int i = 0; i < files; ++i) {
      // The stored chunk count of 99 is wrong on purpose: the v1→v2 step must replace it, and a
      // chain that starts later must leave it.
      ASSERT_TRUE(testing::write_legacy_file_meta(*db_, "f" + std::to_string(i) + ".rs", "/r", 99));
    }
    for (int i = 0; i < chunks; ++i) {
      // Keys start at c1000 so that key order equals numeric order (c2 would sort after c10), and
      // the checks recover i from the key. Chunks go to f0, f1 and f2 in turn, and i seeds the
      // vector, so a mix-up between rows shows.
      ASSERT_TRUE(testing::write_array_chunk(*db_, "c" + std::to_string(1000 + i),
                                             "f" + std::to_string(i % 3) + ".rs", i, i + 1,
                                             vec(dim, static_cast<float>(i))));
    }
    auto st = apply_schema(*db_);
    ASSERT_TRUE(st) << st.error().full();
  }

  // Blocks until the chain has ended, which is why the coroutine may refer to this frame's locals.
  // The chain starts from `from`, whatever version the database has stored.
  Status migrate(std::uint32_t from, MigrationHooks hooks = {}) {
    Status out = ok();
    run([&]() -> Task<void> { out = co_await migrate_db_schema(db_, from, hooks); });
    return out;
  }

  // The outer dereference expects the read to succeed; an empty result means that the key is not
  // stored.
  std::optional<std::string> meta(const char* k) { return *blocking::get_index_meta(*db_, k); }

  // Takes the counts that were given to `build`, and holds only for its default of 8 values per
  // embedding, since the vectors are rebuilt with that length.
  void expect_fully_migrated(int calls, int files, int chunks) {
    EXPECT_EQ(meta(META_DB_SCHEMA_VERSION), "5");
    // A finished backfill removes its cursor; one left behind would make a later run start in the
    // middle of the table.
    for (const char* k : {META_MIGRATION_V2_CALLS_CURSOR, META_MIGRATION_V2_FILEMETA_CURSOR,
                          META_MIGRATION_V5_CHUNK_CURSOR}) {
      EXPECT_FALSE(meta(k)) << k;
    }
    int named = 0;
    ASSERT_TRUE((*db_).scan("calls", [&](Record&& r) {
      const auto* in = find_field(r.fields, "in")->get_if<RecordId>();
      const auto* out = find_field(r.fields, "out")->get_if<RecordId>();
      const Value* in_name = find_field(r.fields, "in_name");
      const Value* out_name = find_field(r.fields, "out_name");
      // A call whose target symbol is gone gets neither name, although the symbol at its `in` end
      // exists.
      if (out->key == "gone.rs::x") {
        EXPECT_EQ(in_name, nullptr);
        EXPECT_EQ(out_name, nullptr);
      } else {
        ++named;
        EXPECT_EQ(*in_name, Value(in->key));  // the fully qualified names
        EXPECT_EQ(*out_name, Value(out->key));
      }
      return true;
    }));
    // Of 1000 calls, 1000 / 10 = 100 point at the missing symbol, so 900 must carry names.
    EXPECT_EQ(named, calls - calls / 10);
    auto files_rows = blocking::get_all_file_meta(*db_, "/r");
    ASSERT_TRUE(files_rows);
    EXPECT_EQ(files_rows->size(), static_cast<std::size_t>(files));
    for (const auto& f : *files_rows) {
      // Chunks are dealt out in turn, so the divisions round up for the earlier files: 40 chunks
      // give 42 / 3 = 14, 41 / 3 = 13 and 40 / 3 = 13, which add up to 40. Files from f3 on have
      // none.
      const int expected = f.path == "f0.rs"   ? (chunks + 2) / 3
                           : f.path == "f1.rs" ? (chunks + 1) / 3
                           : f.path == "f2.rs" ? chunks / 3
                                               : 0;
      EXPECT_EQ(f.chunk_count, expected) << f.path;
    }
    const TableState* chunk = (*db_).catalogue()->table("chunk");
    EXPECT_EQ(chunk->spec.mode, TableMode::kSchemaless);
    EXPECT_TRUE(chunk->fields.empty());
    EXPECT_TRUE((*db_).catalogue()->table("symbol")->fields.empty());
    int packed = 0;
    ASSERT_TRUE((*db_).scan("chunk", [&](Record&& r) {
      const auto* b = find_field(r.fields, "embedding")->get_if<Bytes>();
      EXPECT_NE(b, nullptr);
      // The check above does not end the callback, so a row without packed bytes is stepped over
      // here and then missed in the final count.
      if (b) {
        const int i = std::stoi(r.id.key.substr(1)) - 1000;
        EXPECT_EQ(b->data, pack_embedding(vec(8, static_cast<float>(i))));
        ++packed;
      }
      return true;
    }));
    // Without this count, a scan that met no rows would pass.
    EXPECT_EQ(packed, chunks);
  }

  // Declared before the handle, so it is destroyed after it: the database closes before its
  // directory is removed.
  testing::TempDir dir_;
  DbHandle db_;
};

// With no chunk to sample, the readback gate passes and no rebuild is asked for.
TEST_F(MigrationTest, BrandNewDatabaseRunsTheWholeChain) {
  ASSERT_TRUE(apply_schema(*db_));
  ASSERT_TRUE(migrate(1));
  EXPECT_EQ(meta(META_DB_SCHEMA_VERSION), "5");
  EXPECT_FALSE(meta(META_NEEDS_REBUILD));
  const std::string logs = log::take_captured();
  EXPECT_NE(logs.find("migration v2→v3: gating readback passed"), std::string::npos);
  for (const char* line : {"migration v1→v2 complete", "migration v2→v3 complete", "migration v3→v4 complete",
                           "migration v4→v5 complete"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
}

// The failed gate only sets the rebuild flag: the chain still goes on to version 5 and packs every
// chunk.
TEST_F(MigrationTest, VersionOneIsBroughtToFive) {
  build(1, 1000, 5, 40);
  ASSERT_TRUE(migrate(1));
  expect_fully_migrated(1000, 5, 40);
  EXPECT_EQ(meta(META_NEEDS_REBUILD), "1");  // the sample holds 8 values
  EXPECT_NE(log::take_captured().find("gating readback FAILED"), std::string::npos);
}

TEST_F(MigrationTest, PagesAreOf512RowsAndCursorsArePersistedPerPage) {
  build(1, 512, 0, 0);
  std::vector<std::string> pages;
  MigrationHooks hooks;
  hooks.after_page = [&](std::string_view k) {
    pages.emplace_back(k);
    return true;
  };
  ASSERT_TRUE(migrate(1, hooks));
  // 512 relations: one full page, then an empty one; no file_meta or chunk page.
  EXPECT_EQ(pages, std::vector<std::string>{META_MIGRATION_V2_CALLS_CURSOR});
  pages.clear();
  // A second run over 1000 relations (512 + 488) persists the cursor twice.
  ASSERT_TRUE(blocking::set_index_meta(*db_, META_DB_SCHEMA_VERSION, "1"));
  for (int i = 0; i < 488; ++i) ASSERT_TRUE(testing::write_legacy_call(*db_, "a.rs::f1", "a.rs::f2", i));
  // The first run left no cursor, so the walk starts again at the first relation and covers the
  // migrated rows too.
  ASSERT_TRUE(migrate(1, hooks));
  EXPECT_EQ(pages.size(), 2u);
}

// Each table has more than 512 rows, so stopping after its first page leaves real work. The first
// run stops in the calls; the second finishes them and stops in file_meta, still at version 1
// because that step is not complete; the third passes versions 2 to 4 and stops in the chunks.
TEST_F(MigrationTest, EachBackfillResumesAfterAnInterruptedPage) {
  build(1, 1000, 600, 600);
  struct Stop {
    const char* cursor_key;
    std::uint32_t version_after;  // the stored version left by the interrupted run
  } stops[] = {
      {META_MIGRATION_V2_CALLS_CURSOR, 1},
      {META_MIGRATION_V2_FILEMETA_CURSOR, 1},
      {META_MIGRATION_V5_CHUNK_CURSOR, 4},
  };
  std::uint32_t from = 1;
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.cursor_key);
    MigrationHooks hooks;
    // Compares text, not pointers, as one side is a string_view. Pages of the other backfills
    // return true and let the chain go on.
    hooks.after_page = [&](std::string_view k) { return k != stop.cursor_key; };
    auto st = migrate(from, hooks);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(blocking::read_db_schema_version(*db_), stop.version_after);
    const auto cursor = meta(stop.cursor_key);
    ASSERT_TRUE(cursor);
    // The next run begins at the version the interrupted one left, as a reopened database would.
    from = stop.version_after;
  }
  // The calls cursor is gone once its backfill ended, even though the chain stopped later.
  EXPECT_FALSE(meta(META_MIGRATION_V2_CALLS_CURSOR));

  // The resumed run starts after the stored cursor: the chunk backfill reads only the rest.
  std::vector<std::string> pages;
  MigrationHooks count;
  count.after_page = [&](std::string_view k) {
    pages.emplace_back(k);
    return true;
  };
  ASSERT_TRUE(migrate(from, count));
  // The interrupted run did 512 of the 600 chunks, so one page of 88 remains and the hook fires
  // once.
  EXPECT_EQ(pages, std::vector<std::string>{META_MIGRATION_V5_CHUNK_CURSOR});
  expect_fully_migrated(1000, 600, 600);
}

TEST_F(MigrationTest, ResumedCallsBackfillSkipsCompletedPages) {
  build(1, 1000, 0, 0);
  MigrationHooks stop;
  // Stops at the first page of any backfill, which is the calls' page of 512.
  stop.after_page = [](std::string_view) { return false; };
  ASSERT_FALSE(migrate(1, stop));
  std::vector<std::string> pages;
  MigrationHooks count;
  count.after_page = [&](std::string_view k) {
    pages.emplace_back(k);
    return true;
  };
  ASSERT_TRUE(migrate(1, count));
  EXPECT_EQ(pages.size(), 1u);  // only the page of 488 was left
  // Also shows that the 512 rows updated before the stop kept their names.
  expect_fully_migrated(1000, 0, 0);
}

// Twenty calls and four chunks fit in one page each, so every row has been read by the time the
// hook changes the tables.
TEST_F(MigrationTest, ConcurrentIndexWritesWin) {
  build(1, 20, 0, 4);
  // Between reading a page and updating it, an index run replaces one chunk, deletes another and
  // deletes one call relation.
  const std::string fresh = pack_embedding({9.0f, 9.0f});
  std::string deleted_call;
  MigrationHooks hooks;
  hooks.before_page_work = [&](std::string_view k) {
    if (k == META_MIGRATION_V5_CHUNK_CURSOR) {
      // The new value has two floats where the page read eight, so the migration's write can be
      // told apart from this one.
      ASSERT_TRUE((*db_).update_if(RecordId{"chunk", "c1000"}, [&](const Record&) {
        return Object{{"embedding", Bytes{fresh}}};
      }));
      ASSERT_TRUE((*db_).remove(RecordId{"chunk", "c1001"}));
    } else if (k == META_MIGRATION_V2_CALLS_CURSOR) {
      // The test does not choose the keys of its calls, so it asks the table for one that the page
      // has just read.
      auto first = (*db_).page_after_key("calls", "", 1);
      ASSERT_TRUE(first);
      deleted_call = first->front().id.key;
      ASSERT_TRUE((*db_).remove(first->front().id));
    }
  };
  ASSERT_TRUE(migrate(1, hooks));
  EXPECT_EQ(*find_field(**(*db_).get(RecordId{"chunk", "c1000"}), "embedding"), Value(Bytes{fresh}));
  EXPECT_FALSE(*(*db_).get(RecordId{"chunk", "c1001"}));
  EXPECT_FALSE(*(*db_).get(RecordId{"calls", deleted_call}));
  // 20 - 1 calls and 4 - 1 chunks: updating a deleted row must not bring it back.
  EXPECT_EQ(*(*db_).count("calls"), 19u);
  EXPECT_EQ(*(*db_).count("chunk"), 3u);
}

TEST_F(MigrationTest, LaterVersionsRunOnlyTheirSteps) {
  build(2, 5, 2, 3);
  ASSERT_TRUE(migrate(2));
  EXPECT_EQ(meta(META_DB_SCHEMA_VERSION), "5");
  // v1→v2 did not run: the calls keep their missing names, file_meta keeps its counts.
  ASSERT_TRUE((*db_).scan("calls", [](Record&& r) {
    EXPECT_EQ(find_field(r.fields, "in_name"), nullptr);
    return true;
  }));
  // Had v1→v2 run, three chunks over three files would have given a count of 1 here.
  EXPECT_EQ((*blocking::get_all_file_meta(*db_, "/r"))[0].chunk_count, 99);
  EXPECT_EQ((*db_).catalogue()->table("chunk")->spec.mode, TableMode::kSchemaless);
  const std::string logs = log::take_captured();
  EXPECT_EQ(logs.find("migration v1→v2"), std::string::npos);
}

TEST_F(MigrationTest, VersionFourOnlyPacks) {
  build(4, 0, 0, 3);
  ASSERT_TRUE(migrate(4));
  // The gate belongs to v2→v3, so these 8-value embeddings, which fail it from version 1, raise no
  // flag from version 4.
  EXPECT_FALSE(meta(META_NEEDS_REBUILD));
  auto rows = blocking::load_chunk_embeddings(*db_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  const std::string logs = log::take_captured();
  EXPECT_EQ(logs.find("migration v2→v3"), std::string::npos);
  EXPECT_NE(logs.find("migration v4→v5 complete"), std::string::npos);
  // Running the step again over packed chunks writes the same bytes.
  ASSERT_TRUE(blocking::set_index_meta(*db_, META_DB_SCHEMA_VERSION, "4"));
  ASSERT_TRUE(migrate(4));
  auto again = blocking::load_chunk_embeddings(*db_);
  ASSERT_TRUE(again);
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].embedding, (*again)[i].embedding);
}

TEST_F(MigrationTest, ReadbackGateAt512Values) {
  struct Case {
    // The length of the one chunk's embedding, either side of the gate: 511 is one value short,
    // 512 just enough.
    std::size_t dim;
    bool flagged;
  } cases[] = {{511, true}, {512, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim);
    // Each case needs its own database, because the flag is stored in it and would carry over to
    // the next case.
    testing::TempDir dir;
    auto opened = Database::open(dir.path() / "db");
    ASSERT_TRUE(opened);
    // Replaces the fixture's handle, so that `build`, `migrate` and `meta` work on this case's
    // database.
    db_ = DbHandle(std::move(*opened));
    ASSERT_TRUE((*db_).use(DB_NAMESPACE, "repo"));
    build(2, 0, 0, 1, c.dim);
    ASSERT_TRUE(migrate(2));
    EXPECT_EQ(meta(META_NEEDS_REBUILD).has_value(), c.flagged);
    // Drops the handle before the loop's own directory is removed at the end of the pass.
    db_.reset();
  }
}

TEST_F(MigrationTest, FailedStepKeepsItsVersionAndNamesTheStep) {
  build(3, 0, 0, 0);
  (*db_).inject_write_failure("IO error: read-only");
  auto st = migrate(3);
  ASSERT_FALSE(st);
  // The outer error carries only the step's label; what went wrong is in its cause.
  EXPECT_EQ(st.error().text(), "v3→v4");
  EXPECT_EQ(st.error().cause()->text(), "migration v3→v4: symbol flip statement error");
  (*db_).inject_write_failure(std::nullopt);
  EXPECT_EQ(blocking::read_db_schema_version(*db_), 3u);
}

TEST_F(MigrationTest, ChunksWithoutEmbeddingStayWithout) {
  ASSERT_TRUE(apply_schema(*db_));
  // The row has no `embedding` field at all; the packing step must neither fail on it nor add one.
  ASSERT_TRUE((*db_).create("chunk", Object{{"file", "a.rs"}, {"line_start", 1}, {"line_end", 2}}));
  ASSERT_TRUE(migrate(4));
  ASSERT_TRUE((*db_).scan("chunk", [](Record&& r) {
    EXPECT_EQ(find_field(r.fields, "embedding"), nullptr);
    return true;
  }));
}

// ---- the background task and its registry

class MigrationTaskTest : public testing::RuntimeFixture {
 protected:
  // No legacy rows here: these tests are about the task's life, so an empty database at version 1
  // is enough for the whole chain to run.
  void SetUp() override {
    log::install(*log::Filter::parse("orvaned=info,warn"), false);
    log::capture_for_tests(true);
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db);
    db_ = DbHandle(std::move(*db));
    ASSERT_TRUE((*db_).use(DB_NAMESPACE, "repo"));
    ASSERT_TRUE(apply_schema(*db_));
  }
  void TearDown() override { log::capture_for_tests(false); }
  Task<void> wait_unregistered() {
    while (migration_registered(key_)) co_await platform::sleep_for(2ms);
  }
  testing::TempDir dir_;
  DbHandle db_;
  // A spawned task finds its database in this map, so a test that wants the chain to run first
  // puts `db_` there under `key_`.
  SharedDbHandleMap handles_ = std::make_shared<DbHandleMap>();
  const std::string key_ = "/work/migrating";
};

// A version above the current one, such as 9, counts as up to date. Nothing is spawned, so no
// runtime is needed around the calls.
TEST_F(MigrationTaskTest, CurrentVersionSpawnsNothing) {
  spawn_schema_migration(handles_, key_, 5);
  spawn_schema_migration(handles_, key_, 9);
  EXPECT_FALSE(migration_registered(key_));
  EXPECT_EQ(log::take_captured(), "");
}

// The map is empty: the task starts and logs its spawning, then ends without running a step and
// removes its entry.
TEST_F(MigrationTaskTest, TaskWithoutHandleEndsQuietly) {
  run([&]() -> Task<void> {
    spawn_schema_migration(handles_, key_, 1);
    co_await wait_unregistered();
  });
  const std::string logs = log::take_captured();
  EXPECT_NE(logs.find("spawning chained DB migration background task"), std::string::npos);
  EXPECT_EQ(logs.find("migration v1→v2"), std::string::npos);
}

TEST_F(MigrationTaskTest, StopAbortsAndReleasesTheDatabase) {
  handles_->try_write().value()->emplace(key_, db_);
  run([&]() -> Task<void> {
    // The task waits for the map's read lock while this write guard is held.
    auto guard = co_await handles_->write();
    spawn_schema_migration(handles_, key_, 1);
    EXPECT_TRUE(migration_registered(key_));
    // The write guard is still held, so the task cannot end by itself; a stop that waited without
    // aborting would hang here.
    co_await stop_schema_migration(key_);
    EXPECT_FALSE(migration_registered(key_));
  });
  EXPECT_EQ(blocking::read_db_schema_version(*db_), 1u);
  EXPECT_EQ(db_.use_count(), 2);  // this test and the map: the task holds nothing
  // An aborted chain is not reported as a failure.
  EXPECT_EQ(log::take_captured().find("chained DB migration failed"), std::string::npos);
}

TEST_F(MigrationTaskTest, StopBetweenRegistrationAndSpawnWaitsForTheTask) {
  handles_->try_write().value()->emplace(key_, db_);
  std::atomic<bool> stopped{false};
  // Starts at a value the final check refuses, so a stop that never stored its count cannot pass.
  std::atomic<std::size_t> live_after_stop{99};
  // The stop runs on another thread of the runtime while the spawner is inside the window.
  set_migration_registered_hook([&](const std::string& key) {
    // The coroutine captures nothing and takes its data as parameters, which are copied into its
    // frame; captures would die with the lambda object while the detached task still runs.
    platform::spawn_detached(
        ex(), [](std::string k, std::atomic<bool>* done, std::atomic<std::size_t>* live) -> Task<void> {
          co_await stop_schema_migration(k);
          live->store(live_migration_tasks(k));
          done->store(true);
        }(key, &stopped, &live_after_stop));
    while (migration_registered(key)) std::this_thread::sleep_for(1ms);
  });
  run([&]() -> Task<void> {
    // The hook runs inside this call and returns only when the stop has removed the entry, so the
    // task is spawned after its own abort was asked for.
    spawn_schema_migration(handles_, key_, 1);
    while (!stopped.load()) co_await platform::sleep_for(2ms);
  });
  // The hook refers to this test's locals, so it must be cleared before they go out of scope.
  set_migration_registered_hook(nullptr);
  EXPECT_EQ(live_after_stop.load(), 0u);  // the stop returned only once the task had ended
  EXPECT_EQ(live_migration_tasks(key_), 0u);
  EXPECT_EQ(blocking::read_db_schema_version(*db_), 1u);
  EXPECT_EQ(db_.use_count(), 2);  // this test and the map
}

// A task its runtime drops before it ends leaves no entry behind: the entry's handle belongs to that
// runtime and must not outlive it (a later stop or process exit would touch the runtime's remains).
TEST_F(MigrationTaskTest, TaskDroppedWithItsRuntimeLeavesNoEntry) {
  handles_->try_write().value()->emplace(key_, db_);
  {
    platform::Runtime rt(1, 1);
    // The runtime's one worker is kept busy, so the spawned task is queued and never starts.
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    boost::asio::post(rt.io(), [&] {
      busy.store(true);
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    while (!busy.load()) std::this_thread::sleep_for(1ms);
    spawn_schema_migration(handles_, key_, 1);
    EXPECT_TRUE(migration_registered(key_));
    // Stopping before the release matters: once the busy job returns, the worker takes no further
    // work, and the queued task is destroyed without having run.
    rt.io().stop();
    release.store(true);
  }
  EXPECT_FALSE(migration_registered(key_));
  EXPECT_EQ(live_migration_tasks(key_), 0u);
  EXPECT_EQ(blocking::read_db_schema_version(*db_), 1u);
  EXPECT_EQ(db_.use_count(), 2);  // this test and the map
}

TEST_F(MigrationTaskTest, ReplacedTaskIsAbortedAndDoesNotRemoveTheNewEntry) {
  handles_->try_write().value()->emplace(key_, db_);
  run([&]() -> Task<void> {
    {
      auto guard = co_await handles_->write();
      spawn_schema_migration(handles_, key_, 1);
      // Same key, so this aborts the first task while both are held back by the write guard.
      spawn_schema_migration(handles_, key_, 1);
    }
    // If the aborted task removed the new entry, this wait would end early and the version below
    // could still be under 5.
    co_await wait_unregistered();
  });
  EXPECT_EQ(blocking::read_db_schema_version(*db_), 5u);
  const std::string logs = log::take_captured();
  const auto first = logs.find("migration v1→v2 complete");
  ASSERT_NE(first, std::string::npos);
  // A second completion line would mean that both tasks had run the chain.
  EXPECT_EQ(logs.find("migration v1→v2 complete", first + 1), std::string::npos);
}

TEST_F(MigrationTaskTest, FailureIsLoggedWithTheStepLabel) {
  // Stored before the write failure is injected, as it is a write itself.
  ASSERT_TRUE(blocking::set_index_meta(*db_, META_DB_SCHEMA_VERSION, "3"));
  handles_->try_write().value()->emplace(key_, db_);
  (*db_).inject_write_failure("IO error: read-only");
  run([&]() -> Task<void> {
    spawn_schema_migration(handles_, key_, 3);
    co_await wait_unregistered();
  });
  (*db_).inject_write_failure(std::nullopt);
  EXPECT_NE(log::take_captured().find("chained DB migration failed error=v3→v4"), std::string::npos);
}

// A stop lands while a page job of the task is updating rows: the task's frame ends at once, but the
// job still owns the database, and the stop returns only once it has let go (an index removal
// deletes the directory right after).
TEST_F(MigrationTaskTest, StopWaitsForThePageJobThatStillOwnsTheDatabase) {
  // One file row gives the file_meta backfill a page; with empty tables no page job would start
  // and `in_job` would stay false.
  ASSERT_TRUE(blocking::upsert_file_meta(*db_, FileMeta{"a.rs", 1, 2, "/work/migrating", 0, 1}));
  handles_->try_write().value()->emplace(key_, db_);
  std::atomic<bool> in_job{false}, release{false}, stopped_while_held{false};
  MigrationHooks hooks;
  // Holds the job between reading its page and updating the rows, on a blocking thread that an
  // abort of the task does not interrupt.
  hooks.before_page_work = [&](std::string_view) {
    in_job.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  set_migration_task_hooks(hooks);
  long count_after_stop = 0;
  run([&]() -> Task<void> {
    spawn_schema_migration(handles_, key_, 1);
    while (!in_job.load()) co_await platform::sleep_for(1ms);
    // The stop runs as a task of its own, because this coroutine has to release the job that the
    // stop waits for.
    auto stop = platform::spawn_abortable(
        ex(), [](std::string k, std::atomic<bool>* release, std::atomic<bool>* early) -> Task<void> {
          co_await stop_schema_migration(k);
          if (!release->load()) early->store(true);
        }(key_, &release, &stopped_while_held));
    // The job is released once the stop has returned or has had ample time to.
    for (int i = 0; i < 100 && !stop.is_finished(); ++i) co_await platform::sleep_for(5ms);
    release.store(true);
    co_await stop.wait();
    // Read as soon as the stop has returned, so a reference that was let go only later would still
    // be counted.
    count_after_stop = db_.use_count();
  });
  set_migration_task_hooks({});
  EXPECT_FALSE(stopped_while_held.load()) << "the stop returned while the page job held the database";
  EXPECT_EQ(count_after_stop, 2);  // this test and the map
  EXPECT_FALSE(migration_registered(key_));
}

}  // namespace
}  // namespace orvane::store
