// The query engine's side of the agentic reranker's tools: the search behind the `query` tool and
// the line operations, bound to one query's repository scope.
//
// Thread safety: an engine is used by one agentic loop at a time; it shares the vector index and
// the open-database map with every other query, through their own locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "query/reranker/hit.h"
#include "store/store.h"

namespace orvane::embedding {
class VoyageClient;
}
namespace orvane::indexing {
class IndexEngine;
}

namespace orvane::query {

// Hits the vector search asks for, and the merged hits one search returns at most.
inline constexpr std::size_t AGENT_SEARCH_K = 60;
inline constexpr std::size_t AGENT_SEARCH_LIMIT = 30;

struct AgentSearchContext {
  std::chrono::seconds shard_wait{0};
  std::string scope;  // the repository root the query names
  std::shared_ptr<const embedding::VoyageClient> embedder;
  std::shared_ptr<indexing::IndexEngine> engine;
  store::SharedDbHandleMap databases;
};

// The request embedded; the AGENT_SEARCH_K best resident vector hits of the scope, those inside
// it; each loaded from the open databases; the call-graph neighbours appended (the scope's own
// database gives the schema version, 1 without one); merged to AGENT_SEARCH_LIMIT. No filters,
// no callers or callees, no reranking. Only the embedding fails.
platform::Task<Result<std::vector<CandidateHit>>> search_for_agent(std::string request,
                                                                   const AgentSearchContext& context);

std::shared_ptr<AgentEngine> make_agent_engine(AgentSearchContext context);

}  // namespace orvane::query
