/*
 * Checks the blocking metadata calls against a real database opened in a temporary directory. The
 * fixture tests share one setup with the schema applied, and cover the key/value rows of
 * index_meta, the file_meta listing, the chunk count and the list of ignored paths. The listing
 * test opens its own schemaless database instead, since it needs rows that a schema could refuse.
 * Results carry two layers: the outer one tells whether the call succeeded, the inner one holds
 * the value or its absence.
 */
#include "store/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/engine/database.h"
#include "store/schema.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using namespace engine;

class MetadataTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can dereference db_
  // without checking it.
  void SetUp() override {
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = std::move(*db);
    ASSERT_TRUE((*db_).use(DB_NAMESPACE, "repo"));
    auto st = apply_schema(*db_);
    ASSERT_TRUE(st) << st.error().full();
  }
  // Members are destroyed in reverse order, so db_ is gone before the directory object that its
  // path came from.
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(MetadataTest, IndexMetaLastWriteWinsInOneRow) {
  // A key that was not stored is a success holding an empty optional, not an error.
  auto absent = blocking::get_index_meta(*db_, "never");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(blocking::set_index_meta(*db_, "k", "one"));
  ASSERT_TRUE(blocking::set_index_meta(*db_, "k", "two"));
  EXPECT_EQ(*blocking::get_index_meta(*db_, "k"), "two");
  EXPECT_EQ((*db_).select_eq("index_meta", "key", Value("k"))->size(), 1u);
  ASSERT_TRUE(blocking::delete_index_meta(*db_, "k"));
  EXPECT_FALSE(*blocking::get_index_meta(*db_, "k"));
  // Deleting a key that is already gone still succeeds.
  EXPECT_TRUE(blocking::delete_index_meta(*db_, "k"));
}

TEST_F(MetadataTest, SchemaVersionParsing) {
  // Text that is not a whole uint32 falls back to version 1: 4294967295 is accepted, while
  // 4294967296, one past the maximum, gives 1. A single leading plus is allowed, spaces and
  // non-ASCII digits are not, and "0" stays 0 instead of falling back.
  struct Case {
    std::optional<std::string> stored;
    std::uint32_t want;
  } cases[] = {
      {std::nullopt, 1}, {"", 1},   {" 5", 1},
      {"5 ", 1},         {"-5", 1}, {"4294967296", 1},
      {"+5", 5},         {"0", 0},  {"4294967295", 4294967295u},
      {"++5", 1},        {"5x", 1}, {"+", 1},
      {"٥", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    // The cases share one database, so the absent case has to delete the key; otherwise it could
    // read a value left in place.
    if (c.stored) {
      ASSERT_TRUE(blocking::set_index_meta(*db_, META_DB_SCHEMA_VERSION, *c.stored));
    } else {
      ASSERT_TRUE(blocking::delete_index_meta(*db_, META_DB_SCHEMA_VERSION));
    }
    EXPECT_EQ(blocking::read_db_schema_version(*db_), c.want);
  }
}

TEST_F(MetadataTest, FileMetaUpsertAndListing) {
  auto none = blocking::get_all_file_meta(*db_, "/r");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(blocking::upsert_file_meta(*db_, FileMeta{"a.rs", 1, 10, "/r", 2, 1}));
  // Same path and repository as the row before, with every other field changed, so a partial
  // update would show in the comparison below.
  ASSERT_TRUE(blocking::upsert_file_meta(*db_, FileMeta{"a.rs", 5, 50, "/r", 6, 2}));
  ASSERT_TRUE(blocking::upsert_file_meta(*db_, FileMeta{"b.rs", 1, 1, "/other", 0, 1}));
  auto rows = blocking::get_all_file_meta(*db_, "/r");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (FileMeta{"a.rs", 5, 50, "/r", 6, 2}));
}

TEST(FileMetaListing, AgreesWithDecodingWholeRecordsForEveryRowShape) {
  testing::TempDir dir;
  auto opened = engine::Database::open(dir.path() / "db");
  ASSERT_TRUE(opened);
  auto& db = **opened;
  // Schemaless, so rows of any shape can be stored.
  ASSERT_TRUE(
      db.apply(engine::ddl::DefineTable{{"file_meta", engine::TableMode::kSchemaless, false, {}, {}}}));
  using engine::Object;
  using engine::Value;
  // No expected result is written down per case: the reference decoding decides whether a case is
  // a success or an error.
  struct Case {
    const char* what;
    std::vector<Object> rows;
  } cases[] = {
      {"usual rows, one of another repository",
       {Object{{"path", "a"},
               {"mtime", 1},
               {"size", 2},
               {"repo", "/r"},
               {"chunk_count", 3},
               {"chunker_version", 4}},
        Object{{"path", "b"}, {"repo", "/other"}}}},
      {"optional numbers absent or null",
       {Object{{"repo", "/r"}, {"path", "c"}, {"mtime", Value(engine::Null{})}}}},
      {"a number of the wrong kind", {Object{{"path", "d"}, {"repo", "/r"}, {"size", 2.5}}}},
      {"a path that is no text", {Object{{"path", 7}, {"repo", "/r"}}}},
      {"no path", {Object{{"repo", "/r"}, {"mtime", 1}}}},
      {"no repository, and extra fields",
       {Object{{"path", "e"}}, Object{{"path", "f"}, {"repo", "/r"}, {"x", Value(engine::Array{})}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db.delete_all("file_meta"));
    for (auto& r : c.rows) ASSERT_TRUE(db.create("file_meta", r));
    auto got = blocking::get_all_file_meta(db, "/r");
    // The reference: every matching record decoded whole, then the listed fields projected.
    auto records = db.select_eq("file_meta", "repo", Value("/r"));
    ASSERT_TRUE(records);
    auto want = decode_rows<FileMeta>(
        project_rows(*records, {"path", "mtime", "size", "repo", "chunk_count", "chunker_version"}));
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    // The rows handed over one by one, and their count: those of the listing, in its order.
    std::vector<FileMeta> visited;
    // The view's path is copied into an owned string, because the collected rows are compared
    // after the visit has ended.
    auto st = blocking::visit_file_metas(db, "/r", [&](const FileMetaView& m) {
      visited.push_back(
          FileMeta{std::string(m.path), m.mtime, m.size, "/r", m.chunk_count, m.chunker_version});
    });
    auto count = blocking::count_file_metas(db, "/r");
    ASSERT_EQ(static_cast<bool>(st), static_cast<bool>(want));
    ASSERT_EQ(static_cast<bool>(count), static_cast<bool>(want));
    if (want) {
      // Compared before sorting, so the visit must hand out rows in the same order as the listing.
      EXPECT_EQ(visited, *got);
      EXPECT_EQ(*count, got->size());
      // Only the set of rows has to match the reference, not its order, so both sides are sorted
      // by path first.
      std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a.path < b.path; });
      std::sort(want->begin(), want->end(), [](auto& a, auto& b) { return a.path < b.path; });
      EXPECT_EQ(*got, *want);
    } else {
      // On failure the listing, the visit and the count must all report the reference's full error
      // text, so that none of them skips a bad row silently.
      EXPECT_EQ(got.error().full(), want.error().full());
      EXPECT_EQ(st.error().full(), want.error().full());
      EXPECT_EQ(count.error().full(), want.error().full());
    }
  }
}

TEST_F(MetadataTest, RejectedWritesAreErrorsWithTheirLabels) {
  (*db_).inject_write_failure("IO error: no space left");
  // The writes run while this array is being initialised, after the failure is injected; the loop
  // only inspects the stored statuses. Ignored paths are stored through index_meta, hence the
  // shared label.
  struct Case {
    const char* label;
    Status st;
  } cases[] = {
      {"upsert file_meta", blocking::upsert_file_meta(*db_, FileMeta{"a", 1, 1, "/r", 0, 0})},
      {"set index_meta", blocking::set_index_meta(*db_, "k", "v")},
      {"set index_meta", blocking::set_ignored_paths(*db_, {"a"})},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.label;
    EXPECT_EQ(c.st.error().text(), c.label);
    // text() gives the outer label alone, while full() appends the cause, as in "set index_meta:
    // IO error: no space left".
    EXPECT_EQ(c.st.error().full(), std::string(c.label) + ": IO error: no space left");
  }
  (*db_).inject_write_failure(std::nullopt);

  // A write that the schema rejects is an error too (here: a text in an integer field).
  ASSERT_TRUE((*db_).apply(
      ddl::DefineField{"index_meta", {"value", FieldType::of(TypeKind::kInt), {}}, DefineMode::kOverwrite}));
  auto st = blocking::set_index_meta(*db_, "k", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "set index_meta");
  // The rejected write must leave no row behind.
  EXPECT_FALSE(*blocking::get_index_meta(*db_, "k"));
}

TEST_F(MetadataTest, CountChunks) {
  EXPECT_EQ(*blocking::count_chunks(*db_), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*db_).create("chunk", Object{{"file", "a"}}));
  EXPECT_EQ(*blocking::count_chunks(*db_), 3);
}

TEST_F(MetadataTest, IgnoredPaths) {
  EXPECT_TRUE(blocking::get_ignored_paths(*db_)->empty());
  // An empty list is stored as the text "[]", not by removing the key.
  ASSERT_TRUE(blocking::set_ignored_paths(*db_, {}));
  EXPECT_EQ(*blocking::get_index_meta(*db_, META_IGNORED_PATHS), "[]");
  // The first path holds one backslash, which JSON writes as two. Order and the duplicate must
  // survive the round trip.
  const std::vector<std::string> paths{"b\\c.rs", "a.rs", "a.rs"};
  ASSERT_TRUE(blocking::set_ignored_paths(*db_, paths));
  EXPECT_EQ(*blocking::get_index_meta(*db_, META_IGNORED_PATHS), R"(["b\\c.rs","a.rs","a.rs"])");
  EXPECT_EQ(*blocking::get_ignored_paths(*db_), paths);
  // Stored text that is not exactly an array of strings reads as an empty list without an error.
  // One bad element discards the whole list: ["a", null] does not yield "a".
  for (const char* stored : {"not json", "[\"a\"] tail", "{\"a\":1}", "[1]", "[\"a\", null]"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(blocking::set_index_meta(*db_, META_IGNORED_PATHS, stored));
    auto got = blocking::get_ignored_paths(*db_);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  // Whitespace around the array is accepted, unlike the trailing word in the cases above.
  ASSERT_TRUE(blocking::set_index_meta(*db_, META_IGNORED_PATHS, " [\"x\"] \n"));
  EXPECT_EQ(*blocking::get_ignored_paths(*db_), std::vector<std::string>{"x"});
  // The byte 0xFF cannot occur in UTF-8, so the list fails to serialize, under a different label
  // from a failed write.
  auto bad = blocking::set_ignored_paths(*db_, {"bad \xFF utf8"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "serialize ignored_paths");
}

}  // namespace
}  // namespace orvane::store
