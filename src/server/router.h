// The HTTP router and its application state.
//
// This is the router's start-up core: it holds the state every handler will use and answers every
// path with 404 and a JSON error body; the endpoints and the MCP services mount on it.
//
// Thread safety: the router is immutable after `build_router`; `handle` may run on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "indexing/engine.h"
#include "platform/http_server.h"
#include "store/db.h"

namespace orvane::server {

struct AppState {
  std::filesystem::path home_dir;
  std::filesystem::path data_dir;
  std::filesystem::path embeddings_dir;
  std::shared_ptr<indexing::IndexEngine> engine;
  std::shared_ptr<store::DbHandleMap> dbs;
  std::shared_ptr<indexing::SharedSettings> settings;
  // Host names the MCP transport accepts beyond its loopback defaults; empty: the defaults only.
  std::vector<std::string> mcp_allowed_hosts;
};

class Router {
 public:
  explicit Router(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  platform::Task<platform::http::Response> handle(platform::http::Request request) const;
  const AppState& state() const { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
};

// The hosts handed to the MCP transport for a bind text: none for the loopback names (the
// transport's defaults apply), else the bind text, "localhost", "127.0.0.1" and "::1".
std::vector<std::string> mcp_allowed_hosts_for(const std::string& bind);

Router build_router(std::filesystem::path home_dir, std::filesystem::path data_dir,
                    std::filesystem::path embeddings_dir, std::shared_ptr<indexing::IndexEngine> engine,
                    std::shared_ptr<store::DbHandleMap> dbs, std::shared_ptr<indexing::SharedSettings> settings,
                    const std::string& bind);

}  // namespace orvane::server
