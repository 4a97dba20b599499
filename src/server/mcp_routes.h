// The MCP routes: /mcp, /mcp-repo/:repo_id and the two tool endpoints.
#pragma once

#include <string_view>

#include "server/router.h"

namespace orvane::server {

// True for /mcp, paths below it and /mcp-repo/...: the MCP services check Host and Origin there.
bool is_mcp_path(std::string_view raw_path);

void add_mcp_routes(Router& router);

}  // namespace orvane::server
