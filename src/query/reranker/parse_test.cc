/*
 * Checks the answer parser with two tables, one of answers that yield an order and one of answers
 * that fall back. Both run against the same three small candidates, whose line spans lie on either
 * side of the pruning limit. The first table also pins which elements are dropped without a
 * fallback; the second pins the pair of log warning and skip reason for each way to fail.
 */
#include "query/reranker/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base.h"

namespace orvane::query {
namespace {

using ::testing::HasSubstr;
using R = std::vector<LineRange>;
using Ranges = std::vector<std::optional<R>>;

// The spans are 30, 15 and 16, so with a limit of 16 the second candidate is just too short to be
// narrowed and the third just long enough.
std::vector<CandidateHit> candidates() {
  return {CandidateHit{.file = "a", .line_start = 10, .line_end = 40},
          CandidateHit{.file = "b", .line_start = 10, .line_end = 25},
          CandidateHit{.file = "c", .line_start = 10, .line_end = 26}};
}

// Expected ranges are two lines wider on either side than the answer's: [12, 15] becomes 10 to 17.
// In the first row 7 is past the three candidates, -1 is negative and "3" is a string, which
// leaves 2, 0, 1. The `keep` member has no effect on the result; a chunk stays whole because no
// usable `lines` came with it.
TEST(ParseRerankResponse, UsableAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool structured;
    std::uint32_t min_prune;
    std::vector<std::size_t> order;
    // Parallel to `order`, not to the candidates; an empty optional stands for a whole chunk.
    Ranges ranges;
  } cases[] = {
      {"structured mix",
       R"({"ranked_indices": [2, {"chunk_index": 0, "lines": [[12, 15]]}, {"i": 1, "keep": "full"}, 7, -1, "3"]})",
       true,
       16,
       {2, 0, 1},
       {std::nullopt, R{{10, 17}}, std::nullopt}},
      {"structured empty", R"({"ranked_indices": []})", true, 16, {}, {}},
      {"structured with white space", "\u3000 {\"ranked_indices\":[1]} \n", true, 16, {1}, {std::nullopt}},
      {"tagged with prose, first block only",
       "Here you go <ranked_indices> [1, 0] </ranked_indices> and <ranked_indices>[2]</ranked_indices>",
       false,
       16,
       {1, 0},
       {std::nullopt, std::nullopt}},
      {"tagged fenced", "```json\n[0]\n```", false, 16, {0}, {std::nullopt}},
      {"tagged bare array", " [2, 2] ", false, 16, {2, 2}, {std::nullopt, std::nullopt}},
      {"chunk_index wins over i",
       R"([{"chunk_index": 2, "i": 0}, {"chunk_index": "2", "i": 0}])",
       false,
       16,
       {2},
       {std::nullopt}},
      {"lines a string or empty keep the whole chunk",
       R"([{"chunk_index": 0, "lines": "1-2"}, {"chunk_index": 0, "lines": []}])",
       false,
       16,
       {0, 0},
       {std::nullopt, std::nullopt}},
      {"keep full with lines is pruned",
       R"([{"chunk_index": 0, "keep": "full", "lines": [[12, 13]]}])",
       false,
       16,
       {0},
       {R{{10, 15}}}},
      {"span 15 is below the limit, 16 is not",
       R"([{"chunk_index": 1, "lines": [[12, 13]]}, {"chunk_index": 2, "lines": [[12, 13]]}])",
       false,
       16,
       {1, 2},
       {std::nullopt, R{{10, 15}}}},
      {"limit 0 honours lines everywhere",
       R"([{"chunk_index": 1, "lines": [[12, 13]]}])",
       false,
       0,
       {1},
       {R{{10, 15}}}},
      {"numbers that are not indices",
       R"([3.0, 1e1, -2, null, true, [0], 1])",
       false,
       16,
       {1},
       {std::nullopt}},
      {"no usable pair keeps the whole chunk",
       R"([{"chunk_index": 0, "lines": [[50, 60]]}])",
       false,
       16,
       {0},
       {std::nullopt}},
  };
  for (const Case& c : cases) {
    RerankOutcome o = parse_rerank_response(c.answer, candidates(), c.min_prune, 42, c.structured);
    EXPECT_EQ(o.order, c.order) << c.name;
    EXPECT_EQ(o.ranges, c.ranges) << c.name;
    // Dropped elements alone must not count as a fallback.
    EXPECT_FALSE(o.skip_reason) << c.name;
    EXPECT_FALSE(o.fallback_used) << c.name;
    EXPECT_EQ(o.raw_response, c.answer);
    EXPECT_EQ(o.elapsed_ms, 42u);
    // The parser does not know the request; `llm_rerank` adds it afterwards.
    EXPECT_EQ(o.raw_request, "");
  }
}

// The two forms do not stand in for each other: a fenced object or a bare array fails as
// structured, and a bare object fails as tagged.
TEST(ParseRerankResponse, Failures) {
  struct Case {
    std::string answer;
    bool structured;
    const char* reason;
    const char* warning;
  } cases[] = {
      {"```json\n{\"ranked_indices\":[0]}\n```", true, "failed to parse structured response",
       "failed to parse structured rerank response as a JSON object"},
      {"[0, 1]", true, "failed to parse structured response",
       "failed to parse structured rerank response as a JSON object"},
      {R"({"ranked_indices":[0]} trailing)", true, "failed to parse structured response",
       "failed to parse structured rerank response as a JSON object"},
      {R"({"ranking":[0]})", true, "structured response missing ranked_indices",
       "structured rerank response missing `ranked_indices` array"},
      {R"({"ranked_indices":"0,1"})", true, "structured response missing ranked_indices",
       "structured rerank response missing `ranked_indices` array"},
      {"The most relevant chunk is the first one.", false, "failed to parse LLM response",
       "failed to parse rerank response as JSON array"},
      {R"({"ranked_indices":[0]})", false, "failed to parse LLM response",
       "failed to parse rerank response as JSON array"},
  };
  for (const Case& c : cases) {
    // A new capture for each row, opened before the call, so that the text taken below holds this
    // row's warning and no earlier one.
    log::ScopedCapture capture("warn");
    RerankOutcome o = parse_rerank_response(c.answer, candidates(), 16, 7, c.structured);
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2})) << c.answer;
    // Three empty optionals: the identity order keeps each chunk whole.
    EXPECT_EQ(o.ranges, Ranges(3)) << c.answer;
    EXPECT_EQ(o.skip_reason, c.reason) << c.answer;
    EXPECT_TRUE(o.fallback_used);
    EXPECT_EQ(o.raw_response, c.answer);
    const std::string log = capture.take();
    EXPECT_THAT(log, HasSubstr(std::string("WARN orvaned::query::reranker: ") + c.warning + " raw="));
  }
}

}  // namespace
}  // namespace orvane::query
