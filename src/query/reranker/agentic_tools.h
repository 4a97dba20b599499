// The two tools of the agentic rerank loop as they are offered to the model, and the listing of a
// search's hits in the `query` tool's reply.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"
#include "query/reranker/hit.h"

namespace orvane::query {

// Lines of each hit's content shown in a search listing.
inline constexpr std::size_t LISTING_LINE_LIMIT = 60;

// A chunk accepted by `add_chunks`: an index into the loop's results and the kept ranges (absent:
// the whole chunk).
struct RerankSelection {
  std::size_t index = 0;
  std::optional<std::vector<LineRange>> ranges;
};

// `add_chunks`, then `query`; every schema object keeps its members in the order written.
std::vector<llm::ToolDefinition> build_rerank_tools();

// "Found m results (chunk indices first-last):\n\n" and one "[i] score=... | file:a-b (symbol)\n
// <content cut to 60 lines>\n---\n" per hit.
std::string format_query_results(const std::vector<CandidateHit>& hits, std::size_t first);

}  // namespace orvane::query
