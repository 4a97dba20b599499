// One MCP session's handler, the tool bodies it calls, and the dispatch of a session's requests.
//
// The tool bodies are reached through `ToolBodies`, so the transport and the dispatch do not
// depend on how a search runs. A handler is built once per session and is only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools.h"
#include "platform/platform.h"

namespace orvane::mcp {

inline constexpr std::string_view kServerName = "orvaned";
inline constexpr std::string_view kServerVersion = "0.1.38";
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// The tool bodies of both handler kinds. Each returns the answer text ("Error: " texts included).
class ToolBodies {
 public:
  virtual ~ToolBodies() = default;
  virtual platform::Task<std::string> codebase_retrieval(CodebaseRetrievalArgs args) = 0;
  virtual platform::Task<std::string> repo_codebase_retrieval(std::string repo,
                                                              RepoCodebaseRetrievalArgs args) = 0;
  virtual platform::Task<std::string> file_retrieval(FileRetrievalArgs args) = 0;
  virtual platform::Task<std::string> repo_file_retrieval(std::string repo, RepoFileRetrievalArgs args) = 0;
};

// The state of one session: the global handler when `repo` is none, else the handler of `repo`.
struct McpHandler {
  std::optional<std::string> repo;
  McpToolRouter router;
  std::shared_ptr<ToolBodies> bodies;
};

// The answer to "initialize" (protocolVersion "2025-11-25").
Json server_info();

// The protocol version answered to a client's: a known revision is echoed, anything else gets the
// latest.
std::string negotiate_protocol_version(std::string_view client_version);
bool is_known_protocol_version(std::string_view version);

struct RpcError {
  int code = 0;
  std::string message;
};

// The result of one request of a session, or its JSON-RPC error.
platform::Task<std::expected<Json, RpcError>> dispatch_mcp_request(std::shared_ptr<const McpHandler> handler,
                                                                   std::string method, Json params);

}  // namespace orvane::mcp
