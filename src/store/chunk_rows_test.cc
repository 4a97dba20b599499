/*
 * Exercises the chunk embedding reads and the asynchronous store operations against a real
 * database in a temporary directory. Each test starts from an empty database with the schema
 * applied, inserts raw records through the fixture and reads them back through the public
 * functions. Raw records are used so that rows with missing or wrongly typed fields can be stored
 * too.
 */
#include "store/chunk_rows.h"

#include <gtest/gtest.h>

#include "store/engine/database.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using namespace engine;
using platform::Task;

// Members are destroyed in reverse order, so the fixture's handle is dropped before the temporary
// directory that holds its files.
class ChunkRowsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db);
    db_ = DbHandle(std::move(*db));
    // The namespace and database are selected before the schema is applied and before any record
    // is inserted.
    ASSERT_TRUE((*db_).use(DB_NAMESPACE, "repo"));
    ASSERT_TRUE(apply_schema(*db_));
  }
  // A failed assertion in here marks the test as failed but returns only from this helper, so the
  // test body still runs on.
  void chunk(const std::string& key, Object fields) {
    std::vector<Record> rows{{RecordId{"chunk", key}, std::move(fields)}};
    ASSERT_TRUE((*db_).insert("chunk", rows));
  }
  testing::TempDir dir_;
  DbHandle db_;
};

TEST_F(ChunkRowsTest, ReadsBothFormsAndSkipsChunksWithoutEmbedding) {
  chunk("a", Object{{"file", "a.rs"},
                    {"line_start", 1},
                    {"line_end", 9},
                    {"content", "x"},
                    {"embedding", Bytes{pack_embedding({1.0f, 2.0f})}}});
  // This row has no content field and mixes a fraction with an integer in its array; the read
  // needs neither content nor a uniform number type.
  chunk(
      "b",
      Object{
          {"file", "b.rs"}, {"line_start", 3}, {"line_end", 4}, {"embedding", Array{Value(0.5), Value(2)}}});
  chunk("c", Object{{"file", "c.rs"}, {"line_start", 5}, {"line_end", 6}});
  // Chunk c lacks the field altogether while d stores an explicit None; both must be skipped,
  // which leaves two rows of four.
  chunk("d", Object{{"file", "d.rs"}, {"line_start", 5}, {"line_end", 6}, {"embedding", Value(None{})}});
  auto rows = blocking::load_chunk_embeddings(*db_);
  ASSERT_TRUE(rows) << rows.error().full();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].file, "a.rs");
  EXPECT_EQ((*rows)[0].line_end, 9);
  EXPECT_EQ((*rows)[0].embedding, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ((*rows)[1].embedding, (std::vector<float>{0.5f, 2.0f}));

  int seen = 0;
  // The first visit raises seen to 1, and 1 < 1 is false, so the read stops there although a
  // second row has an embedding. Stopping early still counts as success.
  ASSERT_TRUE(blocking::visit_chunk_embeddings(*db_, [&](ChunkEmbeddingRow&&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

TEST_F(ChunkRowsTest, OneBadRowFailsTheWholeRead) {
  chunk("a", Object{{"file", "a.rs"}, {"line_start", 1}, {"line_end", 2}, {"embedding", Bytes{"abcd"}}});
  // Only line_start is missing here. Row a is well formed, yet the read must give the error and
  // not a's row.
  chunk("b", Object{{"file", "b.rs"}, {"line_end", 2}, {"embedding", Bytes{"abcd"}}});
  auto rows = blocking::load_chunk_embeddings(*db_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "missing field `line_start`");

  chunk("c", Object{{"file", "c.rs"}, {"line_start", 1}, {"line_end", 2}, {"embedding", "text"}});
  // With b still present, its error would end the scan before c is reached.
  ASSERT_TRUE((*db_).remove(RecordId{"chunk", "b"}));
  auto bad = blocking::load_chunk_embeddings(*db_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid type: string \"text\""));
}

TEST_F(ChunkRowsTest, AsynchronousOperationsRunOnTheBlockingPool) {
  chunk("a", Object{{"file", "a.rs"}, {"line_start", 1}, {"line_end", 2}, {"embedding", Bytes{"abcd"}}});
  // Arguments are named values: see the note on coroutine arguments in db.h.
  const FileMeta meta{"a.rs", 1, 2, "/r", 1, 3};
  const std::string repo = "/r", k = "k", v = "v";
  // The checks inside are EXPECT and not ASSERT because a failing ASSERT executes a plain return,
  // which a coroutine does not allow.
  run([&]() -> Task<void> {
    auto upserted = co_await upsert_file_meta(db_, meta);
    EXPECT_TRUE(upserted);
    auto all = co_await get_all_file_meta(db_, repo);
    EXPECT_TRUE(all && all->size() == 1u);
    auto set = co_await set_index_meta(db_, k, v);
    EXPECT_TRUE(set);
    auto got = co_await get_index_meta(db_, k);
    EXPECT_TRUE(got && *got == std::optional<std::string>("v"));
    auto deleted = co_await delete_index_meta(db_, k);
    EXPECT_TRUE(deleted);
    auto gone = co_await get_index_meta(db_, k);
    // The read succeeds and holds an empty optional: a deleted key is an absent value, not an
    // error.
    EXPECT_TRUE(gone && !*gone);
    const std::uint32_t version = co_await read_db_schema_version(db_);
    EXPECT_EQ(version, 1u);
    auto n = co_await count_chunks(db_);
    EXPECT_TRUE(n && *n == 1);
    std::vector<std::string> paths{"x"};
    auto stored = co_await set_ignored_paths(db_, paths);
    EXPECT_TRUE(stored);
    auto ignored = co_await get_ignored_paths(db_);
    EXPECT_TRUE(ignored && *ignored == paths);
    auto rows = co_await load_chunk_embeddings(db_);
    EXPECT_TRUE(rows && rows->size() == 1u);
  });
}

}  // namespace
}  // namespace orvane::store
