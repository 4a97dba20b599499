// Turning candidates into prompt text, and the shared pieces of both rerankers: middle truncation,
// kept-range normalisation, the JSON quoting of the query, and the identity order.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"
#include "query/reranker/hit.h"

namespace orvane::query {

// Lines at which candidate contents are cut in prompts.
inline constexpr std::size_t PROMPT_LINE_LIMIT = 100;

// "score=0.81 callers=3 files=2", or "score=0.81" without a caller summary for `i`.
std::string candidate_meta(std::size_t i, const CandidateHit& hit,
                           const std::vector<std::optional<CallerCounts>>& caller_counts);

// The content override of `i` when present, else the stored content; cut by `truncate_middle`.
std::string candidate_content(std::size_t i, const CandidateHit& hit,
                              const std::vector<std::optional<std::string>>& content_overrides,
                              std::size_t line_limit);

// The four-line entry of candidate `i` in the single-shot prompt.
std::string candidate_entry(std::size_t i, const CandidateHit& hit,
                            const std::vector<std::optional<CallerCounts>>& caller_counts,
                            const std::vector<std::optional<std::string>>& content_overrides);

// The text unchanged when it has at most `max` lines; else the first and last max/2 lines around
// "\n... (N lines truncated) ...\n".
std::string truncate_middle(std::string_view text, std::size_t max);

// Lines split at "\n" (a "\r" before it dropped; a final "\n" starts no further line).
std::vector<std::string_view> split_lines(std::string_view text);

// The usable [start, end] pairs widened by two lines each way, clamped to the chunk, sorted and
// merged; absent when none is usable. A number above the 32-bit range makes its pair unusable.
std::optional<std::vector<LineRange>> extract_line_ranges(const std::vector<llm::Json>& pairs,
                                                          std::uint32_t chunk_start, std::uint32_t chunk_end);

// The query as a JSON string literal.
std::string json_quote(std::string_view query);

// n absent entries.
std::vector<std::optional<std::vector<LineRange>>> fallback_ranges(std::size_t n);

// The order 0..n-1 with `fallback_ranges`, every other field at its default.
RerankOutcome identity_outcome(std::size_t n);

}  // namespace orvane::query
