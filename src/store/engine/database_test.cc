#include "store/engine/database.h"

#include <gtest/gtest.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "store/engine/keys.h"
#include "store/engine/options.h"
#include "store/testing/temp_dir.h"
#include "store/tuning.h"

namespace orvane::store::engine {
namespace {

using testing::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    db_.reset();
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = std::move(*db);
  }

  void must(const Status& st) { ASSERT_TRUE(st) << st.error().full(); }

  // A schemaful `doc` table with typed fields and a unique index on `path`.
  void define_doc() {
    must(db_->apply(ddl::DefineTable{{"doc", TableMode::kSchemafull, false, {}, {}}}));
    must(db_->apply(ddl::DefineField{"doc", {"path", FieldType::of(TypeKind::kString), {}}}));
    must(db_->apply(ddl::DefineField{"doc", {"n", FieldType::of(TypeKind::kInt), Value(7)}}));
    must(db_->apply(ddl::DefineField{"doc", {"note", FieldType::option(TypeKind::kString), {}}}));
    must(db_->apply(ddl::DefineIndex{"doc", {"idx_doc_path", "path", true}}));
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, DefineModesAndRemovals) {
  const TableSpec t{"t", TableMode::kSchemaless, false, {}, {}};
  const TableSpec t_full{"t", TableMode::kSchemafull, false, {}, {}};
  must(db_->apply(ddl::DefineTable{t, DefineMode::kCreate}));
  EXPECT_FALSE(db_->apply(ddl::DefineTable{t_full, DefineMode::kCreate}));
  must(db_->apply(ddl::DefineTable{t_full, DefineMode::kIfNotExists}));
  EXPECT_EQ(db_->catalogue()->table("t")->spec.mode, TableMode::kSchemaless);
  must(db_->apply(ddl::DefineTable{t_full, DefineMode::kOverwrite}));
  EXPECT_EQ(db_->catalogue()->table("t")->spec.mode, TableMode::kSchemafull);

  const FieldDef f{"x", FieldType::of(TypeKind::kInt), {}};
  must(db_->apply(ddl::DefineField{"t", f}));
  EXPECT_FALSE(db_->apply(ddl::DefineField{"t", f}));
  must(
      db_->apply(ddl::DefineField{"t", {"x", FieldType::of(TypeKind::kString), {}}, DefineMode::kOverwrite}));
  EXPECT_EQ(db_->catalogue()->table("t")->field("x")->type.kind, TypeKind::kString);
  EXPECT_FALSE(db_->apply(ddl::DefineField{"missing", f}));

  must(db_->apply(ddl::RemoveField{"t", "x", false}));
  EXPECT_FALSE(db_->apply(ddl::RemoveField{"t", "x", false}));
  must(db_->apply(ddl::RemoveField{"t", "x", true}));
  EXPECT_FALSE(db_->apply(ddl::RemoveIndex{"t", "nope", false}));
  must(db_->apply(ddl::RemoveIndex{"t", "nope", true}));
}

TEST_F(DatabaseTest, CatalogueAndRecordsPersistAcrossReopen) {
  define_doc();
  ASSERT_TRUE(db_->create("doc", Object{{"path", "a.rs"}}));
  reopen();
  const auto* t = db_->catalogue()->table("doc");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->spec.mode, TableMode::kSchemafull);
  ASSERT_NE(t->field("n"), nullptr);
  EXPECT_EQ(t->field("n")->default_value, Value(7));
  ASSERT_NE(t->index("idx_doc_path"), nullptr);
  EXPECT_TRUE(t->index("idx_doc_path")->unique);
  auto rows = db_->select_eq("doc", "path", Value("a.rs"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*find_field((*rows)[0].fields, "n"), Value(7));
}

TEST_F(DatabaseTest, SchemafulWritesAreCheckedAndFiltered) {
  define_doc();
  struct Case {
    const char* what;
    Object fields;
    bool ok;
  } cases[] = {
      {"defaults and optional", Object{{"path", "a"}}, true},
      {"undefined field dropped", Object{{"path", "b"}, {"extra", 1}}, true},
      {"wrong type", Object{{"path", "c"}, {"n", "seven"}}, false},
      {"missing required", Object{{"n", 1}}, false},
      {"null is not none", Object{{"path", "d"}, {"note", Value(Null{})}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = db_->create("doc", c.fields);
    EXPECT_EQ(id.has_value(), c.ok) << (id ? "" : id.error().full());
  }
  auto b = db_->select_eq("doc", "path", Value("b"));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(find_field((*b)[0].fields, "extra"), nullptr);
  auto wrong = db_->create("doc", Object{{"path", "c"}, {"n", "seven"}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("expected a int"), std::string::npos);
}

TEST_F(DatabaseTest, RelationEndpointsAreChecked) {
  must(db_->apply(ddl::DefineTable{{"sym", TableMode::kSchemaless, false, {}, {}}}));
  must(db_->apply(ddl::DefineTable{{"rel", TableMode::kSchemaless, true, "sym", "sym"}}));
  EXPECT_TRUE(db_->create("rel", Object{{"in", RecordId{"sym", "a"}}, {"out", RecordId{"sym", "b"}}}));
  EXPECT_FALSE(db_->create("rel", Object{{"in", RecordId{"sym", "a"}}}));
  EXPECT_FALSE(db_->create("rel", Object{{"in", RecordId{"other", "a"}}, {"out", RecordId{"sym", "b"}}}));
  EXPECT_FALSE(db_->create("rel", Object{{"in", "sym:a"}, {"out", RecordId{"sym", "b"}}}));
}

TEST_F(DatabaseTest, UniqueIndexRefusesDuplicatesEverywhere) {
  define_doc();
  ASSERT_TRUE(db_->create("doc", Object{{"path", "a"}}));
  auto dup = db_->create("doc", Object{{"path", "a"}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("idx_doc_path"), std::string::npos);

  // Within one batch, and atomically: nothing of the batch is stored.
  std::vector<Record> batch;
  batch.push_back({RecordId{"doc", "k1"}, Object{{"path", "x"}}});
  batch.push_back({RecordId{"doc", "k2"}, Object{{"path", "x"}}});
  EXPECT_FALSE(db_->insert("doc", batch));
  EXPECT_EQ(*db_->count("doc"), 1u);

  // Changing a value frees the old one.
  auto b = db_->create("doc", Object{{"path", "b"}});
  ASSERT_TRUE(b);
  ASSERT_TRUE(db_->update_if(*b, [](const Record&) { return Object{{"path", "c"}}; }));
  EXPECT_TRUE(db_->create("doc", Object{{"path", "b"}}));
  EXPECT_FALSE(db_->update_if(*b, [](const Record&) { return Object{{"path", "a"}}; }));

  // A unique index cannot be defined over duplicates; a plain one can.
  must(db_->apply(ddl::DefineField{"doc", {"group", FieldType::option(TypeKind::kString), {}}}));
  ASSERT_TRUE(db_->create("doc", Object{{"path", "g1"}, {"group", "g"}}));
  ASSERT_TRUE(db_->create("doc", Object{{"path", "g2"}, {"group", "g"}}));
  EXPECT_FALSE(db_->apply(ddl::DefineIndex{"doc", {"idx_doc_group_u", "group", true}}));
  EXPECT_EQ(db_->catalogue()->table("doc")->index("idx_doc_group_u"), nullptr);
  must(db_->apply(ddl::DefineIndex{"doc", {"idx_doc_group", "group", false}}));
  EXPECT_EQ(db_->select_eq("doc", "group", Value("g"))->size(), 2u);
}

TEST_F(DatabaseTest, IndexedAndScannedLookupsAgree) {
  must(db_->apply(ddl::DefineTable{{"c", TableMode::kSchemaless, false, {}, {}}}));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db_->create("c", Object{{"file", "f" + std::to_string(i % 3)}, {"i", i}}));
  }
  auto scanned = db_->select_eq("c", "file", Value("f1"));
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_file", "file", false}}));
  auto indexed = db_->select_eq("c", "file", Value("f1"));
  ASSERT_TRUE(scanned && indexed);
  EXPECT_EQ(scanned->size(), 7u);
  EXPECT_EQ(indexed->size(), 7u);
  EXPECT_EQ(*db_->count_eq("c", "file", Value("f2")), 6u);
  ASSERT_TRUE(db_->delete_eq("c", "file", Value("f1")));
  EXPECT_EQ(db_->select_eq("c", "file", Value("f1"))->size(), 0u);
  EXPECT_EQ(*db_->count("c"), 13u);
  // Removing the index drops its entries; defining it again rebuilds them.
  must(db_->apply(ddl::RemoveIndex{"c", "idx_c_file", false}));
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_file", "file", false}}));
  EXPECT_EQ(db_->select_eq("c", "file", Value("f0"))->size(), 7u);
}

// The undecoded lookups hand over the records `select_eq` returns, in its order and within its
// limit, through an index (across several read batches) and without one.
TEST_F(DatabaseTest, RawLookupsSeeTheDecodedOnesRecords) {
  must(db_->apply(ddl::DefineTable{{"c", TableMode::kSchemaless, false, {}, {}}}));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(db_->create("c", Object{{"file", i % 5 == 0 ? "other" : "f"},
                                        {"i", i},
                                        {"blob", Bytes{std::string(300, static_cast<char>(i))}}}));
  }
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    if (indexed) must(db_->apply(ddl::DefineIndex{"c", {"idx_c_file", "file", false}}));
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65}, kNoLimit}) {
      SCOPED_TRACE(limit);
      auto decoded = db_->select_eq("c", "file", Value("f"), limit);
      ASSERT_TRUE(decoded);
      std::vector<Record> raw;
      must(db_->select_eq_raw(
          "c", "file", Value("f"),
          [&](std::string_view key, std::string_view bytes) {
            auto v = decode_value(bytes);
            EXPECT_TRUE(v && v->is<Object>());
            raw.push_back(Record{RecordId{"c", std::string(key)}, *v->get_if<Object>()});
            return true;
          },
          limit));
      EXPECT_EQ(decoded->size(), std::min<std::size_t>(limit, 120));
      ASSERT_EQ(raw.size(), decoded->size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(raw[i].id, (*decoded)[i].id);
        EXPECT_EQ(raw[i].fields, (*decoded)[i].fields);
      }
    }
    // The visitor stops the lookup.
    int seen = 0;
    must(db_->select_eq_raw("c", "file", Value("f"),
                            [&](std::string_view, std::string_view) { return ++seen < 70; }));
    EXPECT_EQ(seen, 70);
  }
  auto first = db_->select_eq("c", "file", Value("other"), 1);
  ASSERT_TRUE(first && first->size() == 1);
  std::string bytes;
  EXPECT_TRUE(*db_->get_raw(first->front().id, bytes));
  EXPECT_EQ(*decode_value(bytes), Value(first->front().fields));
  EXPECT_FALSE(*db_->get_raw(RecordId{"c", "missing"}, bytes));
}

// Each case: stored bytes, the fields asked for, and the fields read or the error the whole
// decode gives.
TEST(DecodeRecordFieldsTest, NamedFieldsOrTheWholeDecodesError) {
  const Object stored{{"file", "a.rs"}, {"blob", Bytes{"xyz"}}, {"n", 3}, {"deep", Array{Array{Value(1)}}}};
  const std::string good = encode_value(Value(stored));
  std::string truncated = good.substr(0, good.size() - 1);
  std::string trailing = good + "x";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string_view> names;
    Object want;
  };
  const std::vector<Case> cases = {
      {"in the asked order", good, {"n", "file"}, Object{{"n", 3}, {"file", "a.rs"}}},
      {"absent ones left out", good, {"nope", "deep"}, Object{{"deep", Array{Array{Value(1)}}}}},
      {"none asked", good, {}, Object{}},
      {"truncated", truncated, {"file"}, {}},
      {"trailing bytes", trailing, {"file"}, {}},
      {"not an object", encode_value(Value(Array{Value(1)})), {"file"}, {}},
      {"empty", std::string(), {"file"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_record_fields(c.bytes, c.names);
    auto whole = decode_value(c.bytes);
    if (whole && whole->is<Object>()) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), whole ? "malformed stored record" : whole.error().text());
    }
  }
  // A field nested past the reader's limit fails as the whole record does.
  Value deep(1);
  for (int i = 0; i < 64; ++i) deep = Value(Array{deep});
  const std::string too_deep = encode_value(Value(Object{{"file", "a"}, {"deep", deep}}));
  ASSERT_FALSE(decode_value(too_deep));
  auto got = decode_record_fields(too_deep, std::vector<std::string_view>{"deep"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), decode_value(too_deep).error().text());
}

// An index on several fields: its definition survives a reopen, its entries follow every write
// (a later field absent reads NONE, an absent first field gives no entry), and a scan by its
// leading fields sees them in field order and then record key order.
TEST_F(DatabaseTest, IndexOnSeveralFieldsFollowsWrites) {
  must(db_->apply(ddl::DefineTable{{"c", TableMode::kSchemaless, false, {}, {}}}));
  must(db_->insert(
      "c", {Record{{"c", "b"}, Object{{"f", "x"}, {"n", 2}, {"m", 1}}},
            Record{{"c", "a"}, Object{{"f", "x"}, {"n", 2}, {"m", 1}}},
            Record{{"c", "d"}, Object{{"f", "x"}, {"n", -7}}}, Record{{"c", "e"}, Object{{"n", 1}}}}));
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_f_n_m", "f", false, {"n", "m"}}}));
  must(db_->insert("c", {Record{{"c", "c"}, Object{{"f", "x"}, {"n", 1}, {"m", 5}}}}));
  ASSERT_TRUE(db_->update_if(RecordId{"c", "b"}, [](const Record&) { return Object{{"m", 0}}; }));
  reopen();
  EXPECT_EQ(db_->catalogue()->table("c")->index("idx_c_f_n_m")->then, (std::vector<std::string>{"n", "m"}));
  EXPECT_EQ(db_->catalogue()->table("c")->index_on("f"), nullptr);  // not an index on `f` alone
  auto entries = [&](std::vector<Value> leading) {
    std::vector<std::string> out;
    must(db_->scan_index("c", "idx_c_f_n_m", leading, [&](std::string_view rest, std::string_view key) {
      std::string row(key);
      std::string_view part;
      while (next_index_value(rest, part)) {
        std::int64_t i = 0;
        row += index_int(part, i) ? " " + std::to_string(i) : " -";
      }
      EXPECT_TRUE(rest.empty());
      out.push_back(row);
      return true;
    }));
    return out;
  };
  EXPECT_EQ(entries({Value("x")}), (std::vector<std::string>{"d -7 -", "c 1 5", "b 2 0", "a 2 1"}));
  EXPECT_EQ(entries({Value("x"), Value(2)}), (std::vector<std::string>{"b 0", "a 1"}));
  EXPECT_EQ(entries({Value("x"), Value(2), Value(1)}), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(entries({Value("y")}).empty());
  ASSERT_TRUE(db_->remove(RecordId{"c", "c"}));
  EXPECT_EQ(entries({Value("x")}), (std::vector<std::string>{"d -7 -", "b 2 0", "a 2 1"}));
  // Stopping, a missing index and too many leading values.
  int seen = 0;
  must(db_->scan_index("c", "idx_c_f_n_m", std::vector<Value>{Value("x")},
                       [&](auto, auto) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  const std::vector<Value> four{Value("x"), Value(1), Value(1), Value(1)};
  EXPECT_FALSE(db_->scan_index("c", "idx_c_f_n_m", four, [](auto, auto) { return true; }));
  EXPECT_FALSE(db_->scan_index("c", "idx_none", four, [](auto, auto) { return true; }));
  EXPECT_FALSE(db_->apply(ddl::DefineIndex{"c", {"idx_bad", "f", false, {"not a name"}}}));
}

TEST_F(DatabaseTest, KeysetPagesVisitEveryRecordOnce) {
  must(db_->apply(ddl::DefineTable{{"p", TableMode::kSchemaless, false, {}, {}}}));
  std::vector<Record> rows;
  for (int i = 0; i < 25; ++i) {
    rows.push_back(
        {RecordId{"p", "k" + std::to_string(100 + i)}, Object{{"name", "n" + std::to_string(50 - i)}}});
  }
  must(db_->insert("p", rows));
  for (bool indexed : {false, true}) {
    if (indexed) must(db_->apply(ddl::DefineIndex{"p", {"idx_p_name", "name", false}}));
    std::vector<std::string> by_key, by_name;
    std::string key_cursor, name_cursor;
    for (;;) {
      auto page = db_->page_after_key("p", key_cursor, 10);
      ASSERT_TRUE(page);
      for (auto& r : *page) by_key.push_back(r.id.key);
      if (page->size() < 10) break;
      key_cursor = page->back().id.key;
    }
    for (;;) {
      auto page = db_->page_by_text_field("p", "name", name_cursor, 10);
      ASSERT_TRUE(page);
      for (auto& r : *page) by_name.push_back(*find_field(r.fields, "name")->get_if<std::string>());
      if (page->size() < 10) break;
      name_cursor = by_name.back();
    }
    EXPECT_EQ(by_key.size(), 25u);
    EXPECT_TRUE(std::is_sorted(by_key.begin(), by_key.end()));
    EXPECT_EQ(by_name.size(), 25u);
    EXPECT_TRUE(std::is_sorted(by_name.begin(), by_name.end()));
    EXPECT_EQ(std::set<std::string>(by_name.begin(), by_name.end()).size(), 25u);
  }
}

TEST_F(DatabaseTest, ConditionalUpdateNeverCreates) {
  define_doc();
  const RecordId ghost{"doc", "ghost"};
  auto r = db_->update_if(ghost, [](const Record&) { return Object{{"path", "z"}}; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(*db_->get(ghost));

  auto id = db_->create("doc", Object{{"path", "a"}, {"n", 1}});
  ASSERT_TRUE(id);
  auto declined = db_->update_if(*id, [](const Record& cur) -> std::optional<Object> {
    if (*find_field(cur.fields, "n") != Value(99)) return std::nullopt;
    return Object{{"n", 2}};
  });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(*find_field(**db_->get(*id), "n"), Value(1));
}

TEST_F(DatabaseTest, UpsertUpdatesOrCreates) {
  define_doc();
  auto first = db_->upsert_eq("doc", "path", Value("a"), Object{{"path", "a"}, {"n", 1}});
  auto second = db_->upsert_eq("doc", "path", Value("a"), Object{{"path", "a"}, {"n", 2}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*db_->count("doc"), 1u);
  EXPECT_EQ(*find_field(**db_->get(*first), "n"), Value(2));
}

// Many upserts in one write end as the same upserts one by one would: a path seen again in the
// same call updates what its first item created or matched.
TEST_F(DatabaseTest, ManyUpsertsInOneWriteEqualOneByOne) {
  define_doc();
  auto stored = db_->upsert_eq("doc", "path", Value("kept"), Object{{"path", "kept"}, {"n", 1}});
  ASSERT_TRUE(stored);
  std::vector<std::pair<Value, Object>> items;
  items.emplace_back(Value("kept"), Object{{"path", "kept"}, {"n", 2}});
  items.emplace_back(Value("new"), Object{{"path", "new"}, {"n", 3}});
  items.emplace_back(Value("new"), Object{{"path", "new"}, {"n", 4}, {"note", "twice"}});
  must(db_->upsert_eq_many("doc", "path", std::move(items)));
  EXPECT_EQ(*db_->count("doc"), 2u);
  EXPECT_EQ(*find_field(**db_->get(*stored), "n"), Value(2));
  auto fresh = db_->select_eq("doc", "path", Value("new"));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(*find_field(fresh->front().fields, "n"), Value(4));
  EXPECT_EQ(*find_field(fresh->front().fields, "note"), Value("twice"));

  // A rejected item fails the whole write: nothing of it is stored.
  std::vector<std::pair<Value, Object>> bad;
  bad.emplace_back(Value("third"), Object{{"path", "third"}});
  bad.emplace_back(Value("fourth"), Object{{"path", "fourth"}, {"n", "not a number"}});
  EXPECT_FALSE(db_->upsert_eq_many("doc", "path", std::move(bad)));
  EXPECT_EQ(*db_->count("doc"), 2u);
  EXPECT_TRUE(db_->select_eq("doc", "path", Value("third"))->empty());

  // The unique index still refuses a value another record holds.
  std::vector<std::pair<Value, Object>> clash;
  clash.emplace_back(Value("other"), Object{{"path", "kept"}});
  EXPECT_FALSE(db_->upsert_eq_many("doc", "path", std::move(clash)));
  EXPECT_EQ(*db_->count("doc"), 2u);
}

// `put` inserts new keys and replaces stored records whole: a field the new row lacks is gone and
// the index entries follow the new values, as for a record written fresh.
TEST_F(DatabaseTest, PutInsertsOrReplacesWholeRecords) {
  must(db_->apply(ddl::DefineTable{{"sym", TableMode::kSchemaless, false, {}, {}}}));
  must(db_->apply(ddl::DefineIndex{"sym", {"idx_sym_name", "name", false}}));
  std::vector<Record> first;
  first.push_back(Record{{"sym", "a::f"}, Object{{"name", "f"}, {"sig", "f()"}}});
  first.push_back(Record{{"sym", "a::g"}, Object{{"name", "g"}}});
  must(db_->put("sym", std::move(first)));
  std::vector<Record> second;
  second.push_back(Record{{"sym", "a::f"}, Object{{"name", "h"}}});
  second.push_back(Record{{"sym", "a::k"}, Object{{"name", "k"}, {"v", 1}}});
  second.push_back(Record{{"sym", "a::k"}, Object{{"name", "k"}, {"v", 2}}});
  must(db_->put("sym", std::move(second)));
  EXPECT_EQ(*db_->count("sym"), 3u);
  EXPECT_EQ(**db_->get({"sym", "a::f"}), (Object{{"name", "h"}}));
  EXPECT_EQ(**db_->get({"sym", "a::k"}), (Object{{"name", "k"}, {"v", 2}}));
  EXPECT_TRUE(db_->select_eq("sym", "name", Value("f"))->empty());
  ASSERT_EQ(db_->select_eq("sym", "name", Value("h"))->size(), 1u);
  EXPECT_EQ(db_->count_eq("sym", "name", Value("k")).value_or(0), 1u);
}

// Generated keys skip the existence read; named keys are still refused when stored.
TEST_F(DatabaseTest, InsertRefusesStoredNamedKeysAndTakesGeneratedOnes) {
  define_doc();
  std::vector<Record> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(Record{{"doc", ""}, Object{{"path", "p" + std::to_string(i)}}});
  rows.push_back(Record{{"doc", "named"}, Object{{"path", "named"}}});
  must(db_->insert("doc", std::move(rows)));
  EXPECT_EQ(*db_->count("doc"), 4u);
  std::vector<Record> again;
  again.push_back(Record{{"doc", ""}, Object{{"path", "fresh"}}});
  again.push_back(Record{{"doc", "named"}, Object{{"path", "other"}}});
  EXPECT_FALSE(db_->insert("doc", std::move(again)));
  EXPECT_EQ(*db_->count("doc"), 4u);
  std::vector<Record> dup;
  dup.push_back(Record{{"doc", "twice"}, Object{{"path", "t1"}}});
  dup.push_back(Record{{"doc", "twice"}, Object{{"path", "t2"}}});
  EXPECT_FALSE(db_->insert("doc", std::move(dup)));
}

// Rows written into a table just emptied, without a read of the records the deletion removed: the
// old records' index entries are gone with them (written as a rebuild writes them, so that their
// end flushes them into a table file and the rows' keys sit in an older file under the deletion),
// the new entries index only the new rows, and a key given twice still fails the whole write.
TEST_F(DatabaseTest, InsertIntoEmptiedTakesNamedKeysWithoutReadingTheOldRecords) {
  must(db_->apply(ddl::DefineTable{{"sym", TableMode::kSchemaless, false, {}, {}}}));
  must(db_->apply(ddl::DefineIndex{"sym", {"idx_sym_name", "name", false}}));
  std::vector<Record> old;
  old.push_back(Record{{"sym", "a::f"}, Object{{"name", "f"}}});
  old.push_back(Record{{"sym", "a::g"}, Object{{"name", "g"}}});
  db_->begin_unlogged_writes({"sym"});
  must(db_->put("sym", std::move(old)));
  must(db_->end_unlogged_writes());
  ASSERT_EQ(*db_->delete_all("sym"), 2u);
  std::vector<Record> rows;
  rows.push_back(Record{{"sym", "a::f"}, Object{{"name", "h"}}});
  rows.push_back(Record{{"sym", "a::k"}, Object{{"name", "k"}}});
  must(db_->insert_into_emptied("sym", std::move(rows)));
  EXPECT_EQ(*db_->count("sym"), 2u);
  EXPECT_EQ(**db_->get({"sym", "a::f"}), (Object{{"name", "h"}}));
  EXPECT_FALSE(*db_->get({"sym", "a::g"}));
  for (const char* gone : {"f", "g"}) EXPECT_TRUE(db_->select_eq("sym", "name", Value(gone))->empty()) << gone;
  for (const char* kept : {"h", "k"}) EXPECT_EQ(db_->count_eq("sym", "name", Value(kept)).value_or(0), 1u) << kept;
  std::vector<Record> dup;
  dup.push_back(Record{{"sym", "a::m"}, Object{{"name", "m"}}});
  dup.push_back(Record{{"sym", "a::m"}, Object{{"name", "n"}}});
  EXPECT_FALSE(db_->insert_into_emptied("sym", std::move(dup)));
  EXPECT_EQ(*db_->count("sym"), 2u);
}

// Large values (a chunk's packed vector) are kept in blob files and read back whole, through every
// kind of read, after a reopen too.
TEST_F(DatabaseTest, LargeValuesReadBackThroughEveryRead) {
  must(db_->apply(ddl::DefineTable{{"chunk", TableMode::kSchemaless, false, {}, {}}}));
  must(db_->apply(ddl::DefineIndex{"chunk", {"idx_chunk_file", "file", false}}));
  std::string vec(4096, '\0');
  for (std::size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<char>(i * 7);
  std::vector<Record> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back(Record{{"chunk", "c" + std::to_string(i)},
                          Object{{"file", "f" + std::to_string(i % 5)}, {"embedding", Bytes{vec}}}});
  }
  must(db_->insert("chunk", std::move(rows)));
  for (int round = 0; round < 2; ++round) {
    auto one = db_->get({"chunk", "c7"});
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(*find_field(**one, "embedding"), Value(Bytes{vec}));
    std::size_t seen = 0;
    must(db_->scan("chunk", [&](Record&& r) {
      seen += *find_field(r.fields, "embedding") == Value(Bytes{vec});
      return true;
    }));
    EXPECT_EQ(seen, 50u);
    auto by_file = db_->select_eq("chunk", "file", Value("f2"));
    ASSERT_TRUE(by_file);
    EXPECT_EQ(by_file->size(), 10u);
    reopen();  // the reopen's recovery flush writes the values into a blob file
  }
  std::size_t blob_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "db")) {
    blob_files += e.path().extension() == ".blob";
  }
  EXPECT_GE(blob_files, 1u);
}

// The bytes the process's shared block cache holds now.
std::size_t block_cache_usage() {
  const auto o = engine_rocksdb_options();
  return o.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()->block_cache->GetUsage();
}

// A read that passes the cache by leaves none of the data blocks it read there; the same read
// filling it leaves them all. Table scans, index scans through a cursor, and an index built over
// stored records (which passes it by) are each measured on a table of about 2 MB on disk.
TEST_F(DatabaseTest, ReadsThatPassTheCacheByLeaveNoBlocksInIt) {
  must(db_->apply(ddl::DefineTable{{"t", TableMode::kSchemaless, false, {}, {}}}));
  std::vector<Record> rows;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text(1000, 'a');
    for (auto& c : text) c = static_cast<char>('a' + rng() % 26);  // does not compress away
    rows.push_back(Record{{"t", "k" + std::to_string(i)}, Object{{"f", Value(text)}, {"g", Value(i % 40)}}});
  }
  must(db_->insert("t", std::move(rows)));
  must(db_->apply(ddl::DefineIndex{"t", {"idx_t_g", "g", false}}));
  reopen();                            // the recovery flush writes the records into a table file
  ASSERT_TRUE(db_->get({"t", "k1"}));  // opens the table: its index and filter blocks are pinned
  constexpr std::size_t kData = 1'500'000;
  auto scan_all = [&](CacheFill fill) {
    std::size_t n = 0;
    must(db_->scan_raw(
        "t", [&](std::string_view, std::string_view) { return ++n, true; }, fill));
    EXPECT_EQ(n, 2000u);
  };
  const std::size_t before = block_cache_usage();
  scan_all(CacheFill::kPass);
  must(db_->scan(
      "t", [](Record&&) { return true; }, {}, CacheFill::kPass));
  {
    auto cursor = db_->index_cursor(CacheFill::kPass);
    std::size_t n = 0;
    must(db_->scan_index(cursor, "t", "idx_t_g", {},
                         [&](std::string_view, std::string_view) { return ++n, true; }));
    EXPECT_EQ(n, 2000u);
  }
  must(db_->apply(ddl::DefineIndex{"t", {"idx_t_f", "f", false}}));  // built over the stored records
  EXPECT_LT(block_cache_usage(), before + 64 * 1024);
  scan_all(CacheFill::kFill);
  EXPECT_GT(block_cache_usage(), before + kData);
}

// Once a compaction has replaced table files, the blocks of the deleted files leave the shared
// cache: what it holds afterwards is what the open tables pin. Three overlapping table files are
// read whole, filling the cache with their data blocks, then compacted into one.
TEST_F(DatabaseTest, BlocksOfTablesACompactionReplacedLeaveTheCache) {
  db_.reset();
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(engine_rocksdb_options(), (dir_.path() / "raw").string(), &raw);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<rocksdb::DB> db(raw);
  const auto cache = engine_rocksdb_options().table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()->block_cache;
  auto unpinned = [&] { return cache->GetUsage() - cache->GetPinnedUsage(); };
  constexpr int kKeys = 5000;
  std::mt19937 rng(3);
  for (int file = 0; file < 3; ++file) {
    rocksdb::WriteBatch batch;
    for (int i = 0; i < kKeys; ++i) {
      std::string v(200, 'a');
      for (auto& c : v) c = static_cast<char>('a' + rng() % 26);  // does not compress away
      ASSERT_TRUE(batch.Put("k" + std::to_string(i), v).ok());
    }
    ASSERT_TRUE(db->Write(rocksdb::WriteOptions(), &batch).ok());
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  }
  auto read_all = [&] {
    int n = 0;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    return n;
  };
  EXPECT_EQ(read_all(), kKeys);
  ASSERT_GT(unpinned(), std::size_t{2'000'000});  // the data blocks of three files of 1 MB each
  rocksdb::CompactRangeOptions co;
  co.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  ASSERT_TRUE(db->CompactRange(co, nullptr, nullptr).ok());
  // The compaction's thread deletes its input files once the call above has returned.
  for (int i = 0; i < 500 && unpinned() >= 64 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(unpinned(), std::size_t{64 * 1024});
  EXPECT_EQ(read_all(), kKeys);
  ASSERT_TRUE(db->Close().ok());
}

// A bulk load's end gives the cache back too: blocks that nothing holds (here the data blocks a
// scan just read) are gone once its unlogged writes end, whether or not a compaction came.
TEST_F(DatabaseTest, TheEndOfUnloggedWritesLeavesOnlyPinnedBlocksInTheCache) {
  must(db_->apply(ddl::DefineTable{{"t", TableMode::kSchemaless, false, {}, {}}}));
  std::vector<Record> rows;
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::string text(1000, 'a');
    for (auto& c : text) c = static_cast<char>('a' + rng() % 26);
    rows.push_back(Record{{"t", "k" + std::to_string(i)}, Object{{"f", Value(text)}}});
  }
  must(db_->insert("t", std::move(rows)));
  reopen();  // the records go into a table file
  const auto cache = engine_rocksdb_options().table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()->block_cache;
  auto unpinned = [&] { return cache->GetUsage() - cache->GetPinnedUsage(); };
  std::size_t n = 0;
  must(db_->scan_raw(
      "t", [&](std::string_view, std::string_view) { return ++n, true; }, CacheFill::kFill));
  EXPECT_EQ(n, 2000u);
  ASSERT_GT(unpinned(), std::size_t{1'500'000});
  db_->begin_unlogged_writes({"t"});
  must(db_->insert("t", {Record{{"t", "new"}, Object{{"f", Value("x")}}}}));
  must(db_->end_unlogged_writes());
  EXPECT_LT(unpinned(), std::size_t{64 * 1024});
  EXPECT_EQ(*db_->count("t"), 2001u);
}

// A new index over more stored entries than one build batch holds: its entries are written in
// pieces, and what the index finds is what a scan finds, after a reopen too. A unique index that
// meets a duplicate after pieces were written leaves no entry behind; entries that a build cut
// short left under an index's name (written here straight into RocksDB, as a kill would leave them)
// are gone once the index is defined; a build whose pieces cannot be written leaves nothing either.
TEST_F(DatabaseTest, IndexBuiltInPiecesEqualsAScanAndLeavesNothingOfAFailedBuild) {
  must(db_->apply(ddl::DefineTable{{"e", TableMode::kSchemaless, false, {}, {}}}));
  const std::string pad(4000, 'p');  // indexed values this long: 3,000 entries of one index span six pieces
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  std::vector<Record> rows;
  constexpr int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(Record{{"e", "k" + std::to_string(i)},
                          Object{{"name", pad + std::to_string(i % 700)}, {"u", pad + std::to_string(i)}}});
  }
  rows.push_back(Record{{"e", "zz-dup"}, Object{{"u", pad + "0"}}});  // the last key: met last
  must(db_->insert("e", std::move(rows)));
  ASSERT_GT(kRows * pad.size(), 5 * kPiece);

  auto index_entries = [&](std::string_view index) {
    db_.reset();
    rocksdb::DB* raw = nullptr;
    rocksdb::Options o = engine_rocksdb_options();
    auto s = rocksdb::DB::OpenForReadOnly(o, (dir_.path() / "db").string(), &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::size_t n = 0;
    if (s.ok()) {
      const std::string pfx = index_prefix("e", index);
      std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions()));
      for (it->Seek(pfx); it->Valid() && it->key().starts_with(pfx); it->Next()) ++n;
      it.reset();
      delete raw;
    }
    reopen();
    return n;
  };

  // A unique index over a duplicate fails and leaves nothing.
  db_->set_index_build_piece_bytes(kPiece);
  EXPECT_FALSE(db_->apply(ddl::DefineIndex{"e", {"idx_e_u", "u", true}}));
  EXPECT_EQ(db_->catalogue()->table("e")->index("idx_e_u"), nullptr);
  EXPECT_EQ(index_entries("idx_e_u"), 0u);

  // Left over by a build cut short: an entry for a value no record has.
  {
    db_.reset();
    rocksdb::DB* raw = nullptr;
    auto s = rocksdb::DB::Open(engine_rocksdb_options(), (dir_.path() / "db").string(), &raw);
    ASSERT_TRUE(s.ok()) << s.ToString();
    const std::string stale = index_value_prefix("e", "idx_e_name", Value("ghost")) + "k1";
    ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), stale, "k1").ok());
    delete raw;
    // And a table file of a piece that was never ingested: the open removes it.
    std::filesystem::create_directories(dir_.path() / "db" / "index-build");
    std::ofstream(dir_.path() / "db" / "index-build" / "piece-cut-short.sst") << "partial";
    reopen();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db" / "index-build"));
  }
  db_->set_index_build_piece_bytes(kPiece);
  must(db_->apply(ddl::DefineIndex{"e", {"idx_e_name", "name", false}}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db" / "index-build" / "piece-cut-short.sst"));
  EXPECT_EQ(index_entries("idx_e_name"), static_cast<std::size_t>(kRows));
  EXPECT_EQ(db_->select_eq("e", "name", Value("ghost"))->size(), 0u);
  for (const int v : {0, 1, 350, 699}) {
    auto indexed = db_->select_eq("e", "name", Value(pad + std::to_string(v)));
    ASSERT_TRUE(indexed);
    std::vector<std::string> keys;
    for (const auto& r : *indexed) keys.push_back(r.id.key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want;
    for (int i = v; i < kRows; i += 700) want.push_back("k" + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << v;
  }

  // Pieces that cannot be written (their folder is a file) fail the build, while later pieces are
  // still being written beside the scan: the build ends with them and leaves no entry.
  std::ofstream(dir_.path() / "db" / "index-build") << "in the way";
  db_->set_index_build_piece_bytes(kPiece);
  EXPECT_FALSE(db_->apply(ddl::DefineIndex{"e", {"idx_e_u2", "u", false}}));
  EXPECT_EQ(db_->catalogue()->table("e")->index("idx_e_u2"), nullptr);
  std::filesystem::remove(dir_.path() / "db" / "index-build");
  EXPECT_EQ(index_entries("idx_e_u2"), 0u);
  db_->set_index_build_piece_bytes(kPiece);
  must(db_->apply(ddl::DefineIndex{"e", {"idx_e_u2", "u", false}}));
  EXPECT_EQ(index_entries("idx_e_u2"), static_cast<std::size_t>(kRows) + 1);
}

// Consecutive new indexes of one table are built in one pass: the same entries as one by one,
// across pieces, with what a cut-short build left cleared; anything else takes the one-by-one path.
TEST_F(DatabaseTest, NewIndexesDefinedTogetherEqualThoseDefinedOneByOne) {
  must(db_->use("orvane", "repo"));
  const std::string pad(3000, 'p');
  for (const char* table : {"one", "two", "three"}) {
    must(db_->apply(ddl::DefineTable{{table, TableMode::kSchemaless, false, {}, {}}}));
    std::vector<Record> rows;
    for (int i = 0; i < 2000; ++i) {
      Object o{{"name", pad + std::to_string(i % 300)}, {"file", "f" + std::to_string(i % 40)}};
      if (i % 7 != 0) o.emplace_back("tag", pad + std::to_string(i % 3));  // some records lack it
      rows.push_back(Record{{table, "k" + std::to_string(i)}, std::move(o)});
    }
    must(db_->insert(table, std::move(rows)));
  }
  // Left over by a cut-short build of `two`'s tag index.
  db_.reset();
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(engine_rocksdb_options(), (dir_.path() / "db").string(), &raw).ok());
    ASSERT_TRUE(
        raw->Put(rocksdb::WriteOptions(), index_value_prefix("two", "idx_tag", Value("ghost")) + "k1", "k1")
            .ok());
    delete raw;
  }
  reopen();
  must(db_->use("orvane", "repo"));
  auto defs = [](const char* table) {
    return std::vector<ddl::Statement>{ddl::DefineIndex{table, {"idx_name", "name", false}},
                                       ddl::DefineIndex{table, {"idx_file", "file", false}},
                                       ddl::DefineIndex{table, {"idx_tag", "tag", false}}};
  };
  db_->set_index_build_piece_bytes(std::size_t{1} << 20);  // the pass over `two` writes several pieces
  for (const auto& s : defs("one")) must(db_->apply(s));
  auto together = db_->apply_each(defs("two"));
  ASSERT_TRUE(together);
  for (const auto& st : *together) EXPECT_TRUE(st) << st.error().full();
  for (const auto& [field, values] : std::vector<std::pair<std::string, std::vector<Value>>>{
           {"name", {Value(pad + "0"), Value(pad + "299")}},
           {"file", {Value("f0"), Value("f39")}},
           {"tag", {Value(pad + "1"), Value("ghost")}}}) {
    for (const auto& v : values) {
      std::vector<std::string> got[2];
      int i = 0;
      for (const char* table : {"one", "two"}) {
        auto rows = db_->select_eq(table, field, v);
        ASSERT_TRUE(rows);
        for (const auto& r : *rows) got[i].push_back(r.id.key);
        std::sort(got[i].begin(), got[i].end());
        ++i;
      }
      EXPECT_EQ(got[0], got[1]) << field;
      if (!(v == Value("ghost"))) EXPECT_FALSE(got[1].empty()) << field;
    }
  }
  EXPECT_EQ(db_->catalogue()->table("two")->indexes, db_->catalogue()->table("one")->indexes);
  // `three` in one piece, written in one table file per index.
  constexpr std::size_t kOnePiece = std::size_t{16} << 20;
  db_->set_index_build_piece_bytes(kOnePiece);
  auto alone = db_->apply_each(defs("three"));
  ASSERT_TRUE(alone);
  for (const auto& st : *alone) EXPECT_TRUE(st) << st.error().full();
  // Every entry, whether in pieces, in one piece or one by one: the same.
  db_.reset();
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(engine_rocksdb_options(), (dir_.path() / "db").string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> held(raw);
    std::size_t one_piece_bytes = 0;  // what the build of `three` held in its piece
    for (const char* index : {"idx_name", "idx_file", "idx_tag"}) {
      std::vector<std::string> entries[3];
      int i = 0;
      for (const char* table : {"one", "two", "three"}) {
        const std::string pfx = index_prefix(table, index);
        std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions()));
        for (it->Seek(pfx); it->Valid() && it->key().starts_with(pfx); it->Next()) {
          entries[i].push_back(it->key().ToString().substr(pfx.size()) + "=" + it->value().ToString());
          if (i == 2) one_piece_bytes += it->key().size() + it->value().size();
        }
        ++i;
      }
      EXPECT_EQ(entries[0], entries[1]) << index;
      EXPECT_EQ(entries[0], entries[2]) << index;
      EXPECT_EQ(entries[1].size(), std::string_view(index) == "idx_tag" ? 2000u - 286u : 2000u) << index;
    }
    // Large enough for a file of its own, small enough for one piece.
    EXPECT_GE(one_piece_bytes, kOnePiece / 4);
    EXPECT_LT(one_piece_bytes, kOnePiece);
  }
  reopen();  // the definitions were stored
  EXPECT_EQ(db_->catalogue()->table("two")->indexes.size(), 3u);
  must(db_->use("orvane", "repo"));

  // An index that exists already: each statement on its own, with its own result.
  auto mixed = db_->apply_each(
      std::vector<ddl::Statement>{ddl::DefineIndex{"two", {"idx_new", "file", false}},
                                  ddl::DefineIndex{"two", {"idx_name", "name", false}, DefineMode::kCreate}});
  ASSERT_TRUE(mixed);
  EXPECT_TRUE((*mixed)[0]);
  EXPECT_FALSE((*mixed)[1]);
  EXPECT_EQ(db_->select_eq("two", "file", Value("f1"))->size(), 50u);
  // A table that does not exist, and a write that fails: every statement fails, nothing is defined.
  auto missing = db_->apply_each(std::vector<ddl::Statement>{ddl::DefineIndex{"nope", {"a", "x", false}},
                                                             ddl::DefineIndex{"nope", {"b", "y", false}}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)[0]);
  EXPECT_FALSE((*missing)[1]);
  db_->inject_write_failure("disk full");
  auto failed = db_->apply_each(std::vector<ddl::Statement>{
      ddl::DefineIndex{"one", {"idx_x", "file", false}}, ddl::DefineIndex{"one", {"idx_y", "tag", false}}});
  db_->inject_write_failure(std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_FALSE((*failed)[0]);
  EXPECT_FALSE((*failed)[1]);
  EXPECT_EQ(db_->catalogue()->table("one")->index("idx_x"), nullptr);
  EXPECT_EQ(db_->catalogue()->table("one")->index("idx_y"), nullptr);
}

TEST_F(DatabaseTest, InjectedWriteFailureIsReported) {
  define_doc();
  db_->inject_write_failure("disk full");
  auto r = db_->create("doc", Object{{"path", "a"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  EXPECT_FALSE(db_->apply(ddl::DefineIndex{"doc", {"idx2", "n", false}}));
  db_->inject_write_failure(std::nullopt);
  EXPECT_EQ(*db_->count("doc"), 0u);
  EXPECT_TRUE(db_->create("doc", Object{{"path", "a"}}));
}

TEST_F(DatabaseTest, SecondOpenOfOneDirectoryFailsWhileTheFirstIsOpen) {
  auto second = Database::open(dir_.path() / "db");
  ASSERT_FALSE(second);
  db_.reset();
  auto third = Database::open(dir_.path() / "db");
  EXPECT_TRUE(third) << third.error().full();
}

TEST_F(DatabaseTest, ExecuteNeedsASelectedDatabase) {
  const std::vector<ddl::Statement> stmts{
      ddl::DefineTable{{"t", TableMode::kSchemaless, false, {}, {}}, DefineMode::kIfNotExists},
      ddl::RemoveField{"t", "nope", false},
      ddl::DefineTable{{"u", TableMode::kSchemaless, false, {}, {}}, DefineMode::kIfNotExists}};
  EXPECT_FALSE(db_->apply_each(stmts));
  EXPECT_FALSE(db_->use("", "x"));
  must(db_->use("orvane", "repo"));
  auto results = db_->apply_each(stmts);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_TRUE((*results)[0]);
  EXPECT_FALSE((*results)[1]);
  EXPECT_TRUE((*results)[2]);  // a failed statement does not stop the later ones
  reopen();
  EXPECT_EQ(db_->selected_db(), "repo");
}

}  // namespace
}  // namespace orvane::store::engine

namespace orvane::store::engine {
namespace {

TEST_F(DatabaseTest, CountsFollowEveryKindOfWrite) {
  define_doc();
  auto count = [&] { return *db_->count("doc"); };
  EXPECT_EQ(count(), 0u);
  std::vector<Record> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({RecordId{"doc", "k" + std::to_string(i)}, Object{{"path", "p" + std::to_string(i)}}});
  ASSERT_TRUE(db_->insert("doc", rows));
  EXPECT_EQ(count(), 5u);
  EXPECT_FALSE(db_->insert("doc", rows));  // refused batch: no change
  EXPECT_EQ(count(), 5u);
  ASSERT_TRUE(db_->upsert_eq("doc", "path", Value("p0"), Object{{"path", "p0"}, {"n", 3}}));
  ASSERT_TRUE(db_->upsert_eq("doc", "path", Value("new"), Object{{"path", "new"}}));
  EXPECT_EQ(count(), 6u);
  ASSERT_TRUE(db_->update_if(RecordId{"doc", "k1"}, [](const Record&) { return Object{{"n", 1}}; }));
  EXPECT_EQ(count(), 6u);
  ASSERT_TRUE(db_->remove(RecordId{"doc", "k1"}));
  EXPECT_FALSE(*db_->remove(RecordId{"doc", "k1"}));
  EXPECT_EQ(count(), 5u);
  ASSERT_TRUE(db_->delete_eq("doc", "path", Value("p2")));
  EXPECT_EQ(count(), 4u);
  reopen();
  EXPECT_EQ(count(), 4u);
  ASSERT_EQ(*db_->delete_all("doc"), 4u);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(db_->page_after_key("doc", "", 10)->size(), 0u);
  EXPECT_EQ(db_->select_eq("doc", "path", Value("p0"))->size(), 0u);
}

// The number of records a scan of `table` visits.
std::uint64_t scanned(const Database& db, std::string_view table) {
  std::uint64_t n = 0;
  auto st = db.scan(table, [&](Record&&) {
    ++n;
    return true;
  });
  EXPECT_TRUE(st);
  return n;
}

TEST_F(DatabaseTest, ARecordMatchedTwiceIsDeletedAndCountedOnce) {
  define_doc();
  ASSERT_TRUE(db_->insert("doc", {{RecordId{"doc", "only"}, Object{{"path", "a"}}}}));
  // Through the unique index and through a scan of an unindexed field alike.
  const std::vector<Value> twice = {Value("a"), Value("a")};
  auto n = db_->delete_in("doc", "path", twice);
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(*db_->count("doc"), 0u);  // not 2^64 - 1
  ASSERT_TRUE(db_->insert("doc", {{RecordId{"doc", "x"}, Object{{"path", "b"}, {"n", 1}}},
                                  {RecordId{"doc", "y"}, Object{{"path", "c"}, {"n", 2}}}}));
  const std::vector<Value> overlapping = {Value(1), Value(2), Value(1)};
  ASSERT_EQ(*db_->delete_in("doc", "n", overlapping), 2u);
  EXPECT_EQ(*db_->count("doc"), 0u);
  reopen();
  EXPECT_EQ(*db_->count("doc"), 0u);
  EXPECT_EQ(scanned(*db_, "doc"), 0u);
}

TEST_F(DatabaseTest, CountMatchesAScanAfterRandomBatches) {
  define_doc();
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto key = [&] { return "k" + std::to_string(pick(12)); };
  auto path = [&] { return Value("p" + std::to_string(pick(12))); };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    switch (pick(8)) {
      case 0: {  // a batch that may repeat an id or clash with a stored one: refused whole
        std::vector<Record> rows;
        for (int i = pick(4); i >= 0; --i) rows.push_back({RecordId{"doc", key()}, Object{{"path", path()}}});
        (void)db_->insert("doc", std::move(rows));
        break;
      }
      case 1:
        (void)db_->upsert_eq("doc", "path", path(), Object{{"path", path()}, {"n", pick(3)}});
        break;
      case 2:
        (void)db_->delete_eq("doc", "n", Value(pick(3)));
        break;
      case 3: {
        std::vector<Value> values;
        for (int i = pick(5); i >= 0; --i) values.push_back(pick(2) ? path() : Value(pick(3)));
        (void)db_->delete_in("doc", pick(2) ? "path" : "n", values);
        break;
      }
      case 4:
        (void)db_->remove(RecordId{"doc", key()});
        break;
      case 5:
        (void)db_->update_eq("doc", "n", Value(pick(3)), [&](const Record&) {
          return Object{{"n", pick(3)}};
        });
        break;
      case 6:
        (void)db_->create("doc", Object{{"path", path()}});
        break;
      case 7:
        if (pick(10) == 0) (void)db_->delete_all("doc");
        if (pick(10) == 0) reopen();
        break;
    }
    const auto n = db_->count("doc");
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, scanned(*db_, "doc"));
  }
}

TEST_F(DatabaseTest, ValuesDeeperThanTheReaderAreRefusedAtWriteTime) {
  must(db_->apply(ddl::DefineTable{{"t", TableMode::kSchemaless, false, {}, {}}}));
  auto nested = [](int depth) {
    Value v(std::int64_t{1});
    for (int i = 0; i < depth; ++i) v = Value(Array{std::move(v)});
    return v;
  };
  ASSERT_TRUE(db_->create("t", Object{{"ok", nested(63)}}));
  auto deep = db_->create("t", Object{{"deep", nested(70)}});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ErrorKind::kInvalidArgument);
  ASSERT_TRUE(db_->insert("t", {{RecordId{"t", "r"}, Object{{"x", 1}}}}));
  EXPECT_FALSE(db_->upsert_eq("t", "x", Value(1), Object{{"x", 1}, {"deep", nested(64)}}));
  EXPECT_FALSE(db_->update_if(RecordId{"t", "r"}, [&](const Record&) {
    return Object{{"deep", nested(70)}};
  }));
  // The table still scans whole.
  EXPECT_EQ(scanned(*db_, "t"), 2u);
  EXPECT_EQ(*db_->count("t"), 2u);
}

TEST_F(DatabaseTest, DamagedFilesAreReportedAsCorruption) {
  define_doc();
  ASSERT_TRUE(db_->create("doc", Object{{"path", "a"}}));
  db_.reset();
  {
    std::ofstream current(dir_.path() / "db" / "CURRENT", std::ios::trunc);
    current << "MANIFEST-000001";  // no line end: not a CURRENT file RocksDB accepts
  }
  auto db = Database::open(dir_.path() / "db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::kCorrupt) << db.error().full();
  // A held LOCK is no corruption.
  auto fresh = Database::open(dir_.path() / "other");
  ASSERT_TRUE(fresh);
  auto second = Database::open(dir_.path() / "other");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().kind(), ErrorKind::kCorrupt);
}

TEST_F(DatabaseTest, DatabasesShareOneMemtableBudgetAndBoundOpenFiles) {
  auto other = Database::open(dir_.path() / "other");
  ASSERT_TRUE(other);
  const auto a = db_->engine_options();
  const auto b = (*other)->engine_options();
  ASSERT_NE(a.write_buffer_manager, nullptr);
  EXPECT_EQ(a.write_buffer_manager, b.write_buffer_manager);
  EXPECT_EQ(a.write_buffer_budget, shared_write_buffer_budget(process_tuning()));
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(a.max_open_files, max_open_files_for(lim.rlim_cur));
}


// Between the start and the end of unlogged writes, the records of the named tables skip the
// write-ahead log and those of other tables do not; the end writes them into the store's files
// (they are there after a reopen), and later writes are logged again, as they are after a stop.
TEST_F(DatabaseTest, UnloggedWritesSkipTheLogUntilTheirEndFlushesThem) {
  for (const char* table : {"bulk", "kept"}) {
    must(db_->apply(ddl::DefineTable{{table, TableMode::kSchemaless, false, {}, {}}}));
  }
  auto log_bytes = [&] {
    std::uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "db")) {
      if (e.path().extension() == ".log") n += e.file_size();
    }
    return n;
  };
  const std::string pad(4000, 'v');
  int next = 0;
  auto write = [&](const char* table, int rows) {
    std::vector<Record> batch;
    for (int i = 0; i < rows; ++i) {
      batch.push_back(Record{{table, "k" + std::to_string(next++)}, Object{{"v", pad}}});
    }
    must(db_->insert(table, std::move(batch)));
  };
  constexpr std::uintmax_t kRowsBytes = 100 * 4000;
  struct Case {
    const char* what;
    std::function<void()> before;
    const char* table;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"a named table, unlogged", [&] { db_->begin_unlogged_writes({"bulk"}); }, "bulk", false},
      {"another table, logged", [] {}, "kept", true},
      {"a named table after the end", [&] { must(db_->end_unlogged_writes()); }, "bulk", true},
      {"a named table after a stop",
       [&] {
         db_->begin_unlogged_writes({"bulk"});
         db_->stop_unlogged_writes();
       },
       "bulk", true},
  };
  for (const auto& c : cases) {
    c.before();
    const auto at = log_bytes();
    write(c.table, 100);
    const auto grown = log_bytes() - at;
    if (c.logged) {
      EXPECT_GE(grown, kRowsBytes) << c.what;
    } else {
      EXPECT_LT(grown, kRowsBytes / 10) << c.what;
    }
  }
  reopen();
  EXPECT_EQ(*db_->count("bulk"), 300u);
  EXPECT_EQ(*db_->count("kept"), 100u);
  auto first = db_->get(RecordId{"bulk", "k0"});
  ASSERT_TRUE(first && *first);
}

}  // namespace
}  // namespace orvane::store::engine
