// The records the reranker shares with the query engine: the candidate hit, the caller summary,
// kept line ranges and the outcome of a reranking. The query engine builds on this header (the
// reranker is the lower library), so the two link one way.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::query {

// The query engine's candidate hit, moved from stage to stage.
struct CandidateHit {
  std::string file;                       // the path as indexed
  std::string content;                    // the chunk's stored text
  std::optional<std::string> name;  // the enclosing symbol's short name
  std::optional<std::string> fqn;   // that symbol's fully qualified name
  std::optional<std::string> kind;  // that symbol's kind text
  std::uint32_t line_start = 0;           // 1-based, inclusive
  std::uint32_t line_end = 0;             // inclusive
  float score = 0.0f;                     // higher is better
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

}  // namespace orvane::query
