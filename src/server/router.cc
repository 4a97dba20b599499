/*
 * Sends each HTTP request to the handler registered for its path and method, and assembles the
 * service's router. `handle` applies the head rules first, then walks the routes in the order they
 * were added and runs the first one whose path and method both match. Patterns and request paths
 * are cut by the same `split_path`, so they compare segment by segment. `build_router` completes
 * the shared state before any route group is registered, and each handler receives that state as a
 * shared pointer.
 */
#include "server/router.h"

#include <cstdlib>

#include "base/base.h"
#include "mcp/mcp.h"
#include "server/addressing.h"
#include "server/config_handlers.h"
#include "server/index_handlers.h"
#include "server/query_handlers.h"
#include "server/page_routes.h"
#include "server/cache_handlers.h"
#include "server/ignore_handlers.h"
#include "server/view_handlers.h"
#include "server/mcp_routes.h"
#include "server/request_guard.h"

namespace orvane::server {
namespace {

using platform::http::Request;
using platform::http::Response;

// Empty pieces are kept: "/api/index-status/" gives "api", "index-status" and "", and so doesn't
// match the route without the final slash. A path that doesn't start with a slash gives no
// segments.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  for (auto piece : text::split(path.substr(1), '/')) out.emplace_back(piece);
  return out;
}

}  // namespace

// Returns a reference into `params`, valid while this request lives. The fallback string is static
// so that its reference stays valid as well.
const std::string& RouteRequest::param(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return kEmpty;
}

void Router::add(std::string method, std::string_view pattern, RouteHandler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

std::optional<Response> Router::check_head(const Request& head) const {
  if (auto refused = check_fetch_site(head)) return refused;
  // The MCP paths take the transport's Host and Origin rule and answers, here at the head too, so
  // that a refused request has no body read.
  if (is_mcp_path(head.raw_path)) {
    static const std::vector<std::string> kLoopback = {"localhost", "127.0.0.1", "::1"};
    const bool repo_path = head.raw_path.starts_with("/mcp-repo");
    const auto& hosts =
        repo_path || state_->mcp_allowed_hosts.empty() ? kLoopback : state_->mcp_allowed_hosts;
    return mcp::check_mcp_host_and_origin(head, hosts, [this] { return state_->port.load(); });
  }
  return check_host_and_origin(head, state_->allowed_hosts, state_->port.load());
}

platform::Task<Response> Router::handle(Request request) const {
  // Applied here as well, so a caller that goes straight to `handle` can't bypass the rules.
  if (auto refused = check_head(request)) co_return std::move(*refused);
  const std::vector<std::string> segments = split_path(request.raw_path);
  bool path_known = false;
  for (const auto& route : routes_) {
    // A final "*" takes the path without it and every path below.
    const bool subtree = !route.segments.empty() && route.segments.back() == "*";
    const std::size_t fixed = subtree ? route.segments.size() - 1 : route.segments.size();
    if (subtree ? segments.size() < fixed : segments.size() != fixed) continue;
    RouteRequest rr;
    bool match = true;
    for (std::size_t i = 0; i < fixed && match; ++i) {
      const std::string& want = route.segments[i];
      if (!want.empty() && want.front() == ':') {
        // Decoding comes after splitting, so "a%2Fb" is captured as "a/b" from a single segment. A
        // broken escape or an empty capture means no match, not an error. Literal segments are
        // compared undecoded.
        auto decoded = platform::http::percent_decode(segments[i]);
        if (!decoded || decoded->empty()) {
          match = false;
        } else {
          rr.params.emplace_back(want.substr(1), std::move(*decoded));
        }
      } else {
        match = want == segments[i];
      }
    }
    if (!match) continue;
    // Noted before the method is checked, and the scan goes on, since a later route may have the
    // same path with another method. If none does, this turns the 404 into a 405.
    path_known = true;
    // HEAD is answered as GET would be (the server sends the head alone); GET handlers change
    // nothing, so neither does a HEAD.
    const bool method_matches = route.method == "*" || route.method == request.method ||
                                (route.method == "GET" && request.method == "HEAD");
    if (!method_matches) continue;
    rr.http = std::move(request);
    auto task = route.handler(state_, std::move(rr));
    co_return co_await std::move(task);
  }
  if (path_known) co_return error_reply(405, "method not allowed");
  co_return error_reply(404, "not found");
}

std::vector<std::string> mcp_allowed_hosts_for(const std::string& bind) {
  // The empty list is a signal: `check_head` reads it as "use the loopback names".
  if (bind == "127.0.0.1" || bind == "localhost" || bind == "::1") return {};
  return {bind, "localhost", "127.0.0.1", "::1"};
}

Router build_router(std::filesystem::path home_dir, std::filesystem::path data_dir,
                    std::filesystem::path embeddings_dir, std::shared_ptr<indexing::IndexEngine> engine,
                    std::shared_ptr<store::DbHandleMap> dbs,
                    std::shared_ptr<indexing::SharedSettings> settings, const std::string& bind) {
  auto state = std::make_shared<AppState>();
  state->home_dir = std::move(home_dir);
  state->data_dir = std::move(data_dir);
  state->embeddings_dir = std::move(embeddings_dir);
  state->engine = std::move(engine);
  state->dbs = std::move(dbs);
  state->settings = std::move(settings);
  state->mcp_allowed_hosts = mcp_allowed_hosts_for(bind);
  state->allowed_hosts = allowed_hosts_for(bind);
  // Test hooks: a shorter keep-alive interval for event streams and a shorter pause between
  // attempts to delete an old index directory, both in milliseconds.
  if (const char* v = std::getenv("ORVANE_TEST_SSE_KEEPALIVE_MS"); v && std::atoi(v) > 0) {
    state->sse_keepalive = std::chrono::milliseconds(std::atoi(v));
  }
  // Zero is a valid pause here, unlike above. `atoi` also reads an empty string as 0, so `*v`
  // keeps an empty variable from counting as one.
  if (const char* v = std::getenv("ORVANE_TEST_REMOVE_RETRY_MS"); v && std::atoi(v) >= 0 && *v) {
    const auto pause = std::chrono::milliseconds(std::atoi(v));
    state->remove_retry_sleep = [pause](std::chrono::milliseconds) { return platform::sleep_for(pause); };
  }
  // `state` is empty after this move, so everything that sets it up has to stand above.
  Router router(std::move(state));
  add_config_routes(router);
  add_index_routes(router);
  add_query_routes(router);
  add_page_routes(router);
  add_view_routes(router);
  add_ignore_routes(router);
  add_cache_routes(router);
  add_mcp_routes(router);
  return router;
}

}  // namespace orvane::server
