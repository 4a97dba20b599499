// The query pipeline: filters, embedding, vector search, scope, hydration, filtering, graph
// expansion, merging, current file lines, callers and callees, reranking and the results.
//
// Only the embedding can end a query with an error; every later stage degrades to fewer or
// emptier results. A scope that is not a configured repository finds nothing (no database is
// opened or created for it). `top_k` is taken as at least 1 and at most MAX_TOP_K.
//
// Thread safety: a run is one sequence of awaited steps in its caller's task; many runs may go
// on at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "query/types.h"

namespace orvane::query {

// The vector search over the engine's resident shards: the scope's shard alone when a scope is
// given, every resident shard otherwise; at most k hits, best first. Never fails. This is the
// one place the pipeline meets the vector index.
platform::Task<std::vector<VectorHit>> search_vectors(std::chrono::seconds wait,
                                                      std::shared_ptr<indexing::IndexEngine> engine,
                                                      std::vector<float> vector, std::size_t k,
                                                      std::optional<std::string> scope);

platform::Task<Result<QueryResponse>> run_query_pipeline(QueryInput input);
platform::Task<Result<QueryResponse>> run_query(QueryInput input);

// "agentic-rerank-" and the SipHash-1-3 (keys zero) of query, 0xFF, scope, 0xFF in lower-case hex.
std::string agentic_cache_key(std::string_view query, std::string_view scope);
std::uint64_t siphash13(std::span<const unsigned char> data);

}  // namespace orvane::query
