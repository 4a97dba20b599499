// The state every request handler receives.
//
// Thread safety: the fields never change after `build_router` except `port`, set once by start-up
// when the socket is bound; the shared objects guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "indexing/indexing.h"
#include "store/store.h"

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
  // Host names every route accepts in Host and Origin (see request_guard.h).
  std::vector<std::string> allowed_hosts;
  // The listening port, which Host and Origin must name.
  std::atomic<std::uint16_t> port{0};
  // How long the event stream waits between keep-alive comments.
  std::chrono::milliseconds sse_keepalive{15000};
  // The pause between attempts to delete an old index directory; null: the store's own delays.
  std::function<platform::Task<void>(std::chrono::milliseconds)> remove_retry_sleep;
};

}  // namespace orvane::server
