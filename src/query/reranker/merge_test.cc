/*
 * Runs `merge_adjacent_hits` on small hand-made hits and checks which ranges survive, with what
 * score, text and symbol, and in what order. `hit` makes an input whose text names its own line
 * numbers, `lines` gives the expected text for a range, and `shape` reduces results to the fields
 * the tables compare. Text and symbols are checked apart from the tables.
 */
#include "query/reranker/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::query {
namespace {

// Empty `content` means "generate it", one "L<n>" per line of the range. Joining skips overlap by
// counting lines, so the text must have as many lines as the range.
CandidateHit hit(std::string file, std::uint32_t from, std::uint32_t to, float score,
                std::string content = "") {
  if (content.empty()) {
    for (std::uint32_t i = from; i <= to; ++i) {
      if (i > from) content += '\n';
      content += "L" + std::to_string(i);
    }
  }
  return CandidateHit{.file = std::move(file),
                     .content = std::move(content),
                     .line_start = from,
                     .line_end = to,
                     .score = score};
}

std::string lines(std::uint32_t from, std::uint32_t to) { return hit("", from, to, 0).content; }

// Scores are compared exactly, which works because merging picks one of the input scores and never
// computes a new one.
struct Got {
  std::string file;
  std::uint32_t start, end;
  float score;
  bool operator==(const Got&) const = default;
};
std::vector<Got> shape(const std::vector<CandidateHit>& hits) {
  std::vector<Got> out;
  for (const auto& h : hits) out.push_back({h.file, h.line_start, h.line_end, h.score});
  return out;
}

TEST(MergeAdjacentHits, Table) {
  struct Case {
    const char* name;
    std::vector<CandidateHit> in;
    std::vector<Got> want;
  } cases[] = {
      {"duplicate keeps the better", {hit("a", 5, 9, 0.5f), hit("a", 5, 9, 0.7f)}, {{"a", 5, 9, 0.7f}}},
      {"gap of one line merges", {hit("a", 10, 20, 0.5f), hit("a", 22, 30, 0.9f)}, {{"a", 10, 30, 0.9f}}},
      {"gap of two lines stays",
       {hit("a", 10, 20, 0.5f), hit("a", 23, 30, 0.9f)},
       {{"a", 23, 30, 0.9f}, {"a", 10, 20, 0.5f}}},
      {"overlap merges", {hit("a", 15, 25, 0.4f), hit("a", 10, 20, 0.5f)}, {{"a", 10, 25, 0.5f}}},
      {"inside merges", {hit("a", 10, 20, 0.5f), hit("a", 12, 18, 0.6f)}, {{"a", 10, 20, 0.6f}}},
      {"span 60 stays two",
       {hit("a", 1, 40, 0.5f), hit("a", 30, 61, 0.4f)},
       {{"a", 1, 40, 0.5f}, {"a", 30, 61, 0.4f}}},
      {"span 59 merges", {hit("a", 1, 40, 0.5f), hit("a", 30, 60, 0.4f)}, {{"a", 1, 60, 0.5f}}},
      {"contained after sort by span",
       {hit("a", 1, 59, 0.3f), hit("a", 2, 70, 0.2f), hit("a", 3, 10, 0.9f)},
       {{"a", 1, 59, 0.3f}, {"a", 2, 70, 0.2f}}},
      {"files never merge",
       {hit("a", 1, 5, 0.1f), hit("b", 1, 5, 0.2f)},
       {{"b", 1, 5, 0.2f}, {"a", 1, 5, 0.1f}}},
  };
  // The limit of 30 is above the size of every case, so nothing here is lost to the cut.
  for (auto& c : cases) EXPECT_EQ(shape(merge_adjacent_hits(c.in, 30)), c.want) << c.name;
}

TEST(MergeAdjacentHits, ContentJoins) {
  {
    auto out = merge_adjacent_hits({hit("a", 10, 20, 0.5f), hit("a", 22, 30, 0.9f)}, 10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, lines(10, 20) + "\n" + lines(22, 30));  // line 21 not filled in
  }
  {
    auto out = merge_adjacent_hits({hit("a", 10, 20, 0.5f), hit("a", 15, 25, 0.4f)}, 10);
    ASSERT_EQ(out.size(), 1u);
    // The overlap is 20 - 15 + 1 = 6 lines, so the second text contributes from its seventh line,
    // L21.
    EXPECT_EQ(out[0].content, lines(10, 20) + "\n" + lines(21, 25));  // 15..20 skipped
  }
  {
    auto out = merge_adjacent_hits({hit("a", 10, 20, 0.5f), hit("a", 12, 18, 0.6f)}, 10);
    ASSERT_EQ(out.size(), 1u);
    // The skip of 20 - 12 + 1 = 9 lines exceeds the 7 lines of the second text, so nothing is
    // appended.
    EXPECT_EQ(out[0].content, lines(10, 20));
  }
  {
    // An empty content adds nothing; an absorbed hit lends its symbol.
    CandidateHit second = hit("a", 21, 22, 0.1f, "");
    // `hit` fills in empty content, so it has to be emptied afterwards.
    second.content.clear();
    second.name = "f";
    second.kind = "function";
    auto out = merge_adjacent_hits({hit("a", 10, 20, 0.5f), second}, 10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, lines(10, 20));
    EXPECT_EQ(out[0].name, "f");
    EXPECT_EQ(out[0].kind, "function");
    // The range still grows to the absorbed hit's end although no text was added for those lines.
    EXPECT_EQ(out[0].line_end, 22u);
  }
  {
    // A duplicate with a higher score replaces the first whole.
    CandidateHit better = hit("a", 5, 9, 0.7f, "better");
    better.name = "g";
    auto out = merge_adjacent_hits({hit("a", 5, 9, 0.5f, "worse"), better}, 10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, "better");
    EXPECT_EQ(out[0].name, "g");
  }
}

TEST(MergeAdjacentHits, LimitAndScoreOrder) {
  std::vector<CandidateHit> in;
  // A separate file for each hit keeps them from being merged or treated as duplicates, leaving
  // only sorting and the limit at work.
  for (int i = 0; i < 5; ++i) in.push_back(hit("f" + std::to_string(i), 1, 2, 0.1f * (i + 1)));
  auto out = merge_adjacent_hits(in, 3);
  EXPECT_EQ(shape(out), (std::vector<Got>{{"f4", 1, 2, 0.5f}, {"f3", 1, 2, 0.4f}, {"f2", 1, 2, 0.3f}}));
  EXPECT_TRUE(merge_adjacent_hits({}, 3).empty());
  EXPECT_TRUE(merge_adjacent_hits(in, 0).empty());
}

// A NaN duplicate never compares greater, so the first hit stays. In the sort, NaN scores go after
// all numbers.
TEST(MergeAdjacentHits, NanScoresNeitherReplaceNorBreakTheSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto dup = merge_adjacent_hits({hit("a", 1, 2, 0.5f, "first"), hit("a", 1, 2, nan, "nan")}, 5);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].content, "first");
  std::vector<CandidateHit> in;
  // Every third score is NaN, 14 of the 40, so NaNs and numbers are interleaved on input.
  for (int i = 0; i < 40; ++i) in.push_back(hit("f" + std::to_string(i), 1, 2, i % 3 == 0 ? nan : i * 0.01f));
  auto out = merge_adjacent_hits(in, 100);
  ASSERT_EQ(out.size(), 40u);
  // Starts above every score, so the first number passes the descending check.
  float last = 1e9f;
  bool seen_nan = false;
  for (const auto& h : out) {
    if (std::isnan(h.score)) {
      seen_nan = true;
      continue;
    }
    EXPECT_FALSE(seen_nan) << "a number after a NaN";
    EXPECT_LE(h.score, last);
    last = h.score;
  }
}

}  // namespace
}  // namespace orvane::query
