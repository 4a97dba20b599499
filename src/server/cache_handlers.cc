/*
 * Checks the requested age limit, then runs the purge on the blocking pool so that disk work does
 * not hold up the coroutine's thread. An unknown value is refused before anything is deleted.
 * Entries that could not be removed are counted in a normal 200 reply, while an exception becomes
 * a 500.
 */
#include "server/cache_handlers.h"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "embedding/embedding.h"
#include "server/addressing.h"

namespace orvane::server {

Task<Response> purge_embedding_cache_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  std::optional<std::string> older_than;
  for (const auto& [name, value] : req.http.query) {
    if (name == "older_than") older_than = value;  // the last occurrence counts
  }
  // Stays empty when the parameter is missing or "all", so the purge gets no age limit.
  std::optional<std::chrono::seconds> max_age;
  if (older_than && *older_than == "30d") {
    // 30 × 86,400 seconds.
    max_age = std::chrono::seconds(2'592'000);
  } else if (older_than && *older_than != "all") {
    co_return error_reply(400, "invalid older_than value: " + *older_than + "; use 'all' or '30d'");
  }
  std::filesystem::path root = state->embeddings_dir;
  try {
    auto job = platform::spawn_blocking([root, max_age] { return embedding::purge_global(root, max_age); });
    const embedding::PurgeCounts counts = co_await std::move(job);
    nlohmann::ordered_json body;
    body["deleted"] = counts.removed;
    body["errors"] = counts.failures;
    co_return Response::json(200, body.dump());
  } catch (const std::exception& e) {
    co_return error_reply(500, std::string("purge task failed: ") + e.what());
  }
}

void add_cache_routes(Router& router) {
  router.add("DELETE", "/api/embedding-cache", purge_embedding_cache_handler);
}

}  // namespace orvane::server
