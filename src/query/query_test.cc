/*
 * Tests the parts of a query one by one: parsing and applying filters, the response's JSON, line
 * reading and slicing, path scoping, neighbour ranking, and the stages that read a repository
 * database. Pure functions are checked against tables of cases. The database stages take a
 * snapshot of root path and handle pairs and choose the database by the file's path, so tests
 * build small RocksDB stores under made-up roots such as /r. Line reads go to real files in
 * temporary folders instead. Several tests compare a batched or piecewise read with a plain one,
 * which must give the same answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>

#include "platform/runtime_test_util.h"
#include "query/filters.h"
#include "query/pipeline.h"
#include "query/stages.h"
#include "query/types.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"

namespace orvane::query {
namespace {

using platform::Task;
namespace fs = std::filesystem;

// Each case gives the query text, the text left after the filters are taken out, and the four
// filter lists in the order kind, language, path, name.
TEST(QueryFiltersTest, ParseTable) {
  struct Case {
    std::string text;
    std::string cleaned;
    QueryFilters f;
  };
  // Filter words match in any letter case, and kind and language values are lowered. A quoted
  // value ends at the next quote, so name:'a'b leaves b as text; an unclosed quote takes the rest.
  // An empty value drops the filter but not the word after it: "kind: x" leaves x. A value may
  // itself hold a colon, as in path:kind:x. Any run of text is rejoined with plain spaces, also
  // across a wide U+3000 space or a tab. Lowering follows Unicode, where a sigma at a word's end
  // has its own form.
  std::vector<Case> cases = {
      {"find KIND:Function lang:RS handler", "find handler", {{"function"}, {"rs"}, {}, {}}},
      {"path:'src/my dir' parse", "parse", {{}, {}, {"src/my dir"}, {}}},
      {"name:'a'b", "b", {{}, {}, {}, {"a"}}},
      {"name:'open", "", {{}, {}, {}, {"open"}}},
      {"name:'a b", "", {{}, {}, {}, {"a b"}}},
      {"x kind:", "x", {}},
      {"kind: x", "x", {}},
      {"kind:'' y", "y", {}},
      {"path:kind:x", "", {{}, {}, {"kind:x"}, {}}},
      {"language:Go LANG:py", "", {{}, {"go", "py"}, {}, {}}},
      {"a\u3000b\tc", "a b c", {}},
      {"name:\"x y\" name:x", "", {{}, {}, {}, {"x y", "x"}}},
      {"kind:ΣΑΣ", "", {{"σας"}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto [cleaned, f] = parse_query_filters(c.text);
    EXPECT_EQ(cleaned, c.cleaned) << c.text;
    EXPECT_EQ(f, c.f) << c.text;
  }
}

// Builds a candidate whose name and kind may be missing. The filters keep such a candidate,
// because an unknown name or kind does not rule it out.
CandidateHit cand(std::string file, std::optional<std::string> name = std::nullopt,
                  std::optional<std::string> kind = std::nullopt) {
  CandidateHit h;
  h.file = std::move(file);
  h.name = std::move(name);
  h.kind = std::move(kind);
  return h;
}

// Keeps the order of the hits, so comparing its result also checks that filtering does not reorder
// them.
std::vector<std::string> files_of(const std::vector<CandidateHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.file);
  return out;
}

TEST(QueryFiltersTest, MatchTable) {
  // One file per extension, since the language filter judges a candidate by its file name here; no
  // name or kind is set.
  const std::vector<CandidateHit> langs = {cand("a.c"),  cand("a.cc"), cand("a.cs"),  cand("a.m"),
                                           cand("a.js"), cand("a.ts"), cand("a.pas"), cand("a.tsx"),
                                           cand("a.py"), cand("a.rs")};
  struct Case {
    std::string query;
    std::vector<CandidateHit> in;
    std::vector<std::string> kept;
  };
  // A language filter matches inside the language's name, so lang:c also keeps JavaScript and
  // TypeScript files, while lang:ts is a short form that takes .tsx along. Paths treat both
  // slashes alike but respect letter case: path:Src misses src/a.rs. A name passes when it
  // contains the filter text or is a few edits away: parze is one edit from parse but too far from
  // parser_state. Candidates without a name or kind stay.
  std::vector<Case> cases = {
      {"lang:c", langs, {"a.c", "a.cc", "a.cs", "a.m", "a.js", "a.ts", "a.pas"}},
      {"lang:ts", langs, {"a.ts", "a.tsx"}},
      {"lang:script", langs, {"a.js", "a.ts"}},
      {"lang:rs", langs, {"a.rs"}},
      {"path:src\\a", {cand("src/a.rs"), cand("lib/a.rs")}, {"src/a.rs"}},
      {"path:src/a", {cand("src\\a.rs")}, {"src\\a.rs"}},
      {"path:Src", {cand("src/a.rs")}, {}},
      {"kind:func", {cand("1", "f", "function"), cand("2", "s", "struct"), cand("3", "n")}, {"1", "3"}},
      {"name:pars", {cand("1", "parse"), cand("2"), cand("3", "other")}, {"1", "2"}},
      {"name:parze", {cand("1", "parse"), cand("2", "parser_state")}, {"1"}},
      {"name:zzz", {cand("1", "parse"), cand("2")}, {"2"}},
      {"name:PARZE", {cand("1", "Parse")}, {"1"}},
  };
  for (const auto& c : cases) {
    auto [cleaned, f] = parse_query_filters(c.query);
    EXPECT_EQ(files_of(apply_filters(c.in, f)), c.kept) << c.query;
  }
  // Short forms resolve to the full name, but this function does not fold case: "C" fails against
  // "c". Callers must lower the value first, as parse_query_filters does.
  EXPECT_TRUE(language_matches("c#", "csharp"));
  EXPECT_TRUE(language_matches("golang", "go"));
  EXPECT_FALSE(language_matches("ts", "javascript"));
  EXPECT_FALSE(language_matches("C", "c"));
}

TEST(QueryFiltersTest, BoundedLevenshteinAndSymbolNames) {
  struct Case {
    std::string a, b;
    std::uint32_t max, want;
  };
  // A distance above max is reported as max + 1, not as its true value: abcd to wxyz takes four
  // edits, yet max 2 gives 3. Letter case is ignored. Characters are counted, not bytes: the ü of
  // über takes two bytes but costs one edit. With the largest 32-bit max, max + 1 would wrap to 0,
  // so that case must still give 1.
  for (const auto& c : std::vector<Case>{{"abc", "abcdef", 2, 3},
                                         {"kitten", "sitting", 2, 3},
                                         {"kitten", "sitting", 3, 3},
                                         {"Parse", "parse", 2, 0},
                                         {"", "", 0, 0},
                                         {"parze", "parse", 2, 1},
                                         {"über", "uber", 2, 1},
                                         {"abcd", "wxyz", 2, 3},
                                         {"a", "b", 4294967295u, 1}}) {
    EXPECT_EQ(bounded_levenshtein(c.a, c.b, c.max), c.want) << c.a << " " << c.b;
  }
  // The name is what follows the last "::" inside the brackets. A well-formed reference with
  // nothing there gives an empty name, while a missing bracket or another table gives none; the
  // two outcomes are different.
  EXPECT_EQ(symbol_name_from_ref("symbol:⟨src/a.rs::Foo::bar⟩"), "bar");
  EXPECT_EQ(symbol_name_from_ref("symbol:⟨⟩"), "");
  EXPECT_EQ(symbol_name_from_ref("symbol:⟨a::⟩"), "");
  EXPECT_EQ(symbol_name_from_ref("symbol:⟨main⟩"), "main");
  EXPECT_EQ(symbol_name_from_ref("symbol:main"), std::nullopt);
  EXPECT_EQ(symbol_name_from_ref("file:⟨a.rs⟩"), std::nullopt);
  EXPECT_EQ(symbol_name_from_ref("symbol:⟨main"), std::nullopt);
}

// Compares the exact bytes, so member order, number form and escaping are all part of what clients
// may rely on; a change to any of them fails here.
TEST(QueryTypesTest, GoldenResponseBytes) {
  QueryResponse r;
  QueryHit a{.file = "C:\\r/\"q\".rs",
             .line_start = 1,
             .line_end = 2,
             .score = 1.0f,
             .content = "a\tb\n\x01é/",
             .symbol = std::nullopt};
  // Here callees is set to 0 and must be written as 0, since a known zero differs from an unset
  // count. The empty callee_names list is left out.
  QueryHit b{.file = "b.rs",
             .line_start = 3,
             .line_end = 4,
             .score = 0.5f,
             .content = "",
             .symbol = "f",
             .callers = 3,
             .caller_files = 1,
             .caller_names = {"g"},
             .callee_names = {},
             .callees = 0};
  QueryHit c = b;
  // JSON has no NaN, so the score must come out as null and the document stay parseable.
  c.score = std::numeric_limits<float>::quiet_NaN();
  c.callee_names = {"h", "i"};
  r.results = {a, b};
  r.pre_rerank_results = {c};
  r.timing = {1, 2, 3, 4, 5, 15};
  EXPECT_EQ(
      to_json(r),
      R"({"results":[{"file":"C:\\r/\"q\".rs","line_start":1,"line_end":2,"score":1.0,"content":"a\tb\n\u0001é/","symbol":null},)"
      R"({"file":"b.rs","line_start":3,"line_end":4,"score":0.5,"content":"","symbol":"f","callers":3,"caller_files":1,"caller_names":["g"],"callees":0}],)"
      R"("pre_rerank_results":[{"file":"b.rs","line_start":3,"line_end":4,"score":null,"content":"","symbol":"f","callers":3,"caller_files":1,"caller_names":["g"],"callee_names":["h","i"],"callees":0}],)"
      R"("timing":{"embed_ms":1,"search_ms":2,"graph_ms":3,"merge_ms":4,"rerank_ms":5,"total_ms":15},"rerank":null})");
  r.results.clear();
  r.pre_rerank_results.clear();
  r.rerank = RerankInfo{"req", "res\b\f\r", true, std::nullopt};
  // The search text includes the quotes, so it skips pre_rerank_results and rerank_ms and lands on
  // the rerank member itself.
  EXPECT_EQ(
      to_json(r).substr(to_json(r).find("\"rerank\"")),
      R"("rerank":{"raw_request":"req","raw_response":"res\b\f\r","fallback_used":true,"skip_reason":null}})");
  // Scores print with the fewest digits that give the same float back, so 0.1f is 0.1 and not its
  // longer double value. Whole numbers keep ".0", and infinity becomes null like NaN.
  EXPECT_EQ(format_score(0.1f), "0.1");
  EXPECT_EQ(format_score(0.6f * 0.6f), "0.36");
  EXPECT_EQ(format_score(-2.0f), "-2.0");
  EXPECT_EQ(format_score(std::numeric_limits<float>::infinity()), "null");
}

TEST(QueryLinesTest, ReadFileLinesAndSlices) {
  store::testing::TempDir dir;
  // Binary mode keeps "\r\n" as written. The stream is a temporary and closes at the end of its
  // statement, so the text is on disk before the path is returned.
  auto write = [&](const char* name, std::string_view body) {
    std::ofstream(dir.path() / name, std::ios::binary) << body;
    return (dir.path() / name).string();
  };
  const auto five = write("five", "a\nb\r\nc\nd\ne\n");
  const auto open_end = write("open", "x\ny");
  const platform::RepoFileReader reader(lines_reader_options(dir.path().string()));
  struct Case {
    std::string path;
    std::uint32_t s, e;
    std::optional<std::string> want;  // none: an error
  };
  // Start 0 counts as 1, and an end past the file stops at the last line. An end before the start
  // gives empty text, but a start past the last line is an error, also at the largest 32-bit
  // value, where adding 1 would wrap. The last line counts without a line end, and the "\r" of a
  // "\r\n" is dropped.
  for (const auto& c : std::vector<Case>{{five, 3, 4, "3: c\n4: d"},
                                         {five, 2, 2, "2: b"},
                                         {five, 0, 1, "1: a"},
                                         {five, 4, 99, "4: d\n5: e"},
                                         {five, 3, 2, ""},
                                         {five, 6, 9, std::nullopt},
                                         {five, 4294967295u, 4294967295u, std::nullopt},
                                         {open_end, 1, 4294967295u, "1: x\n2: y"},
                                         {(dir.path() / "missing").string(), 1, 1, std::nullopt}}) {
    auto got = read_file_lines(reader, c.path, c.s, c.e);
    if (c.want) {
      ASSERT_TRUE(got) << c.s << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << c.s;
    }
  }
  EXPECT_EQ(read_file_lines(reader, five, 6, 9).error().text(), "line_start 6 out of range for file " + five);

  const std::string numbered = "10: a\n11: b\n12: c";
  struct SliceCase {
    std::uint32_t first, from, to;
    std::optional<Slice> want;
  };
  // Lines are counted from first; the numbers printed in the text are not read. With first
  // 4294967293 the three lines count as ...293 to ...295, so asking for ...294 and up returns the
  // lines that still say 11 and 12. The returned range is the clamped one: asking for 5 to 11 of a
  // text that starts at 10 gives 10 to 11.
  for (const auto& c : std::vector<SliceCase>{
           {10, 11, 11, Slice{"11: b", 11, 11}},
           {10, 5, 11, Slice{"10: a\n11: b", 10, 11}},
           {10, 11, 40, Slice{"11: b\n12: c", 11, 12}},
           {10, 20, 21, std::nullopt},          // wholly past the text: the caller shows it whole
           {10, 5, 8, Slice{"10: a", 10, 10}},  // before the text: clamped to its first line
           {4294967290u, 4294967294u, 4294967295u, std::nullopt},
           {4294967293u, 4294967294u, 4294967295u, Slice{"11: b\n12: c", 4294967294u, 4294967295u}},
       }) {
    EXPECT_EQ(slice_lines(numbered, c.first, c.from, c.to), c.want)
        << c.first << " " << c.from << " " << c.to;
  }
  // The final line end opens no third line, and "\r" goes with the line end.
  EXPECT_EQ(slice_lines("a\r\nb\r\n", 1, 2, 2), (Slice{"b", 2, 2}));

  // The whole text with the lines it holds: fewer than indexed when the file got shorter.
  struct WholeCase {
    std::string text;
    std::uint32_t first;
    Slice want;
  };
  // The text comes back unchanged, "\r\n" included, and the end is first plus the line count minus
  // 1: two lines from 4 end at 5. Empty text still gets a range of one line. In the last case the
  // end would be 4294967296, which does not fit in 32 bits, so it stays at the largest value.
  for (const auto& c : std::vector<WholeCase>{
           {numbered, 10, Slice{numbered, 10, 12}},
           {"4: x", 4, Slice{"4: x", 4, 4}},
           {"4: x\r\n5: y\n", 4, Slice{"4: x\r\n5: y\n", 4, 5}},
           {"", 7, Slice{"", 7, 7}},
           {"a\nb\nc", 4294967294u, Slice{"a\nb\nc", 4294967294u, 4294967295u}},  // saturated
       }) {
    EXPECT_EQ(whole_text(c.text, c.first), c.want) << c.text;
  }
}

TEST(QueryPathsTest, WithinRootAndScope) {
  struct Case {
    std::string path, root;
    bool want;
  };
  // After the root there must be nothing or a separator of either kind, so C:\repo2 does not count
  // as inside C:\repo. One trailing separator on the root is accepted, two are not, and letter
  // case matters even in the drive letter.
  for (const auto& c : std::vector<Case>{{"C:\\repo", "C:\\repo", true},
                                         {"C:\\repo\\a.rs", "C:\\repo", true},
                                         {"C:\\repo/a.rs", "C:\\repo", true},
                                         {"C:\\repo2\\a.rs", "C:\\repo", false},
                                         {"C:\\repo-old\\a.rs", "C:\\repo", false},
                                         {"C:\\repo\\src\\a.rs", "C:\\repo\\", true},
                                         {"C:\\repo\\a.rs", "C:\\repo\\\\", false},
                                         {"c:\\repo\\a.rs", "C:\\repo", false},
                                         {"", "", true},
                                         {"/x", "/", true}}) {
    EXPECT_EQ(path_within_root(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
  // Hits under the scope keep their order and the others are dropped, so a list sorted best first
  // stays that way.
  std::vector<VectorHit> hits{{"/r/a", 1, 2, 0.9f}, {"/q/b", 1, 2, 0.8f}, {"/r/c", 1, 2, 0.7f}};
  auto kept = retain_in_scope(hits, "/r");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].file, "/r/a");
  EXPECT_EQ(kept[1].file, "/r/c");
  EXPECT_TRUE(retain_in_scope(hits, "/z").empty());
}

TEST(QueryNeighboursTest, CollectNeighboursRanksByPlace) {
  // Names from the same file come first, then the same folder, then elsewhere, each shortened to
  // its last part. Within a group the order is by byte, so Zeta stands before alpha. The name run
  // occurs three times, twice in the same file, and is listed once, at its best place.
  EXPECT_EQ(collect_neighbours({{"z::far", "lib/x.rs"},
                                {"a::run", "src/other.rs"},
                                {"b::run", "src/a.rs"},
                                {"run", "src/a.rs"},
                                {"Zeta", "src/a.rs"},
                                {"alpha", "src/a.rs"}},
                               "src/a.rs"),
            (std::vector<std::string>{"Zeta", "alpha", "run", "far"}));
  // Neither own.rs nor top.rs has a folder part, a case the folder comparison has to handle.
  EXPECT_EQ(collect_neighbours({{"x", "top.rs"}, {"y", "d/q.rs"}}, "own.rs"),
            (std::vector<std::string>{"x", "y"}));
}

// A repository database with real RocksDB: the symbols S, A, B, C, D, one chunk each, and the
// edges A->S, S->B, C->A, B->D.
class QueryDbTest : public platform::testing::RuntimeTest {
 protected:
  // Creates one database of the five symbols, reachable from S as callers A, C and callees B, D.
  // With names false the edges leave their two qualified-name fields empty, as the tests of
  // version 1 need. Checks use EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  store::DbHandle open(const char* name, bool names = true) {
    auto db = store::engine::Database::open(dir_.path() / name);
    EXPECT_TRUE(db);
    store::DbHandle h(std::move(*db));
    EXPECT_TRUE((*h).use("orvane", name));
    EXPECT_TRUE(store::apply_schema(*h));
    std::vector<store::SymbolRow> syms;
    std::vector<store::ChunkRecord> chunks;
    for (const char* s : {"S", "A", "B", "C", "D"}) {
      const std::string file = std::string("/r/") + s + ".rs";
      const std::string fqn = file + "::" + s;
      syms.push_back(store::SymbolRow{fqn, s, "function", file, 1, 5, {}, {}});
      chunks.push_back(store::ChunkRecord{file, 1, 5, std::string("body ") + s, "", "symbol:⟨" + fqn + "⟩"});
    }
    EXPECT_TRUE(store::blocking::upsert_symbol_rows(*h, syms));
    EXPECT_TRUE(store::blocking::insert_chunk_rows(*h, chunks));
    auto edge = [&](const char* from, const char* to) {
      const std::string ff = std::string("/r/") + from + ".rs", tf = std::string("/r/") + to + ".rs";
      const std::string fq = ff + "::" + from, tq = tf + "::" + to;
      return store::CallRow{fq,
                            tq,
                            1,
                            ff,
                            tf,
                            names ? std::optional(fq) : std::nullopt,
                            names ? std::optional(tq) : std::nullopt};
    };
    EXPECT_TRUE(store::blocking::insert_call_rows(
        *h, {edge("A", "S"), edge("S", "B"), edge("C", "A"), edge("B", "D")}));
    return h;
  }
  // A hit as the vector search would leave it, with a place and a score but no symbol; the
  // expansion has to look up the symbols at that place itself.
  CandidateHit seed(float score) {
    CandidateHit s;
    s.file = "/r/S.rs";
    s.line_start = 1;
    s.line_end = 5;
    s.score = score;
    return s;
  }
  store::testing::TempDir dir_;
};

TEST_F(QueryDbTest, GraphExpansionWalksCallersThenCalleesWithDecayedScores) {
  // Both versions must give the same hits, one matching edges with qualified names and one with
  // edges that lack them.
  for (std::uint32_t version : {2u, 1u}) {
    SCOPED_TRACE(version);
    auto db = open(version == 2 ? "v2" : "v1", version == 2);
    DbSnapshot dbs{{"/r", db}};
    run([&]() -> Task<void> {
      const std::vector<CandidateHit> top{seed(1.0f)};
      auto expanding = expand_graph(top, dbs, version);
      auto out = co_await std::move(expanding);
      std::vector<std::pair<std::string, float>> got;
      for (const auto& h : out) got.emplace_back(*h.name, h.score);
      // Each hop to a caller multiplies the score by 0.6 and each hop to a callee by 0.5. The list
      // is in the order of the walk, not of score: D at 0.25 stands before C at 0.36. The expected
      // values are written as float products because the comparison is exact.
      EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{
                         {"A", 0.6f}, {"B", 0.5f}, {"D", 0.5f * 0.5f}, {"C", 0.6f * 0.6f}}));
      if (!out.empty()) {
        EXPECT_EQ(out[0].fqn, "/r/A.rs::A");
        EXPECT_EQ(out[0].content, "body A");
        EXPECT_EQ(out[0].kind, "function");
      }
      // The score floor: 0.25 looks up callers at 0.15 only; 0.2499 sends nothing, not even the
      // read of the seed's symbols.
      const std::vector<CandidateHit> quarter{seed(0.25f)};
      const std::uint64_t sent_before_quarter = store::query_lookups_sent();
      auto low = expand_graph(quarter, dbs, version);
      auto low_out = co_await std::move(low);
      // The one hit is the caller A at 0.25 * 0.6 = 0.15. The callee B would get 0.125, and C, one
      // hop beyond A, 0.09, so both fall below the floor.
      EXPECT_EQ(low_out.size(), 1u);
      EXPECT_GT(store::query_lookups_sent(), sent_before_quarter);
      const std::vector<CandidateHit> below{seed(0.2499f)};
      const std::uint64_t sent_before_below = store::query_lookups_sent();
      auto lower = expand_graph(below, dbs, version);
      auto lower_out = co_await std::move(lower);
      EXPECT_TRUE(lower_out.empty());
      // 0.2499 * 0.6 is about 0.1499, just under the floor, so no neighbour could qualify and the
      // database is not asked at all. The counter is compared before and after, as it keeps its
      // count from earlier calls.
      EXPECT_EQ(store::query_lookups_sent(), sent_before_below);
      // Below the floor beside a seed above it: the same hits as the one above alone.
      const std::vector<CandidateHit> both{seed(0.2499f), seed(1.0f)};
      auto mixed = expand_graph(both, dbs, version);
      auto mixed_out = co_await std::move(mixed);
      std::vector<std::pair<std::string, float>> mixed_got;
      for (const auto& h : mixed_out) mixed_got.emplace_back(*h.name, h.score);
      EXPECT_EQ(mixed_got, got);
      // No database contains the seed: nothing.
      CandidateHit elsewhere = seed(1.0f);
      // The path lies under no root of the snapshot, so there is no database to look in, although
      // its file name matches a known symbol's.
      elsewhere.file = "/q/S.rs";
      const std::vector<CandidateHit> outside{elsewhere};
      auto none = expand_graph(outside, dbs, version);
      auto none_out = co_await std::move(none);
      EXPECT_TRUE(none_out.empty());
    }());
  }
}

TEST_F(QueryDbTest, HydrationPicksTheLongestContainingKey) {
  auto outer = open("outer");
  auto inner = store::DbHandle(std::move(*store::engine::Database::open(dir_.path() / "inner")));
  ASSERT_TRUE((*inner).use("orvane", "inner"));
  ASSERT_TRUE(store::apply_schema(*inner));
  // A chunk with an empty symbol reference: its text can be hydrated, but the name and qualified
  // name come out empty and the kind unset.
  ASSERT_TRUE(store::blocking::insert_chunk_rows(
      *inner, {store::ChunkRecord{"/r/sub/x.rs", 1, 2, "inner x", "", "symbol:⟨⟩"}}));
  // The file /r/sub/x.rs lies under both roots. Trying both orders shows that the longer root wins
  // because of its length and not because of its place in the snapshot.
  DbSnapshot dbs{{"/r/sub", inner}, {"/r", outer}};
  DbSnapshot reversed{{"/r", outer}, {"/r/sub", inner}};
  run([&]() -> Task<void> {
    for (const auto* snap : {&dbs, &reversed}) {
      auto h = hydrate_hit(*snap, "/r/sub/x.rs", 1, 2);
      const Hydration got_inner = co_await std::move(h);
      const Hydration want_inner{"inner x", "", "", std::nullopt};
      EXPECT_EQ(got_inner, want_inner);
      auto a = hydrate_hit(*snap, "/r/A.rs", 1, 5);
      const Hydration got_a = co_await std::move(a);
      const Hydration want_a{"body A", "A", "/r/A.rs::A", "function"};
      EXPECT_EQ(got_a, want_a);
    }
    auto outside = hydrate_hit(dbs, "/elsewhere/A.rs", 1, 5);
    const Hydration got_outside = co_await std::move(outside);
    EXPECT_EQ(got_outside, Hydration());
    auto wrong_lines = hydrate_hit(dbs, "/r/A.rs", 1, 4);
    const Hydration got_wrong_lines = co_await std::move(wrong_lines);
    EXPECT_EQ(got_wrong_lines, Hydration());
    const DbSnapshot no_dbs;
    auto empty = hydrate_hit(no_dbs, "/r/A.rs", 1, 5);
    const Hydration got_empty = co_await std::move(empty);
    EXPECT_EQ(got_empty, Hydration());

    // All hits of a query at once: each as hydrated alone, in the hits' order.
    const std::vector<vector::VectorHit> hits{{"/r/A.rs", 1, 5, 0.9f},
                                              {"/elsewhere/A.rs", 1, 5, 0.8f},
                                              {"/r/sub/x.rs", 1, 2, 0.7f},
                                              {"/r/A.rs", 1, 4, 0.6f},
                                              {"/r/B.rs", 1, 5, 0.5f}};
    auto all = hydrate_hits(dbs, hits);
    const std::vector<Hydration> got_all = co_await std::move(all);
    CO_ASSERT_TRUE(got_all.size() == hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      auto one = hydrate_hit(dbs, hits[i].file, hits[i].line_start, hits[i].line_end);
      const Hydration alone = co_await std::move(one);
      EXPECT_EQ(got_all[i], alone) << hits[i].file;
    }
    // Fixes one real value at the end of the list, so the loop above cannot pass merely because
    // both sides came back empty.
    EXPECT_EQ(got_all[4].name, "B");
  }());
}

// The limits of one expansion: 20 names per neighbour statement, 30 hits in all.
TEST_F(QueryDbTest, GraphExpansionLimits) {
  // A database where S (the seed's symbol) has the callers `callers`, each of which has `fan`
  // callers of its own; every symbol has a chunk of its own file.
  auto build = [&](const char* name, int callers, int fan) {
    auto db = store::engine::Database::open(dir_.path() / name);
    EXPECT_TRUE(db);
    store::DbHandle h(std::move(*db));
    EXPECT_TRUE((*h).use("orvane", name));
    EXPECT_TRUE(store::apply_schema(*h));
    std::vector<store::SymbolRow> syms;
    std::vector<store::ChunkRecord> chunks;
    std::vector<store::CallRow> calls;
    // Records a symbol with its chunk and returns its file and qualified name, the pair that
    // call() needs to write an edge between two symbols.
    auto add = [&](const std::string& short_name) {
      const std::string file = "/r/" + short_name + ".rs", fqn = file + "::" + short_name;
      syms.push_back(store::SymbolRow{fqn, short_name, "function", file, 1, 5, {}, {}});
      chunks.push_back(store::ChunkRecord{file, 1, 5, "body", "", "symbol:⟨" + fqn + "⟩"});
      return std::pair{file, fqn};
    };
    auto call = [&](const std::pair<std::string, std::string>& from,
                    const std::pair<std::string, std::string>& to) {
      calls.push_back(
          store::CallRow{from.second, to.second, 1, from.first, to.first, from.second, to.second});
    };
    const auto s = add("S");
    for (int i = 0; i < callers; ++i) {
      const auto c = add("c" + std::to_string(i));
      call(c, s);
      for (int j = 0; j < fan; ++j) call(add("d" + std::to_string(i) + "_" + std::to_string(j)), c);
    }
    // The rows are gathered first and written in three batches, so every symbol and chunk is known
    // by the time the edges go in.
    EXPECT_TRUE(store::blocking::upsert_symbol_rows(*h, syms));
    EXPECT_TRUE(store::blocking::insert_chunk_rows(*h, chunks));
    EXPECT_TRUE(store::blocking::insert_call_rows(*h, calls));
    return h;
  };
  struct Case {
    const char* name;
    int callers;
    int fan;
    std::size_t hits;
    std::size_t at_first_hop;  // hits of score 0.6
  };
  const Case cases[] = {
      {"forty", 40, 0, 20, 20},  // one neighbour statement reads 20 names
      {"wide", 10, 3, 30, 10},   // 10 + 30 reachable, cut at 30
      {"small", 3, 2, 9, 3},     // 3 + 6, all of them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DbSnapshot dbs{{"/r", build(c.name, c.callers, c.fan)}};
    run([&]() -> Task<void> {
      // With a seed score of 1 the score alone tells the hop: 0.6 for a direct caller and 0.36 for
      // a caller's caller. Neither is below the floor, so only the limits cut the list.
      const std::vector<CandidateHit> one_seed{seed(1.0f)};
      auto expanding = expand_graph(one_seed, dbs, 5);
      auto out = co_await std::move(expanding);
      EXPECT_EQ(out.size(), c.hits);
      std::set<std::string> files;
      std::size_t first_hop = 0;
      for (const auto& h : out) {
        files.insert(h.file);
        if (h.score == 0.6f)
          ++first_hop;
        else
          EXPECT_EQ(h.score, 0.6f * 0.6f);
      }
      // In the wide case all 10 direct callers are kept, and the cut at 30 leaves 20 of the 30
      // callers behind them.
      EXPECT_EQ(first_hop, c.at_first_hop);
      EXPECT_EQ(files.size(), out.size()) << "no chunk twice";
      EXPECT_EQ(files.count("/r/S.rs"), 0u) << "never the seed";
    }());
  }
}

// Current lines are read beneath the file's repository root through no link: a file swapped for a
// link to the settings file, a link inside, a link in a parent folder, a FIFO or a folder gives no
// lines (the candidate keeps its stored text); a large file is read whole.
TEST(QueryLinesTest, CurrentLinesReadOnlyRegularFilesBeneathTheRoot) {
  store::testing::TempDir dir;
  // The root is a folder inside the temporary one, which leaves room for settings.json beside it:
  // a file that exists and is readable but lies outside the repository.
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root / "real");
  std::ofstream(dir.path() / "settings.json") << "{\"api_keys\": [\"k\"]}\n";
  std::ofstream(root / "a.py") << "one\ntwo\n";
  std::ofstream(root / "real" / "b.py") << "three\n";
  fs::create_symlink(dir.path() / "settings.json", root / "keys.py");
  fs::create_symlink(root / "a.py", root / "inside.py");
  fs::create_directory_symlink(root / "real", root / "linked");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
  // check the file type first could hang here instead of failing.
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);
  fs::create_directories(root / "dir.py");
  {
    std::ofstream big(root / "big.py");
    for (int i = 0; i < 400'000; ++i) big << "line " << i << "\n";
  }
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"a normal file", (root / "a.py").string(), "1: one"},
      {"an over-size file is read whole", (root / "big.py").string(), "1: line 0"},
      {"a link to a file outside the root", (root / "keys.py").string(), std::nullopt},
      {"a link inside the root", (root / "inside.py").string(), std::nullopt},
      {"a link in a parent component", (root / "linked" / "b.py").string(), std::nullopt},
      {"a FIFO", (root / "pipe.py").string(), std::nullopt},
      {"a directory", (root / "dir.py").string(), std::nullopt},
      {"a file of no open repository", (dir.path() / "settings.json").string(), std::nullopt},
  };
  std::vector<CandidateHit> cands;
  for (const Case& c : cases) {
    CandidateHit h;
    h.file = c.file;
    h.line_start = 1;
    h.line_end = 1;
    cands.push_back(std::move(h));
  }
  // The handles are empty because reading lines needs only the root paths of the snapshot; no
  // database is asked.
  const DbSnapshot dbs{{root.string(), store::DbHandle()}, {"/elsewhere", store::DbHandle()}};
  platform::Runtime rt(1, 1);
  std::vector<std::optional<std::string>> got;
  // The coroutine gets pointers as parameters, which live in its frame, and not captures, which
  // live in the lambda object. What they point to stays alive, since block_on returns only when
  // the task is done.
  rt.block_on([](const std::vector<CandidateHit>* c, const DbSnapshot* d,
                 std::vector<std::optional<std::string>>* out) -> Task<void> {
    auto reading = read_current_lines(*c, *d);
    *out = co_await std::move(reading);
  }(&cands, &dbs, &got));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;

  // Reading through the reader directly shows the reason for the refusal, which read_current_lines
  // turns into a plain missing entry.
  const platform::RepoFileReader reader(lines_reader_options(root.string()));
  EXPECT_EQ(read_file_lines(reader, (root / "keys.py").string(), 1, 1).error().text(),
            "cannot read " + (root / "keys.py").string() + ": a link, not followed");
}

// The lines of a range are split off only as far as the range reaches: against the whole text split
// first (the reference below), for texts of every ending and ranges before, inside and past them.
TEST(QueryLinesTest, RangesReadAsFarAsTheyReachEqualTheWholeTextSplit) {
  // A simple splitter to compare with: it cuts the whole text into lines first and picks the range
  // afterwards. It returns nothing where the real function must give an error, and an empty string
  // when the end lies before the start.
  auto reference = [](const std::string& text, const std::string& path, std::uint32_t s,
                      std::uint32_t e) -> std::optional<std::string> {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // A "\r" belongs to the line end only when "\n" follows; at the very end of the text it
      // stays part of the line.
      if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
      lines.push_back(line);
      // A last line without a line end was just added, so stop. Text that ends in "\n" leaves
      // through the loop condition instead and gets no extra empty line.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // Counts in 64 bits, so the largest 32-bit start and end need no special care. Starts 0 and 1
    // both mean the first line; in an empty text even that is out of range.
    const std::uint64_t first = s == 0 ? 0 : s - 1ull;
    if (first >= lines.size()) return std::nullopt;
    std::string out;
    for (std::uint64_t i = first; i < std::min<std::uint64_t>(e, lines.size()); ++i) {
      if (i > first) out += "\n";
      out += std::to_string(i + 1) + ": " + lines[i];
    }
    return out;
  };
  // A fixed seed gives the same texts on every run, so a failure can be repeated. The small
  // alphabet makes line ends frequent, and the hand-written texts add the short edge cases.
  std::mt19937 rng(11);
  const char pieces[] = {'a', 'b', '\n', '\r', ' '};
  std::vector<std::string> texts = {"", "\n", "\r", "\r\n", "a", "a\n", "a\r", "a\r\n\n", "\n\nb"};
  for (int t = 0; t < 60; ++t) {
    std::string text;
    for (std::size_t n = rng() % 40; n > 0; --n) text.push_back(pieces[rng() % std::size(pieces)]);
    texts.push_back(std::move(text));
  }
  const std::string path = "/r/f.c";
  for (const auto& text : texts) {
    for (std::uint32_t s : {0u, 1u, 2u, 3u, 5u, 9u, 30u, 4294967295u}) {
      for (std::uint32_t e : {0u, 1u, 2u, 4u, 8u, 31u, 4294967295u}) {
        // Works on text already in memory: nothing is read from disk, and the path serves only for
        // the error message.
        auto got = file_lines_of(Result<std::string>(text), path, s, e);
        const auto want = reference(text, path, s, e);
        SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(text) << " " << s << ".." << e);
        if (want) {
          ASSERT_TRUE(got) << got.error().text();
          EXPECT_EQ(*got, *want);
        } else {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().text(), "line_start " + std::to_string(s) + " out of range for file " + path);
        }
      }
    }
  }
}

// Ranges read from a file in pieces (of a few bytes here) keep only their lines, and give what the
// whole text split first gives: ranges apart, overlapping, touching, past the end, in files with
// and without a last line end and with "\r\n" split between pieces; and several candidates of a
// file read at once get what each gets alone.
TEST(QueryLinesTest, RangesReadInPiecesEqualTheWholeTextSplit) {
  store::testing::TempDir dir;
  std::mt19937 rng(13);
  // A lone "\r" next to "\r\n", and a two-byte é, so that small pieces cut through line ends and
  // through a character.
  const std::string pieces[] = {"x", "yy", "\n", "\r\n", "\r", "long line of text ", "\xC3\xA9"};
  std::vector<CandidateHit> cands;
  std::vector<std::string> files;
  for (int f = 0; f < 25; ++f) {
    std::string text;
    for (std::size_t n = rng() % 200; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    files.push_back((dir.path() / ("f" + std::to_string(f) + ".c")).string());
    std::ofstream(files.back(), std::ios::binary) << text;
    // Six ranges per file give 150 candidates in all. Starts run from 0 to 39 and many texts are
    // shorter, so a share of them lies past the end.
    for (int c = 0; c < 6; ++c) {
      CandidateHit h;
      h.file = files.back();
      h.line_start = static_cast<std::uint32_t>(rng() % 40);
      h.line_end = h.line_start + static_cast<std::uint32_t>(rng() % 12);
      cands.push_back(std::move(h));
    }
  }
  const platform::RepoFileReader whole(lines_reader_options(dir.path().string()));
  for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
    platform::RepoFileReaderOptions o = lines_reader_options(dir.path().string());
    // The piece size is the one option that differs from the reader above, so any difference in
    // the result comes from where the pieces were cut.
    o.piece_bytes = piece;
    const platform::RepoFileReader reader(std::move(o));
    for (const auto& c : cands) {
      auto got = read_file_lines(reader, c.file, c.line_start, c.line_end);
      auto want = file_lines_of(whole.read_text(c.file), c.file, c.line_start, c.line_end);
      ASSERT_EQ(got.has_value(), want.has_value())
          << c.file << " " << c.line_start << " in pieces of " << piece;
      // Compares the lines when both reads succeed and the error texts when both fail; the check
      // before it has ruled out one of each.
      EXPECT_EQ(got ? *got : got.error().text(), want ? *want : want.error().text());
    }
  }
  platform::Runtime rt(1, 1);
  std::vector<std::optional<std::string>> got;
  const DbSnapshot dbs{{dir.path().string(), store::DbHandle()}};
  rt.block_on([](const std::vector<CandidateHit>* c, const DbSnapshot* d,
                 std::vector<std::optional<std::string>>* out) -> Task<void> {
    auto reading = read_current_lines(*c, *d);
    *out = co_await std::move(reading);
  }(&cands, &dbs, &got));
  ASSERT_EQ(got.size(), cands.size());
  std::size_t some = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    auto want =
        file_lines_of(whole.read_text(cands[i].file), cands[i].file, cands[i].line_start, cands[i].line_end);
    EXPECT_EQ(got[i], want ? std::optional<std::string>(*want) : std::nullopt) << i;
    some += want ? 1 : 0;
  }
  // Of the 150 candidates more than 40 must have lines and more than 10 must have none; otherwise
  // the comparison would exercise mostly one outcome.
  EXPECT_GT(some, 40u);
  EXPECT_LT(some, cands.size() - 10);
}

TEST(QueryLinesTest, CurrentLinesOfEveryCandidate) {
  store::testing::TempDir dir;
  const std::string file = (dir.path() / "a.py").string();
  std::ofstream(file) << "one\r\ntwo\nthree";
  std::vector<CandidateHit> cands(3);
  cands[0].file = file;
  cands[0].line_start = 2;
  cands[0].line_end = 9;
  cands[1].file = (dir.path() / "gone.py").string();
  cands[1].line_start = 1;
  cands[1].line_end = 1;
  cands[2].file = file;
  cands[2].line_start = 4;
  cands[2].line_end = 5;
  platform::Runtime rt(1, 1);
  std::vector<std::optional<std::string>> got;
  const DbSnapshot dbs{{dir.path().string(), store::DbHandle()}};
  rt.block_on([](const std::vector<CandidateHit>* c, const DbSnapshot* d,
                 std::vector<std::optional<std::string>>* out) -> Task<void> {
    auto reading = read_current_lines(*c, *d);
    *out = co_await std::move(reading);
  }(&cands, &dbs, &got));
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"2: two\n3: three", std::nullopt, std::nullopt}));
}

// Many candidates over fewer files, files repeated out of order, some ranges out of range and some
// files gone: each candidate gets what reading its own file alone gives, in the candidates' order.
TEST(QueryLinesTest, CandidatesSharingFilesGetTheLinesOfTheirOwnRead) {
  store::testing::TempDir dir;
  const std::string root = dir.path().string();
  constexpr int kFiles = 40;
  for (int f = 0; f < kFiles; f += 1) {
    // Leaves out files 4, 13, 22 and 31 of the 40; candidates that name them must come back empty
    // without disturbing their neighbours in the list.
    if (f % 9 == 4) continue;  // never written: gone
    std::ofstream out(dir.path() / ("f" + std::to_string(f) + ".py"));
    // File f has 5 + f lines, from 5 to 44, while starts are drawn from 0 to 49. Short files
    // therefore miss often, and 120 candidates over 40 files make repeats certain.
    for (int l = 1; l <= 5 + f; ++l) out << "file " << f << " line " << l << "\n";
  }
  std::vector<CandidateHit> cands;
  std::mt19937 rng(7);
  for (int i = 0; i < 120; ++i) {
    CandidateHit h;
    h.file = root + "/f" + std::to_string(static_cast<int>(rng() % kFiles)) + ".py";
    h.line_start = static_cast<std::uint32_t>(rng() % 50);
    h.line_end = h.line_start + static_cast<std::uint32_t>(rng() % 6);
    cands.push_back(std::move(h));
  }
  platform::Runtime rt(1, 1);
  std::vector<std::optional<std::string>> got;
  const DbSnapshot dbs{{root, store::DbHandle()}};
  rt.block_on([](const std::vector<CandidateHit>* c, const DbSnapshot* d,
                 std::vector<std::optional<std::string>>* out) -> Task<void> {
    auto reading = read_current_lines(*c, *d);
    *out = co_await std::move(reading);
  }(&cands, &dbs, &got));
  ASSERT_EQ(got.size(), cands.size());
  const platform::RepoFileReader reader(lines_reader_options(root));
  std::size_t some = 0, none = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    auto alone = read_file_lines(reader, cands[i].file, cands[i].line_start, cands[i].line_end);
    EXPECT_EQ(got[i], alone ? std::optional<std::string>(*alone) : std::nullopt) << i << " " << cands[i].file;
    // Increments one of the two counters; the checks after the loop use them to make sure that
    // both outcomes occurred often enough.
    ++(alone ? some : none);
  }
  EXPECT_GT(some, 20u);
  EXPECT_GT(none, 20u);
}

TEST_F(QueryDbTest, NeighbourRecordsAtBothVersions) {
  for (std::uint32_t version : {2u, 1u}) {
    SCOPED_TRACE(version);
    auto db = open(version == 2 ? "n2" : "n1", version == 2);
    DbSnapshot dbs{{"/r", db}};
    std::vector<CandidateHit> cands(3);
    cands[0].file = "/r/A.rs";
    cands[0].fqn = "/r/A.rs::A";
    cands[1].file = "/r/x.rs";  // no fqn: no record
    cands[2].file = "/q/A.rs";  // in no database: no record
    // The qualified name is a known one, yet there is no record: the database is chosen by the
    // candidate's file, and /q lies under no root.
    cands[2].fqn = "/r/A.rs::A";
    run([&]() -> Task<void> {
      auto collecting = collect_neighbour_records(cands, dbs, version);
      auto out = co_await std::move(collecting);
      CO_ASSERT_TRUE(out.size() == 3u);
      CO_ASSERT_TRUE(out[0].has_value());
      // A is called by C and calls S, so each direction has one name. Names come back short,
      // without the file part.
      EXPECT_EQ(out[0]->callers, 1u);
      EXPECT_EQ(out[0]->caller_files, 1u);
      EXPECT_EQ(out[0]->caller_names, (std::vector<std::string>{"C"}));
      EXPECT_EQ(out[0]->callees, 1u);
      EXPECT_EQ(out[0]->callee_names, (std::vector<std::string>{"S"}));
      EXPECT_FALSE(out[1]);
      EXPECT_FALSE(out[2]);
    }());
  }
}

// The lines and the edges read side by side in one job are what the two reads give one after the
// other: files of an open repository and of none, candidates with and without a symbol.
TEST_F(QueryDbTest, LinesAndNeighboursSideBySideEqualTheReadsInARow) {
  store::testing::TempDir repo;
  const std::string root = repo.path().string();
  std::ofstream(repo.path() / "A.rs") << "fn a() {\n  s();\n}\n";
  auto db = open("side", true);
  // Both roots share one database. A candidate can so have a real file under the second root and
  // still name a symbol that was indexed under /r.
  const DbSnapshot dbs{{"/r", db}, {root, db}};
  std::vector<CandidateHit> cands(4);
  // Has both lines and edges. The next one has edges but a file not written by this test, the
  // third a missing file and no symbol, and the last a path in no repository.
  cands[0].file = root + "/A.rs";
  cands[0].fqn = "/r/A.rs::A";
  cands[0].line_start = 2;
  cands[0].line_end = 3;
  cands[1].file = "/r/S.rs";
  cands[1].fqn = "/r/S.rs::S";
  cands[2].file = root + "/gone.rs";
  cands[3].file = "/q/B.rs";
  cands[3].fqn = "/r/B.rs::B";
  for (std::uint32_t version : {2u, 1u}) {
    SCOPED_TRACE(version);
    run([&]() -> Task<void> {
      auto both = read_lines_and_neighbours(cands, dbs, version);
      LinesAndNeighbours side = co_await std::move(both);
      auto lines = read_current_lines(cands, dbs);
      auto in_a_row = co_await std::move(lines);
      auto records = collect_neighbour_records(cands, dbs, version);
      auto neighbours = co_await std::move(records);
      EXPECT_EQ(side.lines, in_a_row);
      EXPECT_EQ(side.neighbours, neighbours);
      // Pins actual values as well, so two reads that both came back empty would not count as
      // equal.
      EXPECT_EQ(side.lines[0], std::optional<std::string>("2:   s();\n3: }"));
      CO_ASSERT_TRUE(side.neighbours[1].has_value());
      EXPECT_EQ(side.neighbours[1]->caller_names, (std::vector<std::string>{"A"}));
    }());
  }
}

TEST(QueryPipelineTest, CacheKeyIsStableAndOrderSensitive) {
  // The same query and scope must give the same key every time, because the key goes out with each
  // request as prompt_cache_key; swapping the two must change it.
  EXPECT_EQ(agentic_cache_key("q", "/r"), agentic_cache_key("q", "/r"));
  EXPECT_NE(agentic_cache_key("q", "/r"), agentic_cache_key("/r", "q"));
  EXPECT_TRUE(agentic_cache_key("q", "/r").starts_with("agentic-rerank-"));
}

}  // namespace
}  // namespace orvane::query
