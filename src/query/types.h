// The query engine's request, its answer and the answer's compact JSON form (the body of the
// query endpoint). The working record of one candidate is `CandidateHit` (query/reranker/hit.h).
//
// Thread safety: plain values; `QueryInput` borrows shared clients and handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm.h"
#include "query/reranker/hit.h"
#include "store/store.h"
#include "vector/vector.h"

namespace orvane::embedding {
class VoyageClient;
}
namespace orvane::indexing {
class IndexEngine;
}

namespace orvane::query {

using vector::VectorHit;

// The most results one query asks for; a larger `top_k` is cut to this.
inline constexpr std::size_t MAX_TOP_K = 1000;

struct QueryInput {
  std::string query;  // filter prefixes included
  std::size_t top_k = 30;
  std::optional<std::string> scope;  // a repository root
  std::chrono::seconds shard_wait{50};
  std::shared_ptr<indexing::IndexEngine> engine;
  store::SharedDbHandleMap db;
  std::shared_ptr<const embedding::VoyageClient> embedder;
  std::optional<llm::LlmClient> llm;
  std::uint32_t rerank_min_prune_lines = 16;
  std::uint32_t agentic_rag_max_turns = 9;
  std::uint32_t agentic_rag_max_chunk_chars = 50000;
  bool agentic_rag = false;
};

struct QueryHit {
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  float score = 0.0f;
  std::string content;
  std::optional<std::string> symbol;
  std::optional<std::uint32_t> callers;
  std::optional<std::uint32_t> caller_files;
  std::vector<std::string> caller_names;
  std::vector<std::string> callee_names;
  std::optional<std::uint32_t> callees;
};

struct RerankInfo {
  std::string raw_request;
  std::string raw_response;
  bool fallback_used = false;
  std::optional<std::string> skip_reason;
};

struct QueryTiming {
  std::uint64_t embed_ms = 0;
  std::uint64_t search_ms = 0;
  std::uint64_t graph_ms = 0;
  std::uint64_t merge_ms = 0;
  std::uint64_t rerank_ms = 0;
  std::uint64_t total_ms = 0;
};

struct QueryResponse {
  std::vector<QueryHit> results;
  std::vector<QueryHit> pre_rerank_results;
  QueryTiming timing;
  std::optional<RerankInfo> rerank;  // absent only when the vector search found nothing
};

// Compact JSON: keys in declared order; `symbol`, `skip_reason` and `rerank` written as null when
// absent; the caller counts and name lists left out when absent or empty; a score as the shortest
// text that reads back as the same f32 ("1.0", "0.5"), null when not finite.
std::string to_json(const QueryResponse& response);
std::string to_json(const QueryHit& hit);
// The score form used above.
std::string format_score(float score);

}  // namespace orvane::query
