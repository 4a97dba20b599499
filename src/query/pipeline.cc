/*
 * Runs one query from text to ranked, line-accurate hits and records how long the stages take. The
 * text is split into filters and words, embedded, searched, hydrated from one database snapshot,
 * filtered, widened by graph neighbours, merged and then reranked. From the merge onward,
 * candidates, current texts and neighbour data are parallel lists joined by index, so a step that
 * reorders or extends one must respect the others. The end of the file derives a stable cache key
 * for the agentic reranker.
 */
#include "query/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/base.h"
#include "embedding/embedding.h"
#include "indexing/indexing.h"
#include "query/agent_search.h"
#include "query/filters.h"
#include "query/reranker/agentic.h"
#include "query/reranker/merge.h"
#include "query/reranker/single_shot.h"
#include "query/stages.h"
#include "store/store.h"

namespace orvane::query {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

QueryHit make_hit(const CandidateHit& c, const std::optional<NeighbourInfo>& n) {
  QueryHit h;
  h.file = c.file;
  h.line_start = c.line_start;
  h.line_end = c.line_end;
  h.score = c.score;
  h.content = c.content;
  h.symbol = c.name;
  // Without neighbour data the counts and name lists keep their defaults.
  if (n) {
    h.callers = n->callers;
    h.caller_files = n->caller_files;
    h.callees = n->callees;
    h.caller_names = n->caller_names;
    h.callee_names = n->callee_names;
  }
  return h;
}

// The version of the database holding `file` (1 without one).
platform::Task<std::uint32_t> version_for(const DbSnapshot& dbs, std::string_view file) {
  // The file view is read when the task runs, so its storage must live until the task has been
  // awaited.
  auto db = choose_db(dbs, file);
  if (!db) co_return 1;
  auto reading = store::read_db_schema_version(*db);
  co_return co_await std::move(reading);
}

}  // namespace

platform::Task<std::vector<VectorHit>> search_vectors(std::chrono::seconds wait,
                                                      std::shared_ptr<indexing::IndexEngine> engine,
                                                      std::vector<float> vector, std::size_t k,
                                                      std::optional<std::string> scope) {
  if (!engine) co_return std::vector<VectorHit>();
  // Loads the scope's shard when it is not resident (for at most `wait`) and warms the others.
  auto searching = indexing::search_resident_vectors(std::move(engine), std::move(scope), std::move(vector), k,
                                                     std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  co_return co_await std::move(searching);
}

platform::Task<Result<QueryResponse>> run_query_pipeline(QueryInput input) {
  const auto total_start = Clock::now();
  QueryResponse response;
  auto [cleaned, filters] = parse_query_filters(input.query);
  // A request for 0 results is raised to 1, and large ones are cut to the maximum before the value
  // sizes the search.
  const std::size_t top_k = std::clamp<std::size_t>(input.top_k, 1, MAX_TOP_K);

  auto embed_start = Clock::now();
  if (!input.embedder) co_return make_error("no embedding client configured");
  // A query made of filters alone, such as "kind:class", leaves no words, so the original text is
  // embedded instead of an empty one.
  const std::string to_embed = cleaned.empty() ? input.query : cleaned;
  auto embedding_task = input.embedder->embed_query(to_embed);
  auto embedding = co_await std::move(embedding_task);
  if (!embedding) co_return std::unexpected(embedding.error());
  response.timing.embed_ms = ms_since(embed_start);
  if (embedding->empty()) co_return make_error("embed_query returned an empty vector");

  auto search_start = Clock::now();
  std::vector<VectorHit> hits;
  // When the engine reports no status for the named scope, the search is skipped and the caller
  // gets an empty successful response, not an error. Without a scope this check does not apply.
  bool configured = true;
  if (input.scope && input.engine) {
    auto asking = input.engine->repo_status(*input.scope);
    auto status = co_await std::move(asking);
    configured = status.has_value();
  }
  if (configured) {
    auto searching =
        search_vectors(input.shard_wait, input.engine, std::move(*embedding), 2 * top_k, input.scope);
    hits = co_await std::move(searching);
  }
  response.timing.search_ms = ms_since(search_start);
  // Total time is set here as well, since this return bypasses the end of the function. The later
  // timings and the rerank information keep their defaults.
  if (hits.empty()) {
    response.timing.total_ms = ms_since(total_start);
    co_return response;
  }
  if (input.scope) hits = retain_in_scope(std::move(hits), *input.scope);

  auto snapshotting = snapshot_databases(input.db);
  // This one snapshot serves hydration, version lookup, graph expansion and neighbour reading, so
  // they work from the same set of databases.
  const DbSnapshot dbs = co_await std::move(snapshotting);
  std::vector<CandidateHit> candidates;
  candidates.reserve(hits.size());
  auto hydrating = hydrate_hits(dbs, hits);
  std::vector<Hydration> hydrated = co_await std::move(hydrating);
  // Hydration must have finished before this loop, which moves the file names out of the hits.
  // Entry i of one list belongs to entry i of the other.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    VectorHit& h = hits[i];
    Hydration& hy = hydrated[i];
    candidates.push_back(CandidateHit{.file = std::move(h.file),
                                      .content = std::move(hy.content),
                                      .name = std::move(hy.name),
                                      .fqn = std::move(hy.fqn),
                                      .kind = std::move(hy.kind),
                                      .line_start = h.line_start,
                                      .line_end = h.line_end,
                                      .score = h.score});
  }
  // Filtering comes before graph expansion, so filtered-out hits do not bring in neighbours, and
  // the neighbours added later are not themselves tested against the filters.
  if (!filters.empty()) candidates = apply_filters(std::move(candidates), filters);

  auto graph_start = Clock::now();
  std::uint32_t schema_version = 1;
  if (input.scope) {
    // Named: the task reads the key when it runs, after this statement.
    const std::string scope_key = repo_key::normalize_repo_path(*input.scope);
    auto reading = version_for(dbs, scope_key);
    schema_version = co_await std::move(reading);
  } else if (!candidates.empty()) {
    auto reading = version_for(dbs, candidates.front().file);
    schema_version = co_await std::move(reading);
  }
  auto expanding = expand_graph(candidates, dbs, schema_version);
  auto added = co_await std::move(expanding);
  for (auto& a : added) candidates.push_back(std::move(a));
  response.timing.graph_ms = ms_since(graph_start);

  auto merge_start = Clock::now();
  // The limit applies to hits and graph neighbours together, after adjacent pieces have been
  // joined.
  candidates = merge_adjacent_hits(std::move(candidates), top_k);
  response.timing.merge_ms = ms_since(merge_start);

  // Lines are read after merging because merging changes ranges and positions; reading earlier
  // would break the match by index.
  auto reading = read_lines_and_neighbours(candidates, dbs, schema_version);
  LinesAndNeighbours read = co_await std::move(reading);
  std::vector<std::optional<std::string>> current_lines = std::move(read.lines);
  const auto neighbours = std::move(read.neighbours);
  std::vector<std::optional<CallerCounts>> counts;
  counts.reserve(neighbours.size());
  // An absent entry is kept as an empty one instead of being skipped, so the counts stay aligned
  // with the candidates.
  for (const auto& n : neighbours) {
    counts.push_back(n ? std::optional<CallerCounts>(CallerCounts{n->callers, n->caller_files})
                       : std::nullopt);
  }

  auto rerank_start = Clock::now();
  // The agentic loop may extend the list. Saving the length now lets the pre-rerank results below
  // cover just the merged candidates, which relies on those staying in front and in order.
  const std::size_t merged_count = candidates.size();
  RerankOutcome outcome;
  // The agentic path needs the option, a model client and a scope, since its tools are bound to a
  // repository root. If one is missing, the single-shot reranker runs instead.
  if (input.agentic_rag && input.llm && input.scope) {
    // The loop answers over the candidates extended by its searches' hits.
    const AgenticServices services{.cache_key = agentic_cache_key(input.query, *input.scope),
                                   .client = *input.llm,
                                   .engine = make_agent_engine({input.shard_wait, *input.scope,
                                                                input.embedder, input.engine, input.db})};
    auto reranking =
        agentic_rerank(input.query, candidates, current_lines, counts, services, input.rerank_min_prune_lines,
                       input.agentic_rag_max_turns, input.agentic_rag_max_chunk_chars);
    AgenticOutcome agentic = co_await std::move(reranking);
    // Candidates and texts are replaced together, because the returned order indexes into both
    // extended lists. The neighbour list keeps its old length.
    candidates = std::move(agentic.results);
    current_lines = std::move(agentic.contents);
    // Just the base part is moved, which holds the order, ranges and diagnostic fields that both
    // rerankers share. The two lists above were taken from the derived part first.
    outcome = std::move(static_cast<RerankOutcome&>(agentic));
  } else {
    auto reranking =
        llm_rerank(input.query, candidates, current_lines, counts, input.rerank_min_prune_lines, input.llm);
    outcome = co_await std::move(reranking);
  }
  response.timing.rerank_ms = ms_since(rerank_start);

  for (std::size_t p = 0; p < outcome.order.size(); ++p) {
    // Ranges are indexed by rank p, while candidates, texts and neighbours are indexed by w. With
    // the order {2, 0}, the first range list belongs to candidate 2.
    const std::size_t w = outcome.order[p];
    // An index outside the candidate list is skipped, so a bad entry in the order costs one result
    // and not the response.
    if (w >= candidates.size()) continue;
    const CandidateHit& c = candidates[w];
    const std::optional<NeighbourInfo> none;
    // Candidates added by the agentic searches lie past the end of the neighbour list and are
    // shown without caller data.
    const auto& n = w < neighbours.size() ? neighbours[w] : none;
    const std::optional<std::string>& t = current_lines[w];
    if (t && p < outcome.ranges.size() && outcome.ranges[p] && !outcome.ranges[p]->empty()) {
      for (const LineRange& r : *outcome.ranges[p]) {
        // A range that selects no line of the current text (the file got shorter) shows the
        // candidate's whole current text: the model chose this candidate.
        auto slice = slice_lines(*t, c.line_start, r.start, r.end);
        Slice shown = slice ? std::move(*slice) : whole_text(*t, c.line_start);
        QueryHit h = make_hit(c, n);
        h.line_start = shown.line_start;
        h.line_end = shown.line_end;
        h.content = std::move(shown.text);
        response.results.push_back(std::move(h));
      }
    } else if (t) {
      // The current text may hold fewer lines than the indexed range.
      Slice shown = whole_text(*t, c.line_start);
      QueryHit h = make_hit(c, n);
      h.line_start = shown.line_start;
      h.line_end = shown.line_end;
      h.content = std::move(shown.text);
      response.results.push_back(std::move(h));
    } else {
      // Without current text, the hit falls back to the indexed content and line range.
      response.results.push_back(make_hit(c, n));
    }
  }
  for (std::size_t i = 0; i < merged_count; ++i) {
    QueryHit h = make_hit(candidates[i], neighbours[i]);
    // Current text replaces the indexed content, but the line range stays as merged, unlike in the
    // final results.
    if (current_lines[i]) h.content = *current_lines[i];
    response.pre_rerank_results.push_back(std::move(h));
  }
  response.rerank = RerankInfo{.raw_request = std::move(outcome.raw_request),
                               .raw_response = std::move(outcome.raw_response),
                               .fallback_used = outcome.fallback_used,
                               .skip_reason = std::move(outcome.skip_reason)};
  response.timing.total_ms = ms_since(total_start);
  co_return response;
}

platform::Task<Result<QueryResponse>> run_query(QueryInput input) {
  auto running = run_query_pipeline(std::move(input));
  co_return co_await std::move(running);
}

std::uint64_t siphash13(std::span<const unsigned char> m) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t n = m.size();
  std::size_t i = 0;
  // Bytes are assembled lowest first by shifting, so the hash is the same on machines of either
  // byte order. One mixing round follows each full word.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(m[i + b]) << (8 * b);
    v3 ^= w;
    round();
    v0 ^= w;
  }
  // The final word carries the low byte of the length on top and up to seven leftover bytes below.
  // For 10 bytes, one full word is consumed, two bytes fill bits 0-15 and the length 10 sits in
  // bits 56-63. A multiple of eight still gets this word.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(m[i + b]) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string agentic_cache_key(std::string_view query, std::string_view scope) {
  std::vector<unsigned char> bytes(query.begin(), query.end());
  // The byte 0xFF does not occur in valid UTF-8, so it marks where the query ends: "ab" with "c"
  // and "a" with "bc" give different inputs. Changing the layout or the hash changes all existing
  // keys.
  bytes.push_back(0xFF);
  bytes.insert(bytes.end(), scope.begin(), scope.end());
  bytes.push_back(0xFF);
  // The hash is printed in hexadecimal without leading zeros, so the key's length can vary.
  return fmt::format("agentic-rerank-{:x}", siphash13(bytes));
}

}  // namespace orvane::query
