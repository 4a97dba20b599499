/*
 * Adapts vector search, line reading and text slicing to the interface the agentic reranker calls.
 * A search embeds the request, looks up vectors, trims them to the scope, takes one database
 * snapshot and uses it for both hydration and graph expansion, then merges. The engine object
 * holds the context and a normalized root, and hands the context by reference to the free search
 * function, so the object must outlive a search it has started.
 */
#include "query/agent_search.h"

#include <utility>

#include "embedding/embedding.h"
#include "query/pipeline.h"
#include "query/reranker/merge.h"
#include "query/stages.h"
#include "base/base.h"
#include "store/store.h"

namespace orvane::query {

namespace {

class QueryAgentEngine final : public AgentEngine {
 public:
  // Files are read beneath the query's repository root: the searches keep only hits inside it.
  explicit QueryAgentEngine(AgentSearchContext context)
      : context_(std::move(context)), root_(repo_key::normalize_repo_path(context_.scope)) {}

  platform::Task<Result<std::vector<CandidateHit>>> search(std::string request) override {
    auto searching = search_for_agent(std::move(request), context_);
    co_return co_await std::move(searching);
  }

  platform::Task<std::optional<std::string>> read_lines(std::string file, std::uint32_t line_start,
                                                        std::uint32_t line_end) override {
    // The reader is built in the job, off the I/O threads (it resolves and opens the root).
    auto reading = platform::spawn_blocking([root = root_, file = std::move(file), line_start, line_end] {
      // The job owns copies of the root and file name, so nothing in it points back into the
      // engine or the suspended caller.
      const platform::RepoFileReader reader(lines_reader_options(root));
      return read_file_lines(reader, file, line_start, line_end);
    });
    auto lines = co_await std::move(reading);
    // The caller learns just that no lines came back; a failed read carries no reason further.
    if (!lines) co_return std::nullopt;
    co_return std::move(*lines);
  }

  std::string slice(std::string_view text, std::uint32_t first_line, std::uint32_t from,
                    std::uint32_t to) const override {
    auto s = slice_lines(text, first_line, from, to);
    // A range that selects nothing yields the whole text, so the caller gets the full passage
    // instead of an empty string.
    return s ? std::move(s->text) : std::string(text);
  }

 private:
  AgentSearchContext context_;
  std::string root_;
};

}  // namespace

platform::Task<Result<std::vector<CandidateHit>>> search_for_agent(std::string request,
                                                                   const AgentSearchContext& context) {
  if (!context.embedder) co_return make_error("no embedding client configured");
  auto embedding_task = context.embedder->embed_query(request);
  auto embedding = co_await std::move(embedding_task);
  if (!embedding) co_return std::unexpected(std::move(embedding.error()));
  if (embedding->empty()) co_return make_error("embed_query returned an empty vector");

  auto searching = search_vectors(context.shard_wait, context.engine, std::move(*embedding), AGENT_SEARCH_K,
                                  context.scope);
  std::vector<VectorHit> hits = co_await std::move(searching);
  // Without hits there is nothing to hydrate or expand, so the database snapshot is skipped and
  // the empty list counts as success.
  if (hits.empty()) co_return std::vector<CandidateHit>();
  hits = retain_in_scope(std::move(hits), context.scope);

  auto snapshotting = snapshot_databases(context.databases);
  const DbSnapshot dbs = co_await std::move(snapshotting);
  std::vector<CandidateHit> found;
  found.reserve(hits.size());
  auto hydrating = hydrate_hits(dbs, hits);
  std::vector<Hydration> hydrated = co_await std::move(hydrating);
  // Hits and hydrations are paired by index, so the hydrated list must keep the order and length
  // of the hits. The file name may be moved out here because hydration has already finished.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    VectorHit& h = hits[i];
    Hydration& hy = hydrated[i];
    CandidateHit c;
    c.file = std::move(h.file);
    c.content = std::move(hy.content);
    c.name = std::move(hy.name);
    c.fqn = std::move(hy.fqn);
    c.kind = std::move(hy.kind);
    c.line_start = h.line_start;
    c.line_end = h.line_end;
    c.score = h.score;
    found.push_back(std::move(c));
  }

  std::uint32_t schema_version = 1;
  if (auto db = choose_db(dbs, repo_key::normalize_repo_path(context.scope))) {
    auto reading = store::read_db_schema_version(*db);
    schema_version = co_await std::move(reading);
  }
  auto expanding = expand_graph(found, dbs, schema_version);
  auto added = co_await std::move(expanding);
  // Neighbours are appended after the expansion has completed, so the list it was given stays
  // unchanged meanwhile. Joining them before the merge puts them under the same limit as the
  // direct hits.
  for (auto& a : added) found.push_back(std::move(a));
  co_return merge_adjacent_hits(std::move(found), AGENT_SEARCH_LIMIT);
}

std::shared_ptr<AgentEngine> make_agent_engine(AgentSearchContext context) {
  return std::make_shared<QueryAgentEngine>(std::move(context));
}

}  // namespace orvane::query
