// The single-shot reranker: one chat-model request that ranks and prunes every candidate, asked
// for a JSON object (structured output) or a JSON array between <ranked_indices> tags.
//
// Thread safety: `llm_rerank` runs in its caller's task; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"
#include "platform/platform.h"
#include "query/reranker/hit.h"

namespace orvane::query {

// The parts of the system prompt, byte for byte.
extern const std::string_view RANKER_PROMPT;           // 664 bytes
extern const std::string_view ELEMENT_RULE;            // 458 bytes
extern const std::string_view STRUCTURED_FORM_FIRST;   // 159 bytes
extern const std::string_view STRUCTURED_FORM_SECOND;  // 58 bytes
extern const std::string_view TAGGED_FORM_FIRST;       // 224 bytes
extern const std::string_view TAGGED_FORM_SECOND;      // 69 bytes
extern const std::string_view STRUCTURED_CLOSING;      // 269 bytes
extern const std::string_view TAGGED_CLOSING;          // 297 bytes

// 1339 bytes structured, 1415 tagged.
std::string rerank_system_prompt(bool structured);

// "Query: <json>\n\nChunks:\n<entries joined by \n---\n>\n\n<closing instruction>".
std::string rerank_user_message(std::string_view query, const std::vector<CandidateHit>& candidates,
                                const std::vector<std::optional<std::string>>& content_overrides,
                                const std::vector<std::optional<CallerCounts>>& caller_counts,
                                bool structured);

// Never fails: without a client the identity order with "no LLM API key configured"; with no
// candidates an empty outcome; a failed request the identity order with "LLM request failed: ..."
// (the error's outermost message, any key= value redacted) and `fallback_used`.
platform::Task<RerankOutcome> llm_rerank(std::string_view query, const std::vector<CandidateHit>& candidates,
                                         const std::vector<std::optional<std::string>>& content_overrides,
                                         const std::vector<std::optional<CallerCounts>>& caller_counts,
                                         std::uint32_t min_prune_lines,
                                         const std::optional<llm::LlmClient>& client);

}  // namespace orvane::query
