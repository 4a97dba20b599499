// The MCP endpoints of the HTTP listener: the global service at /mcp, one service per configured
// repository at /mcp-repo/:repo_id (built on first use and kept), and the two tool endpoints.
//
// Thread safety: every member may be called from many connections at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "indexing/indexing.h"
#include "mcp/handler.h"
#include "mcp/service.h"
#include "platform/platform.h"
#include "store/store.h"

namespace orvane::mcp {

struct EndpointDeps {
  std::filesystem::path home_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<indexing::SharedSettings> settings;
  std::shared_ptr<indexing::IndexEngine> engine;
  std::shared_ptr<store::DbHandleMap> dbs;
  std::string bind;
  std::function<std::uint16_t()> port;
  // Null: tool calls answer an "Error: " text.
  std::shared_ptr<ToolBodies> bodies;
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds session_idle{300000};
};

// The Host names of the global service for a listen address.
std::vector<std::string> global_allowed_hosts(const std::string& bind);

class McpEndpoints {
 public:
  explicit McpEndpoints(EndpointDeps deps);

  platform::Task<platform::http::Response> handle_global(platform::http::Request request);
  platform::Task<platform::http::Response> handle_repo(std::string repo_id, platform::http::Request request);

  // The tool list a new session gets: the current setting, or the last one read while the
  // settings lock is busy.
  std::vector<std::string> enabled_tools_for_new_session();

 private:
  std::shared_ptr<McpService> make_service(std::optional<std::string> repo);

  EndpointDeps deps_;
  std::shared_ptr<McpService> global_;
  std::mutex published_mu_;
  std::vector<std::string> last_published_;
  platform::AsyncRwLock<std::unordered_map<std::string, std::shared_ptr<McpService>>> repo_services_;
};

}  // namespace orvane::mcp
