/*
 * Checks the text and range helpers, mostly through tables whose rows sit on either side of a
 * boundary. Inputs for the range tests are written as JSON text and parsed by `pairs`, and
 * `numbered` produces the long texts for truncation. Each table row is reported with its input,
 * except in the quoting test.
 */
#include "query/reranker/candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::query {
namespace {

using llm::Json;

// `eol` goes between lines and not after the last one, so a case that wants a final line ending
// adds it itself.
std::string numbered(int from, int to, std::string_view eol = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i > from) s += eol;
    s += "line" + std::to_string(i);
  }
  return s;
}

TEST(TruncateMiddle, Table) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {numbered(1, 100), 100, numbered(1, 100)},
      {numbered(1, 101), 100, numbered(1, 50) + "\n... (1 lines truncated) ...\n" + numbered(52, 101)},
      {numbered(1, 250), 100, numbered(1, 50) + "\n... (150 lines truncated) ...\n" + numbered(201, 250)},
      {numbered(1, 3, "\r\n") + "\r\n", 3, numbered(1, 3, "\r\n") + "\r\n"},  // kept byte for byte
      {numbered(1, 5, "\r\n"), 2, "line1\n... (3 lines truncated) ...\nline5"},
      {numbered(1, 4) + "\n", 3, "line1\n... (1 lines truncated) ...\nline4"},  // final \n: 4 lines
      {"", 0, ""},
      {"a\nb", 1, "\n... (1 lines truncated) ...\n"},  // max/2 = 0 lines each side
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_middle(c.text, c.max), c.want) << c.text;
}

// Going through the parser matters, since it decides whether a number such as 12.0 or -1 counts as
// unsigned, which `extract_line_ranges` tests.
std::vector<Json> pairs(std::string_view json) {
  Json v = Json::parse(json);
  return std::vector<Json>(v.begin(), v.end());
}

TEST(ExtractLineRanges, Table) {
  using R = std::vector<LineRange>;
  struct Case {
    const char* pairs;
    std::uint32_t start, end;
    std::optional<R> want;
  } cases[] = {
      {R"([[12, 15], [16, 18], [30, 29], [1, 3], "x", [5, 60]])", 10, 40, R{{10, 40}}},
      {R"([[12, 15], [16, 18]])", 10, 40, R{{10, 20}}},
      {R"([[20, 20], [25, 25]])", 1, 100, R{{18, 27}}},
      {R"([[20, 20], [26, 26]])", 1, 100, R{{18, 22}, {24, 28}}},
      {R"([[50, 52], [20, 21]])", 1, 100, R{{18, 23}, {48, 54}}},  // sorted by start
      {R"([[12.0, 15], [-1, 5], [3], [1, 2, 3], [1e1, 12]])", 1, 100, std::nullopt},
      {R"([])", 1, 100, std::nullopt},
      {R"([[0, 1]])", 0, 100, R{{0, 3}}},
      {R"([[4294967295, 4294967295]])", 0, 4294967295u, R{{4294967293u, 4294967295u}}},
      // Above 32 bits the pair is unusable instead of naming another line.
      {R"([[4294967306, 4294967310]])", 1, 100, std::nullopt},
      {R"([[12, 4294967310], [30, 31]])", 1, 100, R{{28, 33}}},
      {R"([[1, 3]])", 10, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_line_ranges(pairs(c.pairs), c.start, c.end), c.want) << c.pairs;
  }
}

TEST(JsonQuote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
      {"a\\b/c", R"("a\\b/c")"},
      {std::string("\b\t\f\r\x01\x1f\x7f", 7), "\"\\b\\t\\f\\r\\u0001\\u001f\x7f\""},
      {"é — 😀", "\"é — 😀\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_quote(c.in), c.want);
}

TEST(CandidateText, MetaContentAndEntry) {
  CandidateHit hit{.file = "src/a.rs", .content = "stored", .line_start = 3, .line_end = 5, .score = 0.8123f};
  // Only candidate 0 has an entry, so index 1 below exercises the list that is too short.
  const std::vector<std::optional<CallerCounts>> counts = {CallerCounts{3, 2}};
  EXPECT_EQ(candidate_meta(0, hit, counts), "score=0.81 callers=3 files=2");
  EXPECT_EQ(candidate_meta(1, hit, counts), "score=0.81");
  EXPECT_EQ(candidate_meta(0, hit, {std::nullopt}), "score=0.81");

  // Index 0 is absent, 1 is present and 2 lies past the end, which covers the three ways to choose
  // the content.
  const std::vector<std::optional<std::string>> overrides = {std::nullopt, "3: x\n4: y"};
  EXPECT_EQ(candidate_content(0, hit, overrides, 100), "stored");
  EXPECT_EQ(candidate_content(1, hit, overrides, 100), "3: x\n4: y");
  EXPECT_EQ(candidate_content(2, hit, overrides, 100), "stored");  // list shorter than candidates

  // Candidate 1 has no counts but has an override, so the header lacks the caller part and the
  // body is the override.
  EXPECT_EQ(candidate_entry(1, hit, counts, overrides),
            "[1] score=0.81 | src/a.rs:3-5 (no symbol)\n<content chunk-index=\"1\">\n3: x\n4: y\n</content>");
  hit.name = "main";
  EXPECT_EQ(candidate_entry(0, hit, counts, {}),
            "[0] score=0.81 callers=3 files=2 | src/a.rs:3-5 (main)\n<content "
            "chunk-index=\"0\">\nstored\n</content>");
}

// The identity order by itself marks neither a fallback nor a skip; both fields keep their
// defaults.
TEST(IdentityOutcome, OrderAndAbsentRanges) {
  RerankOutcome o = identity_outcome(4);
  EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2, 3}));
  ASSERT_EQ(o.ranges.size(), 4u);
  for (const auto& r : o.ranges) EXPECT_FALSE(r);
  EXPECT_FALSE(o.fallback_used);
  EXPECT_FALSE(o.skip_reason);
}

}  // namespace
}  // namespace orvane::query
