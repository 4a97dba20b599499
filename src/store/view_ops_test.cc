#include "store/view_ops.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <functional>
#include <random>

#include "base/base.h"
#include "store/call_degrees.h"
#include "store/call_graph.h"
#include "store/engine/database.h"
#include "store/engine/keys.h"
#include "store/engine/options.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/schema.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using engine::Object;
using engine::Record;
using engine::RecordId;
using engine::Value;

// The file list as pages by text read it: 512 records a page through the path index, each decoded
// whole, the next page after the last path seen.
Result<std::vector<MetaRow>> files_by_pages(const engine::Database& db, const std::string& repo,
                                            const std::optional<std::string>& filter, std::size_t limit) {
  const bool filtered = filter.has_value() && !filter->empty();
  const std::string needle = filtered ? text::to_lower_unicode(*filter) : std::string();
  auto text_of = [](const Object& o, std::string_view name) -> std::optional<std::string> {
    const Value* v = engine::find_field(o, name);
    const auto* s = v ? v->get_if<std::string>() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  auto int_of = [](const Object& o, std::string_view name) -> std::int64_t {
    const Value* v = engine::find_field(o, name);
    const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
    return i ? *i : 0;
  };
  std::vector<MetaRow> out;
  std::string after;
  while (out.size() < limit) {
    auto page = db.page_by_text_field("file_meta", "path", after, 512);
    if (!page) return std::unexpected(page.error());
    for (const Record& r : *page) {
      auto path = text_of(r.fields, "path");
      if (!path) return make_error("missing field `path`");
      after = *path;
      if (text_of(r.fields, "repo") != repo) continue;
      if (filtered && text::to_lower_unicode(*path).find(needle) == std::string::npos) continue;
      out.push_back(MetaRow{*path, int_of(r.fields, "mtime"), int_of(r.fields, "size"),
                            int_of(r.fields, "chunk_count")});
      if (out.size() == limit) break;
    }
    if (page->size() < 512) break;
  }
  return out;
}

// The rows whose `repo` equals `repo`, as the table's select finds them.
Result<std::int64_t> count_by_select(const engine::Database& db, const std::string& repo) {
  std::int64_t n = 0;
  auto st = db.select_eq_raw("file_meta", "repo", Value(repo), [&](std::string_view, std::string_view) {
    ++n;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

class ViewOpsTest : public ::testing::Test {
 protected:
  // A database with the service's schema, or with a schemaless `file_meta` indexed by path only
  // (whose rows may hold any field of any type).
  std::unique_ptr<engine::Database> open(const std::string& name, bool schemaless) {
    auto db = engine::Database::open(dir_.path() / name);
    EXPECT_TRUE(db) << db.error().full();
    if (!db) return nullptr;
    EXPECT_TRUE((*db)->use("orvane", "t"));
    if (schemaless) {
      EXPECT_TRUE((*db)->apply(engine::ddl::DefineTable{
          engine::TableSpec{"file_meta", engine::TableMode::kSchemaless, false, {}, {}},
          engine::DefineMode::kIfNotExists}));
      EXPECT_TRUE((*db)->apply(engine::ddl::DefineIndex{"file_meta",
                                                        engine::IndexDef{"idx_filemeta_path", "path", true},
                                                        engine::DefineMode::kIfNotExists}));
    } else {
      EXPECT_TRUE(apply_schema(**db));
    }
    return std::move(*db);
  }

  // Both views' reads against the pages and the select, for every limit and filter.
  void expect_as_before(const engine::Database& db, const std::string& repo) {
    for (const auto& filter :
         std::vector<std::optional<std::string>>{std::nullopt, "", "B/", "f00", "zzz", "%", "ü"}) {
      for (std::size_t limit : {0u, 1u, 7u, 511u, 512u, 513u, 1100u, 2000u}) {
        SCOPED_TRACE(::testing::Message()
                     << repo << " filter " << filter.value_or("(none)") << " limit " << limit);
        auto want = files_by_pages(db, repo, filter, limit);
        auto got = blocking::files_page(db, repo, filter, limit);
        ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().full() : got.error().full());
        if (want) {
          EXPECT_EQ(*got, *want);
        }
      }
    }
    auto want = count_by_select(db, repo);
    auto got = blocking::count_indexed_files(db, repo);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want) << repo;
    } else {
      EXPECT_EQ(got.error().full(), "count indexed files: " + want.error().full());
    }
  }

  testing::TempDir dir_;
};

// Rows of two repositories whose paths interleave, over more than two pages, written in a random
// order, some deleted again: the list and the count are what the pages and the select give.
TEST_F(ViewOpsTest, FileListAndCountEqualThePagedAndSelectedReads) {
  auto db = open("db", false);
  ASSERT_TRUE(db);
  std::vector<FileMeta> rows;
  char name[64];
  for (int i = 0; i < 1300; ++i) {
    std::snprintf(name, sizeof name, "/r/%s/f%04d.rs", i % 3 == 0 ? "b" : "a", i);
    rows.push_back(FileMeta{name, i, 10 + i, "/r", i % 5, 0});
    if (i % 4 == 0) {
      std::snprintf(name, sizeof name, "/r/%s/f%04d.rs~", i % 3 == 0 ? "b" : "a", i);
      rows.push_back(FileMeta{name, 1, 2, "/other", 3, 0});
    }
  }
  rows.push_back(FileMeta{"/r/ü/Über.rs", 5, 6, "/r", 7, 0});
  std::shuffle(rows.begin(), rows.end(), std::mt19937(3));
  for (std::size_t i = 0; i < rows.size(); i += 100) {
    std::vector<FileMeta> part(rows.begin() + i, rows.begin() + std::min(rows.size(), i + 100));
    ASSERT_TRUE(blocking::upsert_file_metas(*db, part));
  }
  for (int i = 0; i < 1300; i += 7) {
    std::snprintf(name, sizeof name, "/r/%s/f%04d.rs", i % 3 == 0 ? "b" : "a", i);
    ASSERT_TRUE(blocking::delete_file_meta_of(*db, name));
  }
  for (const std::string repo : {"/r", "/other", "/none"}) expect_as_before(*db, repo);
}

// Rows the service's writers never make: a repo that is not a text or null or absent, a path that is
// not a text or absent (neither has a text entry in the path index), and bytes that are no record
// (the count fails with the select's fault).
TEST_F(ViewOpsTest, OddRowsReadAsThePagedAndSelectedReadsReadThem) {
  auto db = open("odd", true);
  ASSERT_TRUE(db);
  auto put = [&](std::string key, Object fields) {
    std::vector<Record> one;
    one.push_back(Record{RecordId{"file_meta", std::move(key)}, std::move(fields)});
    ASSERT_TRUE(db->insert("file_meta", std::move(one)));
  };
  put("k1", {{"path", Value("/r/a.rs")}, {"repo", Value("/r")}, {"mtime", Value(std::int64_t{4})}});
  put("k2", {{"path", Value("/r/b.rs")}, {"repo", Value(std::int64_t{7})}});
  put("k3", {{"path", Value("/r/c.rs")}});
  put("k4", {{"path", Value("/r/d.rs")}, {"repo", Value("/r")}, {"size", Value("big")}});
  put("k5", {{"path", Value("/r/e.rs")}, {"repo", Value(engine::Null{})}});
  put("k6", {{"path", Value(std::int64_t{3})}, {"repo", Value("/r")}});
  for (const std::string repo : {"/r", "/x"}) expect_as_before(*db, repo);

  put("k7", {{"repo", Value("/r")}, {"mtime", Value(std::int64_t{1})}});  // no path: not in the path index
  expect_as_before(*db, "/r");
  db.reset();

  // Bytes that decode to no record, written beside the engine's own.
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(
        rocksdb::DB::Open(engine::engine_rocksdb_options(), (dir_.path() / "odd").string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> owned(raw);
    ASSERT_TRUE(owned->Put(rocksdb::WriteOptions(), engine::record_key("file_meta", "k0"), "\x07\xff").ok());
  }
  db = open("odd", true);
  ASSERT_TRUE(db);
  auto want = count_by_select(*db, "/r");
  ASSERT_FALSE(want);
  auto got = blocking::count_indexed_files(*db, "/r");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full(), "count indexed files: " + want.error().full());
  auto listed = blocking::files_page(*db, "/r", std::nullopt, 10);  // the bad record has no entry
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(*listed, *files_by_pages(*db, "/r", std::nullopt, 10));
}

// The graph as text: nodes, edges, whether it was cut.
std::string graph_text(const Result<CallGraph>& g) {
  if (!g) return "error: " + g.error().full();
  std::string text;
  for (const auto& n : g->nodes) text += "[" + n.id + " " + n.kind + " " + n.file + "] ";
  for (const auto& e : g->edges) text += e.source + ">" + e.target + " ";
  return text + (g->truncated ? "truncated" : "whole");
}

// Hubs with thousands of edges, among themselves and to other names, some deleted again: the
// graph read through the caller index (its edges in rounds of records read side by side) is the
// graph read without it (each hub's edges found by a scan of the table, as while an index run
// rebuilds the indexes), at limits that cut inside a round and at its ends.
TEST_F(ViewOpsTest, HubEdgesThroughTheCallerIndexEqualTheScannedOnes) {
  auto db = open("graph", false);
  ASSERT_TRUE(db);
  ASSERT_TRUE(blocking::set_index_meta(*db, META_DB_SCHEMA_VERSION, std::to_string(DB_SCHEMA_VERSION)));
  std::mt19937 rng(5);
  std::vector<SymbolRow> symbols;
  std::vector<CallRow> rows;
  auto name = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "h%03d", i);
    return std::string(b);
  };
  for (int i = 0; i < 320; ++i) {
    if (i % 9 != 4)
      symbols.push_back(
          SymbolRow{name(i), name(i), "function", "f" + std::to_string(i % 40) + ".c", i, i + 3, {}, {}});
  }
  for (int e = 0; e < 12000; ++e) {
    // Low names call and are called the most: they are the hubs.
    const int a = static_cast<int>(std::min(rng() % 320, rng() % 320));
    const int b = static_cast<int>(std::min(rng() % 320, rng() % 320));
    const std::string in = name(a);
    const std::string out = e % 4 == 0 ? "leaf" + std::to_string(e % 97) : name(b);
    rows.push_back(CallRow{in, out, e, "f" + std::to_string(a % 40) + ".c", "g.c", in, out});
  }
  ASSERT_TRUE(blocking::upsert_symbol_rows(*db, symbols));
  for (std::size_t i = 0; i < rows.size(); i += 2000) {
    ASSERT_TRUE(blocking::insert_call_rows(
        *db, std::vector<CallRow>(rows.begin() + i, rows.begin() + std::min(rows.size(), i + 2000))));
  }
  ASSERT_TRUE(blocking::delete_calls_from_files(*db, {"f3.c", "f17.c"}));
  const std::pair<std::size_t, std::size_t> limits[] = {
      {GRAPH_EDGE_LIMIT, GRAPH_NODE_LIMIT}, {20000, 300}, {40, 250}, {1, 2}, {600, 12}, {7, 1}};
  std::vector<std::string> indexed;
  for (auto [edges, nodes] : limits) indexed.push_back(graph_text(blocking::call_graph(*db, edges, nodes)));
  ASSERT_TRUE(blocking::drop_calls_indexes(*db));
  for (std::size_t i = 0; i < std::size(limits); ++i) {
    SCOPED_TRACE(::testing::Message() << limits[i].first << "/" << limits[i].second);
    EXPECT_EQ(indexed[i], graph_text(blocking::call_graph(*db, limits[i].first, limits[i].second)));
  }
  EXPECT_GT(std::count(indexed[1].begin(), indexed[1].end(), '>'), 600);  // edges of every round
  EXPECT_NE(indexed[0].find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace orvane::store
