/*
 * Supplies the two ends of a tool-calling rerank loop: the JSON schemas that tell a model how to
 * call add_chunks and query, and the text listing of search hits it reads back. The two halves
 * meet in the chunk index, since the number printed in brackets for a hit is the kind of value the
 * chunk_index parameter asks for. The functions keep no state, so the caller supplies the starting
 * index for each listing.
 */
#include "query/reranker/agentic_tools.h"

#include <fmt/format.h>

#include <cmath>

#include "query/reranker/candidates.h"

namespace orvane::query {

namespace {

using llm::Json;

// An object built member by member, in order.
Json object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json o = Json::object();
  // Assignment through operator[] means a repeated key keeps its last value.
  for (const auto& [k, v] : members) o[std::string(k)] = v;
  return o;
}

// NaN is handled apart so its spelling is fixed; other scores are rounded to two decimals, so
// 0.876 gives "0.88".
std::string score_text(float v) { return std::isnan(v) ? "NaN" : fmt::format("{:.2f}", v); }

}  // namespace

std::vector<llm::ToolDefinition> build_rerank_tools() {
  // minItems and maxItems of 2 hold each inner array to one [start, end] pair, such as [[10, 20],
  // [35, 40]].
  Json lines = object({
      {"type", "array"},
      {"description",
       "Line ranges to keep from this chunk (prune mode). Each element is [start, end] using the "
       "absolute line numbers shown in the chunk. Mutually exclusive with keep."},
      {"items",
       object(
           {{"type", "array"}, {"items", object({{"type", "integer"}})}, {"minItems", 2}, {"maxItems", 2}})},
  });
  Json keep = object({
      {"type", "string"},
      {"enum", Json::array({"all"})},
      {"description", "Set to \"all\" to keep the entire chunk. Mutually exclusive with lines."},
  });
  Json chunk_index = object({
      {"type", "integer"},
      {"description", "The index of the chunk to add (from the numbered chunk list)"},
  });
  // Only chunk_index is required per entry. The schema does not enforce that lines and keep
  // exclude each other; just their descriptions say so, so code reading the arguments can meet
  // both or neither.
  Json add_params = object({
      {"type", "object"},
      {"properties",
       object(
           {{"chunks",
             object({
                 {"type", "array"},
                 {"description", "Chunks to add to the final results, most relevant first."},
                 {"items", object({{"type", "object"},
                                   {"properties",
                                    object({{"chunk_index", chunk_index}, {"lines", lines}, {"keep", keep}})},
                                   {"required", Json::array({"chunk_index"})}})},
             })}})},
      {"required", Json::array({"chunks"})},
  });
  Json query_params = object({
      {"type", "object"},
      {"properties",
       object({{"information_request",
                object({{"type", "string"}, {"description", "What to search for in the codebase"}})}})},
      {"required", Json::array({"information_request"})},
  });
  return {
      {"add_chunks",
       "Add one or more relevant code chunks to the final results, ordered most-relevant first. "
       "Each call may include many chunks at once. There is a total character budget for added "
       "chunk content; once it is reached the agent stops.",
       std::move(add_params)},
      {"query",
       "Search for additional code context. Use when the current chunks are insufficient to answer "
       "the original query. Returns new chunks you can then add via add_chunks. Each query call "
       "counts against the turn budget.",
       std::move(query_params)},
  };
}

// Numbers hits consecutively from first: three hits with first = 10 give the header range 10-12
// and the labels [10], [11] and [12].
std::string format_query_results(const std::vector<CandidateHit>& hits, std::size_t first) {
  std::string out =
      fmt::format("Found {} results (chunk indices {}-{}):\n\n", hits.size(), first, first + hits.size() - 1);
  for (std::size_t j = 0; j < hits.size(); ++j) {
    const CandidateHit& h = hits[j];
    // The line range comes from the hit itself, not from the truncated text, so it can span more
    // lines than are printed.
    out += fmt::format("[{}] score={} | {}:{}-{} ({})\n{}\n---\n", first + j, score_text(h.score), h.file,
                       h.line_start, h.line_end, h.name ? *h.name : std::string("no symbol"),
                       truncate_middle(h.content, LISTING_LINE_LIMIT));
  }
  return out;
}

}  // namespace orvane::query
