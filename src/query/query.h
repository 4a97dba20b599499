// The query engine: one semantic code query from its text to ranked hits (pipeline.h: filters,
// embedding, vector search, scope, hydration, filtering, graph expansion, merging, callers and
// callees, reranking), its request and answer records with their JSON form (types.h), the stages
// after the vector search that other callers share (stages.h), the query filters (filters.h), the
// engine side of the agentic reranker's tools (agent_search.h), and the rerankers below it.
//
// Public headers of src/query: this one, types.h, pipeline.h, stages.h, filters.h, agent_search.h,
// and of the reranker reranker/hit.h (the candidate hit and what the reranker and the engine
// exchange) and reranker/single_shot.h (`llm_rerank`); other folders include this header only.
// The sub-folder reranker/ is its own library, below the engine (the engine builds on hit.h), but
// it has no folder header of its own: it is internal to src/query apart from the two headers
// named here, so its other headers (the agentic loop, its prompts and tools, candidates, merge,
// parse) are reached only from inside src/query.
//
// Thread safety: a query run is one sequence of awaited steps in its caller's task, and many runs
// may go on at once; they share the vector index and the open-database map through those objects'
// own locks. Records are plain values; filters and the other pure functions run anywhere.
#pragma once

#include "query/agent_search.h"
#include "query/filters.h"
#include "query/pipeline.h"
#include "query/reranker/hit.h"
#include "query/reranker/single_shot.h"
#include "query/stages.h"
#include "query/types.h"
