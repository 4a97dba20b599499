// The batched reads give what the one-at-a-time reads give: records by batches of keys, index
// lookups of many values through one kept iterator, with and without an index, within limits, and
// with entries whose records went away after the iterator was made.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "store/engine/database.h"
#include "store/testing/temp_dir.h"

namespace orvane::store::engine {
namespace {

using testing::TempDir;

class BatchReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = std::move(*db);
    must(db_->apply(ddl::DefineTable{{"c", TableMode::kSchemaless, false, {}, {}}}));
    // 300 records over five groups; group g4 has none, "big" more than one batch of reads.
    for (int i = 0; i < 300; ++i) {
      const std::string group = i < 200 ? "big" : "g" + std::to_string(i % 4);
      rows_.push_back(Record{{"c", "k" + std::to_string(1000 + i)},
                             Object{{"group", group}, {"i", i}, {"blob", Bytes{std::string(200, 'x')}}}});
    }
    must(db_->insert("c", rows_));
  }

  void must(const Status& st) { ASSERT_TRUE(st) << st.error().full(); }

  // The keys `select_eq_raw` hands over for one value, in its order.
  std::vector<std::string> one_at_a_time(const Value& v, std::size_t limit) {
    std::vector<std::string> keys;
    must(db_->select_eq_raw(
        "c", "group", v,
        [&](std::string_view key, std::string_view) {
          keys.emplace_back(key);
          return true;
        },
        limit));
    return keys;
  }

  // The keys `select_eq_raw_many` hands over, per value.
  std::vector<std::vector<std::string>> batched(Database::IndexCursor& cursor,
                                                const std::vector<Value>& values, std::size_t limit) {
    std::vector<std::vector<std::string>> keys(values.size());
    must(db_->select_eq_raw_many(
        cursor, "c", "group", values,
        [&](std::size_t i, std::string_view key, std::string_view bytes) {
          std::string want;
          EXPECT_TRUE(*db_->get_raw(RecordId{"c", std::string(key)}, want));
          EXPECT_EQ(bytes, want);
          keys[i].emplace_back(key);
          return true;
        },
        limit));
    return keys;
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::vector<Record> rows_;
};

TEST_F(BatchReadsTest, RecordsByBatchesOfKeysAsPointReads) {
  std::vector<std::string> keys;
  for (int i = 299; i >= 0; i -= 2) keys.push_back("k" + std::to_string(1000 + i));
  keys.insert(keys.begin() + 3, "missing");
  keys.push_back("k1000");  // a key asked twice
  std::vector<std::optional<std::string>> got(keys.size());
  std::vector<std::size_t> order;
  must(db_->get_raw_many("c", keys, [&](std::size_t i, std::optional<std::string_view> bytes) {
    order.push_back(i);
    if (bytes) got[i] = std::string(*bytes);
  }));
  ASSERT_EQ(order.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(order[i], i);
    std::string want;
    const bool exists = *db_->get_raw(RecordId{"c", keys[i]}, want);
    EXPECT_EQ(got[i].has_value(), exists);
    if (exists) EXPECT_EQ(*got[i], want);
  }
  EXPECT_FALSE(got[3].has_value());
  // Another table's keys are not this table's.
  must(db_->apply(ddl::DefineTable{{"d", TableMode::kSchemaless, false, {}, {}}}));
  int found = 0;
  must(db_->get_raw_many("d", keys,
                         [&](std::size_t, std::optional<std::string_view> b) { found += b ? 1 : 0; }));
  EXPECT_EQ(found, 0);
  must(db_->get_raw_many("c", {}, [&](std::size_t, std::optional<std::string_view>) { ADD_FAILURE(); }));
}

TEST_F(BatchReadsTest, ManyValuesThroughOneCursorAsOneAtATime) {
  const std::vector<Value> values = {Value("g1"), Value("big"),  Value("g4"), Value("g1"),
                                     Value("g0"), Value(None{}), Value(3)};
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    if (indexed) must(db_->apply(ddl::DefineIndex{"c", {"idx_c_group", "group", false}}));
    auto cursor = db_->index_cursor();
    for (std::size_t limit : {std::size_t{1}, std::size_t{20}, std::size_t{129}, kNoLimit}) {
      SCOPED_TRACE(limit);
      auto got = batched(cursor, values, limit);
      for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].render());
        EXPECT_EQ(got[i], one_at_a_time(values[i], limit));
      }
    }
    EXPECT_EQ(batched(cursor, values, kNoLimit)[1].size(), 200u);
  }
}

// Entries whose records were deleted after the cursor was made are passed over, and a limit still
// gives as many records as the one-at-a-time lookup gives from the records that are left.
TEST_F(BatchReadsTest, DeletedRecordsArePassedOverWithinTheLimit) {
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_group", "group", false}}));
  auto cursor = db_->index_cursor();
  for (int i = 0; i < 200; i += 3) ASSERT_TRUE(db_->remove(RecordId{"c", "k" + std::to_string(1000 + i)}));
  const std::vector<Value> values = {Value("big"), Value("g2")};
  for (std::size_t limit : {std::size_t{5}, std::size_t{100}, std::size_t{133}, std::size_t{134}, kNoLimit}) {
    SCOPED_TRACE(limit);
    auto got = batched(cursor, values, limit);
    EXPECT_EQ(got[0], one_at_a_time(Value("big"), limit));
    EXPECT_EQ(got[1], one_at_a_time(Value("g2"), limit));
  }
  EXPECT_EQ(batched(cursor, values, kNoLimit)[0].size(), 133u);
  // The cursor sees the entries as they were when it was made: a record added since is not seen
  // through it, and is through a new one.
  must(db_->insert("c", {Record{{"c", "a0"}, Object{{"group", "g2"}}}}));
  const auto now = one_at_a_time(Value("g2"), kNoLimit);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), "a0");
  EXPECT_EQ(batched(cursor, values, kNoLimit)[1], std::vector<std::string>(now.begin() + 1, now.end()));
  auto fresh = db_->index_cursor();
  EXPECT_EQ(batched(fresh, values, kNoLimit)[1], one_at_a_time(Value("g2"), kNoLimit));
}

// Records keyed by a long shared prefix (the symbols of one file, keyed by its path) lie side by
// side and are read by walking one iterator; the others by point reads. Either way each lookup
// gets the records of its entries as they are now, in entry order: those deleted since the cursor
// was made passed over, those changed since read as changed, whatever lies between two wanted
// records (a few, many, or the end of the table).
TEST_F(BatchReadsTest, RecordsSideBySideAsPointReads) {
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_group", "group", false}}));
  const std::string file = "/work/tree/drivers/net/ethernet/driver.c::";
  // group of each record by its number: every record of "dense"; every 7th ("sparse", steps over
  // six); every 40th ("far", past the steps an iterator takes before seeking); "mixed" also holds
  // short generated-like keys; "tail" ends at the last record of the table.
  std::map<std::string, std::string> group_of;  // key -> group
  std::vector<Record> rows;
  for (int i = 0; i < 400; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i / 26 % 26)) + std::to_string(i);
    const std::string key = file + name;
    const std::string group = i % 40 == 0 ? "far"
                              : i % 7 == 0 ? "sparse"
                              : i >= 390   ? "tail"
                              : i % 5 == 0 ? "mixed"
                                           : "dense";
    group_of[key] = group;
    rows.push_back(Record{{"c", key}, Object{{"group", group}, {"i", i}}});
  }
  for (int i = 0; i < 30; ++i) {
    const std::string key = "m" + std::to_string(7 * i % 30);
    group_of[key] = "mixed";
    rows.push_back(Record{{"c", key}, Object{{"group", "mixed"}, {"i", -i}}});
  }
  must(db_->insert("c", rows));
  auto cursor = db_->index_cursor();
  // Changes after the cursor was made: deletions (the last record of the table among them) and
  // updates that keep the group.
  std::vector<std::string> deleted;
  for (const auto& [key, group] : group_of) {
    const auto at = std::distance(group_of.begin(), group_of.find(key));
    if (at % 9 == 4 || key == std::prev(group_of.end())->first) deleted.push_back(key);
  }
  for (const auto& key : deleted) ASSERT_TRUE(db_->remove(RecordId{"c", key}));
  std::vector<Record> changed;
  for (const auto& [key, group] : group_of) {
    if (std::find(deleted.begin(), deleted.end(), key) != deleted.end()) continue;
    if (key.size() % 3 == 0) changed.push_back(Record{{"c", key}, Object{{"group", group}, {"i", 9999}}});
  }
  ASSERT_FALSE(changed.empty());
  must(db_->put("c", changed));
  const std::vector<Value> values = {Value("dense"), Value("sparse"), Value("far"),
                                     Value("mixed"), Value("tail"),   Value("big")};
  for (std::size_t limit : {std::size_t{1}, std::size_t{17}, std::size_t{129}, kNoLimit}) {
    SCOPED_TRACE(limit);
    auto got = batched(cursor, values, limit);  // checks each record's bytes against a point read
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string g = *values[i].get_if<std::string>();
      SCOPED_TRACE(g);
      std::vector<std::string> want;
      if (g == "big") {
        want = one_at_a_time(values[i], limit);
      } else {
        for (const auto& [key, group] : group_of) {
          if (group != g || std::find(deleted.begin(), deleted.end(), key) != deleted.end()) continue;
          if (want.size() < limit) want.push_back(key);
        }
      }
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got[i], want);
    }
  }
}

TEST_F(BatchReadsTest, VisitorPassesOverTheRestOfOneValue) {
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_group", "group", false}}));
  auto cursor = db_->index_cursor();
  const std::vector<Value> values = {Value("big"), Value("g3")};
  std::vector<std::size_t> seen(2);
  must(db_->select_eq_raw_many(cursor, "c", "group", values,
                               [&](std::size_t i, std::string_view, std::string_view) {
                                 ++seen[i];
                                 return i != 0 || seen[0] < 7;
                               }));
  EXPECT_EQ(seen[0], 7u);
  EXPECT_EQ(seen[1], one_at_a_time(Value("g3"), kNoLimit).size());
}

TEST_F(BatchReadsTest, IndexScanThroughACursorAsWithoutOne) {
  must(db_->apply(ddl::DefineIndex{"c", {"idx_c_gi", "group", false, {"i"}}}));
  auto cursor = db_->index_cursor();
  for (const char* g : {"g0", "big", "g9", "g3", "g0"}) {
    SCOPED_TRACE(g);
    const std::vector<Value> leading = {Value(g)};
    std::vector<std::string> plain, through;
    must(db_->scan_index("c", "idx_c_gi", leading, [&](std::string_view rest, std::string_view key) {
      plain.push_back(std::string(key) + "/" + std::string(rest));
      return true;
    }));
    must(db_->scan_index(cursor, "c", "idx_c_gi", leading, [&](std::string_view rest, std::string_view key) {
      through.push_back(std::string(key) + "/" + std::string(rest));
      return through.size() < 50;
    }));
    if (plain.size() > 50) plain.resize(50);
    EXPECT_EQ(through, plain);
  }
  const std::vector<Value> too_many = {Value("a"), Value(1), Value(2)};
  EXPECT_FALSE(db_->scan_index(cursor, "c", "idx_c_gi", too_many, [](auto, auto) { return true; }));
  EXPECT_FALSE(db_->scan_index(cursor, "c", "idx_none", {}, [](auto, auto) { return true; }));
}

}  // namespace
}  // namespace orvane::store::engine
