// The agentic reranker: the chat model selects chunks with the tool `add_chunks` and searches for
// more with the tool `query`, turn by turn, under a query budget, a character budget, an iteration
// ceiling and a history size cap, with a final forced turn when it was cut off holding unselected
// search results. Its answer is an order with kept ranges over the candidates extended by the
// search hits it saw.
//
//   AgenticServices services{cache_key, client, engine};
//   auto running = agentic_rerank(query, candidates, overrides, counts, services, 16, 9, 50000);
//   AgenticOutcome out = co_await std::move(running);
//
// Thread safety: one call is one sequence of awaited steps in its caller's task; calls for
// different queries may run at once (they share only the client's key counter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "llm/llm.h"
#include "platform/platform.h"
#include "query/reranker/agentic_tools.h"
#include "query/reranker/hit.h"

namespace orvane::query {

// Why the loop ended; the names are what its events print.
enum class StopReason : std::uint8_t {
  AgentDone = 0,
  LlmError = 1,
  QueryBudget = 2,
  ChunkCharBudget = 3,
  IterationCap = 4,
  ByteCap = 5,
};
std::string_view stop_reason_name(StopReason reason);

// The rerank outcome over `results`, whose first entries are the candidates in their order,
// followed by every counted search's hits; `contents` has one entry per entry of `results`.
struct AgenticOutcome : RerankOutcome {
  std::vector<CandidateHit> results;
  std::vector<std::optional<std::string>> contents;
};

// The state the tool handlers read and change; owned by one loop.
struct AgentState {
  std::vector<CandidateHit> results;
  std::vector<std::optional<std::string>> contents;
  std::vector<RerankSelection> selections;
  std::unordered_set<std::string> used_requests;  // requests whose search found hits
  std::uint32_t query_calls = 0;                  // query calls that counted
  std::uint32_t query_budget = 1;
  std::uint64_t accumulated_chars = 0;  // saturating
  std::uint64_t char_budget = 0;        // 0: no limit
  std::uint32_t min_prune_lines = 16;
  bool added_this_phase = false;  // add_chunks ran since the last query call
  bool results_pending = false;   // a counted query replied since the last add_chunks
};

// max(max_turns, 1).
std::uint32_t query_budget_for(std::uint32_t max_turns);
// max(4 × query budget, 12).
std::uint64_t iteration_ceiling_for(std::uint32_t query_budget);

struct AddChunksReply {
  std::string text;
  std::uint64_t chars = 0;  // bytes of content added by this call
};

// Selects the valid elements of `args["chunks"]` into `state.selections`: one result line per
// element and a summary line. Counts characters but neither enforces the budget nor changes
// `accumulated_chars` or the phase flags.
AddChunksReply handle_add_chunks(const llm::Json& args, AgentState& state, const AgentEngine& engine);

// One handled tool call: its reply and, for `add_chunks`, a requested stop.
struct ToolCallResult {
  llm::ToolReply reply;
  std::optional<StopReason> stop;
};

// Handles one call of `query`, `add_chunks` or an unknown name against the state.
platform::Task<ToolCallResult> handle_tool_call(const llm::MessagePart& call, AgentState& state,
                                                AgentEngine& engine);

// The loop. Never fails; every failure inside is reported in the outcome.
platform::Task<AgenticOutcome> agentic_rerank(
    std::string_view query, const std::vector<CandidateHit>& candidates,
    const std::vector<std::optional<std::string>>& content_overrides,
    const std::vector<std::optional<CallerCounts>>& caller_counts, const AgenticServices& services,
    std::uint32_t min_prune_lines, std::uint32_t max_turns, std::uint32_t max_chunk_chars);

}  // namespace orvane::query
