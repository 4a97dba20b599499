/*
 * Checks row reading and query lookups against a small real database in a temporary directory.
 * Hand-built values first go through the row readers, then a fixture seeds symbols and chunks, and
 * tests add call edges where they need them. The one-at-a-time `blocking::` lookups are pinned to
 * literal answers and then serve as the reference for the session lookups of `QueryReads`, single
 * and batched. Results are compared as values or as text that also carries errors, so a failing
 * row must fail in the same way on both routes. Tests that need an unreadable row loosen the
 * schema or insert the raw record themselves.
 */
#include "store/query_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "store/call_graph.h"
#include "store/engine/database.h"
#include "store/index_ops.h"
#include "store/schema.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using engine::Array;
using engine::None;
using engine::Null;
using engine::Object;
using engine::Value;

// Wraps the objects in an array value, the only shape `read_list` accepts at the top. The elements
// of an initializer list are const, so each object is copied in, which lets a case reuse `sym`.
Value rows(std::initializer_list<Object> objs) {
  Array a;
  for (const auto& o : objs) a.emplace_back(o);
  return Value(std::move(a));
}

// Each case: a result value, the record read, and the error text (empty when the read succeeds).
TEST(QueryRowsTest, ReaderTable) {
  // Holds its own `read` function so that one table can drive readers of different row types.
  // `error` is compared word for word, except for the marker "not a list", which accepts whatever
  // non-empty text comes back.
  struct Case {
    const char* what;
    Value value;
    std::function<std::string(const Value&)> read;
    std::string error;
  };
  // Reduces a typed result to its error text, with the empty text for success. The row type
  // disappears here, so this and the lambdas below fit the same `std::function` signature.
  auto callers = [](const Value& v) {
    auto r = qrow::read_list<qrow::CallerRow>(v, qrow::CallerRow::read);
    return r ? std::string() : r.error().text();
  };
  auto symbols = [](const Value& v) {
    auto r = qrow::read_list<qrow::SymbolRow>(v, qrow::SymbolRow::read);
    return r ? std::string() : r.error().text();
  };
  auto contents = [](const Value& v) {
    auto r = qrow::read_list<qrow::ChunkContentRow>(v, qrow::ChunkContentRow::read);
    return r ? std::string() : r.error().text();
  };
  auto chunks = [](const Value& v) {
    auto r = qrow::read_list<qrow::ChunkRow>(v, qrow::ChunkRow::read);
    return r ? std::string() : r.error().text();
  };
  // Has the four required symbol fields and neither `fqn` nor `kind`, so reading it as it stands
  // also covers both absent-key defaults.
  const Object sym{{"file", "a.rs"}, {"name", "f"}, {"line_start", 1}, {"line_end", 2}};
  std::vector<Case> cases = {
      {"caller row without in_file fails the list",
       rows({{{"in_file", "a"}, {"in_name", "x"}}, {{"in_name", "y"}}}), callers, "missing field `in_file`"},
      {"caller row without in_name reads", rows({{{"in_file", "a"}}}), callers, ""},
      {"symbol row without fqn reads", rows({sym}), symbols, ""},
      {"symbol row with none fqn fails", rows({[&] {
         // Works on a copy, since `sym` is used again after the table. A key that is present with
         // none differs from an absent key: absent gives the empty text, while none is a value of
         // the wrong kind for a plain string.
         Object o = sym;
         o.emplace_back("fqn", None{});
         return o;
       }()}),
       symbols, "invalid type: none, expected a string"},
      {"content none fails", rows({{{"content", None{}}}}), contents,
       "invalid type: none, expected a string"},
      {"symbol_ref none reads", rows({{{"content", "x"}, {"symbol_ref", None{}}}}), contents, ""},
      {"symbol_ref null reads", rows({{{"content", "x"}, {"symbol_ref", Null{}}}}), contents, ""},
      {"symbol_ref number fails", rows({{{"content", "x"}, {"symbol_ref", 3}}}), contents,
       "invalid type: integer `3`, expected option"},
      {"extra keys are passed over", rows({{{"id", 7}, {"content", "x"}, {"other", Array{}}}}), contents, ""},
      {"repeated key fails", rows({{{"content", "x"}, {"content", "y"}}}), contents,
       "duplicate field `content`"},
      {"line 3 reads", rows({{{"file", "a"}, {"line_start", 3}, {"line_end", 4}, {"content", ""}}}), chunks,
       ""},
      {"line 3.0 fails", rows({{{"file", "a"}, {"line_start", 3.0}, {"line_end", 4}, {"content", ""}}}),
       chunks, "invalid type: floating point `3`, expected i64"},
      {"line as text fails", rows({{{"file", "a"}, {"line_start", "3"}, {"line_end", 4}, {"content", ""}}}),
       chunks, "invalid type: string \"3\", expected i64"},
      {"a single object is not a list", Value(Object{{"content", "x"}}), contents, "not a list"},
      {"an empty list reads", Value(Array{}), contents, ""},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.value);
    // The marker is tested before the exact comparison, because it is not the text the reader
    // gives and would fail there.
    if (c.error == "not a list") {
      EXPECT_FALSE(got.empty()) << c.what;
    } else if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
  // Values come through as read.
  auto r = qrow::read_list<qrow::SymbolRow>(rows({sym}), qrow::SymbolRow::read);
  ASSERT_TRUE(r);
  // The absent `fqn` arrives as the empty text and the absent `kind` as no value, while the other
  // fields keep what the object held.
  EXPECT_EQ((*r)[0], (qrow::SymbolRow{"", "a.rs", "f", 1, 2, std::nullopt}));
  // An optional integer is still strict about its kind: 1.5 fails rather than being rounded or
  // read as absent. Only none turns into an empty optional, and negative numbers pass.
  EXPECT_FALSE(qrow::read_opt_i64(Value(1.5)));
  EXPECT_EQ(qrow::read_opt_i64(Value(None{})).value(), std::nullopt);
  EXPECT_EQ(qrow::read_opt_i64(Value(std::int64_t{-4})).value(), -4);
}

// Gives each test its own database with the schema applied and the symbols and chunks of `seed` in
// place. No call edges are written here, so a test chooses whether its edges carry names.
class QueryOpsTest : public ::testing::Test {
 protected:
  // The order matters: the namespace and database must be selected before the schema is applied,
  // and the schema must exist before rows are seeded. A fatal failure here, also one inside
  // `seed`, keeps the test body from running.
  void SetUp() override {
    auto db = engine::Database::open(dir_.path() / "db");
    ASSERT_TRUE(db) << db.error().full();
    db_ = DbHandle(std::move(*db));
    ASSERT_TRUE((*db_).use("orvane", "t"));
    ASSERT_TRUE(apply_schema(*db_));
    seed();
  }
  void seed() {
    ASSERT_TRUE(
        blocking::upsert_symbol_rows(*db_, {SymbolRow{"a.rs::f", "f", "function", "a.rs", 1, 10, {}, {}},
                                            SymbolRow{"a.rs::g", "g", "method", "a.rs", 12, 20, {}, {}},
                                            SymbolRow{"b.rs::h", "h", "function", "b.rs", 1, 5, {}, {}}}));
    ASSERT_TRUE(blocking::insert_chunk_rows(*db_, {ChunkRecord{"a.rs", 8, 14, "mid", "", "symbol:⟨a.rs::g⟩"},
                                                   ChunkRecord{"a.rs", 1, 7, "top", "", "symbol:⟨a.rs::f⟩"},
                                                   ChunkRecord{"b.rs", 1, 5, "bee", "", std::nullopt}}));
  }
  // Writes three edges: h to f, g to f, and f to h. Without names, `in_name` and `out_name` stay
  // unset, as in a table below schema version 2, where neighbours can be found only through the
  // links.
  void calls(bool with_names) {
    auto n = [&](const char* s) { return with_names ? std::optional<std::string>(s) : std::nullopt; };
    ASSERT_TRUE(blocking::insert_call_rows(
        *db_, {CallRow{"b.rs::h", "a.rs::f", 3, "b.rs", "a.rs", n("b.rs::h"), n("a.rs::f")},
               CallRow{"a.rs::g", "a.rs::f", 13, "a.rs", "a.rs", n("a.rs::g"), n("a.rs::f")},
               CallRow{"a.rs::f", "b.rs::h", 2, "a.rs", "b.rs", n("a.rs::f"), n("b.rs::h")}}));
  }
  // Declared before `db_` and so destroyed after it: the fixture's database handle is gone before
  // its directory object is.
  store::testing::TempDir dir_;
  DbHandle db_;
};

// Pins the single lookups to literal answers, which the later agreement tests rely on as their
// reference.
TEST_F(QueryOpsTest, ChunkAndSymbolLookups) {
  auto exact = blocking::chunk_content_at(*db_, "a.rs", 8, 14);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(**exact, (qrow::ChunkContentRow{"mid", "symbol:⟨a.rs::g⟩"}));
  // The star unwraps the `Result`, so false here means a lookup that found no row, not one that
  // failed. The range must match at both ends: 8-13 misses the chunk 8-14.
  EXPECT_FALSE(*blocking::chunk_content_at(*db_, "a.rs", 8, 13));
  EXPECT_FALSE(*blocking::chunk_content_at(*db_, "c.rs", 8, 14));

  EXPECT_EQ((*blocking::symbol_kind(*db_, "a.rs::g"))->kind, "method");
  EXPECT_FALSE(*blocking::symbol_kind(*db_, "a.rs::zzz"));

  auto over = blocking::symbols_overlapping(*db_, "a.rs", 8, 14);
  ASSERT_TRUE(over);
  ASSERT_EQ(over->size(), 2u);
  std::set<std::string> fqns{(*over)[0].fqn, (*over)[1].fqn};
  EXPECT_EQ(fqns, (std::set<std::string>{"a.rs::f", "a.rs::g"}));
  EXPECT_EQ(blocking::symbols_overlapping(*db_, "a.rs", 11, 11)->size(), 0u);

  // The lowest line_start among the overlapping chunks, whatever the insert order.
  auto first = blocking::first_chunk_covering(*db_, "a.rs", 5, 12);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, "top");
  EXPECT_EQ((*blocking::first_chunk_covering(*db_, "a.rs", 12, 20))->content, "mid");
  EXPECT_FALSE(*blocking::first_chunk_covering(*db_, "a.rs", 30, 40));
}

TEST_F(QueryOpsTest, NeighboursByFullNameAndByLinkAgreeOnTheEdges) {
  for (bool v2 : {true, false}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    // Clears the rows from `SetUp` and from the earlier pass before seeding again. Leftover edges
    // would appear twice in the multiset below and, on the second pass, would still carry the
    // names that pass must do without.
    ASSERT_TRUE(blocking::delete_all_data(*db_));
    seed();
    calls(v2);
    const std::uint32_t version = v2 ? 2 : 1;
    auto callers = blocking::callers_of(*db_, "a.rs::f", version);
    ASSERT_TRUE(callers) << callers.error().full();
    // A multiset ignores the order of the edges but still shows an edge returned twice. The
    // expected names are the same for both versions, since below version 2 the linked record's key
    // takes the name's place.
    std::multiset<std::string> names;
    for (const auto& r : *callers) names.insert(r.in_file + "|" + r.in_name.value_or("-"));
    EXPECT_EQ(names, (std::multiset<std::string>{"b.rs|b.rs::h", "a.rs|a.rs::g"}));
    auto callees = blocking::callees_of(*db_, "a.rs::f", version);
    ASSERT_TRUE(callees);
    ASSERT_EQ(callees->size(), 1u);
    EXPECT_EQ((*callees)[0], (qrow::CalleeRow{"b.rs", "b.rs::h"}));
    // A symbol with no edges, or no record at all, is a successful empty list and not an error.
    EXPECT_TRUE(blocking::callers_of(*db_, "nobody", version)->empty());
  }
  // The graph step's names: full names at v2, the linked records' keys below.
  ASSERT_TRUE(blocking::delete_all_data(*db_));
  seed();
  calls(false);
  auto keys = blocking::caller_keys_by_short_name(*db_, "f", 20);
  ASSERT_TRUE(keys);
  EXPECT_EQ(std::multiset<std::string>(keys->begin(), keys->end()),
            (std::multiset<std::string>{"b.rs::h", "a.rs::g"}));
  // Two symbols call f, so a limit of 1 must cut the list short.
  EXPECT_EQ(blocking::caller_keys_by_short_name(*db_, "f", 1)->size(), 1u);
  EXPECT_EQ(*blocking::callee_keys_by_short_name(*db_, "h", 20), (std::vector<std::string>{"a.rs::f"}));
  // Without the names (a v1 table), the name lookups find nothing and fail nothing.
  EXPECT_TRUE(blocking::caller_names(*db_, "a.rs::f", 20)->empty());
}

// One job's reads answer each lookup as the lookup alone does, also when the chunk rows of a file
// are already held from an earlier lookup of the same job.
TEST_F(QueryOpsTest, OneJobsReadsAgreeWithTheSingleLookups) {
  calls(true);
  const DbHandle db = db_;
  QueryReads reads;
  // The counter belongs to the whole process, so only its growth is checked. Each round sends 11
  // lookups through the session and 8 through `blocking::`, which makes 38 over two rounds.
  const std::uint64_t before = query_lookups_sent();
  // The second round repeats the same lookups on the same session, when it may already hold rows
  // and iterators from the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(*reads.chunk_content_at(db, "a.rs", 8, 14), *blocking::chunk_content_at(*db_, "a.rs", 8, 14));
    EXPECT_FALSE(*reads.chunk_content_at(db, "a.rs", 8, 13));
    EXPECT_EQ(*reads.chunk_content_at(db, "b.rs", 1, 5), *blocking::chunk_content_at(*db_, "b.rs", 1, 5));
    EXPECT_FALSE(*reads.chunk_content_at(db, "c.rs", 1, 5));
    // The ranges give, in turn, the top chunk, the middle one, none, and the top one again. The
    // first pair is spelled out because the element type cannot be deduced from bare braces.
    for (auto [start, end] : {std::pair{5, 12}, {12, 20}, {30, 40}, {1, 1}}) {
      EXPECT_EQ(*reads.first_chunk_covering(db, "a.rs", start, end),
                *blocking::first_chunk_covering(*db_, "a.rs", start, end));
    }
    EXPECT_EQ(*reads.symbol_by_fqn(db, "a.rs::g"), *blocking::symbol_by_fqn(*db_, "a.rs::g"));
    // Version 5 stands for any version from 2 up: `uses_full_names` treats them alike.
    EXPECT_EQ(*reads.callers_of(db, "a.rs::f", 5), *blocking::callers_of(*db_, "a.rs::f", 5));
    EXPECT_EQ(reads.neighbour_names(db, "a.rs::f", true, 5, 20)->size(), 2u);
  }
  // Every lookup counts as one statement, answered from held rows or not.
  EXPECT_EQ(query_lookups_sent() - before, 2u * (4 + 4 + 1 + 1 + 1) + 2u * (2 + 4 + 1 + 1));

  // A chunk with a content that is not a text fails the read of the lookup that selects it.
  ASSERT_TRUE((*db_).insert(
      "chunk", {engine::Record{engine::RecordId{"chunk", {}}, Object{{"file", Value("d.rs")},
                                                                     {"line_start", Value(std::int64_t{1})},
                                                                     {"line_end", Value(std::int64_t{2})},
                                                                     {"content", Value(std::int64_t{7})}}}}));
  // A new session is needed because one keeps the index entries as they were when it first read
  // the database, and `reads` did so before this chunk was inserted.
  QueryReads fresh;
  auto bad = fresh.chunk_content_at(db, "d.rs", 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), blocking::chunk_content_at(*db_, "d.rs", 1, 2).error().text());
  EXPECT_FALSE(fresh.first_chunk_covering(db, "d.rs", 1, 1));
}

// A lookup's answer as text: the row's fields, none, or the error's text.
template <class T>
std::string answer(const Result<std::optional<T>>& r, const std::function<std::string(const T&)>& show) {
  // Keeps three outcomes apart in one string, so two lookups can be compared with a single check
  // even when both fail. `T` is deduced from `show` as well, so callers pass a named
  // `std::function`; a bare lambda would not match.
  if (!r) return "error: " + r.error().text();
  return *r ? show(**r) : "none";
}
// The same for lists, chosen when the result holds a vector. Rows are joined in the order they
// came, so comparing two answers also compares order, and an empty list gives the empty text.
template <class T>
std::string answer(const Result<std::vector<T>>& r, const std::function<std::string(const T&)>& show) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& row : *r) out += "[" + show(row) + "]";
  return out;
}

// The batched forms answer every lookup of a batch as that lookup alone answers it: in their order,
// repeated and missing keys included, and a row that cannot be read fails only its own lookup.
TEST_F(QueryOpsTest, BatchedFormsAnswerEachLookupAsAlone) {
  calls(true);
  // A chunk whose content is not a text, and an edge into a.rs::g without its caller's file.
  ASSERT_TRUE((*db_).insert(
      "chunk", {engine::Record{engine::RecordId{"chunk", {}}, Object{{"file", Value("d.rs")},
                                                                     {"line_start", Value(std::int64_t{1})},
                                                                     {"line_end", Value(std::int64_t{2})},
                                                                     {"content", Value(std::int64_t{7})}}}}));
  // (The schema requires the file: this table stands for one written before it did.)
  ASSERT_TRUE((*db_).apply(
      engine::ddl::DefineField{"calls",
                               {"in_file", engine::FieldType::option(engine::TypeKind::kString), {}},
                               engine::DefineMode::kOverwrite}));
  // Links h to g and sets both names but leaves out `in_file`. The edge is therefore found by
  // either route, and only reading it as a caller row fails.
  auto edge = (*db_).insert("calls", {engine::Record{engine::RecordId{"calls", {}},
                                                     Object{{"in", engine::RecordId{"symbol", "b.rs::h"}},
                                                            {"out", engine::RecordId{"symbol", "a.rs::g"}},
                                                            {"line", 4},
                                                            {"out_file", "a.rs"},
                                                            {"in_name", "b.rs::h"},
                                                            {"out_name", "a.rs::g"}}}});
  ASSERT_TRUE(edge) << edge.error().full();
  const DbHandle db = db_;
  QueryReads reads;
  const std::function<std::string(const qrow::ChunkContentRow&)> content = [](const auto& r) {
    return r.content + "|" + r.symbol_ref.value_or("-");
  };
  const std::function<std::string(const qrow::ChunkRow&)> chunk = [](const auto& r) {
    return r.file + ":" + std::to_string(r.line_start) + "-" + std::to_string(r.line_end) + " " + r.content;
  };
  // Mixes a range asked twice, a near miss, an unreadable chunk and a file without chunks. The
  // expected outcomes are mid, none, error, bee, none, mid, so an answer put in the wrong place
  // would show.
  const std::vector<QueryReads::Lines> exact = {{"a.rs", 8, 14}, {"a.rs", 8, 13}, {"d.rs", 1, 2},
                                                {"b.rs", 1, 5},  {"c.rs", 1, 5},  {"a.rs", 8, 14}};
  auto contents = reads.chunk_contents_at(db, exact);
  ASSERT_EQ(contents.size(), exact.size());
  for (std::size_t i = 0; i < exact.size(); ++i) {
    const auto& r = exact[i];
    EXPECT_EQ(answer(contents[i], content),
              answer(blocking::chunk_content_at(*db_, r.file, r.line_start, r.line_end), content))
        << r.file << " " << r.line_start;
  }
  // Literal answers as well, since agreement alone would also hold if both routes were wrong in
  // the same way.
  EXPECT_EQ(answer(contents[0], content), "mid|symbol:⟨a.rs::g⟩");
  EXPECT_TRUE(answer(contents[2], content).starts_with("error: ")) << answer(contents[2], content);

  // The unreadable chunk stands second, so the three entries after it show that its error does not
  // spread or shift later answers.
  const std::vector<QueryReads::Lines> covering = {
      {"a.rs", 5, 12}, {"d.rs", 1, 1}, {"a.rs", 30, 40}, {"a.rs", 12, 20}, {"b.rs", 1, 1}};
  auto firsts = reads.first_chunks_covering(db, covering);
  ASSERT_EQ(firsts.size(), covering.size());
  for (std::size_t i = 0; i < covering.size(); ++i) {
    const auto& r = covering[i];
    EXPECT_EQ(answer(firsts[i], chunk),
              answer(blocking::first_chunk_covering(*db_, r.file, r.line_start, r.line_end), chunk))
        << r.file << " " << r.line_start;
  }
  EXPECT_EQ(answer(firsts[0], chunk), "a.rs:1-7 top");
  EXPECT_TRUE(answer(firsts[1], chunk).starts_with("error: "));

  const std::vector<std::string> fqns = {"a.rs::g", "nope", "a.rs::f", "a.rs::g", "b.rs::h"};
  auto symbols = reads.symbols_by_fqn(db, fqns);
  auto kinds = reads.symbol_kinds(db, fqns);
  ASSERT_EQ(symbols.size(), fqns.size());
  ASSERT_EQ(kinds.size(), fqns.size());
  for (std::size_t i = 0; i < fqns.size(); ++i) {
    SCOPED_TRACE(fqns[i]);
    auto alone = blocking::symbol_by_fqn(*db_, fqns[i]);
    // A missing key such as "nope" is still a successful result holding none, so both results must
    // be good before they are unwrapped.
    ASSERT_TRUE(symbols[i] && alone);
    EXPECT_EQ(*symbols[i], *alone);
    auto kind = blocking::symbol_kind(*db_, fqns[i]);
    ASSERT_TRUE(kinds[i] && kind);
    // `KindRow` has no equality operator, so presence is compared first and the kind only when
    // there is a row.
    EXPECT_EQ(kinds[i]->has_value(), kind->has_value());
    if (*kind) {
      EXPECT_EQ((*kinds[i])->kind, (*kind)->kind);
    }
  }
  EXPECT_EQ((*symbols[0])->line_start, 12);
  EXPECT_FALSE(*symbols[1]);

  const std::function<std::string(const qrow::CallerRow&)> caller = [](const auto& r) {
    return r.in_file + " " + r.in_name.value_or("-");
  };
  const std::function<std::string(const qrow::CalleeRow&)> callee = [](const auto& r) {
    return r.out_file + " " + r.out_name.value_or("-");
  };
  const std::vector<std::string> asked = {"a.rs::f", "a.rs::g", "nobody", "b.rs::h"};
  // Version 1 follows the links and version 2 the name indexes, both over the same edges.
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    auto neighbours = reads.neighbours_of(db, asked, version);
    ASSERT_EQ(neighbours.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(asked[i]);
      EXPECT_EQ(answer(neighbours[i].callers, caller),
                answer(blocking::callers_of(*db_, asked[i], version), caller));
      EXPECT_EQ(answer(neighbours[i].callees, callee),
                answer(blocking::callees_of(*db_, asked[i], version), callee));
    }
  }
  auto v2 = reads.neighbours_of(db, asked, 2);
  // The edge without `in_file` is the only one into g, and it fails g's whole caller list. The
  // next two checks show other names in the same batch unharmed: f still has its callee, and the
  // unknown name has an empty list.
  EXPECT_EQ(answer(v2[1].callers, caller), "error: missing field `in_file`");
  EXPECT_EQ(answer(v2[0].callees, callee), "[b.rs b.rs::h]");
  EXPECT_EQ(answer(v2[2].callers, caller), "");
}

// Names with edges in many pieces of records (read on several threads): each name's callers and
// callees as its one-at-a-time lookup gives them, in the same order, after deletes, and with a
// record that cannot be read failing its own name only.
TEST_F(QueryOpsTest, WidelyCalledNamesReadInPiecesAnswerAsAlone) {
  std::vector<CallRow> rows;
  // Spreads 1500 callers of f over 50 files, 30 in each. Every third caller also calls h, and
  // every fifth is called by g: i = 15 gives c15.rs::k15 all three edges, while i = 3 gives
  // c3.rs::k3 only the first two.
  for (int i = 0; i < 1500; ++i) {
    const std::string file = "c" + std::to_string(i % 50) + ".rs";
    const std::string caller = file + "::k" + std::to_string(i);
    rows.push_back(CallRow{caller, "a.rs::f", i, file, "a.rs", caller, "a.rs::f"});
    if (i % 3 == 0) rows.push_back(CallRow{caller, "b.rs::h", i, file, "b.rs", caller, "b.rs::h"});
    if (i % 5 == 0) rows.push_back(CallRow{"a.rs::g", caller, i, "a.rs", file, "a.rs::g", caller});
  }
  ASSERT_TRUE(blocking::insert_call_rows(*db_, rows));
  ASSERT_TRUE(blocking::delete_calls_from_files(*db_, {"c7.rs", "c31.rs"}));
  // (The schema requires the file: this table stands for one written before it did.)
  ASSERT_TRUE((*db_).apply(
      engine::ddl::DefineField{"calls",
                               {"in_file", engine::FieldType::option(engine::TypeKind::kString), {}},
                               engine::DefineMode::kOverwrite}));
  // `out_name` places this edge among the callers of h, where the absent `in_file` fails the list.
  // Its `in_name` is not among the names asked for below, so no callee list takes it in.
  ASSERT_TRUE((*db_).insert("calls", {engine::Record{engine::RecordId{"calls", {}},
                                                     Object{{"in", engine::RecordId{"symbol", "b.rs::h"}},
                                                            {"out", engine::RecordId{"symbol", "b.rs::h"}},
                                                            {"line", 4},
                                                            {"out_file", "b.rs"},
                                                            {"in_name", "x.rs::y"},
                                                            {"out_name", "b.rs::h"}}}}));
  const std::function<std::string(const qrow::CallerRow&)> caller = [](const auto& r) {
    return r.in_file + " " + r.in_name.value_or("-");
  };
  const std::function<std::string(const qrow::CalleeRow&)> callee = [](const auto& r) {
    return r.out_file + " " + r.out_name.value_or("-");
  };
  // Asks for f twice, for a name without edges, and for c3.rs::k3, which has callees but no
  // callers, next to the names with hundreds of edges.
  const std::vector<std::string> asked = {"a.rs::f", "b.rs::h", "a.rs::g", "c3.rs::k3", "nobody", "a.rs::f"};
  QueryReads reads;
  auto neighbours = reads.neighbours_of(db_, asked, 2);
  ASSERT_EQ(neighbours.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i]);
    // The joined text keeps row order, so pieces put together in another order than the single
    // lookup's would fail here.
    EXPECT_EQ(answer(neighbours[i].callers, caller), answer(blocking::callers_of(*db_, asked[i], 2), caller));
    EXPECT_EQ(answer(neighbours[i].callees, callee), answer(blocking::callees_of(*db_, asked[i], 2), callee));
  }
  ASSERT_TRUE(neighbours[0].callers);
  // The 60 edges gone are the 30 callers in each of the two files whose calls were deleted.
  EXPECT_EQ(neighbours[0].callers->size(), 1500u - 60u);
  EXPECT_EQ(answer(neighbours[1].callers, caller), "error: missing field `in_file`");
  ASSERT_TRUE(neighbours[2].callees);
  // One in five of the 1500 gives 300. The deletion takes none of them, as these edges start in
  // a.rs.
  EXPECT_EQ(neighbours[2].callees->size(), 300u);
}

// The chunk lookups by file and line range give through their index what the file's chunks give
// (a database without the index, as before it existed), also for ties: equal line_start with
// other line_ends, one range held twice (record order decides), chunks without ints for lines.
// Applying the schema again builds the index for chunks written without it.
TEST_F(QueryOpsTest, ChunkLookupsByLinesAgreeWithTheFileScan) {
  // Takes an explicit key so that the test controls record order; the keys are deliberately not
  // inserted in sorted order.
  auto chunk = [&](const char* key, Object fields) {
    ASSERT_TRUE((*db_).insert("chunk", {engine::Record{engine::RecordId{"chunk", key}, std::move(fields)}}));
  };
  auto c = [](std::int64_t ls, std::int64_t le, const char* content) {
    return Object{{"file", "t.rs"},
                  {"line_start", ls},
                  {"line_end", le},
                  {"content", content},
                  {"embedding", engine::Bytes{"abcd"}}};
  };
  // This chunk and the next share a start but not an end, and k9 and k1 below share the whole
  // range, so a lookup needs a settled rule for ties.
  chunk("k5", c(3, 9, "wide"));
  chunk("k2", c(3, 4, "narrow"));
  chunk("k9", c(10, 12, "later-a"));
  chunk("k1", c(10, 12, "later-b"));
  chunk("k7", c(-2, 0, "negative"));
  // With a start of 1.5 and an end of 20 this chunk would seem to overlap 5-20 and start lowest,
  // yet the answer expected there is the chunk at 3. Chunks without integer lines are passed over
  // and do not fail the lookup.
  chunk("k3", Object{{"file", "t.rs"}, {"line_start", 1.5}, {"line_end", 20}, {"content", "float"}});
  chunk("k4", Object{{"file", "t.rs"}, {"line_end", 20}, {"content", "no start"}});
  const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {{1, 2},   {3, 4},   {3, 9},   {4, 4},
                                                                     {5, 20},  {10, 12}, {11, 11}, {13, 40},
                                                                     {-5, -1}, {0, 0},   {-2, 0},  {9, 10}};
  using Answers = std::vector<std::string>;
  auto answers = [&] {
    Answers out;
    for (auto [a, b] : ranges) {
      auto exact = blocking::chunk_content_at(*db_, "t.rs", a, b);
      auto first = blocking::first_chunk_covering(*db_, "t.rs", a, b);
      EXPECT_TRUE(exact && first);
      out.push_back((*exact ? (*exact)->content : "-") + "|" +
                    (*first ? (*first)->content + "@" + std::to_string((*first)->line_start) : "-"));
    }
    return out;
  };
  const Answers indexed = answers();
  EXPECT_EQ(indexed[1], "narrow|narrow@3");
  EXPECT_EQ(indexed[4], "-|wide@3");
  // k9 and k1 both cover 10-12. k1 comes first in record order although it was inserted later, so
  // its content is the answer.
  EXPECT_EQ(indexed[5], "later-b|later-b@10");
  EXPECT_EQ(indexed[6], "-|later-b@10");
  // Negative lines must sort below positive ones in the index, or this chunk would not be found.
  EXPECT_EQ(indexed[10], "negative|negative@-2");
  ASSERT_TRUE((*db_).apply(engine::ddl::RemoveIndex{"chunk", "idx_chunk_file_lines", false}));
  EXPECT_EQ(answers(), indexed);
  ASSERT_TRUE(apply_schema(*db_));
  // Without this check the comparison that follows would prove little, since the answers are the
  // same when no index exists.
  ASSERT_NE((*db_).catalogue()->table("chunk")->index("idx_chunk_file_lines"), nullptr);
  EXPECT_EQ(answers(), indexed);
  // A deleted chunk leaves the index with its record.
  ASSERT_TRUE((*db_).remove(engine::RecordId{"chunk", "k1"}));
  // With k1 removed, k9 is the remaining chunk at 10-12 and takes over both answers.
  EXPECT_EQ(answers()[5], "later-a|later-a@10");
}

// The edge has an `out_name`, so the index finds it, but no `in_name` to return, and the read
// fails. That differs from edges with neither name, which the index does not find and which give
// an empty list.
TEST_F(QueryOpsTest, NameLookupWithoutInNameFailsTheRead) {
  ASSERT_TRUE(blocking::insert_call_rows(
      *db_, {CallRow{"b.rs::h", "a.rs::f", 3, "b.rs", "a.rs", std::nullopt, "a.rs::f"}}));
  auto r = blocking::caller_names(*db_, "a.rs::f", 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `in_name`");
}

}  // namespace
}  // namespace orvane::store
