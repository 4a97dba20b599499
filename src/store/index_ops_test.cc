/*
 * Checks the writes, bulk deletes and lookups of the index tables, and the opening of a database
 * that may need a reset. The IndexOpsTest cases each get a new database with the schema applied,
 * write rows through the blocking functions and read them back either through those functions or
 * directly from the engine. The ResetTest cases work on repository paths instead and run
 * coroutines that open databases through a shared handle map, which has to be emptied again after
 * each case.
 */
#include "store/index_ops.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <set>
#include <tuple>

#include "base/base.h"
#include "platform/runtime_test_util.h"
#include "store/call_graph.h"
#include "store/engine/database.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using engine::RecordId;
using engine::Value;
using platform::Task;

// Gives each test its own database directory, so row counts start at zero and a write failure
// injected in one test cannot reach another.
class IndexOpsTest : public ::testing::Test {
 protected:
  // The order matters: the database is opened, then a namespace and database name are selected,
  // and then the schema is applied to that selection. A failed ASSERT in SetUp makes gtest skip
  // the test body, so the tests can use db_ without checking it.
  void SetUp() override {
    auto db = engine::Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = std::move(*db);
    ASSERT_TRUE((*db_).use("orvane", "t"));
    ASSERT_TRUE(apply_schema(*db_));
  }
  // value() throws when the count fails, which gtest reports as a failure of the test.
  std::uint64_t count(std::string_view table) { return (*db_).count(table).value(); }
  // ASSERT macros cannot be used in a function that returns a value, so a missing record is
  // reported with EXPECT and an empty object is returned. Field lookups on that object then find
  // nothing, and a caller that dereferences the lookup needs the record to exist.
  engine::Object get(std::string_view table, std::string key) {
    auto r = (*db_).get(RecordId{std::string(table), std::move(key)});
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : engine::Object{};
  }

  // Declared before db_ because members are destroyed in reverse order: the database goes first,
  // while its directory object is still alive.
  testing::TempDir dir_;
  std::unique_ptr<engine::Database> db_;
};

SymbolRow sym(std::string fqn, std::string name, std::string file,
              std::optional<std::string> parent = std::nullopt) {
  return SymbolRow{std::move(fqn), std::move(name),  "function", std::move(file), 1, 2,
                   std::nullopt,   std::move(parent)};
}

TEST_F(IndexOpsTest, SymbolRowsInsertUpdateAndKeepOnlyPresentFields) {
  ASSERT_TRUE(blocking::upsert_symbol_rows(
      *db_, {sym("a.rs::f", "f", "a.rs"), sym("a.rs::g", "g", "a.rs", "symbol:⟨a.rs::f⟩")}));
  auto f = get("symbol", "a.rs::f");
  // An optional that is unset in the row leaves no field at all in the stored object, rather than
  // a field holding an empty value.
  EXPECT_EQ(engine::find_field(f, "signature"), nullptr);
  EXPECT_EQ(engine::find_field(f, "parent"), nullptr);
  EXPECT_EQ(*engine::find_field(get("symbol", "a.rs::g"), "parent"), Value("symbol:⟨a.rs::f⟩"));

  // A stored fqn is updated in place; twice in one call leaves the later row's fields.
  auto g2 = sym("a.rs::g", "g", "b.rs");
  // The two later versions of g differ in file and line, so the stored row shows which one won.
  g2.line_start = 7;
  auto g3 = sym("a.rs::g", "g", "c.rs");
  g3.line_start = 9;
  ASSERT_TRUE(blocking::upsert_symbol_rows(*db_, {g2, sym("a.rs::h", "h", "a.rs"), g3}));
  EXPECT_EQ(count("symbol"), 3u);
  auto g = get("symbol", "a.rs::g");
  EXPECT_EQ(*engine::find_field(g, "file"), Value("c.rs"));
  EXPECT_EQ(*engine::find_field(g, "line_start"), Value(std::int64_t{9}));
  // The first write gave g a parent and the later rows have none. The old value must not survive
  // the update; whether the field is gone or holds none is left open.
  const Value* parent = engine::find_field(g, "parent");
  EXPECT_TRUE(parent == nullptr || parent->is_none());

  (*db_).inject_write_failure("disk full");
  // The row itself is valid, so the error can come only from the injected failure, and it must
  // keep its I/O kind on the way out.
  auto st = blocking::upsert_symbol_rows(*db_, {sym("a.rs::z", "z", "a.rs")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kIo);
}

// Rows of two files in every table the bulk delete touches.
void fill_two_files(engine::Database& db) {
  // The ASSERT macros here return from this helper alone. The calling test carries on after a
  // failure, and its own count checks then fail as well.
  for (std::string f : {"a.py", "b.py"}) {
    ASSERT_TRUE(blocking::upsert_symbol_rows(db, {sym(f + "::f", "f", f)}));
    ASSERT_TRUE(blocking::insert_chunk_rows(db, {ChunkRecord{f, 1, 2, "x", "", std::nullopt}}));
    ASSERT_TRUE(blocking::insert_raw_edge_rows(db, {RawEdgeRecord{f, "f", f + "::f", "g", "calls", 3, {}}}));
    ASSERT_TRUE(blocking::upsert_file_meta(db, FileMeta{f, 1, 2, "/r", 1, 2}));
    // Each relation row links the file's symbol to itself, so both in_file and out_file name the
    // same file and each file accounts for exactly one row per table.
    for (const char* rel : {"uses", "imports", "contains", "implements"}) {
      ASSERT_TRUE(db.create(rel, engine::Object{{"in", RecordId{"symbol", f + "::f"}},
                                                {"out", RecordId{"symbol", f + "::f"}},
                                                {"in_file", f},
                                                {"out_file", f}}));
    }
  }
  // One call from b into a: deleting a removes it through its out_file.
  ASSERT_TRUE(blocking::insert_call_rows(db, {CallRow{"b.py::f", "a.py::f", 4, "b.py", "a.py", "f", "f"}}));
  // An index_meta row belongs to no file; DeleteAllKeepsIndexMeta uses it to see that a full wipe
  // leaves it alone.
  ASSERT_TRUE(blocking::set_index_meta(db, "k", "v"));
}

TEST_F(IndexOpsTest, BulkDeleteRemovesEveryRowOfTheListedFilesOnly) {
  fill_two_files(*db_);
  // An empty list must delete nothing rather than everything; the single call row still being
  // there shows that.
  ASSERT_TRUE(blocking::delete_files_data_bulk(*db_, {}));
  EXPECT_EQ(count("calls"), 1u);
  ASSERT_TRUE(blocking::delete_files_data_bulk(*db_, {"a.py"}));
  for (const char* t :
       {"symbol", "chunk", "raw_edge", "file_meta", "uses", "imports", "contains", "implements"}) {
    // Two rows were written per table, one for each file, so one must remain after a.py is
    // deleted.
    EXPECT_EQ(count(t), 1u) << t;
  }
  EXPECT_EQ(count("calls"), 0u);
  // The counts alone do not say which file survived, so the remaining symbol is looked up by its
  // file.
  auto left = (*db_).select_eq("symbol", "file", Value("b.py"));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

TEST_F(IndexOpsTest, DeleteAllKeepsIndexMeta) {
  fill_two_files(*db_);
  ASSERT_TRUE(blocking::delete_all_data(*db_));
  for (const char* t :
       {"calls", "symbol", "chunk", "raw_edge", "file_meta", "uses", "imports", "contains", "implements"}) {
    EXPECT_EQ(count(t), 0u) << t;
  }
  EXPECT_EQ(blocking::get_index_meta(*db_, "k").value(), std::optional<std::string>("v"));
}

TEST_F(IndexOpsTest, FailedDeletesCarryTheirFirstStepLabel) {
  fill_two_files(*db_);
  (*db_).inject_write_failure("disk full");
  auto bulk = blocking::delete_files_data_bulk(*db_, {"a.py"});
  ASSERT_FALSE(bulk);
  // The label names the step that failed, followed by the cause. Both deletes report the calls
  // table, which pins it as the first step of each. The one injection is expected to fail both
  // operations.
  EXPECT_EQ(bulk.error().full(), "bulk delete calls: disk full");
  auto all = blocking::delete_all_data(*db_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().full(), "delete all calls: disk full");
}

TEST_F(IndexOpsTest, FindSymbolsByNamesGivesEachMatchOnce) {
  ASSERT_TRUE(blocking::upsert_symbol_rows(
      *db_, {sym("a.go::Run", "Run", "a.go"), sym("b.go::T::Run", "Run", "b.go"),
             sym("b.go::Stop", "Stop", "b.go"), sym("c.go::other", "other", "c.go")}));
  // Stop is asked for twice and one name has no symbol. The result is one Stop row plus two Run
  // rows, so neither the repeat nor the miss adds anything.
  auto rows = blocking::find_symbols_by_names_with_pos(*db_, {"Stop", "Run", "Stop", "missing"});
  ASSERT_TRUE(rows) << rows.error().full();
  ASSERT_EQ(rows->size(), 3u);
  // Stop was requested first, so its row must lead. The two Run rows are compared as a set because
  // their order between themselves is not fixed here.
  EXPECT_EQ((*rows)[0], (SymbolPosRow{"b.go::Stop", "b.go", "Stop", 1, 2}));
  std::set<std::string> runs{(*rows)[1].fqn, (*rows)[2].fqn};
  EXPECT_EQ(runs, (std::set<std::string>{"a.go::Run", "b.go::T::Run"}));
}

// The callers of a set of names come from the called-name index; a database written before the
// index existed answers the same from a scan, and gets the index at its next schema application.
TEST_F(IndexOpsTest, CallerFilesOfNamesFromTheIndexAndWithoutIt) {
  // Three files times three names, less the one skipped pair, gives 8 pairs; with three lines each
  // that makes 24 edges. Files are inserted out of order, b.go before a.go, so sorted answers
  // cannot come from insertion order.
  std::vector<RawEdgeRecord> edges;
  for (const char* file : {"b.go", "a.go", "c/d.go"}) {
    for (const char* to : {"Run", "Runner", "Stop"}) {
      // c/d.go calls Runner but not Run. If a lookup of Run matched by prefix, this file would
      // wrongly appear in the answer.
      if (std::string_view(file) == "c/d.go" && std::string_view(to) == "Run") continue;
      // Repeating each call on three lines means a file must be reported once however many of its
      // edges match.
      for (std::uint32_t line = 1; line <= 3; ++line) {
        edges.push_back(
            RawEdgeRecord{file, "main", std::string(file) + "::main", to, "calls", line, std::nullopt});
      }
    }
  }
  ASSERT_TRUE(blocking::insert_raw_edge_rows(*db_, edges));
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> files;
  };
  // The expected files are sorted and free of duplicates, even when a name is repeated. Ru is a
  // prefix of two stored names and must match neither, and an empty name list gives an empty
  // answer.
  const Case cases[] = {
      {{"Run"}, {"a.go", "b.go"}},
      {{"Stop", "Run", "Stop"}, {"a.go", "b.go", "c/d.go"}},
      {{"Ru"}, {}},
      {{"missing"}, {}},
      {{}, {}},
  };
  // SetUp has already created the index, so the pass without it comes first and removes it. The
  // second pass applies the schema again, which must bring the index back over the rows already
  // stored.
  for (const bool indexed : {false, true}) {
    if (!indexed) {
      ASSERT_TRUE(
          (*db_).apply(engine::ddl::RemoveIndex{"raw_edge", blocking::RAW_EDGE_TO_NAME_INDEX, false}));
    } else {
      ASSERT_TRUE(apply_schema(*db_));
      ASSERT_NE((*db_).catalogue()->table("raw_edge")->index(blocking::RAW_EDGE_TO_NAME_INDEX), nullptr);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(indexed) + " " + std::to_string(c.names.size()));
      auto files = blocking::raw_edge_files_calling(*db_, c.names);
      ASSERT_TRUE(files) << files.error().full();
      EXPECT_EQ(*files, c.files);
    }
  }
}

// What resolution reads of a file: equal after the same rows are written again, different after a
// symbol moves or an edge changes; the calls into a set of files come only from outside it.
TEST_F(IndexOpsTest, ResolutionInputsAndCallsIntoFiles) {
  // Deleting first clears the symbols and the raw edge of the previous call, so each call leaves
  // exactly two symbols and one edge. A failed ASSERT inside the lambda leaves the lambda, not the
  // test.
  auto write_file = [&](std::int64_t line_start, std::uint32_t edge_line) {
    ASSERT_TRUE(blocking::delete_files_data_bulk(*db_, {"a.go"}));
    SymbolRow s = sym("a.go::Run", "Run", "a.go");
    s.line_start = line_start;
    ASSERT_TRUE(blocking::upsert_symbol_rows(*db_, {s, sym("a.go::Stop", "Stop", "a.go")}));
    ASSERT_TRUE(blocking::insert_raw_edge_rows(
        *db_, {RawEdgeRecord{"a.go", "Run", "a.go::Run", "Stop", "calls", edge_line, std::nullopt}}));
  };
  write_file(1, 4);
  auto first = blocking::resolution_inputs_of(*db_, {"a.go", "none.go"});
  ASSERT_TRUE(first) << first.error().full();
  // Results match the request by position: a.go is entry 0, and none.go, which has no rows, still
  // gets an entry equal to a default one.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].names, (std::vector<std::string>{"Run", "Stop"}));
  EXPECT_EQ((*first)[0].raw_edges.size(), 1u);
  EXPECT_EQ((*first)[1], blocking::ResolutionInputs{});
  struct Case {
    std::int64_t line_start;
    std::uint32_t edge_line;
    bool same;
  };
  for (const auto& c : {Case{1, 4, true}, Case{2, 4, false}, Case{1, 5, false}}) {
    write_file(c.line_start, c.edge_line);
    auto now = blocking::resolution_inputs_of(*db_, {"a.go"});
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)[0] == (*first)[0], c.same) << c.line_start << " " << c.edge_line;
  }

  // For the set of a.go and b.go, the first two calls stay inside it, the third enters it from
  // c.go and the fourth leaves it. Only the third should be returned.
  ASSERT_TRUE(blocking::insert_call_rows(
      *db_, {CallRow{"b.go::main", "a.go::Run", 3, "b.go", "a.go", "b.go::main", "a.go::Run"},
             CallRow{"a.go::Run", "a.go::Stop", 4, "a.go", "a.go", "a.go::Run", "a.go::Stop"},
             CallRow{"c.go::x", "b.go::main", 9, "c.go", "b.go", std::nullopt, std::nullopt},
             CallRow{"b.go::main", "c.go::x", 2, "b.go", "c.go", "b.go::main", "c.go::x"}}));
  // a.go is listed twice to show that a repeated file does not change the answer.
  auto into = blocking::calls_into(*db_, {"a.go", "b.go", "a.go"});
  ASSERT_TRUE(into) << into.error().full();
  EXPECT_EQ(into->callers, (std::vector<std::string>{"c.go"}));
  ASSERT_EQ(into->edges.size(), 1u);
  const CallRow& e = into->edges[0];
  EXPECT_EQ(std::tie(e.in_fqn, e.out_fqn, e.line, e.in_file, e.out_file),
            std::make_tuple(std::string("c.go::x"), std::string("b.go::main"), std::int64_t{9},
                            std::string("c.go"), std::string("b.go")));
  // The stored call had neither name, and reading it back must keep them unset rather than turn
  // them into empty strings.
  EXPECT_FALSE(e.in_name);
  EXPECT_FALSE(e.out_name);
}

// Only a complete pair is removed, and just the outermost one: a bracket on one side alone stays,
// and doubled brackets lose a single layer.
TEST(StripIdBrackets, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"⟨a.rs::f⟩", "a.rs::f"}, {"⟨⟩", ""}, {"a.rs::f", "a.rs::f"}, {"⟨a", "⟨a"}, {"a⟩", "a⟩"},
      {"⟨⟨x⟩⟩", "⟨x⟩"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_id_brackets(c.in), c.out) << c.in;
}

TEST_F(IndexOpsTest, RawEdgesRoundTripWithAndWithoutImportPath) {
  const RawEdgeRecord with{"a.go", "main", "a.go::main", "Run", "calls", 5, "pkg/x"};
  const RawEdgeRecord without{"a.go", "main", "a.go::main", "Stop", "calls", 6, std::nullopt};
  ASSERT_TRUE(blocking::insert_raw_edge_rows(*db_, {with, without}));
  auto rows = blocking::get_raw_edges_from_file(*db_, "a.go");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Either order is accepted, so the test relies on the contents of the two records and not on how
  // the edges are sorted.
  EXPECT_TRUE(((*rows)[0] == with && (*rows)[1] == without) || ((*rows)[1] == with && (*rows)[0] == without));
}

class ResetTest : public testing::RuntimeFixture {
 protected:
  // Stops the schema migration of each repository a test opened before the handles are dropped, so
  // that no migration is left running on a database being released. The keys are normalized here
  // because tests record plain repository paths.
  void TearDown() override {
    run([this]() -> Task<void> {
      for (const auto& k : keys_) co_await stop_schema_migration(repo_key::normalize_repo_path(k));
    });
    handles_->try_write().value()->clear();
  }
  // Replaces the sleep used while opening with a coroutine that finishes at once, so waits made
  // through this hook take no real time.
  ResetHooks instant() {
    ResetHooks h;
    h.open.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    return h;
  }
  testing::TempDir dir_;
  SharedDbHandleMap handles_ = std::make_shared<DbHandleMap>();
  // Tests add each repository path before opening it, so TearDown covers it even when the test
  // fails midway.
  std::vector<std::string> keys_;
};

TEST_F(ResetTest, CorruptDatabaseIsResetAndReopened) {
  const std::string repo = "/work/corrupt";
  keys_.push_back(repo);
  // Must name the same repository and generation 0 as the later open, or the damaged record would
  // sit in a directory that is not looked at.
  const auto dir = index_generation_dir(dir_.path(), repo_key::normalize_repo_path(repo), 0);
  {
    std::filesystem::create_directories(dir);
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, dir.string(), &raw).ok());
    // Owning the raw handle closes RocksDB at the end of this block. RocksDB locks its directory
    // while open, so the open below would otherwise fail on the lock instead of on the damaged
    // record.
    std::unique_ptr<rocksdb::DB> db(raw);
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "CTchunk", "\xff\xff garbage").ok());
  }
  run([&]() -> Task<void> {
    auto out = co_await open_db_with_reset(handles_, dir_.path(), repo, 0, instant());
    // EXPECT is used because ASSERT expands to a plain return, which a coroutine may not contain.
    // The condition below therefore repeats the check before using the result.
    EXPECT_TRUE(out && out->reset) << (out ? "opened without a reset" : out.error().full());
    if (out && out->reset) {
      EXPECT_EQ((*out->db).count("chunk").value(), 0u);
    }
  });
}

TEST_F(ResetTest, HealthyAndRefusedOpensAreNeverReset) {
  const std::string a = "/work/my-app";
  const std::string b = "/work/my_app";  // the same directory name as `a`
  keys_ = {a, b};
  run([&]() -> Task<void> {
    auto first = co_await open_db_with_reset(handles_, dir_.path(), a, 0, instant());
    // The coroutine form of ASSERT: it has to stop here, since everything after it dereferences
    // the first open's result.
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->reset);
    const OpenedDb* opened = &*first;
    EXPECT_TRUE(blocking::set_index_meta(*opened->db, "k", "kept"));
    // The first database is still open and registered in handles_ when the second path, which maps
    // to the same directory, is tried. The open must be refused rather than answered with a reset.
    auto second = co_await open_db_with_reset(handles_, dir_.path(), b, 0, instant());
    EXPECT_FALSE(second.has_value());
    // The refusal removed nothing: the first repository's data is still there.
    EXPECT_EQ(blocking::get_index_meta(*opened->db, "k").value(), std::optional<std::string>("kept"));
    EXPECT_TRUE(std::filesystem::exists((*opened->db).dir()));
  });
}

}  // namespace
}  // namespace orvane::store
