// The texts of the agentic rerank loop: its system prompt, first user message, reminders and the
// final-harvest message, and the size measure of its history.
//
// Thread safety: pure functions and constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"
#include "query/reranker/hit.h"

namespace orvane::query {

inline constexpr std::uint64_t HISTORY_BYTE_CAP = 1'000'000;

// 18 lines, 2,986 bytes.
std::string_view agent_prompt();
// One line, 175 bytes.
std::string_view harvest_message();
// 3 lines, 319 bytes.
std::string_view first_query_reminder();
// 3 lines, 255 bytes.
std::string_view next_query_reminder();
// 4 lines, 324 bytes besides the quoted query.
std::string add_chunks_reminder(std::string_view quoted_query);

// "[i] meta | file:start-end (symbol)\n<content>", the content cut to 100 lines.
std::string agentic_entry(std::size_t i, const CandidateHit& hit,
                          const std::vector<std::optional<CallerCounts>>& caller_counts,
                          const std::vector<std::optional<std::string>>& content_overrides);

// 8 lines, 210 bytes besides the quoted query and the entries joined by "\n---\n".
std::string first_user_message(std::string_view quoted_query, const std::vector<CandidateHit>& candidates,
                               const std::vector<std::optional<std::string>>& content_overrides,
                               const std::vector<std::optional<CallerCounts>>& caller_counts);

// User texts; per tool call its name, compact arguments and 50; per tool reply its name, text and
// 50. System text, tool definitions, call ids and signatures are not counted.
std::uint64_t history_bytes(const std::vector<llm::ChatMessage>& history);

}  // namespace orvane::query
