/*
 * Answers MCP requests by method name: fixed replies for the handshake and the empty lists, the
 * router's tools for the listing, and a tool body for a call. A call passes through fixed stages:
 * name, task, route, argument decoding and then the body, each of which can end it. Protocol
 * mistakes come back as RpcError, while whatever a body has to say, failures included, comes back
 * as the text of a normal result.
 */
#include "mcp/handler.h"

#include <array>

namespace orvane::mcp {
namespace {

constexpr std::array<std::string_view, 4> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                            "2025-11-25"};

// Sent as a normal tool result, not as an RpcError, when the handler has no bodies.
constexpr std::string_view kNoBodiesText = "Error: search is not available in this build";

Json call_result(std::string text) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Json out = Json::object();
  out["content"] = Json::array({std::move(content)});
  // Stays false for failure texts too; a client recognizes those by the text itself.
  out["isError"] = false;
  return out;
}

// Holds the handler by shared pointer, so it stays alive while a body is suspended.
platform::Task<std::expected<Json, RpcError>> call_tool(std::shared_ptr<const McpHandler> h, Json params) {
  using Out = std::expected<Json, RpcError>;
  // Parameters of another type are treated as empty, so they end in the missing name error below
  // and the lookups work on an object.
  if (!params.is_object()) params = Json::object();
  std::string name;
  if (auto it = params.find("name"); it != params.end() && it->is_string()) {
    name = it->get<std::string>();
  } else {
    co_return Out(
        std::unexpected(RpcError{-32602, "failed to deserialize parameters: missing field `name`"}));
  }
  // An explicit null counts as no task.
  const bool has_task = params.contains("task") && !params["task"].is_null();
  // The route is looked up before the task check because it selects the error: a task for a known
  // tool gives -32602, one for an unknown tool -32603.
  const McpToolRoute* route = h->router.route(name);
  if (has_task) {
    if (route != nullptr) {
      co_return Out(std::unexpected(RpcError{-32602, "Tool does not support task-based invocation"}));
    }
    co_return Out(std::unexpected(RpcError{-32603, "Task processing not implemented"}));
  }
  if (route == nullptr) co_return Out(std::unexpected(RpcError{-32602, "tool not found"}));
  Json args = Json::object();
  // Absent and null arguments both reach the decoder as an empty object, which then decides
  // whether a required field is missing. Other types are passed on as they are.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = std::move(*it);
  auto bad = [](const Error& e) {
    return Out(std::unexpected(RpcError{-32602, "failed to deserialize parameters: " + e.text()}));
  };
  std::string text;
  switch (route->record) {
    case ArgsRecord::kCodebase: {
      auto a = decode_codebase_args(args);
      if (!a) co_return bad(a.error());
      // Arguments are decoded first, so malformed ones give -32602 even when there are no bodies.
      if (!h->bodies) co_return call_result(std::string(kNoBodiesText));
      auto t = h->bodies->codebase_retrieval(std::move(*a));
      text = co_await std::move(t);
      break;
    }
    case ArgsRecord::kRepoCodebase: {
      auto a = decode_repo_codebase_args(args);
      if (!a) co_return bad(a.error());
      if (!h->bodies) co_return call_result(std::string(kNoBodiesText));
      // The repository comes from the handler and not from the arguments, so a client of a
      // repository service cannot choose another one here.
      auto t = h->bodies->repo_codebase_retrieval(h->repo.value_or(""), std::move(*a));
      text = co_await std::move(t);
      break;
    }
    case ArgsRecord::kFile: {
      auto a = decode_file_args(args);
      if (!a) co_return bad(a.error());
      if (!h->bodies) co_return call_result(std::string(kNoBodiesText));
      auto t = h->bodies->file_retrieval(std::move(*a));
      text = co_await std::move(t);
      break;
    }
    case ArgsRecord::kRepoFile: {
      auto a = decode_repo_file_args(args);
      if (!a) co_return bad(a.error());
      if (!h->bodies) co_return call_result(std::string(kNoBodiesText));
      auto t = h->bodies->repo_file_retrieval(h->repo.value_or(""), std::move(*a));
      text = co_await std::move(t);
      break;
    }
  }
  co_return call_result(std::move(text));
}

}  // namespace

Json server_info() {
  Json info = Json::object();
  info["protocolVersion"] = kLatestProtocolVersion;
  Json caps = Json::object();
  caps["tools"] = Json::object();
  info["capabilities"] = std::move(caps);
  Json impl = Json::object();
  impl["name"] = kServerName;
  impl["version"] = kServerVersion;
  info["serverInfo"] = std::move(impl);
  return info;
}

bool is_known_protocol_version(std::string_view version) {
  for (std::string_view v : kKnownVersions) {
    if (v == version) return true;
  }
  return false;
}

// An unknown version is no error: "2024-11-05" is returned as it came, while a version outside the
// table gets the latest.
std::string negotiate_protocol_version(std::string_view client_version) {
  if (is_known_protocol_version(client_version)) return std::string(client_version);
  return std::string(kLatestProtocolVersion);
}

platform::Task<std::expected<Json, RpcError>> dispatch_mcp_request(std::shared_ptr<const McpHandler> handler,
                                                                   std::string method, Json params) {
  using Out = std::expected<Json, RpcError>;
  if (method == "initialize") co_return server_info();
  if (method == "ping") co_return Json::object();
  if (method == "tools/list") {
    Json tools = Json::array();
    // Listing and calling use the same router, so a tool left out of this handler's list is also
    // "tool not found" when called.
    for (const McpTool& t : handler->router.list()) tools.push_back(t.to_json());
    Json out = Json::object();
    out["tools"] = std::move(tools);
    co_return out;
  }
  if (method == "tools/call") {
    auto t = call_tool(std::move(handler), std::move(params));
    co_return co_await std::move(t);
  }
  // Only tools are announced as a capability, but clients that ask for these lists anyway get an
  // empty one instead of an error.
  if (method == "prompts/list") co_return Json{{"prompts", Json::array()}};
  if (method == "resources/list") co_return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") co_return Json{{"resourceTemplates", Json::array()}};
  if (method == "completion/complete") {
    co_return Json{{"completion", Json{{"values", Json::array()}}}};
  }
  // The message of the unknown method error is the method name alone.
  co_return Out(std::unexpected(RpcError{-32601, method}));
}

}  // namespace orvane::mcp
