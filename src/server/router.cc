#include "server/router.h"

#include <nlohmann/json.hpp>

#include "server/page_routes.h"

namespace orvane::server {

std::vector<std::string> mcp_allowed_hosts_for(const std::string& bind) {
  if (bind == "127.0.0.1" || bind == "localhost" || bind == "::1") return {};
  return {bind, "localhost", "127.0.0.1", "::1"};
}

Router build_router(std::filesystem::path home_dir, std::filesystem::path data_dir,
                    std::filesystem::path embeddings_dir, std::shared_ptr<indexing::IndexEngine> engine,
                    std::shared_ptr<store::DbHandleMap> dbs, std::shared_ptr<indexing::SharedSettings> settings,
                    const std::string& bind) {
  auto state = std::make_shared<AppState>();
  state->home_dir = std::move(home_dir);
  state->data_dir = std::move(data_dir);
  state->embeddings_dir = std::move(embeddings_dir);
  state->engine = std::move(engine);
  state->dbs = std::move(dbs);
  state->settings = std::move(settings);
  state->mcp_allowed_hosts = mcp_allowed_hosts_for(bind);
  return Router(std::move(state));
}

platform::Task<platform::http::Response> Router::handle(platform::http::Request request) const {
  if (auto page = co_await serve_page_routes(*state_, request)) co_return std::move(*page);
  co_return platform::http::Response::json(404, nlohmann::json{{"error", "not found"}}.dump());
}

}  // namespace orvane::server
