// The HTTP/1.1 server under the router: Boost.Beast on the runtime's io_context, one coroutine per
// connection, keep-alive, a body-size limit and an idle time-out. Accepted sockets keep the
// operating system's options.
//
// Thread safety: `serve` runs on the calling task; each connection runs on the acceptor's executor;
// the handler must be safe to call concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/runtime.h"

namespace orvane::server {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string query;   // raw query string, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse json(unsigned status, std::string body);
};

using HttpHandler = std::function<platform::Task<HttpResponse>(HttpRequest)>;

struct ServeOptions {
  std::size_t body_limit = 16u << 20;  // larger bodies get 413
  std::chrono::seconds idle_timeout{120};
};

// Accepts connections until accepting fails; then throws boost::system::system_error.
platform::Task<void> serve(boost::asio::ip::tcp::acceptor& acceptor, HttpHandler handler, ServeOptions options = {});

// "{ip}:{port}" as an IP socket address: an IPv4 address with a port, or an IPv6 address in square
// brackets with a port. Host names are refused. The error is the parser's text.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);

// "127.0.0.1:6699" or "[::1]:6699".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace orvane::server
