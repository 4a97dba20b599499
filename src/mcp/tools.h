// MCP tool records, input schemas, argument records and their decoding, and the per-session tool
// router with its switched-off set.
//
// Thread safety: the schema cache is process-wide behind a reader-writer lock; a built router is
// read-only and may be shared by all requests of its session.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/base.h"

namespace orvane::mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kCodebaseToolName = "codebase-retrieval";
inline constexpr std::string_view kFileToolName = "file-retrieval";

struct CodebaseRetrievalArgs {
  std::string information_request;
  std::string workspace_full_path;
  std::optional<std::vector<std::string>> filter_kind;
  std::optional<std::vector<std::string>> filter_lang;
  std::optional<std::string> filter_path;
};

struct FileRetrievalArgs {
  std::string workspace_full_path;
  std::string file_path;
  std::string information_request;
  std::optional<std::uint64_t> top_k;
};

struct RepoCodebaseRetrievalArgs {
  std::string information_request;
};

struct RepoFileRetrievalArgs {
  std::string file_path;
  std::string information_request;
  std::optional<std::uint64_t> top_k;
};

// HTTP tool endpoint bodies.
struct McpToolRequest {
  std::string information_request;
  std::string workspace_full_path;
};

struct FileRetrievalRequest {
  std::string workspace_full_path;
  std::string file_path;
  std::string information_request;
  std::optional<std::uint64_t> top_k;
};

enum class ArgsRecord { kCodebase, kFile, kRepoCodebase, kRepoFile };

// Description texts of the tools.
const std::string& codebase_tool_description();
const std::string& file_tool_description();
const std::string& repo_file_tool_description();

// The input schema of a record, generated once per process and shared.
std::shared_ptr<const Json> input_schema(ArgsRecord record);

// Decoding of a tools/call `arguments` object; members naming no field are ignored. The error text
// names the field (missing) or the found and expected JSON types.
Result<CodebaseRetrievalArgs> decode_codebase_args(const Json& arguments);
Result<FileRetrievalArgs> decode_file_args(const Json& arguments);
Result<RepoCodebaseRetrievalArgs> decode_repo_codebase_args(const Json& arguments);
Result<RepoFileRetrievalArgs> decode_repo_file_args(const Json& arguments);

// Decoding of an HTTP body read straight from its text: as above, and a field given twice fails.
Result<McpToolRequest> decode_tool_request_body(std::string_view body);
Result<FileRetrievalRequest> decode_file_request_body(std::string_view body);
// True when `error` came from a body that is not well-formed JSON (rather than one that does not fit).
bool is_json_syntax_error(const Error& error);

// The tool record sent by tools/list: exactly name, description, inputSchema.
struct McpTool {
  std::string name;
  const std::string* description = nullptr;
  std::shared_ptr<const Json> input_schema;
  Json to_json() const;
};

struct McpToolRoute {
  McpTool tool;
  ArgsRecord record;
};

// The tools of one session; routes for both tools, `disabled` for those not enabled.
class McpToolRouter {
 public:
  const std::unordered_map<std::string, McpToolRoute>& routes() const { return routes_; }
  const std::unordered_set<std::string>& disabled() const { return disabled_; }
  // The enabled tools sorted by name (bytes).
  std::vector<McpTool> list() const;
  // A copy of the enabled tool's record, or none for a switched-off or unknown name.
  std::optional<McpTool> lookup(std::string_view name) const;
  const McpToolRoute* route(std::string_view name) const;

 private:
  friend McpToolRouter build_router_for(bool repo, const std::vector<std::string>& enabled);
  std::unordered_map<std::string, McpToolRoute> routes_;
  std::unordered_set<std::string> disabled_;
};

McpToolRouter build_tool_router(const std::vector<std::string>& enabled);
McpToolRouter build_repo_tool_router(const std::vector<std::string>& enabled);

}  // namespace orvane::mcp
