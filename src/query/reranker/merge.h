// The query stage that merges adjacent hits: exact duplicates reduced to the best-scoring one,
// same-file hits that start at most two lines after the previous one ends joined while the merged
// span stays below 60, hits inside a larger hit of the same file dropped, the rest sorted by score
// (highest first, stable) and cut to the limit.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <vector>

#include "query/reranker/hit.h"

namespace orvane::query {

inline constexpr std::uint32_t MERGE_GAP_LINES = 2;
inline constexpr std::uint32_t MERGE_MAX_SPAN = 60;

std::vector<CandidateHit> merge_adjacent_hits(std::vector<CandidateHit> hits, std::size_t limit);

}  // namespace orvane::query
