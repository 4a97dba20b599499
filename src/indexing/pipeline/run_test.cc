// Index runs end to end on real files and real databases: every step of a script is checked
// against a fresh full rebuild of the same tree in another database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "base/base.h"
#include "indexing/pipeline/pipeline.h"
#include "indexing/walker.h"
#include "parsing/parsing.h"
#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::indexing {
namespace {

namespace fs = std::filesystem;
using fakes::FakeVoyage;
using platform::Task;
using store::SymbolPosRow;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  // Every write gets a later modification time, so an edit within one second is still seen.
  static std::int64_t next = 1'700'000'000;
  next += 10;
  struct timespec times[2] = {{static_cast<time_t>(next), 0}, {static_cast<time_t>(next), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One table as a sorted list of rendered rows; generated keys are left out, the keys of symbols
// and of the degree summary (names) kept.
std::vector<std::string> table_rows(const store::engine::Database& db, std::string_view table) {
  std::vector<std::string> out;
  auto st = db.scan(table, [&](store::engine::Record&& r) {
    std::vector<std::string> fields;
    for (const auto& [name, value] : r.fields) {
      if (value.is_none()) continue;
      fields.push_back(name + "=" + value.render());
    }
    std::sort(fields.begin(), fields.end());
    std::string row = table == "symbol" || table == "call_degree" ? r.id.key + " " : "";
    for (const auto& f : fields) row += f + "; ";
    out.push_back(std::move(row));
    return true;
  });
  EXPECT_TRUE(st) << st.error().full();
  std::sort(out.begin(), out.end());
  return out;
}

struct Snapshot {
  std::map<std::string, std::vector<std::string>> tables;
};

Snapshot snapshot(const store::engine::Database& db) {
  Snapshot s;
  for (const char* t : {"calls", "call_degree", "symbol", "chunk", "file_meta"}) s.tables[t] = table_rows(db, t);
  return s;
}

// Chunk identities of the table, and of the resident shard.
std::multiset<std::string> chunk_ids(const store::engine::Database& db) {
  std::multiset<std::string> out;
  auto rows = store::blocking::load_chunk_embeddings(db);
  EXPECT_TRUE(rows);
  for (const auto& r : *rows)
    out.insert(r.file + ":" + std::to_string(r.line_start) + "-" + std::to_string(r.line_end));
  return out;
}

// A small repository in four languages with calls across files, same-named symbols and imports.
void make_fixture(const fs::path& root) {
  write(root / "py/util.py", "def helper():\n    return 1\n\ndef shared():\n    return helper()\n");
  write(root / "py/app.py",
        "from py.util import helper\n\ndef main():\n    helper()\n    shared()\n    run()\n\ndef run():\n    "
        "return main()\n");
  write(root / "py/other.py", "def shared():\n    return 2\n\ndef caller():\n    return shared()\n");
  write(root / "rs/lib.rs", "pub fn step() -> u32 { inner() }\nfn inner() -> u32 { 1 }\n");
  write(root / "rs/main.rs", "fn main() { step(); inner(); later(); }\n");
  write(root / "go/a.go",
        "package a\n\nfunc Handle() int { return Shared() }\n\nfunc Shared() int { return 1 }\n");
  write(root / "go/b.go", "package a\n\nfunc Other() int { return Handle() + Shared() }\n");
  write(root / "web/route.js", "function list() { return load(); }\nfunction load() { return helper(); }\n");
  write(root / "web/view.ts", "export function render(): string { return load() + list(); }\n");
}

class RunTest : public store::testing::RuntimeFixture {
 public:
  void SetUp() override {
    log::install(*log::Filter::parse("orvaned=warn"), false);
    root_ = (dir_.path() / "repo").string();
    fs::create_directories(root_);
    db_ = open(dir_.path() / "data", root_);
    client_ = client_for(fake_);
  }
  void TearDown() override {
    for (const auto& key : opened_) {
      run([key]() -> Task<void> { co_await store::stop_schema_migration(key); });
    }
    db_.reset();
    handles_->try_write().value()->clear();
  }
  store::DbHandle open(const fs::path& data, const std::string& repo) {
    store::DbHandle out;
    auto handles = std::make_shared<store::DbHandleMap>();
    run([&]() -> Task<void> {
      auto h = co_await store::get_or_open_db(handles, data, repo, 0);
      CO_ASSERT_TRUE(h.has_value());
      out = *h;
    });
    opened_.insert(repo_key::normalize_repo_path(repo));
    return out;
  }
  std::shared_ptr<const embedding::VoyageClient> client_for(const FakeVoyage& fake) {
    auto c = embedding::VoyageClient::create("voyage-test", {"key-1"}, fake.base_url() + "/v1/");
    EXPECT_TRUE(c);
    return std::make_shared<const embedding::VoyageClient>(*c);
  }
  IndexPipeline pipeline() const { return IndexPipeline::make(root_, client_, 2, nullptr); }

  struct Call {
    std::optional<std::vector<FileChange>> changes;
    bool force = false;
    bool cancelled = false;
    std::string fault;  // a test point that fails the run
    RunOptions extra;
  };
  Result<PipelineOutcome> index(store::DbHandle db, Call c, RunMode* mode = nullptr,
                                Events events = std::nullopt, SharedVectorIndex vi = nullptr) {
    Result<PipelineOutcome> out = std::unexpected(Error("not run"));
    auto fired = std::make_shared<bool>(false);
    RunOptions opts = c.extra;
    opts.mode_out = mode;
    if (!c.fault.empty()) {
      opts.fault = [fault = c.fault, fired](std::string_view point) -> Status {
        if (point != fault) return ok();
        *fired = true;
        return std::unexpected(Error("simulated crash at " + fault));
      };
    }
    std::optional<platform::CancellationToken> cancel = platform::CancellationToken();
    if (c.cancelled) cancel->cancel();
    run([&]() -> Task<void> {
      auto t = run_pipeline(pipeline(), db, c.changes, c.force, std::nullopt, events, vi, cancel, {}, opts);
      out = co_await std::move(t);
    });
    if (!c.fault.empty()) {
      EXPECT_TRUE(*fired) << "the test point " << c.fault << " was never reached";
    }
    return out;
  }
  // A full rebuild of the tree as it stands, in a database of its own.
  Snapshot oracle() {
    const auto data = dir_.path() / ("oracle" + std::to_string(oracles_++));
    auto db = open(data, root_);
    auto out = index(db, {});
    EXPECT_TRUE(out) << out.error().full();
    auto s = snapshot(*db);
    run([key = repo_key::normalize_repo_path(root_)]() -> Task<void> {
      co_await store::stop_schema_migration(key);
    });
    return s;
  }
  std::optional<std::string> meta(std::string_view key) {
    return store::blocking::get_index_meta(*db_, key).value();
  }

  store::testing::TempDir dir_;
  std::string root_;
  store::SharedDbHandleMap handles_ = std::make_shared<store::DbHandleMap>();
  store::DbHandle db_;
  FakeVoyage fake_{FakeVoyage::Options{.dim = 8}};
  std::shared_ptr<const embedding::VoyageClient> client_;
  std::set<std::string> opened_;
  int oracles_ = 0;
};

void expect_same(const Snapshot& got, const Snapshot& want, const std::string& step) {
  for (const auto& [table, rows] : want.tables) {
    const auto& have = got.tables.at(table);
    if (have == rows) continue;
    std::vector<std::string> extra, missing;
    std::set_difference(have.begin(), have.end(), rows.begin(), rows.end(), std::back_inserter(extra));
    std::set_difference(rows.begin(), rows.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::string msg;
    for (const auto& r : extra) msg += "  extra:   " + r.substr(0, 300) + "\n";
    for (const auto& r : missing) msg += "  missing: " + r.substr(0, 300) + "\n";
    ADD_FAILURE() << "table " << table << " differs from a fresh rebuild after step: " << step << "\n" << msg;
  }
}

// The walk checks that a file is regular and reached through no link, but a rebuild may read it
// minutes later: a file swapped in that window for a link to the settings file, a FIFO, or a
// folder swapped for a link must not be read (nor waited on), in a full rebuild and in an
// incremental run alike. The swap happens at the test point after the walk, before the stages.
TEST_F(RunTest, FilesSwappedBetweenTheWalkAndTheReadAreNotRead) {
  const fs::path root(root_);
  const fs::path settings = dir_.path() / "settings.json";
  write(settings, "{\"api_keys\": [\"SECRET-KEY-0123\"]}\n");
  write(dir_.path() / "elsewhere" / "route.js", "function stolen() { return 'SECRET-KEY-0123'; }\n");
  const std::vector<std::string> swapped = {(root / "py/util.py").string(), (root / "rs/lib.rs").string(),
                                            (root / "web/route.js").string(),
                                            (root / "web/view.ts").string()};
  auto swap = [&] {
    fs::remove(root / "py/util.py");
    fs::create_symlink(settings, root / "py/util.py");
    fs::remove(root / "rs/lib.rs");
    ASSERT_EQ(::mkfifo((root / "rs/lib.rs").c_str(), 0600), 0);
    fs::rename(root / "web", dir_.path() / "web.old");
    write(dir_.path() / "elsewhere" / "view.ts", "export function leaked() { return 'SECRET-KEY-0123'; }\n");
    fs::create_directory_symlink(dir_.path() / "elsewhere", root / "web");
  };
  auto swap_at = [&](std::string point) {
    RunOptions o;
    o.fault = [point, &swap](std::string_view at) -> Status {
      if (at == point) swap();
      return ok();
    };
    return o;
  };
  auto expect_unread = [&](const std::string& step) {
    for (const char* table : {"chunk", "symbol", "file_meta"}) {
      for (const auto& row : table_rows(*db_, table)) {
        EXPECT_EQ(row.find("SECRET-KEY"), std::string::npos) << step << ": " << table << " " << row;
        for (const auto& f : swapped) {
          if (std::string_view(table) == "file_meta") {
            EXPECT_EQ(row.find("path=\"" + f + "\""), std::string::npos) << step << ": " << row;
          }
        }
      }
    }
    auto rows = table_rows(*db_, "file_meta");
    EXPECT_TRUE(std::any_of(
        rows.begin(), rows.end(),
        [&](const std::string& r) { return r.find((root / "py/app.py").string()) != std::string::npos; }))
        << step << ": the files left alone are indexed";
  };

  // A full rebuild: the walk lists the four files, the swap follows it.
  make_fixture(root);
  auto full = index(db_, {.extra = swap_at("rebuild: after wipe")});
  ASSERT_TRUE(full) << full.error().full();
  expect_unread("full rebuild");

  // An incremental run: the four files are edited back, walked as modified, then swapped again.
  fs::remove(root / "py/util.py");
  fs::remove(root / "rs/lib.rs");
  fs::remove(root / "web");
  fs::remove_all(dir_.path() / "web.old");
  make_fixture(root);
  auto first = index(db_, {});
  ASSERT_TRUE(first) << first.error().full();
  for (const auto& f : swapped) write(f, "def edited():\n    pass\n");
  RunMode mode{};
  auto incremental = index(db_, {.extra = swap_at("incremental: after delete")}, &mode);
  ASSERT_TRUE(incremental) << incremental.error().full();
  EXPECT_EQ(mode, RunMode::Incremental);
  expect_unread("incremental run");
}

TEST_F(RunTest, EveryStepEqualsAFreshFullRebuild) {
  make_fixture(root_);
  const fs::path root(root_);
  auto vi = std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, 0);
  bool root_moved = false;

  struct Step {
    std::string name;
    std::function<void()> edit;   // on the tree (or the database) before the runs
    std::vector<Call> runs;       // all but the last may fail
    std::optional<RunMode> mode;  // of the last run
    std::string last_error;       // a text the last run's error must contain; empty: it succeeds
  };
  const std::vector<Step> steps = {
      {"first run", [] {}, {Call{}}, RunMode::FirstRun, ""},
      {"edit a Python file",
       [&] {
         write(root / "py/util.py", "def helper():\n    return shared()\n\ndef shared():\n    return 3\n");
       },
       {Call{}},
       RunMode::Incremental,
       ""},
      {"add a Rust file defining a called name",
       [&] { write(root / "rs/later.rs", "pub fn later() -> u32 { step() }\n"); },
       {Call{}},
       RunMode::Incremental,
       ""},
      {"delete a Go file others call",
       [&] { fs::remove(root / "go/a.go"); },
       {Call{}},
       RunMode::Incremental,
       ""},
      {"rename a JavaScript file",
       [&] { fs::rename(root / "web/route.js", root / "web/routes.js"); },
       {Call{}},
       RunMode::Incremental,
       ""},
      {"watcher change list",
       [&] { write(root / "py/other.py", "def shared():\n    return helper()\n"); },
       {Call{.changes = std::vector<FileChange>{{(root / "py/other.py").string(), ChangeKind::Modified}}}},
       RunMode::Incremental,
       ""},
      {"no change", [] {}, {Call{}}, RunMode::NoChange, ""},
      {"forced rebuild", [] {}, {Call{.force = true}}, RunMode::ForcedRebuild, ""},
      {"crash between the stages and Phase 2, then a no-change run",
       [] {},
       {Call{.force = true, .fault = "rebuild: before phase2"}, Call{}},
       RunMode::RecoveryRebuild,
       ""},
      {"crash after the wipe, then an edit",
       [&] { write(root / "rs/lib.rs", "pub fn step() -> u32 { 2 }\n"); },
       {Call{.force = true, .fault = "rebuild: after wipe"}, Call{}},
       RunMode::FirstRun,
       ""},  // no file_meta rows left
      {"cancelled rebuild before the wipe keeps the index",
       [] {},
       {Call{.force = true, .cancelled = true}},
       std::nullopt,
       "indexing cancelled"},
      {"cancelled incremental run, then a plain run",
       [&] {
         write(root / "go/b.go",
               "package a\n\nfunc Other() int { return Shared() }\n\nfunc Shared() int { return 4 }\n");
       },
       {Call{.cancelled = true}, Call{}},
       RunMode::Incremental,
       ""},
      // A kill between the deletes and Phase 2, with no worker left to ask for a rebuild: the next
      // run repairs the callers' edges from the raw edges, whether it finds no change or another.
      // The kill is simulated in this process, whose shard a real restart would load again from
      // the database, so the killed run's edits keep their files' line ranges.
      {"incremental run killed before Phase 2, then a no-change run",
       [&] {
         write(root / "py/util.py", "def helper():\n    return 41\n\ndef extra():\n    return helper()\n");
       },
       {Call{.fault = "incremental: before phase2"}, Call{}},
       RunMode::Replay,
       ""},
      {"incremental run of one edit killed before Phase 2, then a run that finds another",
       [&] {
         write(root / "py/util.py", "def helper():\n    return 43\n\ndef shared():\n    return helper()\n");
         write(root / "go/a.go",
               "package a\n\nfunc Handle() int { return Shared() + 1 }\n\nfunc Shared() int { return 1 }\n");
       },
       {Call{.changes = std::vector<FileChange>{{(root / "py/util.py").string(), ChangeKind::Modified}},
             .fault = "incremental: before phase2"},
        Call{}},
       RunMode::Incremental,
       ""},
      {"failed incremental run, then the worker's forced rebuild",
       [&] { write(root / "web/view.ts", "export function render(): string { return list(); }\n"); },
       {Call{.fault = "incremental: before phase2"}, Call{.force = true}},
       RunMode::ForcedRebuild,
       ""},
      {"replay: marker gone and calls half written",
       [&] {
         ASSERT_TRUE(store::blocking::delete_index_meta(*db_, EDGES_RESOLVED));
         ASSERT_TRUE(store::blocking::delete_calls_from_files(*db_, {(root / "py/app.py").string()}));
       },
       {Call{}},
       RunMode::Replay,
       ""},
      // The change filter reads the root's .gitignore although this root is not a git working
      // tree, so it rejects files that the walk, and so a rebuild, indexes.
      {"files a plain root's .gitignore names, through a forced rebuild",
       [&] {
         write(root / ".gitignore", "*.gen.ts\ngen/\n");
         write(root / "web/a.gen.ts", "export function genA(): string { return render(); }\n");
         write(root / "gen/x.py", "def gen_x():\n    return helper()\n");
       },
       {Call{.force = true}},
       RunMode::ForcedRebuild,
       ""},
      {"an edit of them, then a walking run",
       [&] {
         write(root / "web/a.gen.ts", "export function genA(): string { return render() + list(); }\n");
         write(root / "gen/x.py", "def gen_x():\n    return helper()\n\ndef gen_y():\n    return gen_x()\n");
       },
       {Call{}},
       RunMode::Incremental,
       ""},
      {"a watcher edit of them, then a walking run",
       [&] {
         write(root / "web/a.gen.ts", "export function genA(): string { return list(); }\n");
         write(root / "gen/x.py", "def gen_x():\n    return shared()\n");
       },
       {Call{.changes = std::vector<FileChange>{{(root / "web/a.gen.ts").string(), ChangeKind::Modified},
                                                {(root / "gen/x.py").string(), ChangeKind::Modified}}},
        Call{}},
       RunMode::Incremental,
       ""},
      {"missing root fails before anything is deleted",
       [&] {
         fs::rename(root, dir_.path() / "moved");
         root_moved = true;
       },
       {Call{}},
       std::nullopt,
       ROOT_NOT_ACCESSIBLE},
      {"root back, a file deleted through the watcher",
       [&] {
         fs::rename(dir_.path() / "moved", root);
         root_moved = false;
         fs::remove(root / "py/app.py");
       },
       {Call{.changes = std::vector<FileChange>{{(root / "py/app.py").string(), ChangeKind::Removed}}}},
       RunMode::Incremental,
       ""},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    RunMode mode{};
    Result<PipelineOutcome> last = std::unexpected(Error("not run"));
    for (std::size_t i = 0; i < step.runs.size(); ++i) {
      last = index(db_, step.runs[i], &mode, std::nullopt, vi);
    }
    if (step.last_error.empty()) {
      ASSERT_TRUE(last) << last.error().full();
      EXPECT_EQ(mode, *step.mode);
      EXPECT_FALSE(meta(REBUILD_IN_PROGRESS));
      EXPECT_EQ(meta(EDGES_RESOLVED), "1");
      // The view reads its degrees from the summary, which the snapshot compares with a rebuild's.
      EXPECT_TRUE(store::blocking::call_degrees_current(*db_).value());
    } else {
      ASSERT_FALSE(last);
      EXPECT_NE(last.error().full().find(step.last_error), std::string::npos) << last.error().full();
    }
    if (root_moved) {
      // Nothing was deleted: the index still holds every file.
      EXPECT_GT(snapshot(*db_).tables["file_meta"].size(), 5u);
      continue;
    }
    expect_same(snapshot(*db_), oracle(), step.name);
    // The resident shard holds exactly the chunk table's rows.
    std::multiset<std::string> shard;
    run([&]() -> Task<void> {
      auto g = co_await vi->read();
      if (const auto* s = g->shard(root_)) {
        for (std::size_t i = 0; i < s->size(); ++i) {
          const vector::VectorEntry e = s->entry(i);
          shard.insert(e.file + ":" + std::to_string(e.line_start) + "-" + std::to_string(e.line_end));
        }
      }
    });
    EXPECT_EQ(shard, chunk_ids(*db_));
  }
  EXPECT_FALSE(snapshot(*db_).tables["calls"].empty());
}

TEST_F(RunTest, EmptyingARepositoryRemovesItsShard) {
  write(fs::path(root_) / "a.py", "def a():\n    return b()\n\ndef b():\n    return 1\n");
  auto vi = std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, 0);
  ASSERT_TRUE(index(db_, {}, nullptr, std::nullopt, vi));
  bool resident = false;
  run([&]() -> Task<void> { resident = (co_await vi->read())->is_resident(root_); });
  ASSERT_TRUE(resident);
  fs::remove(fs::path(root_) / "a.py");
  RunMode mode{};
  auto out = index(db_, {}, &mode, std::nullopt, vi);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(mode, RunMode::Incremental);
  EXPECT_EQ(out->indexed_files, 0u);
  run([&]() -> Task<void> { resident = (co_await vi->read())->is_resident(root_); });
  EXPECT_FALSE(resident);
}

// While a run builds the repository's new shard (a full rebuild's replace, an incremental run's
// rows), a search of that repository answers from the shard resident before the run.
TEST_F(RunTest, ASearchAnswersWhileTheRunBuildsTheNewShard) {
  struct Case {
    std::string name;
    std::function<void(RunTest&)> edit;
    bool force;
    RunMode mode;
  };
  const std::vector<Case> cases = {
      {"full rebuild", [](RunTest&) {}, true, RunMode::ForcedRebuild},
      {"incremental run",
       [](RunTest& t) { write(fs::path(t.root_) / "py/util.py", "def helper():\n    return 7\n"); }, false,
       RunMode::Incremental},
  };
  make_fixture(root_);
  auto vi = std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, 0);
  ASSERT_TRUE(index(db_, {}, nullptr, std::nullopt, vi));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t resident_rows = 0;
    run([&]() -> Task<void> {
      auto g = co_await vi->read();
      CO_ASSERT_TRUE(g->shard(root_) != nullptr);
      resident_rows = g->shard(root_)->size();
    });
    ASSERT_GT(resident_rows, 0u);
    c.edit(*this);
    // Runs on the thread that builds the shard: a search started from there must finish.
    std::atomic<int> builds{0};
    std::optional<std::size_t> hits_meanwhile;
    Call call{.force = c.force};
    call.extra.shard_change.before_build = [&] {
      ++builds;
      std::promise<std::size_t> promise;
      auto answered = promise.get_future();
      auto search = [](SharedVectorIndex index, std::string repo,
                       std::promise<std::size_t> out) -> Task<void> {
        auto searching =
            vector::search_resident_shards(std::move(index), std::vector<float>(8, 1.0f), 1000, std::move(repo));
        auto result = co_await std::move(searching);
        out.set_value(result.hits.size());
      };
      platform::spawn_detached(ex(), search(vi, root_, std::move(promise)));
      if (answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready) hits_meanwhile = answered.get();
    };
    RunMode mode{};
    auto out = index(db_, call, &mode, std::nullopt, vi);
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(builds.load(), 1);
    ASSERT_TRUE(hits_meanwhile.has_value()) << "the search waited for the shard's build";
    EXPECT_EQ(*hits_meanwhile, resident_rows);
  }
}

TEST_F(RunTest, OverflowedBufferGivesTheSameCallsAsTheInMemoryPath) {
  make_fixture(root_);
  ASSERT_TRUE(index(db_, {}));
  const auto in_memory = snapshot(*db_);
  ASSERT_FALSE(in_memory.tables.at("calls").empty());
  const auto raw_in_memory = store::blocking::count_raw_edges(*db_).value();
  ASSERT_GT(raw_in_memory, 4u);
  Call overflow{.force = true};
  overflow.extra.streaming.ram_edge_cap = 2;  // the third file's edges no longer fit
  ASSERT_TRUE(index(db_, overflow));
  expect_same(snapshot(*db_), in_memory, "overflow");
  // Both paths leave every raw edge in the table, once.
  EXPECT_EQ(store::blocking::count_raw_edges(*db_).value(), raw_in_memory);
}

TEST_F(RunTest, ModeChoiceTable) {
  struct Case {
    std::string name;
    bool seed;  // an earlier run stored the tree
    std::function<void(RunTest&)> before;
    bool force;
    RunMode mode;
    std::string log_line;
    std::optional<bool> is_rebuild;  // of "started"; none: no "started" event
    bool stage_counters;             // the rebuild's counters are in the outcome
  };
  const std::vector<Case> cases = {
      {"first run", false, [](RunTest&) {}, false, RunMode::FirstRun, "first run — full rebuild", false,
       true},
      {"first run, forced", false, [](RunTest&) {}, true, RunMode::FirstRun, "first run — full rebuild", true,
       true},
      {"forced", true, [](RunTest&) {}, true, RunMode::ForcedRebuild, "forced full rebuild", true, true},
      {"edit", true, [](RunTest& t) { write(fs::path(t.root_) / "a.py", "def a():\n    return 2\n"); }, false,
       RunMode::Incremental, "incremental index", false, false},
      {"nothing", true, [](RunTest&) {}, false, RunMode::NoChange, "", std::nullopt, false},
      {"marker gone", true,
       [](RunTest& t) { ASSERT_TRUE(store::blocking::delete_index_meta(*t.db_, EDGES_RESOLVED)); }, false,
       RunMode::Replay, "edges_resolved marker absent", std::nullopt, false},
      {"rebuild unfinished", true,
       [](RunTest& t) { ASSERT_TRUE(store::blocking::set_index_meta(*t.db_, REBUILD_IN_PROGRESS, "1")); },
       false, RunMode::RecoveryRebuild, "rebuild_in_progress marker present", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::blocking::delete_all_data(*db_));
    ASSERT_TRUE(store::blocking::delete_index_meta(*db_, REBUILD_IN_PROGRESS));
    write(fs::path(root_) / "a.py", "def a():\n    return b()\n\ndef b():\n    return 1\n");
    if (c.seed) {
      ASSERT_TRUE(index(db_, {}));
    }
    c.before(*this);
    std::optional<EventBus> bus = new_event_bus();
    auto rx = subscribe_events(*bus);
    RunMode mode{};
    log::ScopedCapture capture("orvaned=info");
    auto out = index(db_, Call{.force = c.force}, &mode, bus);
    const auto logged = capture.take();
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(mode, c.mode);
    if (!c.log_line.empty()) {
      EXPECT_NE(logged.find(c.log_line), std::string::npos) << logged;
    }
    std::optional<bool> started;
    bus.reset();  // the receiver closes once the last sender is gone
    run([&]() -> Task<void> {
      for (;;) {
        auto got = co_await rx.recv();
        auto* e = std::get_if<IndexEvent>(&got);
        if (e == nullptr) break;
        if (auto* s = std::get_if<IndexEvent::Started>(&e->kind)) started = s->is_rebuild;
      }
    });
    EXPECT_EQ(started, c.is_rebuild);
    EXPECT_EQ(out->counters.chunks > 0, c.stage_counters);
    EXPECT_EQ(out->indexed_files, 1u);
  }
}

TEST_F(RunTest, PagesAndBatchesOfBothDrivers) {
  // Raw edges from `files` caller files, `per_file` each, all calling one symbol `t`.
  struct Case {
    std::size_t files, per_file;
    std::vector<std::size_t> scan_pages;  // sizes of the Phase 2 pages of the table, in key order
    std::vector<std::size_t> edge_pages;  // sizes of the incremental pages of raw edges (whole files)
  };
  static_assert(PHASE2_PAGE_EDGES == 8192);
  const Case cases[] = {
      {257, 1, {257}, {257}},
      {1, 512, {512}, {512}},
      {3, 342, {1026}, {684, 342}},
      {2, 511, {1022}, {1022}},
      {1100, 1, {1100}, {512, 512, 76}},
      {16, 512, {8192}, {512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512}},
      {20, 410, {8192, 8}, {820, 820, 820, 820, 820, 820, 820, 820, 820, 820}},
      {0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files x " + std::to_string(c.per_file));
    ASSERT_TRUE(store::blocking::delete_all_data(*db_));
    ASSERT_TRUE(store::blocking::upsert_symbol_rows(
        *db_, {store::SymbolRow{"t.py::t", "t", "function", "t.py", 1, 2}}));
    std::vector<store::RawEdgeRecord> edges;
    std::vector<std::string> files;
    for (std::size_t f = 0; f < c.files; ++f) {
      files.push_back("c" + std::to_string(1000 + f) + ".py");
      for (std::size_t i = 0; i < c.per_file; ++i) {
        edges.push_back(store::RawEdgeRecord{files.back(), "m", files.back() + "::m", "t", "calls",
                                             static_cast<std::uint32_t>(i + 1), std::nullopt});
      }
    }
    ASSERT_TRUE(store::blocking::insert_raw_edge_rows(*db_, edges));

    // The table's pages: every edge once, in key order, the cursor moving past the last one.
    std::vector<std::size_t> scan_pages;
    std::string cursor;
    std::size_t scanned = 0;
    for (;;) {
      auto page = store::blocking::raw_edge_scan_page(*db_, cursor, PHASE2_PAGE_EDGES);
      ASSERT_TRUE(page) << page.error().full();
      if (page->edges.empty()) break;
      ASSERT_GT(page->last_key, cursor);
      scan_pages.push_back(page->edges.size());
      scanned += page->edges.size();
      for (const auto& e : page->edges) EXPECT_EQ(e.to_name, "t");
      cursor = page->last_key;
    }
    EXPECT_EQ(scan_pages, c.scan_pages);
    EXPECT_EQ(scanned, edges.size());

    std::vector<std::size_t> edge_pages;
    std::set<std::string> keys;
    for (std::size_t next = 0; next < files.size();) {
      auto page = store::blocking::raw_edge_page(*db_, files, next, INCREMENTAL_PAGE_ROWS);
      ASSERT_TRUE(page);
      ASSERT_GT(page->next_file, next) << "a page must move on";
      edge_pages.push_back(page->edges.size());
      // A page holds exactly the edges of the files it went past, each file's by key.
      std::vector<std::string> page_files(files.begin() + static_cast<std::ptrdiff_t>(next),
                                          files.begin() + static_cast<std::ptrdiff_t>(page->next_file));
      std::size_t from_files = 0;
      for (const auto& f : page_files) {
        from_files += (*db_).count_eq("raw_edge", "from_file", store::engine::Value(f)).value();
      }
      EXPECT_EQ(page->edges.size(), from_files);
      for (std::size_t i = 0; i < page->edges.size(); ++i) {
        const auto& r = page->edges[i];
        EXPECT_TRUE(keys.insert(r.key).second) << "a row came twice";
        EXPECT_NE(std::find(page_files.begin(), page_files.end(), r.edge.from_file), page_files.end());
        if (i > 0 && page->edges[i - 1].edge.from_file == r.edge.from_file) {
          EXPECT_LT(page->edges[i - 1].key, r.key);
        }
      }
      next = page->next_file;
    }
    EXPECT_EQ(edge_pages, c.edge_pages);
    EXPECT_EQ(keys.size(), edges.size());
    // The count from the index alone: the listed files' edges, none for a file without any or
    // for a name that only begins another file's.
    EXPECT_EQ(store::blocking::raw_edge_count_of_files(*db_, files).value(), edges.size());
    std::vector<std::string> half(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(files.size() / 2));
    half.push_back("none.py");
    half.push_back("c1000.p");
    EXPECT_EQ(store::blocking::raw_edge_count_of_files(*db_, half).value(), (files.size() / 2) * c.per_file);

    // Both drivers write one relation per raw edge, whatever the page and batch boundaries.
    Status st = ok();
    run([&]() -> Task<void> {
      auto t = resolve_edges_phase2(root_, db_, std::nullopt);
      st = co_await std::move(t);
    });
    ASSERT_TRUE(st) << st.error().full();
    EXPECT_EQ((*db_).count("calls").value(), edges.size());
    EXPECT_EQ(meta(EDGES_RESOLVED), "1");
    const auto from_table = table_rows(*db_, "calls");
    run([&]() -> Task<void> {
      // The task keeps a reference to the pipeline: it must outlive the task, not the statement.
      const IndexPipeline p = pipeline();
      auto t = resolve_edges_incremental(p, db_, files, {});
      st = co_await std::move(t);
    });
    ASSERT_TRUE(st) << st.error().full();
    EXPECT_EQ(table_rows(*db_, "calls"), from_table);
  }
}

// The resolution of a list of files as incremental runs first paged it: pages of
// INCREMENTAL_PAGE_ROWS raw edges in record-key order across all the files, each page resolved
// against the symbols of the names it calls.
std::vector<store::CallRow> key_paged_resolution(const store::engine::Database& db,
                                                 const std::vector<std::string>& files) {
  using store::engine::find_field;
  std::vector<std::pair<std::string, store::RawEdgeRecord>> all;
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (!seen.insert(f).second) continue;
    auto rows = db.select_eq("raw_edge", "from_file", store::engine::Value(f));
    EXPECT_TRUE(rows);
    if (!rows) return {};
    for (auto& r : *rows) {
      auto text = [&](std::string_view name) { return *find_field(r.fields, name)->get_if<std::string>(); };
      store::RawEdgeRecord e{
          text("from_file"),
          text("from_name"),
          text("from_fqn"),
          text("to_name"),
          text("kind"),
          static_cast<std::uint32_t>(*find_field(r.fields, "line")->get_if<std::int64_t>()),
          std::nullopt};
      if (const auto* v = find_field(r.fields, "import_path"); v && v->get_if<std::string>()) {
        e.import_path = *v->get_if<std::string>();
      }
      all.emplace_back(r.id.key, std::move(e));
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<store::CallRow> out;
  for (std::size_t at = 0; at < all.size(); at += INCREMENTAL_PAGE_ROWS) {
    const std::size_t end = std::min(all.size(), at + INCREMENTAL_PAGE_ROWS);
    std::set<std::string> names;
    for (std::size_t i = at; i < end; ++i) names.insert(all[i].second.to_name);
    auto rows = store::blocking::find_symbols_by_names_with_pos(db, {names.begin(), names.end()});
    EXPECT_TRUE(rows);
    if (!rows) return {};
    const SymbolNameMap map = build_symbol_name_map(*rows);
    for (std::size_t i = at; i < end; ++i) {
      const auto& e = all[i].second;
      if (const auto* t = pick_target_symbol(map.find(e.to_name), e.from_file, e.import_path)) {
        ResolvedEdge r = resolved_edge(e, *t);
        out.push_back(store::CallRow{r.in, r.out, r.line, r.in_file, r.out_file, r.in_name, r.out_name});
      }
    }
  }
  return out;
}

// Many pages of raw edges in Python and JavaScript: names defined in many files (the fallback and
// same-directory rules), imports, generated files, calls of names defined nowhere. A later
// generation rewrites a sixth of the Python files and a third of the JavaScript ones.
void make_paged_fixture(const fs::path& root, int generation) {
  for (int f = 0; f < 64; ++f) {
    if (generation > 0 && f % 6 != 1) continue;
    const std::string dir = "pkg" + std::to_string(f % 4);
    const std::string me = "m" + std::to_string(f);
    const std::string next = "m" + std::to_string((f + 1) % 64);
    std::string text = "from pkg" + std::to_string((f + 1) % 4) + "." + next + " import " + next + "_f0\n\n";
    for (int k = 0; k < 12; ++k) {
      text += "def " + me + "_f" + std::to_string(k) + "():\n";
      text += "    common()\n";
      text += "    " + next + "_f0()\n";
      text += "    " + me + "_f" + std::to_string((k + 1 + generation) % 12) + "()\n";
      text += "    nowhere_" + std::to_string(k) + "()\n";
      text += "    shared_" + std::to_string((k + f + generation) % 7) + "()\n\n";
    }
    if (f % 5 == generation % 5) text += "def common():\n    return shared_1()\n";
    if (f % 3 == 0) text += "def shared_" + std::to_string(f % 7) + "():\n    return common()\n";
    write(root / dir / (me + ".py"), text);
  }
  if (generation == 0) {
    write(root / "gen/api_pb2.py", "def common():\n    return 0\n\ndef shared_2():\n    return common()\n");
  }
  for (int f = 0; f < 8; ++f) {
    if (generation > 0 && f % 3 != 1) continue;
    std::string text = "import { load } from './w" + std::to_string((f + 1) % 8) + "';\n";
    for (int k = 0; k < 20; ++k) {
      text += "function w" + std::to_string(f) + "_" + std::to_string(k) + "() { load(); common(); w" +
              std::to_string(f) + "_" + std::to_string((k + generation) % 20) + "(); }\n";
    }
    text += "export function load() { return " + std::to_string(f + generation) + "; }\n";
    write(root / "web" / ("w" + std::to_string(f) + ".js"), text);
  }
}

TEST_F(RunTest, IncrementalResolutionMatchesKeyPagingAndAFullRebuild) {
  make_paged_fixture(root_, 0);
  ASSERT_TRUE(index(db_, {}));
  const std::uint64_t raw_edges = (*db_).count("raw_edge").value();
  ASSERT_GT(raw_edges, 8 * INCREMENTAL_PAGE_ROWS) << "the fixture must span many pages";

  // An incremental run after edits that move definitions and calls across the tree.
  make_paged_fixture(root_, 1);
  RunMode mode{};
  auto out = index(db_, {}, &mode);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(mode, RunMode::Incremental);
  const auto calls = table_rows(*db_, "calls");
  ASSERT_GT(calls.size(), 4 * INCREMENTAL_PAGE_ROWS);
  EXPECT_EQ(calls, oracle().tables.at("calls"));

  // A resolve set of every file, listed out of order and some twice, gives what key paging gives.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.rbegin(), files.rend());
  files.insert(files.end(), files.begin(), files.begin() + 5);
  Status st = ok();
  run([&]() -> Task<void> {
    const IndexPipeline p = pipeline();
    auto t = resolve_edges_incremental(p, db_, files, {});
    st = co_await std::move(t);
  });
  ASSERT_TRUE(st) << st.error().full();
  const auto paged_now = table_rows(*db_, "calls");
  EXPECT_EQ(paged_now, calls);
  const auto reference = key_paged_resolution(*db_, files);
  ASSERT_TRUE(store::blocking::delete_all_calls(*db_));
  ASSERT_TRUE(store::blocking::insert_call_rows(*db_, reference));
  EXPECT_EQ(table_rows(*db_, "calls"), paged_now);
}

// A dense call graph: every file calls functions of many others, some names are defined in
// several files (same directory, imports, a generated file), some nowhere. Generation g moves the
// calls of a file and may move its definitions.
std::string dense_file(int f, int g, int files) {
  const std::string dir = "d" + std::to_string(f % 5);
  std::string text;
  const int imported = (f * 3 + g + 1) % files;
  text += "from d" + std::to_string(imported % 5) + ".n" + std::to_string(imported) + " import fn" +
          std::to_string(imported) + "_0\n\n";
  for (int k = 0; k < 4; ++k) {
    text += "def fn" + std::to_string(f) + "_" + std::to_string((k + g) % 6) + "():\n";
    for (int t = 0; t < 6; ++t) {
      const int other = (f * 7 + k * 13 + t * 29 + g * 5 + 1) % files;
      text += "    fn" + std::to_string(other) + "_" + std::to_string((t + k) % 6) + "()\n";
    }
    text += "    dense_shared_" + std::to_string((f + k + g) % 9) + "()\n";
    text += "    undefined_" + std::to_string(k) + "()\n\n";
  }
  if ((f + g) % 4 == 0) text += "def dense_shared_" + std::to_string((f + g) % 9) + "():\n    return 0\n";
  return text;
}

TEST_F(RunTest, DenseCallGraphAfterEditsEqualsAFreshRebuild) {
  constexpr int kFiles = 90;
  const fs::path root(root_);
  auto path_of = [&](int f) {
    return root / ("d" + std::to_string(f % 5)) / ("n" + std::to_string(f) + ".py");
  };
  for (int f = 0; f < kFiles; ++f) write(path_of(f), dense_file(f, 0, kFiles));
  write(root / "gen/api_pb2.py", "def dense_shared_3():\n    return fn1_1()\n");
  ASSERT_TRUE(index(db_, {}));
  ASSERT_GT((*db_).count("calls").value(), 1500u) << "the graph must be dense";

  struct Step {
    std::string name;
    std::function<void()> edit;
    std::optional<std::vector<FileChange>> changes;  // a watcher's list, else the run walks
  };
  const std::vector<Step> steps = {
      {"one file calls others", [&] { write(path_of(17), dense_file(17, 1, kFiles)); }},
      {"a new file nobody calls, calling two names (looked up, not every symbol loaded)",
       [&] { write(root / "d1/lonely.py", "def lonely_fn():\n    fn5_1()\n    dense_shared_2()\n"); }},
      {"a fifth of the files rewritten",
       [&] {
         for (int f = 0; f < kFiles; f += 5) write(path_of(f), dense_file(f, 2, kFiles));
       }},
      {"files deleted, added and renamed",
       [&] {
         fs::remove(path_of(3));
         fs::remove(path_of(44));
         write(root / "d0/extra.py",
               "def fn3_0():\n    return fn44_1()\n\ndef dense_shared_4():\n    fn8_2()\n");
         fs::rename(path_of(61), root / "d4/renamed.py");
         fs::remove(root / "gen/api_pb2.py");
       }},
      {"most files rewritten",
       [&] {
         for (int f = 0; f < kFiles; ++f) {
           if (f != 3 && f != 44 && f != 61 && f % 7 != 0) write(path_of(f), dense_file(f, 3, kFiles));
         }
       }},
      {"a watcher list of one file", [&] { write(path_of(22), dense_file(22, 4, kFiles)); },
       std::vector<FileChange>{{path_of(22).string(), ChangeKind::Modified}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    RunMode mode{};
    log::ScopedCapture capture("orvaned::indexing::pipeline=info");
    auto out = index(db_, {.changes = step.changes}, &mode);
    const std::string logged = capture.take();
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(mode, RunMode::Incremental);
    const bool lonely = step.name.starts_with("a new file nobody calls");
    EXPECT_NE(logged.find(lonely ? "whole_symbol_map=false" : "whole_symbol_map=true"), std::string::npos)
        << logged;
    // A set of most raw edges rewrites the table; a small one goes through the indexes.
    if (lonely || step.name == "most files rewritten") {
      EXPECT_NE(logged.find(lonely ? "rewrite_all_calls=false" : "rewrite_all_calls=true"), std::string::npos)
          << logged;
    }
    EXPECT_EQ(store::blocking::get_index_meta(*db_, EDGES_RESOLVED).value(), "1");
    EXPECT_TRUE(store::blocking::call_degrees_current(*db_).value());
    for (const auto& [index, field] : store::blocking::CALLS_INDEXES) {
      (void)field;
      EXPECT_TRUE((*db_).catalogue()->table("calls")->index(index) != nullptr) << index;
    }
    const auto want = oracle();
    ASSERT_GT(want.tables.at("calls").size(), 1000u);
    expect_same(snapshot(*db_), want, step.name);
  }
}

// Thousands of files call the helpers of one file. A touch of that file (new time, same bytes), a
// rewrite with the same bytes, and edits that move, add and remove its definitions: after each
// incremental run the index equals a fresh rebuild, stamps included, and a file whose content did
// not change pulls no other file into the resolve set.
TEST_F(RunTest, ManyCallersOfOneFileAfterTouchesAndEditsEqualAFreshRebuild) {
  constexpr int kCallers = 2000;
  const fs::path root(root_);
  const fs::path helpers = root / "lib/helpers.py";
  const std::string first = "def helper():\n    return 1\n\ndef other():\n    return helper()\n";
  write(helpers, first);
  // A generated file defines `helper` too: the fallback rule must keep choosing the hand-written one.
  write(root / "gen/helpers_pb2.py", "def helper():\n    return 0\n");
  for (int i = 0; i < kCallers; ++i) {
    write(root / ("c" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".py"),
          "def f" + std::to_string(i) + "():\n    helper()\n    other()\n    f" +
              std::to_string((i + 1) % kCallers) + "()\n");
  }
  ASSERT_TRUE(index(db_, {}));
  ASSERT_GE((*db_).count("calls").value(), 3u * kCallers);

  auto touch = [](const fs::path& p) {
    static std::int64_t next = 1'800'000'000;
    next += 10;
    struct timespec times[2] = {{static_cast<time_t>(next), 0}, {static_cast<time_t>(next), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const fs::path caller = root / "c3/f3.py";
  struct Step {
    std::string name;
    std::function<void()> edit;
    std::size_t resolve_set;  // 0: more than the changed files
  };
  const std::vector<Step> steps = {
      {"touch the helpers' file", [&] { touch(helpers); }, 1},
      {"the same bytes written again", [&] { write(helpers, first); }, 1},
      {"touch the helpers' file and one caller",
       [&] {
         touch(helpers);
         touch(caller);
       },
       2},
      {"a line appended below the definitions", [&] { write(helpers, first + "# the helpers end here\n"); },
       1},
      {"helper moved below other: each name still has its one candidate there",
       [&] { write(helpers, "def other():\n    return helper()\n\n\ndef helper():\n    return 2\n"); }, 1},
      {"other removed, the callers' edges go to no symbol",
       [&] { write(helpers, "def helper():\n    return 3\n"); }, 0},
      {"helper removed: the generated definition takes its callers",
       [&] { write(helpers, "def other():\n    return 4\n"); }, 0},
      {"touch after the edits", [&] { touch(helpers); }, 1},
  };
  // The stored rows (generated keys) of the edges into the helpers' file from the callers no step
  // indexes again.
  auto rows_into_helpers = [&] {
    std::set<std::string> keys;
    const store::engine::Value into(helpers.string()), edited_caller(caller.string());
    auto st = (*db_).scan("calls", [&](store::engine::Record&& r) {
      const auto* out = store::engine::find_field(r.fields, "out_file");
      const auto* in = store::engine::find_field(r.fields, "in_file");
      if (out != nullptr && in != nullptr && *out == into && !(*in == into) && !(*in == edited_caller))
        keys.insert(r.id.key);
      return true;
    });
    EXPECT_TRUE(st) << st.error().full();
    return keys;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto into_before = rows_into_helpers();
    step.edit();
    RunMode mode{};
    log::ScopedCapture capture("orvaned::indexing::pipeline=info");
    auto out = index(db_, {}, &mode);
    const std::string logged = capture.take();
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(mode, RunMode::Incremental);
    // The touched files alone are resolved again; an edit pulls in the callers.
    const std::string unchanged = "unchanged_files=" + std::to_string(step.resolve_set) + " ";
    const std::string set = "resolve_set=" + std::to_string(step.resolve_set) + "\n";
    if (step.resolve_set > 0) {
      EXPECT_NE(logged.find(unchanged), std::string::npos) << logged;
      EXPECT_NE(logged.find(set), std::string::npos) << logged;
      // Nothing the callers' resolution reads changed: their rows into the file (at least one
      // from each caller but the one the steps index again) were never deleted and written again.
      EXPECT_GE(into_before.size(), kCallers - 1u);
      EXPECT_EQ(rows_into_helpers(), into_before);
    } else {
      EXPECT_NE(logged.find("unchanged_files=0 "), std::string::npos) << logged;
      EXPECT_EQ(logged.find("resolve_set=1\n"), std::string::npos) << logged;
    }
    EXPECT_EQ(store::blocking::get_index_meta(*db_, EDGES_RESOLVED).value(), "1");
    const auto want = oracle();
    ASSERT_GE(want.tables.at("calls").size(), 1u * kCallers);
    expect_same(snapshot(*db_), want, step.name);
  }
}

// Two methods of one name in one file: a caller elsewhere resolves to the one listed first, by
// lines. Lines that move keep every caller's edge; a swap or a removal resolves the callers again.
TEST_F(RunTest, SameNamedSymbolsThatSwapPlacesResolveTheirCallersAgain) {
  constexpr int kCallers = 50;
  const fs::path root(root_);
  const fs::path shapes = root / "lib/shapes.py";
  const std::string a = "class A:\n    def run(self):\n        return 1\n";
  const std::string b = "class B:\n    def run(self):\n        return 2\n";
  write(shapes, a + "\n" + b);
  for (int i = 0; i < kCallers; ++i) {
    write(root / "app" / ("f" + std::to_string(i) + ".py"),
          "def f" + std::to_string(i) + "(x):\n    return run(x)\n");
  }
  ASSERT_TRUE(index(db_, {}));
  auto targets = [&] {
    std::multiset<std::string> out;
    auto st = (*db_).scan("calls", [&](store::engine::Record&& r) {
      const auto* to = store::engine::find_field(r.fields, "out");
      if (to != nullptr) out.insert(to->render());
      return true;
    });
    EXPECT_TRUE(st) << st.error().full();
    return out;
  };
  const auto first = targets();
  ASSERT_EQ(first.size(), 1u * kCallers);
  ASSERT_NE(first.begin()->find("A::run"), std::string::npos) << *first.begin();
  struct Step {
    std::string name, text;
    bool callers_again;
    std::string target;  // what every caller's edge names afterwards ("" : no edge)
  };
  const Step steps[] = {
      {"lines inserted above both", "# shapes\n\n" + a + "\n" + b, false, "A::run"},
      {"B moved above A", b + "\n" + a, true, "B::run"},
      {"B's body grows, the order stays",
       "class B:\n    def run(self):\n        x = 2\n        return x\n\n" + a, false, "B::run"},
      {"B removed", a, true, "A::run"},
      {"A renamed", "class C:\n    def run(self):\n        return 1\n", true, "C::run"},
      {"no run left", "class C:\n    def walk(self):\n        return 1\n", true, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    write(shapes, step.text);
    log::ScopedCapture capture("orvaned::indexing::pipeline=info");
    RunMode mode{};
    auto out = index(db_, {}, &mode);
    const std::string logged = capture.take();
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(mode, RunMode::Incremental);
    const bool one = logged.find("resolve_set=1\n") != std::string::npos;
    EXPECT_EQ(one, !step.callers_again) << logged;
    const auto now = targets();
    if (step.target.empty()) {
      EXPECT_TRUE(now.empty());
    } else {
      ASSERT_EQ(now.size(), 1u * kCallers);
      for (const auto& t : now) EXPECT_NE(t.find(step.target), std::string::npos) << t;
    }
    expect_same(snapshot(*db_), oracle(), step.name);
  }
}

TEST(NamesWhoseTargetsDiffer, OneRowPerEdit) {
  // A symbol row as the store renders it: fqn, name, line_start, line_end.
  auto sym = [](std::string fqn, std::string name, int from, int to) {
    return fqn + '\0' + name + '\0' + std::to_string(from) + '\0' + std::to_string(to);
  };
  auto inputs = [](std::vector<std::string> symbols) {
    store::blocking::ResolutionInputs in;
    std::set<std::string> names;
    for (const auto& s : symbols)
      names.insert(s.substr(s.find('\0') + 1, s.find('\0', s.find('\0') + 1) - s.find('\0') - 1));
    in.names.assign(names.begin(), names.end());
    std::sort(symbols.begin(), symbols.end());
    in.symbols = std::move(symbols);
    return in;
  };
  const std::vector<std::string> base = {sym("f::A::run", "run", 1, 3), sym("f::B::run", "run", 5, 7),
                                         sym("f::go", "go", 9, 9)};
  struct Case {
    std::string name;
    std::vector<std::string> before, now, want;
  } cases[] = {
      {"the same rows", base, base, {}},
      {"every line moved down",
       base,
       {sym("f::A::run", "run", 3, 5), sym("f::B::run", "run", 7, 9), sym("f::go", "go", 11, 11)},
       {}},
      {"a body grew",
       base,
       {sym("f::A::run", "run", 1, 4), sym("f::B::run", "run", 6, 8), sym("f::go", "go", 10, 10)},
       {}},
      {"two of one name swap places",
       base,
       {sym("f::B::run", "run", 1, 3), sym("f::A::run", "run", 5, 7), sym("f::go", "go", 9, 9)},
       {"run"}},
      {"one of a name removed", base, {sym("f::A::run", "run", 1, 3), sym("f::go", "go", 9, 9)}, {"run"}},
      {"a name added",
       base,
       [&] {
         auto v = base;
         v.push_back(sym("f::stop", "stop", 11, 12));
         return v;
       }(),
       {"stop"}},
      {"a symbol renamed, its fqn with it",
       base,
       {sym("f::A::run", "run", 1, 3), sym("f::B::run", "run", 5, 7), sym("f::went", "went", 9, 9)},
       {"go", "went"}},
      {"an fqn changed under the same name",
       base,
       {sym("f::A::run", "run", 1, 3), sym("f::C::run", "run", 5, 7), sym("f::go", "go", 9, 9)},
       {"run"}},
      {"ties on the same lines are ordered by fqn either way",
       {sym("f::x1", "x", 2, 2), sym("f::x2", "x", 2, 2)},
       {sym("f::x2", "x", 2, 2), sym("f::x1", "x", 2, 2)},
       {}},
      {"the file's symbols all gone", base, {}, {"go", "run"}},
      {"a row that does not read: every name of both",
       base,
       {[&] {
         std::string bad = sym("f::go", "go", 9, 9);
         return bad.replace(bad.rfind('\0') + 1, std::string::npos, "nine");
       }()},
       {"go", "run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_whose_targets_differ(inputs(c.before), inputs(c.now)), c.want);
  }
}

// The candidate lists as a map of whole rows keeps them: grouped by name, each list stably sorted
// by file bytes, line_start, line_end (ties in load order).
std::map<std::string, std::vector<SymbolPosRow>> reference_lists(const std::vector<SymbolPosRow>& rows) {
  std::map<std::string, std::vector<SymbolPosRow>> out;
  for (const auto& r : rows) out[r.name].push_back(r);
  for (auto& [name, list] : out) {
    (void)name;
    std::stable_sort(list.begin(), list.end(), [](const SymbolPosRow& a, const SymbolPosRow& b) {
      if (a.file != b.file) return a.file < b.file;
      if (a.line_start != b.line_start) return a.line_start < b.line_start;
      return a.line_end < b.line_end;
    });
  }
  return out;
}

// Every list of `map` as whole rows under its name (each name listed once, and found again).
std::map<std::string, std::vector<SymbolPosRow>> lists_of(const SymbolNameMap& map) {
  std::map<std::string, std::vector<SymbolPosRow>> out;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const SymbolCandidates c = map.at(i);
    EXPECT_FALSE(c.empty()) << c.name;
    EXPECT_EQ(map.find(c.name).list.data(), c.list.data()) << c.name;
    auto& list = out[std::string(c.name)];
    EXPECT_TRUE(list.empty()) << "listed twice: " << c.name;
    for (const auto& s : c) {
      list.push_back(
          SymbolPosRow{s.fqn(), std::string(s.file), std::string(c.name), s.line_start, s.line_end});
    }
  }
  return out;
}

// The two candidate maps of an incremental run, every symbol (read straight from the table into
// the map, as Phase 2 reads it) or the symbols of the called names, give each name the list a map
// of whole rows gives it, in the same order, ties (one file, the same lines) included.
TEST_F(RunTest, BothCandidateMapsGiveEachNameTheSameList) {
  make_paged_fixture(root_, 0);
  write(fs::path(root_) / "rs/tie.rs", "impl A { fn load() {} } impl B { fn load() {} }\n");
  ASSERT_TRUE(index(db_, {}));
  auto all = store::blocking::load_all_symbols(*db_);
  ASSERT_TRUE(all) << all.error().full();
  std::set<std::string> names;
  for (const auto& r : *all) names.insert(r.name);
  names.insert("defined_nowhere");
  const auto want = reference_lists(*all);
  std::optional<SymbolNameMap> whole;
  run([&]() -> Task<void> {
    auto t = load_symbol_name_map(db_);
    auto got = co_await std::move(t);
    CO_ASSERT_TRUE(got.has_value());
    whole = std::move(*got);
  });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->candidate_count(), all->size());
  auto looked_up = store::blocking::find_symbols_by_names_with_pos(*db_, {names.begin(), names.end()});
  ASSERT_TRUE(looked_up) << looked_up.error().full();
  const SymbolNameMap by_name = build_symbol_name_map(*looked_up);
  EXPECT_EQ(lists_of(*whole), want);
  EXPECT_EQ(lists_of(by_name), want);
  bool tie_seen = false;
  for (const auto& [name, list] : want) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].file == list[i - 1].file && list[i].line_start == list[i - 1].line_start &&
          list[i].line_end == list[i - 1].line_end) {
        tie_seen = true;
      }
    }
  }
  EXPECT_TRUE(tie_seen) << "the fixture must hold a tie";
  EXPECT_FALSE(by_name.contains("defined_nowhere"));
}

// The compact map against a map of whole rows, on rows that stress its storage: fqns that do not
// begin with their file, empty texts, bytes above 0x7f and NUL inside names and files, files that
// are prefixes of each other, ties, and enough names and long texts to grow every table and block.
TEST(SymbolNameMap, GivesTheListsOfAMapOfWholeRows) {
  const std::string nul("a\0b", 3);
  const std::string long_file = "src/" + std::string(3u << 20, 'x') + ".c";  // beyond one text block
  std::vector<SymbolPosRow> many;
  for (int i = 0; i < 5000; ++i) {
    const std::string file = "d" + std::to_string(i % 37) + "/f" + std::to_string(i % 11) + ".c";
    const std::string name = "n" + std::to_string(i % 1700);
    many.push_back(SymbolPosRow{file + "::" + name, file, name, 1 + i % 5, 2 + i % 3});
  }
  struct Case {
    std::string name;
    std::vector<SymbolPosRow> rows;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {{"a.c::f", "a.c", "f", 3, 4}}},
      {"order: file bytes, then lines, ties in load order",
       {{"b.c::f", "b.c", "f", 1, 2},
        {"a.c::f#2", "a.c", "f", 5, 9},
        {"a.c::f#1", "a.c", "f", 5, 6},
        {"a.c::g", "a.c", "g", 1, 1},
        {"a.c::f#tie1", "a.c", "f", 5, 6},
        {"a.c::f#0", "a.c", "f", -3, 0},
        {"a.c::f#tie2", "a.c", "f", 5, 6}}},
      {"files that are prefixes and non-ASCII bytes",
       {{"a/b.c::f", "a/b.c", "f", 1, 1},
        {"a/b::f", "a/b", "f", 1, 1},
        {"\xc3\xa9.c::f", "\xc3\xa9.c", "f", 1, 1},
        {"z.c::f", "z.c", "f", 1, 1},
        {"A.c::f", "A.c", "f", 1, 1}}},
      {"fqns that do not begin with their file",
       {{"other::f", "a.c", "f", 1, 2},
        {"a.c", "a.c", "f", 1, 3},
        {"a.", "a.c", "f", 1, 4},
        {"", "a.c", "g", 0, 0}}},
      {"empty texts and NUL bytes",
       {{"", "", "", 0, 0},
        {nul + "::" + nul, nul, nul, 1, 1},
        {"a::b", "a", "", 2, 2},
        {std::string("a") + '\0', "a", nul, 3, 3}}},
      {"a text longer than a block",
       {{long_file + "::f", long_file, "f", 1, 2}, {"a.c::f", "a.c", "f", 1, 2}}},
      {"many names and files", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SymbolNameMap map = build_symbol_name_map(c.rows);
    EXPECT_EQ(map.candidate_count(), c.rows.size());
    EXPECT_EQ(lists_of(map), reference_lists(c.rows));
    EXPECT_TRUE(map.find("not a name").empty());
  }
}

// Every stored record spells out its fqn, so records of every nesting level would cost the store
// depth^2: definitions past the recorded depth are left out, their text still chunked.
TEST_F(RunTest, DeeplyNestedFilesCostTheStoreSpaceLinearInTheirSize) {
  struct Case {
    std::string file, open, close;
  };
  const Case cases[] = {
      {"deep.rs", "mod m{fn f(){g();}\n", "}\n"},
      {"deep.java", "class A{void f(){g();}\n", "}\n"},
      {"deep.cs", "class A{void F(){G();}\n", "}\n"},
      {"deep.swift", "struct S{func f(){g()}\n", "}\n"},
  };
  constexpr std::size_t kLevels = 3000;
  std::size_t source_bytes = 0;
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < kLevels; ++i) text += c.open;
    for (std::size_t i = 0; i < kLevels; ++i) text += c.close;
    source_bytes += text.size();
    write(fs::path(root_) / c.file, text);
  }
  log::ScopedCapture warnings("warn");
  ASSERT_TRUE(index(db_, {}));
  const std::string logged = warnings.take();
  std::size_t stored = 0;
  for (const char* table : {"symbol", "raw_edge", "chunk", "calls"}) {
    for (const auto& row : table_rows(*db_, table)) stored += row.size();
  }
  EXPECT_LE(stored, 20 * source_bytes) << stored / source_bytes << " stored bytes per source byte";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (fs::path(root_) / c.file).string();
    EXPECT_GE((*db_).count_eq("symbol", "file", store::engine::Value(path)).value(),
              parsing::MAX_DEFINITION_DEPTH);
    EXPECT_GT((*db_).count_eq("chunk", "file", store::engine::Value(path)).value(), 0u);
    const std::string named = "file=" + path;
    const auto first = logged.find(named);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(named, first + 1), std::string::npos) << "one warning per file";
  }
}

// Liquid has no grammar here: its files are cut into lines as files of no language are, with no
// warning on any run.
TEST_F(RunTest, LiquidFilesAreLineChunkedWithoutAWarning) {
  const std::string source = "{% if user %}\n  <h1>{{ user.name | escape }}</h1>\n{% endif %}\n";
  write(fs::path(root_) / "theme/header.liquid", source);
  write(fs::path(root_) / "theme/footer.liquid", source + "{% render 'links' %}\n");
  log::ScopedCapture warnings("warn");
  ASSERT_TRUE(index(db_, {}));
  write(fs::path(root_) / "theme/header.liquid", source + "<p>{{ 'x' | upcase }}</p>\n");
  RunMode mode{};
  ASSERT_TRUE(index(db_, {}, &mode));
  EXPECT_EQ(mode, RunMode::Incremental);
  EXPECT_EQ(warnings.take(), "");
  std::multiset<std::string> want;
  for (const char* name : {"theme/header.liquid", "theme/footer.liquid"}) {
    const fs::path path = fs::path(root_) / name;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto chunks = parsing::chunk_lines(path.string(), text, {});
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
      want.insert(path.string() + ":" + std::to_string(c.start_line) + "-" + std::to_string(c.end_line));
    }
  }
  EXPECT_EQ(chunk_ids(*db_), want);
  EXPECT_EQ((*db_).count("symbol").value(), 0u);
}

TEST(PickTargetSymbol, OneRowPerRule) {
  auto sym = [](std::string file, std::int64_t line = 1, std::int64_t end = 2) {
    return SymbolPosRow{file + "::f", file, "f", line, end};
  };
  struct Case {
    std::string name;
    std::vector<SymbolPosRow> candidates;
    std::string from;
    std::optional<std::string> import_path;
    std::optional<std::string> want;  // the chosen candidate's file (and first line for ties)
    std::int64_t want_line = 1;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "a.py", std::nullopt, std::nullopt},
      {"same file", {sym("a/x.py"), sym("b/y.py")}, "b/y.py", std::nullopt, "b/y.py"},
      {"fallback: first in file order", {sym("a/x.py"), sym("b/y.py")}, "c/z.py", std::nullopt, "a/x.py"},
      {"fallback prefers hand-written",
       {sym("gen/api.pb.go"), sym("b/y.go")},
       "c/z.go",
       std::nullopt,
       "b/y.go"},
      {"fallback: all generated, first",
       {sym("gen/a.pb.go"), sym("gen/b.pb.go")},
       "c/z.go",
       std::nullopt,
       "gen/a.pb.go"},
      {"same file: lowest line",
       {sym("a.py", 9, 10), sym("a.py", 3, 8), sym("a.py", 3, 4)},
       "a.py",
       std::nullopt,
       "a.py",
       3},
      {"import rule (Python)",
       {sym("pkg/a.py"), sym("util/helpers.py")},
       "main.py",
       "util.helpers",
       "util/helpers.py"},
      {"path suffix: byte order among matches",
       {sym("lib/util/str.h"), sym("src/util/str.h")},
       "src/m.c",
       "util/str.h",
       "lib/util/str.h"},
      {"path suffix: no component boundary needed",
       {sym("a/c.h"), sym("src/myutil/str.h")},
       "m.c",
       "util/str.h",
       "src/myutil/str.h"},
      {"path suffix: none matches, same file then fallback",
       {sym("a/b.h"), sym("m.c")},
       "m.c",
       "util/str.h",
       "m.c"},
      {"same directory, import path text ignored",
       {sym("a/one.c"), sym("b/two.c")},
       "b/main.c",
       "str.h",
       "b/two.c"},
      {"same directory prefers hand-written",
       {sym("b/x.pb.go"), sym("b/y.go")},
       "b/main.go",
       "strs",
       "b/y.go"},
      {"no directory match: fallback", {sym("a/one.c"), sym("c/two.c")}, "b/main.c", "", "a/one.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SymbolNameMap map = build_symbol_name_map(c.candidates);
    const auto* got = pick_target_symbol(map.find("f"), c.from, c.import_path);
    ASSERT_EQ(got != nullptr, c.want.has_value());
    if (got) {
      EXPECT_EQ(got->file, *c.want);
      EXPECT_EQ(got->line_start, c.want_line);
    }
  }
}

TEST(ResolveSet, ChangedThenCallersThenExpansionOnce) {
  struct Case {
    std::vector<std::string> changed, callers, expansion, want;
  } cases[] = {
      {{"a", "b", "a"}, {"c", "b"}, {"d", "c", "e"}, {"a", "b", "a", "c", "d", "e"}},
      {{"x"}, {}, {}, {"x"}},
      {{"x"}, {"y"}, {"y", "x"}, {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_resolve_set(c.changed, c.callers, c.expansion), c.want);
}

}  // namespace
}  // namespace orvane::indexing
