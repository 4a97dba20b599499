/*
 * Checks the degree summary against a plain scan of `calls` after the store's writers have run,
 * after writes that bypass or interrupt it, and after writes that fail. The fixture opens a fresh
 * database for each test, and its helpers turn the summary and the call graphs into text so that
 * whole states can be compared. The central check reads the lists, then drops the stamp on
 * purpose, draws the graphs again from the rows and rebuilds. It therefore ends with a current
 * summary, and the steps of a test can follow one another on the same database.
 */
#include "store/call_degrees.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/base.h"
#include "store/call_graph.h"
#include "store/engine/database.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/schema.h"
#include "store/testing/temp_dir.h"
#include "store/view_ops.h"

namespace orvane::store {
namespace {

using engine::Record;
using engine::RecordId;
using engine::Value;

// The (edge limit, node limit) pairs every state is drawn with: the view's own, and small ones
// whose cut-offs fall inside runs of equal counts.
constexpr std::pair<std::size_t, std::size_t> kLimits[] = {
    {GRAPH_EDGE_LIMIT, GRAPH_NODE_LIMIT}, {600, 1}, {600, 2}, {3, 3}, {5, 4}, {1, 6}};

// Degree-list cuts: none, inside runs of ties, and past the end.
constexpr std::size_t kCuts[] = {0, 1, 2, 3, 5, 8, 13, 100000};

class CallDegreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = engine::Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = std::move(*db);
    ASSERT_TRUE((*db_).use("orvane", "t"));
    ASSERT_TRUE(apply_schema(*db_));
    // Below version 2 a rebuild leaves the summary without a stamp, so the checks for a current
    // summary need the version recorded.
    ASSERT_TRUE(blocking::set_index_meta(*db_, META_DB_SCHEMA_VERSION, std::to_string(DB_SCHEMA_VERSION)));
  }

  bool current() {
    auto c = blocking::call_degrees_current(*db_);
    EXPECT_TRUE(c) << c.error().full();
    // A failed read is reported above and then counts as not current, so the value is not touched
    // on an error.
    return c && *c;
  }
  // Every record of the summary, key and fields.
  std::vector<std::string> summary_rows() {
    std::vector<std::string> out;
    // The scan covers the whole table, so the stamp and its row count are compared along with the
    // names.
    EXPECT_TRUE((*db_).scan(blocking::CALL_DEGREE_TABLE, [&](Record&& r) {
      out.push_back(r.id.key + " " + Value(r.fields).render());
      return true;
    }));
    return out;
  }
  std::vector<std::string> graphs() {
    std::vector<std::string> out;
    // Each limit pair gives one line holding the nodes and edges in the order returned and the
    // truncation flag, so a difference in order shows up as well as one in content.
    for (auto [edges, nodes] : kLimits) {
      auto g = blocking::call_graph(*db_, edges, nodes);
      EXPECT_TRUE(g) << g.error().full();
      if (!g) return out;
      std::string text = std::to_string(edges) + "/" + std::to_string(nodes) + ":";
      for (const auto& n : g->nodes) {
        text += " [" + n.id + " " + n.name + " " + n.kind + " " + n.file + " " + std::to_string(n.line_start) +
                "-" + std::to_string(n.line_end) + "]";
      }
      for (const auto& e : g->edges) text += " " + e.source + ">" + e.target;
      text += g->truncated ? " truncated" : " whole";
      out.push_back(std::move(text));
    }
    return out;
  }

  // The summary is current, its lists are the scan's at every cut, the graphs drawn from it equal
  // those drawn from the scan once it is no longer current, and counting it again from the
  // indexes gives the same records.
  void expect_summary_equals_scan() {
    // A failed assertion leaves only this helper, not the test that called it; callers therefore
    // ask `HasFatalFailure` afterwards.
    ASSERT_TRUE(current());
    for (std::size_t cut : kCuts) {
      SCOPED_TRACE(cut);
      auto top = blocking::top_call_degrees(*db_, cut);
      ASSERT_TRUE(top) << top.error().full();
      ASSERT_TRUE(top->has_value());
      auto counted = blocking::count_call_degrees(*db_, cut);
      ASSERT_TRUE(counted) << counted.error().full();
      // A cut inside a run of equal counts passes only when both sides break ties in the same way,
      // by name.
      EXPECT_EQ(**top, *counted);
    }
    const auto from_summary = graphs();
    const auto rows = summary_rows();
    // A write begun and never committed, as when the process stops between the two.
    auto cut = blocking::CallDegreeUpdate::begin(*db_);
    ASSERT_TRUE(cut);
    ASSERT_TRUE(cut->keeps());
    ASSERT_FALSE(current());
    auto none = blocking::top_call_degrees(*db_, 10);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The stamp is gone now, so these graphs are counted from the rows and must match those drawn
    // from the summary.
    EXPECT_EQ(graphs(), from_summary);
    // With no stamp this recounts from the name indexes, so the comparison below sets counts kept
    // up write by write against counts made afresh.
    ASSERT_TRUE(blocking::ensure_call_degrees(*db_));
    ASSERT_TRUE(current());
    EXPECT_EQ(summary_rows(), rows);
  }

  // Members are destroyed in reverse order, so the database closes before its directory is
  // removed.
  testing::TempDir dir_;
  std::unique_ptr<engine::Database> db_;
};

// Uses the same text for each symbol's id and its name, so both ends of the row are counted. Rows
// that lack a name are built by hand in the tests.
CallRow call(std::string in, std::string out, std::string in_file, std::string out_file) {
  return CallRow{in, out, 1, std::move(in_file), std::move(out_file), in, out};
}

SymbolRow sym(std::string fqn, std::string file) {
  return SymbolRow{fqn, fqn, "function", std::move(file), 3, 9, std::nullopt, std::nullopt};
}

// `n` calls among a few names in a few files, most names with equal counts.
std::vector<CallRow> random_calls(std::uint32_t seed, int n, int names, int files) {
  // The sequence of `mt19937` is fixed by the standard, and taking the remainder avoids the
  // distributions, whose results differ between libraries; a seed thus gives the same rows
  // everywhere.
  std::mt19937 rng(seed);
  std::vector<CallRow> out;
  for (int i = 0; i < n; ++i) {
    const int a = static_cast<int>(rng() % names), b = static_cast<int>(rng() % names);
    // The file follows from the number in the name, so a name stays in one file within a call:
    // with 6 files, `fn7` is in `f1.c`. Both ends may be the same name.
    out.push_back(call("fn" + std::to_string(a), "fn" + std::to_string(b), "f" + std::to_string(a % files) + ".c",
                       "f" + std::to_string(b % files) + ".c"));
  }
  return out;
}

TEST_F(CallDegreesTest, SummaryEqualsTheScanThroughEveryWriterOfCalls) {
  using Db = engine::Database;
  struct Step {
    const char* name;
    std::function<void(Db&)> write;
  };
  // The steps run in order on one database, each starting from the rows its predecessor left, so
  // moving or removing one changes the later states.
  const std::vector<Step> steps = {
      {"every row deleted from an empty table", [](Db& db) { ASSERT_TRUE(blocking::delete_all_calls(db)); }},
      {"names tied in count across every cut",
       [](Db& db) {
         std::vector<CallRow> rows;
         // Eight callees called twice each and four called once, from callers in turn.
         for (int i = 0; i < 12; ++i) {
           // Makes 16 + 4 = 20 rows. The callers tie as well: `caller1` has 5 rows, `caller0`,
           // `caller2` and `caller3` have 4 each and `caller4` has 3. Cuts of 1 to 5 fall inside
           // the eight callees with count 2, and a cut of 8 falls just at their end.
           for (int k = 0; k < (i < 8 ? 2 : 1); ++k) {
             rows.push_back(call("caller" + std::to_string((i + k) % 5), "tie" + std::to_string(i), "a.c", "b.c"));
           }
         }
         ASSERT_TRUE(blocking::insert_call_rows(db, rows));
       }},
      {"rows without one of their names, and names of any bytes",
       [](Db& db) {
         std::vector<CallRow> rows;
         // Counts only for its callee, and the next row only for its caller. The third counts for
         // no name but still raises the number of rows that the stamp has to match.
         rows.push_back(CallRow{"x", "tie0", 1, "c.c", "b.c", std::nullopt, "tie0"});
         rows.push_back(CallRow{"caller1", "y", 1, "a.c", "c.c", "caller1", std::nullopt});
         rows.push_back(CallRow{"z", "z", 1, "c.c", "c.c", std::nullopt, std::nullopt});
         // The explicit length keeps the zero byte and the two letters after it; without it the
         // string would end at `nul`.
         rows.push_back(call(std::string("nul\0in", 6), "Über", "c.c", "d.c"));
         // An empty text is a name and is counted, unlike an absent one. It is stored under the
         // bare prefix `n`.
         rows.push_back(call("", "Über", "c.c", "d.c"));
         rows.push_back(call("Uber", "", "d.c", "c.c"));
         ASSERT_TRUE(blocking::insert_call_rows(db, rows));
       }},
      {"hubs of which only some are symbols",
       [](Db& db) {
         // Four names become symbols while the others stay without one, so the graphs are compared
         // with both kinds among the names.
         ASSERT_TRUE(blocking::upsert_symbol_rows(
             db, {sym("tie0", "b.c"), sym("tie3", "b.c"), sym("caller2", "a.c"), sym("Über", "d.c")}));
       }},
      {"the rows of a file at either end deleted, some at both",
       [](Db& db) {
         // This row has `a.c` at both ends, so the deletion that follows can match it twice but
         // must count it once. `nowhere.c` matches no row.
         ASSERT_TRUE(blocking::insert_call_rows(db, {call("caller3", "caller4", "a.c", "a.c")}));
         ASSERT_TRUE(blocking::delete_files_data_bulk(db, {"a.c", "nowhere.c"}));
       }},
      {"an incremental resolution: callers' rows replaced, new edges added",
       [](Db& db) {
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(1, 400, 40, 6)));
         ASSERT_TRUE(blocking::delete_calls_from_files(db, {"f1.c", "f4.c", "c.c"}));
         // Draws from 45 names where the first load drew from 40, so names the summary has not met
         // can appear beside ones whose counts change.
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(2, 150, 45, 6)));
       }},
      {"every row of a name removed", [](Db& db) { ASSERT_TRUE(blocking::delete_files_data_bulk(db, {"d.c"})); }},
      {"a full rebuild: indexes dropped, a bulk load, indexes defined (the summary counted from the "
       "records beside their build)",
       [](Db& db) {
         // Emptied first, so the load below starts from no rows: 600 + 600 + 5 = 1205 in all.
         ASSERT_TRUE(blocking::delete_all_calls(db));
         ASSERT_TRUE(blocking::drop_calls_indexes(db));
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(3, 600, 50, 7)));
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(4, 600, 30, 7)));
         ASSERT_TRUE(blocking::insert_call_rows(
             db, {CallRow{"x", "fn1", 1, "c.c", "b.c", std::nullopt, "fn1"},
                  CallRow{"fn2", "y", 1, "a.c", "c.c", "fn2", std::nullopt},
                  CallRow{"z", "z", 1, "c.c", "c.c", std::nullopt, std::nullopt},
                  call(std::string("nul\0in", 6), "Über", "c.c", "d.c"), call("", "Über", "c.c", "d.c")}));
         // Rows loaded while the indexes are gone must leave the summary not current; defining the
         // indexes below has to bring it back.
         auto stale = blocking::call_degrees_current(db);
         ASSERT_TRUE(stale && !*stale);
         ASSERT_TRUE(blocking::define_calls_indexes(db));
       }},
      {"indexes defined again while they stand: the summary is kept",
       [](Db& db) { ASSERT_TRUE(blocking::define_calls_indexes(db)); }},
      {"a wipe of every table, then new rows",
       [](Db& db) {
         ASSERT_TRUE(blocking::delete_all_data(db));
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(5, 80, 9, 3)));
         // Only three of the nine possible names become symbols, which is where the three nodes
         // expected at the end come from. The files agree with `random_calls`: with 3 files, `fn4`
         // falls in `f1.c`.
         ASSERT_TRUE(blocking::upsert_symbol_rows(db, {sym("fn1", "f1.c"), sym("fn2", "f2.c"), sym("fn4", "f1.c")}));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write(*db_);
    expect_summary_equals_scan();
    // Stops at the first broken step, since the later ones build on its rows and would only repeat
    // the failure.
    if (HasFatalFailure()) return;
  }
  // Not vacuous: the last state has hubs, edges among them and equal counts.
  auto g = blocking::call_graph(*db_, GRAPH_EDGE_LIMIT, GRAPH_NODE_LIMIT);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes.size(), 3u);
  EXPECT_FALSE(g->edges.empty());
  auto lists = blocking::top_call_degrees(*db_, 100000);
  ASSERT_TRUE(lists && lists->has_value());
  bool tie = false;
  for (const auto* list : {&(*lists)->callee, &(*lists)->caller}) {
    // The lists are ordered by count, so equal counts are neighbours and comparing adjacent
    // entries is enough.
    for (std::size_t i = 1; i < list->size(); ++i) tie = tie || (*list)[i].count == (*list)[i - 1].count;
  }
  EXPECT_TRUE(tie);
}

// A summary that is not current is never read, whatever it holds; the view counts the rows, and
// the next count of the summary makes it current.
TEST_F(CallDegreesTest, ASummaryThatIsNotCurrentIsNotRead) {
  using Db = engine::Database;
  struct Case {
    const char* name;
    std::function<void(Db&)> make;  // from a current summary of some rows
  };
  const std::vector<Case> cases = {
      {"written before the summary existed: rows and no stamp",
       [](Db& db) {
         // Removes the stamp along with the names, so the insert below finds no current summary
         // and keeps none.
         ASSERT_TRUE(db.delete_all(blocking::CALL_DEGREE_TABLE));
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(7, 50, 8, 3)));
       }},
      {"a write cut short after the rows, before the counts",
       [](Db& db) {
         // Drops the stamp and is never committed. The insert then begins an update of its own,
         // finds no stamp and leaves the summary alone.
         auto u = blocking::CallDegreeUpdate::begin(db);
         ASSERT_TRUE(u && u->keeps());
         ASSERT_TRUE(blocking::insert_call_rows(db, random_calls(8, 50, 8, 3)));
       }},
      {"rows written around the summary",
       [](Db& db) {
         // Creates the record directly, without a `CallDegreeUpdate`. The stamp still stands but
         // names 120 rows while `calls` now holds 121, and that difference is what makes the
         // summary not current.
         auto id = db.create("calls", engine::Object{{"in", RecordId{"symbol", "fn1"}},
                                                     {"out", RecordId{"symbol", "fn2"}},
                                                     {"line", Value(std::int64_t{1})},
                                                     {"in_file", Value("f1.c")},
                                                     {"out_file", Value("f2.c")},
                                                     {"in_name", Value("fn1")},
                                                     {"out_name", Value("fn2")}});
         ASSERT_TRUE(id);
       }},
      {"the calls indexes dropped for a bulk load", [](Db& db) { ASSERT_TRUE(blocking::drop_calls_indexes(db)); }},
      {"counted while the migration of an older database still names its rows",
       [](Db& db) {
         ASSERT_TRUE(blocking::set_index_meta(db, META_DB_SCHEMA_VERSION, "1"));
         // Succeeds but only drops the stamp, because the version says that rows may still be
         // waiting for their names.
         ASSERT_TRUE(blocking::rebuild_call_degrees(db));
         EXPECT_FALSE(blocking::call_degrees_current(db).value());
         // Put back so that the recount after this case can write a stamp again.
         ASSERT_TRUE(blocking::set_index_meta(db, META_DB_SCHEMA_VERSION, "2"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the summary back to current whatever the previous case left, and the insert then
    // keeps it so; each case starts from the same 120 rows.
    ASSERT_TRUE(blocking::delete_all_calls(*db_));
    ASSERT_TRUE(blocking::insert_call_rows(*db_, random_calls(6, 120, 10, 4)));
    ASSERT_TRUE(current());
    c.make(*db_);
    ASSERT_FALSE(current());
    auto top = blocking::top_call_degrees(*db_, 100);
    ASSERT_TRUE(top);
    EXPECT_FALSE(top->has_value());
    // Drawn while the summary is not current, so these come from counting the rows and serve as
    // the reference for the graphs after the rebuild.
    const auto counted = graphs();
    // A write begun now keeps nothing and leaves the summary as it is.
    auto u = blocking::CallDegreeUpdate::begin(*db_);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->keeps());
    // A rebuild reads the name indexes, so in the case that dropped them they have to be defined
    // again first, and that must also leave the summary current.
    if (!(*db_).catalogue()->table("calls")->index("idx_calls_in_name")) {
      ASSERT_TRUE(blocking::define_calls_indexes(*db_));
    } else {
      ASSERT_TRUE(blocking::ensure_call_degrees(*db_));
    }
    ASSERT_TRUE(current());
    EXPECT_EQ(graphs(), counted);
    expect_summary_equals_scan();
    if (HasFatalFailure()) return;
  }
}

// A write of `calls` that fails leaves no summary that differs from the rows: it is either not
// current or still equal to them.
TEST_F(CallDegreesTest, AFailedWriteLeavesNoWrongSummary) {
  using Db = engine::Database;
  // Each entry returns the status of its write, so that the loop can check that the injected
  // failure really reached the caller.
  const std::vector<std::pair<const char*, std::function<Status(Db&)>>> writes = {
      {"insert", [](Db& db) { return blocking::insert_call_rows(db, random_calls(10, 20, 8, 3)); }},
      {"scoped delete", [](Db& db) { return blocking::delete_calls_from_files(db, {"f1.c"}); }},
      {"bulk delete", [](Db& db) { return blocking::delete_files_data_bulk(db, {"f2.c"}); }},
      {"delete all", [](Db& db) { return blocking::delete_all_calls(db); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(blocking::delete_all_calls(*db_));
    // Each round starts from the same rows and a current summary, so a failure in one writer does
    // not carry over into the next.
    ASSERT_TRUE(blocking::insert_call_rows(*db_, random_calls(9, 60, 8, 3)));
    ASSERT_TRUE(current());
    (*db_).inject_write_failure("disk full");
    EXPECT_FALSE(write(*db_));
    (*db_).inject_write_failure(std::nullopt);
    // Both outcomes are allowed: a write refused before the stamp was dropped leaves a current
    // summary, which must then equal the rows. The cut of 100000 lies far above the 8 possible
    // names, so the whole lists are compared.
    if (current()) {
      auto top = blocking::top_call_degrees(*db_, 100000);
      ASSERT_TRUE(top && top->has_value());
      EXPECT_EQ(**top, blocking::count_call_degrees(*db_, 100000).value());
    }
    // Recounts if the failure left no stamp and does nothing otherwise; either way the full
    // comparison must hold for the rows that remain.
    ASSERT_TRUE(blocking::ensure_call_degrees(*db_));
    expect_summary_equals_scan();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvane::store
