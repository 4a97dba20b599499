/*
 * Answers a code query over HTTP by checking the request, taking a copy of the settings and
 * handing a filled `QueryInput` to the query engine. Refusals of the media type or body are plain
 * text, while configuration, repository and engine errors go through `error_reply`. The checks run
 * from cheap to costly, so no client is created for a malformed body or an unconfigured server.
 * Clients and input are built anew for each request and moved into the engine call.
 */
#include "server/query_handlers.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "base/base.h"
#include "embedding/embedding.h"
#include "llm/llm.h"
#include "platform/platform.h"
#include "query/query.h"
#include "server/addressing.h"

namespace orvane::server {
namespace {

using platform::http::Response;

// The initial values apply when a field is absent or null; only `query` is mandatory.
struct QueryRequest {
  std::string query;
  std::uint64_t top_k = 30;
  std::optional<std::string> repo;
  bool rerank = true;
};

Response rejection(unsigned status, std::string text) { return Response::text(status, std::move(text)); }

// The JSON body as a `QueryRequest`, or the extractor's plain-text refusal (400 for text that is
// not JSON, 422 for JSON of the wrong shape: no `query`, a wrong type, a known key given twice).
std::expected<QueryRequest, Response> read_query_request(const std::string& body) {
  std::set<std::string> seen_top_level;
  std::optional<std::string> duplicate;
  // The parsed object keeps one value per key, so a repeated key can only be noticed through this
  // callback while the text is being parsed.
  auto parsed = llm::parse_bounded_json<nlohmann::json>(body, [&](const std::string& key) {
    if (!seen_top_level.insert(key).second && !duplicate) duplicate = key;
  });
  if (!parsed) {
    return std::unexpected(rejection(400, "Failed to parse the request body as JSON: " + parsed.error()));
  }
  const nlohmann::json value = std::move(*parsed);
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  if (!value.is_object()) return std::unexpected(rejection(422, prefix + "expected a JSON object"));
  static const std::set<std::string> known = {"query", "top_k", "repo", "rerank"};
  // A repeated key that is not in `known` causes no refusal, in line with unknown keys being
  // ignored in general.
  if (duplicate && known.contains(*duplicate)) {
    return std::unexpected(rejection(422, prefix + "duplicate field `" + *duplicate + "`"));
  }
  QueryRequest out;
  auto q = value.find("query");
  // Null counts as missing here, whereas for the optional fields below it selects the default.
  if (q == value.end() || q->is_null())
    return std::unexpected(rejection(422, prefix + "missing field `query`"));
  if (!q->is_string())
    return std::unexpected(rejection(422, prefix + "query: invalid type, expected a string"));
  out.query = q->get<std::string>();
  if (auto k = value.find("top_k"); k != value.end() && !k->is_null()) {
    // Accepts an unsigned number or a signed one that is not negative. For example, 5 passes,
    // while -1 and 2.5 are refused with 422; 2.5 is a floating-point value and fails both tests.
    if (!k->is_number_unsigned() && !(k->is_number_integer() && k->get<std::int64_t>() >= 0)) {
      return std::unexpected(
          rejection(422, prefix + "top_k: invalid value, expected a non-negative integer"));
    }
    out.top_k = k->get<std::uint64_t>();
  }
  if (auto r = value.find("repo"); r != value.end() && !r->is_null()) {
    if (!r->is_string())
      return std::unexpected(rejection(422, prefix + "repo: invalid type, expected a string"));
    out.repo = r->get<std::string>();
  }
  if (auto r = value.find("rerank"); r != value.end() && !r->is_null()) {
    if (!r->is_boolean())
      return std::unexpected(rejection(422, prefix + "rerank: invalid type, expected a boolean"));
    out.rerank = r->get<bool>();
  }
  return out;
}

}  // namespace

platform::Task<Response> query_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  const auto content_type = req.http.headers.get("content-type");
  if (!content_type || !platform::is_json_media_type(*content_type)) {
    co_return rejection(415, "Expected request with `Content-Type: application/json`");
  }
  auto request = read_query_request(req.http.body);
  if (!request) co_return std::move(request.error());

  auto snapshotting = settings_snapshot(*state);
  const config::Settings settings = co_await std::move(snapshotting);
  // The configuration is checked before the request's `repo`, so on a server without repositories
  // a query lacking `repo` gets this message first.
  if (settings.repos.empty())
    co_return error_reply(400, "No repositories configured. Add repos in Settings first.");
  if (settings.embedding.api_keys.empty()) co_return error_reply(400, "No embedding API keys configured.");

  auto embedder = embedding::VoyageClient::create(settings.embedding.model, settings.embedding.api_keys,
                                                  settings.embedding.voyage_base_url);
  if (!embedder) {
    co_return error_reply(500, "failed to create embedding client: " + embedder.error().text());
  }
  std::optional<llm::LlmClient> llm;
  // Without reranking the optional stays empty and the engine receives no LLM client.
  if (request->rerank) llm = llm::llm_client_from_config(settings.llm);

  // Zero is raised to 1 instead of being refused; the upper limit is applied where the input is
  // filled.
  const std::uint64_t top_k = request->top_k == 0 ? 1 : request->top_k;
  // Trimming makes a `repo` of blanks equal to an absent one, and both are refused just below.
  const std::string repo = request->repo ? std::string(text::trim(*request->repo)) : std::string();
  if (repo.empty()) {
    co_return error_reply(
        400, "A repository is required. Pass `repo` with the workspace path to scope the query.");
  }

  query::QueryInput input;
  input.query = std::move(request->query);
  // The limit is taken in 64 bits before the cast, so a huge `top_k` cannot wrap on a platform
  // with a narrower `size_t`.
  input.top_k = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, query::MAX_TOP_K));
  // The scope is a normalized path, so different spellings that normalize alike address the same
  // repository.
  input.scope = repo_key::normalize_repo_path(repo);
  // The wait is capped at INT32_MAX seconds before it turns into a signed duration, so a very
  // large setting cannot become negative.
  input.shard_wait = std::chrono::seconds(
      std::min<std::uint64_t>(settings.mcp_index_wait_secs, static_cast<std::uint64_t>(INT32_MAX)));
  input.engine = state->engine;
  input.db = state->dbs;
  // The client is moved out of `embedder`, which must not be used for requests after this line.
  input.embedder = std::make_shared<const embedding::VoyageClient>(std::move(*embedder));
  input.llm = std::move(llm);
  input.rerank_min_prune_lines = settings.llm.rerank_min_prune_lines;
  input.agentic_rag = settings.llm.agentic_rag;
  input.agentic_rag_max_turns = settings.llm.agentic_rag_max_turns;
  input.agentic_rag_max_chunk_chars = settings.llm.agentic_rag_max_chunk_chars;
  auto running = query::run_query(std::move(input));
  auto answer = co_await std::move(running);
  // A failed query gives 502, which sets it apart from the 500 for a client that could not be
  // created.
  if (!answer) co_return error_reply(502, "query failed: " + answer.error().text());
  co_return Response::json(200, query::to_json(*answer));
}

void add_query_routes(Router& router) { router.add("POST", "/api/query", query_handler); }

}  // namespace orvane::server
