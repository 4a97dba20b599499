// Everything the reranker and the query engine exchange: the candidate hit, the caller summary,
// kept line ranges, the outcome of a reranking, and the engine services the agentic loop's tools
// call back into (`AgentEngine`, implemented by the query engine). The query engine builds on this
// header (the reranker is the lower library), so the two link one way.
//
// Thread safety: plain values; an `AgentEngine` is used by one agentic loop at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "llm/llm.h"
#include "platform/platform.h"

namespace orvane::query {

// The query engine's candidate hit, moved from stage to stage.
struct CandidateHit {
  std::string file;                 // the path as indexed
  std::string content;              // the chunk's stored text
  std::optional<std::string> name;  // the enclosing symbol's short name
  std::optional<std::string> fqn;   // that symbol's fully qualified name
  std::optional<std::string> kind;  // that symbol's kind text
  std::uint32_t line_start = 0;     // 1-based, inclusive
  std::uint32_t line_end = 0;       // inclusive
  float score = 0.0f;               // higher is better
};

// Callers of a candidate's symbol and the distinct files they live in.
struct CallerCounts {
  std::uint32_t callers = 0;
  std::uint32_t caller_files = 0;
};

// A kept part of a chunk: absolute 1-based line numbers, inclusive, start <= end.
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const LineRange&) const = default;
};

// What a reranking returns; owned by the caller.
struct RerankOutcome {
  std::vector<std::size_t> order;  // chunk indices, most relevant first; may repeat
  // One entry per `order` entry: absent keeps the whole chunk; a present list is non-empty,
  // sorted, and its ranges neither overlap nor touch.
  std::vector<std::optional<std::vector<LineRange>>> ranges;
  std::string raw_request;                 // as sent, for display; empty when no request was made
  std::string raw_response;                // as received; empty when there was none
  std::optional<std::string> skip_reason;  // why the model's ranking was not used
  std::uint64_t elapsed_ms = 0;            // spent on model calls
  bool fallback_used = false;              // the identity order stands in for a failed ranking
};

// What the agentic loop's tools need of the query engine, bound to one query's repository scope.
class AgentEngine {
 public:
  virtual ~AgentEngine() = default;

  // The search behind the `query` tool: the request embedded, the best resident vector hits of
  // the scope, loaded, widened along the call graph and merged to at most 30, in merged order.
  // Only the embedding fails ("embed_query returned an empty vector" for an empty vector).
  virtual platform::Task<Result<std::vector<CandidateHit>>> search(std::string request) = 0;

  // Lines `line_start`..`line_end` of `file` read afresh, each "N: text"; none when unreadable.
  virtual platform::Task<std::optional<std::string>> read_lines(std::string file, std::uint32_t line_start,
                                                                std::uint32_t line_end) = 0;

  // The lines `from`..`to` of `text`, whose first line is `first_line`, joined by "\n"; the whole
  // text when the range selects none of its lines.
  virtual std::string slice(std::string_view text, std::uint32_t first_line, std::uint32_t from,
                            std::uint32_t to) const = 0;
};

// The agentic loop's model call, with the arguments of `llm::complete_with_tools_rotating`.
using ToolCaller = std::function<platform::Task<Result<llm::ToolTurn>>(
    const llm::LlmClient&, const std::optional<std::string>&, std::string_view,
    const std::vector<llm::ChatMessage>&, const std::vector<llm::ToolDefinition>&, float, bool)>;

// What the query engine hands the agentic loop for one query.
struct AgenticServices {
  std::optional<std::string> cache_key;  // sent with every model call of the loop
  llm::LlmClient client;
  std::shared_ptr<AgentEngine> engine;
  // Empty: `llm::complete_with_tools_rotating`. A benchmark puts an in-process model here to
  // measure the loop's own work.
  ToolCaller call_model;
};

}  // namespace orvane::query
