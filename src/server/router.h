// The HTTP router: the route table every request goes through, under the Host and Origin rules.
//
// Routes match on the raw request path, one segment between slashes at a time, so an escaped
// "%2F" stays inside its segment; a ":name" segment captures the percent-decoded segment. A path
// that matches no route gets 404, a path that matches with another method 405, both with the JSON
// error body. A GET route also answers HEAD, with the same handler. Each group of endpoints
// registers its routes with one call (`add_*_routes`).
//
// Thread safety: the table is filled before serving; `handle` may then run on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/indexing.h"
#include "platform/platform.h"
#include "server/app_state.h"
#include "store/store.h"

namespace orvane::server {

// One request as a handler sees it: the HTTP request and the captured path segments.
struct RouteRequest {
  platform::http::Request http;
  std::vector<std::pair<std::string, std::string>> params;

  // The captured segment `name` ("" when the route has none).
  const std::string& param(std::string_view name) const;
};

using RouteHandler =
    std::function<platform::Task<platform::http::Response>(std::shared_ptr<AppState>, RouteRequest)>;

class Router {
 public:
  explicit Router(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // Adds `handler` for `method` ("*": any method) on `pattern` ("/api/repos/:repo_id/index"); a
  // pattern ending in "/*" ("/mcp/*") takes the path before it and every path below it.
  void add(std::string method, std::string_view pattern, RouteHandler handler);

  // The cross-site, Host and Origin rules on a request head; nullopt when it may be served.
  std::optional<platform::http::Response> check_head(const platform::http::Request& head) const;

  platform::Task<platform::http::Response> handle(platform::http::Request request) const;
  const AppState& state() const { return *state_; }
  std::shared_ptr<AppState> shared_state() const { return state_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::shared_ptr<AppState> state_;
  std::vector<Route> routes_;
};

// The largest request body any route reads (JSON bodies): 2 MiB; larger ones get 413.
inline constexpr std::size_t BODY_LIMIT = 2 * 1024 * 1024;

// The hosts handed to the MCP transport for a bind text: none for the loopback names (the
// transport's defaults apply), else the bind text, "localhost", "127.0.0.1" and "::1".
std::vector<std::string> mcp_allowed_hosts_for(const std::string& bind);

Router build_router(std::filesystem::path home_dir, std::filesystem::path data_dir,
                    std::filesystem::path embeddings_dir, std::shared_ptr<indexing::IndexEngine> engine,
                    std::shared_ptr<store::DbHandleMap> dbs,
                    std::shared_ptr<indexing::SharedSettings> settings, const std::string& bind);

}  // namespace orvane::server
