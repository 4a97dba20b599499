/*
 * Runs `apply_schema` against real databases in a temporary directory and checks the resulting
 * catalogue, the stored rows and the error labels. Each test starts from an opened database that
 * holds no tables yet, then either applies the schema at once or first builds an older layout with
 * the legacy writer, so that the statements meet existing definitions and data. Where a statement
 * overwrites and where it only fills a gap decides what the legacy tests expect. Applying twice,
 * or after removing indexes, covers the fact that the schema is applied on every open.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include "store/engine/database.h"
#include "store/metadata.h"
#include "store/testing/legacy_writer.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using namespace engine;

// Members are destroyed in reverse order, so `db_` goes before `dir_` and the database is closed
// before its directory object is destroyed; keep them declared in this order.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = std::move(*db);
    // Selecting a namespace and database is a precondition of `apply_schema`; the end of the last
    // test shows the error it gives when this call is left out.
    ASSERT_TRUE((*db_).use(DB_NAMESPACE, "repo"));
  }
  // A failed ASSERT returns from this helper only: the test is marked as failed, but its body goes
  // on after the call.
  void apply() {
    auto st = apply_schema(*db_);
    ASSERT_TRUE(st) << st.error().full();
  }
  // Every record of every table, to compare before and after.
  std::vector<std::pair<std::string, Object>> dump() {
    std::vector<std::pair<std::string, Object>> out;
    for (const auto& [name, t] : (*db_).catalogue()->tables) {
      EXPECT_TRUE((*db_).scan(name, [&](Record&& r) {
        out.emplace_back(r.id.to_string(), std::move(r.fields));
        return true;
      }));
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

// Field and index names are compared as ordered lists, so a new definition belongs in its case at
// the position where `build_schema` issues it, not merely somewhere in the list.
TEST_F(SchemaTest, EmptyDatabaseGetsEveryTableFieldAndIndex) {
  apply();
  const auto cat = (*db_).catalogue();
  struct TableCase {
    const char* name;
    TableMode mode;
    bool relation;
    std::vector<std::string> fields;
    std::vector<std::string> indexes;
  } cases[] = {
      {"symbol", TableMode::kSchemaless, false, {}, {"idx_symbol_file", "idx_symbol_name"}},
      {"chunk", TableMode::kSchemaless, false, {}, {"idx_chunk_file", "idx_chunk_file_lines"}},
      {"calls", TableMode::kSchemaless, true, {"line", "in_file", "out_file", "in_name", "out_name"},
       {"idx_calls_in_file", "idx_calls_out_file", "idx_calls_in_name", "idx_calls_out_name"}},
      {"call_degree", TableMode::kSchemaless, false, {}, {"idx_call_degree_callee", "idx_call_degree_caller"}},
      {"uses", TableMode::kSchemaless, true, {"in_file", "out_file"}, {"idx_uses_in_file", "idx_uses_out_file"}},
      {"imports", TableMode::kSchemaless, true, {"in_file", "out_file"}, {"idx_imports_in_file", "idx_imports_out_file"}},
      {"contains", TableMode::kSchemaless, true, {"in_file", "out_file"}, {"idx_contains_in_file", "idx_contains_out_file"}},
      {"implements", TableMode::kSchemaless, true, {"in_file", "out_file"}, {"idx_implements_in_file", "idx_implements_out_file"}},
      {"file_meta", TableMode::kSchemafull, false,
       {"path", "mtime", "size", "repo", "chunk_count", "chunker_version"}, {"idx_filemeta_path"}},
      {"index_meta", TableMode::kSchemafull, false, {"key", "value"}, {"idx_meta_key"}},
      {"raw_edge", TableMode::kSchemafull, false,
       {"from_file", "from_name", "from_fqn", "to_name", "kind", "line", "import_path"},
       {"idx_raw_edge_from_file", "idx_raw_edge_to_name"}},
  };
  // The loop below looks up only the tables it expects; this size check is what catches a table
  // that has no case.
  EXPECT_EQ(cat->tables.size(), std::size(cases));
  std::size_t index_count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TableState* t = cat->table(c.name);
    // Must be fatal, because the lines below dereference `t`.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->spec.mode, c.mode);
    EXPECT_EQ(t->spec.relation, c.relation);
    if (c.relation) {
      EXPECT_EQ(t->spec.in_table, "symbol");
      EXPECT_EQ(t->spec.out_table, "symbol");
    }
    std::vector<std::string> fields, indexes;
    for (const auto& f : t->fields) fields.push_back(f.name);
    for (const auto& i : t->indexes) indexes.push_back(i.name);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(indexes, c.indexes);
    index_count += indexes.size();
  }
  // 2 symbol + 2 chunk + 4 calls + 2 call_degree + 4 × 2 for the other relations + 1 file_meta + 1
  // index_meta + 2 raw_edge = 22.
  EXPECT_EQ(index_count, 22u);
  EXPECT_EQ(cat->table("chunk")->index("idx_chunk_file_lines")->then,
            (std::vector<std::string>{"line_start", "line_end"}));
  EXPECT_EQ(cat->table("raw_edge")->index("idx_raw_edge_to_name")->then, (std::vector<std::string>{"from_file"}));
  EXPECT_TRUE(cat->table("file_meta")->index("idx_filemeta_path")->unique);
  EXPECT_TRUE(cat->table("index_meta")->index("idx_meta_key")->unique);
  EXPECT_FALSE(cat->table("symbol")->index("idx_symbol_name")->unique);
  EXPECT_EQ(cat->table("file_meta")->field("chunker_version")->default_value, Value(0));
  EXPECT_EQ(cat->table("calls")->field("in_name")->type.to_string(), "option<string>");
  EXPECT_EQ(cat->table("raw_edge")->field("line")->type.to_string(), "int");
}

// Rows are stored between the two runs because `symbol` and every field are redefined with
// kOverwrite: the second run must leave both the definitions and the data beneath them equal.
TEST_F(SchemaTest, ReapplyingChangesNothing) {
  apply();
  ASSERT_TRUE(blocking::upsert_file_meta(*db_, FileMeta{"a.rs", 1, 2, "/r", 3, 1}));
  ASSERT_TRUE(blocking::set_index_meta(*db_, "k", "v"));
  ASSERT_TRUE((*db_).create("chunk", Object{{"file", "a.rs"}, {"embedding", Bytes{"abcd"}}}));
  // A copy of the catalogue, not a pointer to it, so the second `apply` cannot alter what it is
  // compared with.
  const Catalogue before = *(*db_).catalogue();
  const auto rows_before = dump();
  apply();
  EXPECT_EQ(*(*db_).catalogue(), before);
  EXPECT_EQ(dump(), rows_before);
}

TEST_F(SchemaTest, LegacySymbolTableTurnsSchemalessAndKeepsRows) {
  ASSERT_TRUE(testing::define_legacy_schema(*db_, 1));
  ASSERT_TRUE(testing::write_symbol(*db_, "a.rs::f", "f", "a.rs"));
  // The old schemaful definition refuses `parent` written as text: an error, not a silent loss.
  std::vector<Record> batch{{RecordId{"symbol", "a.rs::g"},
                             Object{{"name", "g"}, {"kind", "function"}, {"file", "a.rs"},
                                    {"line_start", 3}, {"line_end", 4},
                                    {"parent", "symbol:⟨a.rs::f⟩"}}}};
  EXPECT_FALSE((*db_).insert("symbol", batch));
  EXPECT_EQ(*(*db_).count("symbol"), 1u);

  // `symbol` is defined with kOverwrite and its field definitions are then removed, so the
  // existing row survives while the batch refused above is accepted unchanged below.
  apply();
  const TableState* sym = (*db_).catalogue()->table("symbol");
  EXPECT_EQ(sym->spec.mode, TableMode::kSchemaless);
  EXPECT_TRUE(sym->fields.empty());
  EXPECT_EQ(*(*db_).count("symbol"), 1u);
  EXPECT_TRUE((*db_).insert("symbol", batch));
  EXPECT_EQ((*db_).select_eq("symbol", "name", Value("g"))->size(), 1u);

  // An older schemaful chunk table keeps its definition until the v2→v3 migration.
  const TableState* chunk = (*db_).catalogue()->table("chunk");
  // The schema defines `chunk` with kIfNotExists, so an existing table wins, unlike `symbol`,
  // which is overwritten.
  EXPECT_EQ(chunk->spec.mode, TableMode::kSchemafull);
  EXPECT_NE(chunk->field("embedding"), nullptr);
}

TEST_F(SchemaTest, LegacyFileMetaWithoutChunkerVersionReadsZero) {
  ASSERT_TRUE(testing::define_legacy_schema(*db_, 1));
  ASSERT_TRUE(testing::write_legacy_file_meta(*db_, "a.rs", "/r", 2));
  apply();
  auto rows = blocking::get_all_file_meta(*db_, "/r");
  ASSERT_TRUE(rows) << rows.error().full();
  ASSERT_EQ(rows->size(), 1u);
  // The repository and the chunk count of 2 were passed to the legacy writer; the final 0 is the
  // default of `chunker_version`, a field that row was written without.
  EXPECT_EQ((*rows)[0], (FileMeta{"a.rs", 1, 10, "/r", 2, 0}));
}

// Index statements use kIfNotExists, which skips an index that is present and builds one that is
// missing, even though the `calls` table itself already exists.
TEST_F(SchemaTest, RemovedCallsIndexesComeBack) {
  apply();
  for (const char* idx : {"idx_calls_in_file", "idx_calls_out_file", "idx_calls_in_name", "idx_calls_out_name"}) {
    ASSERT_TRUE((*db_).apply(ddl::RemoveIndex{"calls", idx, false}));
  }
  EXPECT_EQ((*db_).catalogue()->table("calls")->indexes.size(), 0u);
  apply();
  EXPECT_EQ((*db_).catalogue()->table("calls")->indexes.size(), 4u);
}

TEST_F(SchemaTest, UniqueIndexesRefuseSecondRows) {
  apply();
  ASSERT_TRUE((*db_).create(
      "file_meta", Object{{"path", "a"}, {"mtime", 1}, {"size", 1}, {"repo", "r"}, {"chunk_count", 0}}));
  // Uniqueness rests on `path` alone: this row differs in `mtime` and `size` and is still refused.
  // Both rows may omit `chunker_version` because it has a default.
  EXPECT_FALSE((*db_).create(
      "file_meta", Object{{"path", "a"}, {"mtime", 2}, {"size", 2}, {"repo", "r"}, {"chunk_count", 0}}));
  ASSERT_TRUE((*db_).create("index_meta", Object{{"key", "k"}, {"value", "1"}}));
  EXPECT_FALSE((*db_).create("index_meta", Object{{"key", "k"}, {"value", "2"}}));
}

// The `calls` row leaves out `in_name` and `out_name`, and the first `raw_edge` row leaves out
// `import_path`; these are the option<string> fields.
TEST_F(SchemaTest, OptionalFieldsMayBeAbsent) {
  apply();
  EXPECT_TRUE((*db_).create("calls", Object{{"in", RecordId{"symbol", "a"}},
                                            {"out", RecordId{"symbol", "b"}},
                                            {"line", 1},
                                            {"in_file", "a"},
                                            {"out_file", "b"}}));
  EXPECT_TRUE((*db_).create("raw_edge", Object{{"from_file", "a"},
                                               {"from_name", "f"},
                                               {"from_fqn", "a::f"},
                                               {"to_name", "g"},
                                               {"kind", "calls"},
                                               {"line", 3}}));
  // `from_name`, `to_name`, `line` and the other plain fields have neither an option type nor a
  // default, so leaving them out is an error.
  EXPECT_FALSE((*db_).create("raw_edge", Object{{"from_file", "a"}}));
}

TEST_F(SchemaTest, FailuresCarryTheirLabels) {
  // A legacy database with duplicate paths and no unique index: the index statement fails.
  ASSERT_TRUE(testing::define_legacy_schema(*db_, 1));
  // With the unique index in place the second "dup.rs" row could not be written; without it, the
  // schema's own index statement is the first to meet the duplicates.
  ASSERT_TRUE((*db_).apply(ddl::RemoveIndex{"file_meta", "idx_filemeta_path", false}));
  ASSERT_TRUE(testing::write_legacy_file_meta(*db_, "dup.rs", "/r", 1));
  ASSERT_TRUE(testing::write_legacy_file_meta(*db_, "dup.rs", "/r", 1));
  auto st = apply_schema(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "schema DDL contained errors");
  // `text()` holds just the outer label, while `full()` also carries the cause, which has to name
  // the index that could not be built.
  EXPECT_NE(st.error().full().find("idx_filemeta_path"), std::string::npos);

  // This database is opened but `use` is never called on it, so `apply_each` fails as a whole
  // instead of returning one result per statement, which gives the other label.
  auto fresh = Database::open(dir_.path() / "unselected");
  ASSERT_TRUE(fresh);
  auto st2 = apply_schema(**fresh);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "apply schema DDL");
}

}  // namespace
}  // namespace orvane::store
