// Reading the single-shot ranker's answer: a JSON object with `ranked_indices` (structured output)
// or a JSON array between <ranked_indices> tags, possibly bare or in code fences. Unusable
// elements are dropped; only an array that cannot be found or read falls back to the identity
// order, with a skip reason and a warning.
//
// Thread safety: pure apart from the warning it logs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "query/reranker/hit.h"

namespace orvane::query {

RerankOutcome parse_rerank_response(std::string_view answer, const std::vector<CandidateHit>& candidates,
                                    std::uint32_t min_prune_lines, std::uint64_t elapsed_ms, bool structured);

}  // namespace orvane::query
