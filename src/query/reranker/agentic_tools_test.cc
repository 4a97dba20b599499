/*
 * Pins what the model sees of the agentic loop: the definitions from `build_rerank_tools`,
 * serialized by `llm::write_json`, and the text from `format_query_results`. Schemas and listing
 * are compared whole, so member order, spacing and wording all count.
 */
#include "query/reranker/agentic_tools.h"

#include <gtest/gtest.h>

namespace orvane::query {
namespace {

// Callers can rely on the position of each tool: `add_chunks` is at 0 and `query` at 1.
TEST(RerankTools, DefinitionsAsSent) {
  const auto tools = build_rerank_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "add_chunks");
  // A byte count stands in for the full text here, so an edit that changes the length of a
  // description has to update its number too.
  EXPECT_EQ(tools[0].description.size(), 225u);
  const std::string add_schema =
      R"j({"type":"object","properties":{"chunks":{"type":"array","description":"Chunks to add to the final results, most relevant first.","items":{"type":"object","properties":{"chunk_index":{"type":"integer","description":"The index of the chunk to add (from the numbered chunk list)"},"lines":{"type":"array","description":"Line ranges to keep from this chunk (prune mode). Each element is [start, end] using the absolute line numbers shown in the chunk. Mutually exclusive with keep.","items":{"type":"array","items":{"type":"integer"},"minItems":2,"maxItems":2}},"keep":{"type":"string","enum":["all"],"description":"Set to \"all\" to keep the entire chunk. Mutually exclusive with lines."}},"required":["chunk_index"]}}},"required":["chunks"]})j";
  EXPECT_EQ(llm::write_json(tools[0].parameters), add_schema);
  const auto& props = tools[0].parameters["properties"]["chunks"]["items"]["properties"];
  EXPECT_EQ(props["lines"]["description"].get<std::string>().size(), 160u);
  EXPECT_EQ(props["keep"]["description"].get<std::string>().size(), 69u);
  EXPECT_EQ(tools[1].name, "query");
  EXPECT_EQ(tools[1].description.size(), 210u);
  const std::string query_schema =
      R"j({"type":"object","properties":{"information_request":{"type":"string","description":"What to search for in the codebase"}},"required":["information_request"]})j";
  EXPECT_EQ(llm::write_json(tools[1].parameters), query_schema);
}

TEST(FormatQueryResults, ListsFromTheFirstIndex) {
  std::string long_content;
  // Builds 61 lines without a final newline, one more than LISTING_LINE_LIMIT, the smallest
  // content that gets cut.
  for (int i = 1; i <= 61; ++i) long_content += (i > 1 ? "\n" : "") + std::to_string(i);
  std::vector<CandidateHit> hits = {
      {.file = "a.rs", .content = "x", .name = "f", .line_start = 1, .line_end = 2, .score = 0.456f},
      {.file = "b.rs", .content = long_content, .line_start = 5, .line_end = 65, .score = 0.1f}};
  std::string cut;
  for (int i = 1; i <= 30; ++i) cut += std::to_string(i) + "\n";
  cut += "... (1 lines truncated) ...\n";
  for (int i = 32; i <= 61; ++i) cut += std::to_string(i) + (i < 61 ? "\n" : "");
  // `first` = 7 numbers the two hits 7 and 8, and 0.456 is rounded to 0.46.
  EXPECT_EQ(format_query_results(hits, 7),
            "Found 2 results (chunk indices 7-8):\n\n"
            "[7] score=0.46 | a.rs:1-2 (f)\nx\n---\n"
            "[8] score=0.10 | b.rs:5-65 (no symbol)\n" +
                cut + "\n---\n");
}

}  // namespace
}  // namespace orvane::query
