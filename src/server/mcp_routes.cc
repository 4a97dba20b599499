/*
 * Connects the router to the MCP endpoints and to two plain JSON tool endpoints. Registration
 * copies the settings, engine, database and directory values out of the application state once and
 * builds one set of tool bodies and one endpoints object, which the route lambdas then capture. A
 * tool POST passes a media type check, body decoding and a settings snapshot before the tool runs,
 * and the tool's text returns as the `result` member of a JSON object.
 */
#include "server/mcp_routes.h"

#include <cstdlib>

#include "mcp/mcp.h"
#include "platform/platform.h"

namespace orvane::server {
namespace http = platform::http;

// The prefixes end in a slash so that a path such as "/mcpx" does not match. "/mcp-repo" needs its
// own tests because "/mcp/" is not a prefix of it.
bool is_mcp_path(std::string_view p) {
  return p == "/mcp" || p.starts_with("/mcp/") || p.starts_with("/mcp-repo/") || p == "/mcp-repo";
}

namespace {

// A request without a Content-Type header counts as not JSON, so the callers answer it with 415.
bool json_content_type(const http::Request& r) {
  auto ct = r.headers.get("Content-Type");
  return ct && platform::is_json_media_type(*ct);
}

// Text that is not JSON gives 400; any other decoding error, such as valid JSON of the wrong
// shape, gives 422.
http::Response body_refusal(const Error& e) {
  if (mcp::is_json_syntax_error(e)) {
    return http::Response::text(400, "Failed to parse the request body as JSON: " + e.text());
  }
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.text());
}

http::Response tool_answer(std::string text) {
  nlohmann::json body = {{"result", std::move(text)}};
  return http::Response::json(200, body.dump());
}

}  // namespace

void add_mcp_routes(Router& router) {
  const AppState& st = router.state();
  mcp::EndpointDeps deps;
  deps.home_dir = st.home_dir;
  deps.data_dir = st.data_dir;
  deps.settings = st.settings;
  deps.engine = st.engine;
  deps.dbs = st.dbs;
  // The first allowed host stands for the bind address, and loopback is used when the list is
  // empty.
  deps.bind = st.mcp_allowed_hosts.empty() ? std::string("127.0.0.1") : st.mcp_allowed_hosts.front();
  auto shared = router.shared_state();
  // The port is loaded on each call instead of copied here, so a value stored after registration
  // is still seen. The captured pointer keeps the shared state alive.
  deps.port = [shared] { return shared->port.load(); };
  deps.keep_alive = st.sse_keepalive;
  // Test hook: a shorter idle time of MCP sessions, in milliseconds.
  if (const char* v = std::getenv("ORVANE_TEST_MCP_SESSION_IDLE_MS"); v && std::atoi(v) > 0) {
    // `atoi` gives 0 for text that is not a number, so "abc" or "0" leaves the default idle time,
    // while "250" sets 250 ms.
    deps.session_idle = std::chrono::milliseconds(std::atoi(v));
  }
  mcp::ToolContext tools;
  tools.home_dir = st.home_dir;
  tools.data_dir = st.data_dir;
  tools.embeddings_dir = st.embeddings_dir;
  tools.settings = st.settings;
  tools.engine = st.engine;
  tools.dbs = st.dbs;
  auto bodies = mcp::make_tool_bodies(tools);
  deps.bodies = bodies;
  // Both MCP routes capture this pointer and so work on one endpoints object. `deps` is moved from
  // here, so its fields must be filled in above.
  auto endpoints = std::make_shared<mcp::McpEndpoints>(std::move(deps));

  router.add("*", "/mcp/*",
             [endpoints](std::shared_ptr<AppState>, RouteRequest rr) -> platform::Task<http::Response> {
               // Captures live in the closure and not in the coroutine frame, so the closure has
               // to outlive the tasks it starts.
               auto t = endpoints->handle_global(std::move(rr.http));
               co_return co_await std::move(t);
             });
  router.add("*", "/mcp-repo/:repo_id",
             [endpoints](std::shared_ptr<AppState>, RouteRequest rr) -> platform::Task<http::Response> {
               // The id is taken out before the request's HTTP part is moved away.
               std::string id = rr.param("repo_id");
               auto t = endpoints->handle_repo(std::move(id), std::move(rr.http));
               co_return co_await std::move(t);
             });
  router.add(
      "POST", "/api/mcp-tool",
      [tools](std::shared_ptr<AppState>, RouteRequest rr) -> platform::Task<http::Response> {
        if (!json_content_type(rr.http)) {
          co_return http::Response::text(415, "Expected request with `Content-Type: application/json`");
        }
        auto body = mcp::decode_tool_request_body(rr.http.body);
        if (!body) co_return body_refusal(body.error());
        // One snapshot serves the whole call, so a settings change during the run does not reach
        // it.
        auto snapping = mcp::settings_snapshot(*tools.settings);
        config::Settings snap = co_await std::move(snapping);
        auto running = mcp::ensure_repo_indexed(tools, std::move(snap), std::move(body->information_request),
                                                std::move(body->workspace_full_path));
        co_return tool_answer(co_await std::move(running));
      });
  router.add("POST", "/api/mcp-tool/file-retrieval",
             [tools](std::shared_ptr<AppState>, RouteRequest rr) -> platform::Task<http::Response> {
               if (!json_content_type(rr.http)) {
                 co_return http::Response::text(415,
                                                "Expected request with `Content-Type: application/json`");
               }
               auto body = mcp::decode_file_request_body(rr.http.body);
               if (!body) co_return body_refusal(body.error());
               auto snapping = mcp::settings_snapshot(*tools.settings);
               config::Settings snap = co_await std::move(snapping);
               // A body without `top_k` falls back to the default for file retrieval.
               auto running = mcp::run_file_retrieval(
                   tools, std::move(snap), std::move(body->workspace_full_path), std::move(body->file_path),
                   std::move(body->information_request), body->top_k.value_or(mcp::DEFAULT_FILE_TOP_K));
               co_return tool_answer(co_await std::move(running));
             });
}

}  // namespace orvane::server
