// An MCP service over the streamable-HTTP transport: sessions named by the Mcp-Session-Id header,
// answers to requests sent as one server-sent event (with keep-alive comments while a tool runs),
// notifications and responses answered 202, batches refused, Host and Origin checked first.
//
// Thread safety: `handle` may run on many connections at once; the session table is behind a
// mutex that is never held across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/handler.h"
#include "platform/platform.h"

namespace orvane::mcp {

struct ServiceOptions {
  // Names accepted in the Host header (a port is allowed and not compared).
  std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  // The listening port, for the origins "http://{host}:{port}" that are allowed; 0: unknown yet.
  std::function<std::uint16_t()> port;
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds session_idle{300000};
  // Builds the handler of a new session.
  std::function<std::shared_ptr<const McpHandler>()> factory;
};

class McpService {
 public:
  explicit McpService(ServiceOptions options) : options_(std::move(options)) {}

  platform::Task<platform::http::Response> handle(platform::http::Request request);

  // The Host and Origin checks alone (nullopt when the request may be served).
  std::optional<platform::http::Response> check_host_and_origin(const platform::http::Request& request) const;

  std::size_t session_count();

 private:
  struct Session {
    std::shared_ptr<const McpHandler> handler;
    std::chrono::steady_clock::time_point last_seen;
  };
  std::shared_ptr<const McpHandler> find_session(const std::string& id);
  void sweep_locked(std::chrono::steady_clock::time_point now);

  ServiceOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The Host and Origin checks of a service whose options hold `hosts` and `port` (nullopt when the
// request may be served); the per-repository endpoint runs them before it looks the name up.
std::optional<platform::http::Response> check_mcp_host_and_origin(const platform::http::Request& request,
                                                                  const std::vector<std::string>& hosts,
                                                                  const std::function<std::uint16_t()>& port);

// The Host/Origin rule shared with the tool endpoints: a present Origin must be
// "http://{host}:{port}" (or https) for one of `hosts`, IPv6 hosts in brackets.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& hosts, std::uint16_t port);

}  // namespace orvane::mcp
