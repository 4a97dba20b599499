/*
 * Routes HTTP requests to MCP services: one global service made at construction, and one for each
 * configured repository, made on its first request and kept in a map. Every service gets a factory
 * that builds a handler with the tool list read from the settings at that moment. The services
 * call back into this object for that list, so it must outlive them.
 */
#include "mcp/endpoints.h"

#include "base/base.h"

namespace orvane::mcp {
namespace http = platform::http;

std::vector<std::string> global_allowed_hosts(const std::string& bind) {
  if (bind == "::1" || bind == "127.0.0.1" || bind == "localhost") {
    return {"localhost", "127.0.0.1", "::1"};
  }
  return {bind, "localhost", "127.0.0.1", "::1"};
}

McpEndpoints::McpEndpoints(EndpointDeps deps) : deps_(std::move(deps)) {
  // The defaults stand in if the settings are absent or locked, so the fallback list is filled
  // before the first session can ask for it.
  last_published_ = config::default_enabled_mcp_tools();
  if (deps_.settings) {
    if (auto guard = deps_.settings->try_read()) last_published_ = (*guard)->enabled_mcp_tools;
  }
  global_ = make_service(std::nullopt);
}

std::vector<std::string> McpEndpoints::enabled_tools_for_new_session() {
  if (deps_.settings) {
    if (auto guard = deps_.settings->try_read()) {
      std::vector<std::string> list = (*guard)->enabled_mcp_tools;
      // The settings lock is released before the mutex is taken, so the two are never held
      // together here.
      guard.reset();
      std::lock_guard lock(published_mu_);
      last_published_ = list;
      return list;
    }
  }
  std::lock_guard lock(published_mu_);
  return last_published_;
}

namespace {

// A per-repository service takes the loopback names whatever the listen address.
const std::vector<std::string>& repo_allowed_hosts() {
  static const std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  return hosts;
}

}  // namespace

std::shared_ptr<McpService> McpEndpoints::make_service(std::optional<std::string> repo) {
  ServiceOptions o;
  o.allowed_hosts = repo ? repo_allowed_hosts() : global_allowed_hosts(deps_.bind);
  o.port = deps_.port;
  o.keep_alive = deps_.keep_alive;
  o.session_idle = deps_.session_idle;
  auto bodies = deps_.bodies;
  o.factory = [this, repo, bodies] {
    auto h = std::make_shared<McpHandler>();
    h->repo = repo;
    const auto enabled = enabled_tools_for_new_session();
    h->router = repo ? build_repo_tool_router(enabled) : build_tool_router(enabled);
    h->bodies = bodies;
    return std::shared_ptr<const McpHandler>(h);
  };
  return std::make_shared<McpService>(std::move(o));
}

platform::Task<http::Response> McpEndpoints::handle_global(http::Request request) {
  auto t = global_->handle(std::move(request));
  co_return co_await std::move(t);
}

platform::Task<http::Response> McpEndpoints::handle_repo(std::string repo_id, http::Request request) {
  // The service's Host and Origin checks come first, so that a foreign page cannot tell which
  // names are configured.
  if (auto refused = check_mcp_host_and_origin(request, repo_allowed_hosts(), deps_.port)) {
    co_return std::move(*refused);
  }
  std::optional<std::string> entry;
  {
    auto t = deps_.settings->read();
    auto guard = co_await std::move(t);
    for (const std::string& r : guard->repos) {
      // The id is compared with the sanitized form of each entry. If two entries sanitize to the
      // same id, the first in the list is served.
      if (repo_key::sanitize_repo_name(r) == repo_id) {
        entry = r;
        break;
      }
    }
  }
  if (!entry) {
    // The name comes from the path, which need not be UTF-8; the body is.
    nlohmann::json body = {{"error", text::to_valid_utf8("unknown repo: " + repo_id)}};
    co_return http::Response::json(404, body.dump());
  }
  // Settings are checked on each request before this lookup, so a repository removed from them
  // answers 404 even while its service is still in the map. Copying the pointer lets the lock go
  // before the request is handled.
  std::shared_ptr<McpService> service;
  {
    auto t = repo_services_.read();
    auto guard = co_await std::move(t);
    if (auto it = guard->find(*entry); it != guard->end()) service = it->second;
  }
  if (!service) {
    auto made = make_service(*entry);
    auto t = repo_services_.write();
    auto guard = co_await std::move(t);
    // Insert only if absent, so a racing first request keeps the sessions of the other.
    auto [it, inserted] = guard->try_emplace(*entry, std::move(made));
    // After a lost race this is the other request's service, and the one made here is dropped.
    service = it->second;
  }
  auto t = service->handle(std::move(request));
  co_return co_await std::move(t);
}

}  // namespace orvane::mcp
