// The HTTP/1.1 server the service runs on: Boost.Beast on the runtime's io_context.
//
// `serve` accepts connections until accepting fails; every connection is its own coroutine (on its
// own strand) running a read-handle-write loop with keep-alive. A request's body may hold at most
// `ServerOptions::body_limit` bytes (larger ones get 413 and the connection closes); a connection
// idle longer than `idle_timeout` between requests is closed. An exception escaping the handler is
// answered with 500 and ends that connection only. Accepted sockets keep the operating system's
// options (nothing such as TCP_NODELAY is set).
//
// A handler may answer with a streamed body (server-sent events): the response's `stream` callback
// writes chunks through an SseWriter, sent with chunked transfer encoding.
//
// Also here: the "{host}:{port}" socket-address parser used for the listening address, and its
// inverse.
//
// Thread safety: `serve` may run on any executor of the runtime; the handler is called from many
// connections at once and must be safe for that. Requests and responses are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/runtime.h"

namespace orvane::platform::http {

// Header fields in order, with case-insensitive lookup by name.
class Headers {
 public:
  // The first field named `name` (any case), or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of fields named `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field named `name` by one with `value`.
  void set(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target, e.g. "/search?q=a%20b"
  std::string path;    // percent-decoded path, e.g. "/search"
  std::string raw_query;  // the query as sent, without '?' ("" when absent)
  // Decoded query parameters in order ('+' decodes to a space); a key without '=' has value "".
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  unsigned version = 11;  // 10 or 11

  // The first query parameter named `key` (exact match), or nullopt.
  std::optional<std::string_view> query_param(std::string_view key) const;
};

// Writes the chunks of a streamed response. Used by one task at a time.
class SseWriter {
 public:
  virtual ~SseWriter() = default;
  // Sends `text` as one chunk; false once the client is gone (every later write is false too).
  virtual Task<bool> write(std::string text) = 0;
  virtual bool is_closed() const = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this callback instead of `body`, sent chunked.
  std::function<Task<void>(SseWriter&)> stream;

  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(unsigned status, std::string body);
  // A text/event-stream response whose events `producer` writes.
  static Response sse(std::function<Task<void>(SseWriter&)> producer);
};

using Handler = std::function<Task<Response>(Request)>;

struct ServerOptions {
  // Largest request body accepted; a larger one is answered with 413.
  std::size_t body_limit = 16 * 1024 * 1024;
  // How long a connection may sit without sending a complete request before it is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // How long one write to the client may take before the connection is dropped.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
};

// Accepts connections on `acceptor` and serves each with `handler`. Returns only by throwing
// boost::system::system_error when accepting fails (operation_aborted when the serving task is
// cancelled). A connection aborted by its client before it was accepted is skipped.
Task<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler,
                 ServerOptions options = {});

// Parses "{ipv4}:{port}" or "[{ipv6}]:{port}" (an IPv6 address may carry a numeric "%scope").
// Host names are not accepted. On failure the error is the parser's text.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// "127.0.0.1:6699" or "[::1]:6699".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

// Decodes %XX escapes (and '+' as a space when `plus_as_space`); nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace orvane::platform::http
