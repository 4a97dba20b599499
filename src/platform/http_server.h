// The HTTP/1.1 server the service runs on: Boost.Beast on the runtime's io_context.
//
// `serve` accepts connections until accepting fails for good; every connection is its own
// coroutine (on its own strand) running a read-handle-write loop with keep-alive. Limits, each
// answered by closing the connection after the reply:
// - a request head (request line and header fields) over `header_limit` bytes: 431;
// - more than `read_buffer_limit` bytes buffered without completing a head or a chunk line: 400;
// - a body over `body_limit` bytes: 413 "Failed to buffer the request body: length limit exceeded";
// - a body that cannot be read for another reason (a malformed chunk): 400 with the same prefix;
// - no room in the body budget (bytes of request bodies held at once, shared by connections) for
//   the bytes of a body that have arrived: 503.
// At most `max_connections` connections are served at once (by default three quarters of the
// descriptor limit); further clients wait in the listen backlog. Running out of descriptors or
// memory while accepting is waited out with a growing pause, never an end of serving.
//
// The optional `on_head` hook sees each request's head (everything but the body) before the body
// is read: a response it returns is sent instead of calling the handler, and the connection closes
// without reading the body. A client sending `Expect: 100-continue` gets "100 Continue" only after
// the hook and the body limit have let its request through.
//
// An answer to HEAD is sent as its head alone, whatever body the handler or a refusal gave it: a
// complete body is announced by its Content-Length, a streamed one is never produced. The
// connection stays usable for the next request.
//
// A connection idle longer than `idle_timeout` between requests is closed. An exception escaping
// the handler is answered with 500 and ends that connection only. Accepted sockets keep the
// operating system's options (nothing such as TCP_NODELAY is set).
//
// A handler may answer with a streamed body (server-sent events): the response's `stream` callback
// writes pieces through an StreamWriter, sent with chunked transfer encoding to HTTP/1.1 clients and
// as a plain body ended by closing the connection to HTTP/1.0 clients.
//
// Also here: the "{host}:{port}" socket-address parser used for the listening address, and its
// inverse.
//
// Thread safety: `serve` may run on any executor of the runtime; the handler is called from many
// connections at once and must be safe for that. Requests and responses are plain values.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // The path as sent, escapes kept: route on this, so "%2F" inside a segment does not split it.
  std::string raw_path;
  std::string raw_query;  // the query as sent, without '?' ("" when absent)
  // Decoded query parameters in order ('+' decodes to a space); a key without '=' has value "".
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;       // empty in the head seen by `ServerOptions::on_head`
  unsigned version = 11;  // 10 or 11

  // The first query parameter named `key` (exact match), or nullopt.
  std::optional<std::string_view> query_param(std::string_view key) const;
};

// Writes the chunks of a streamed response. Used by one task at a time.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `text` as one chunk; false once the client is gone (every later write is false too).
  virtual Task<bool> write(std::string text) = 0;
  virtual bool is_closed() const = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this callback instead of `body`, sent chunked.
  std::function<Task<void>(StreamWriter&)> stream;

  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(unsigned status, std::string body);
  // A text/event-stream response whose events `producer` writes.
  static Response sse(std::function<Task<void>(StreamWriter&)> producer);
};

using Handler = std::function<Task<Response>(Request)>;
// Sees a request head before its body is read; a response refuses the request.
using HeadHook = std::function<std::optional<Response>(const Request&)>;

// Bytes of request bodies held at once, shared by every connection that uses it. A connection
// takes a body's bytes as they arrive, never its declared length ahead of them, so a client that
// sends slowly or stalls holds only what it has sent; it gives them back once the handler has
// returned.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool try_take(std::size_t n);
  void give(std::size_t n);
  std::size_t in_use() const { return in_use_.load(); }
  std::size_t limit() const { return limit_; }
  // The budget of every server that names none: 64 MiB.
  static std::shared_ptr<BodyBudget> process();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

struct ServerOptions {
  // Largest request body accepted; a larger one is answered with 413.
  std::size_t body_limit = 16 * 1024 * 1024;
  // Largest request head (request line and header fields); a larger one is answered with 431.
  std::size_t header_limit = 16 * 1024;
  // Most bytes a connection buffers while a head or a chunk line is incomplete; beyond it: 400.
  std::size_t read_buffer_limit = 64 * 1024;
  // Connections served at once; 0: `default_max_connections()` when serving starts.
  std::size_t max_connections = 0;
  // Null: `BodyBudget::process()`.
  std::shared_ptr<BodyBudget> body_budget;
  HeadHook on_head;
  // The longest pause between accept attempts while descriptors or memory are exhausted.
  std::chrono::steady_clock::duration accept_backoff_max = std::chrono::seconds(1);
  // How long a connection may sit without sending a complete request before it is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // How long one write to the client may take before the connection is dropped.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
};

// Accepts connections on `acceptor` and serves each with `handler`. Returns only by throwing
// boost::system::system_error when accepting fails for good (operation_aborted when the serving
// task is cancelled). A connection aborted by its client before it was accepted is skipped;
// EMFILE, ENFILE, ENOBUFS and ENOMEM are waited out (logged once per episode).
Task<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options = {});

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit now in force.
std::uint64_t raise_descriptor_limit();

// Three quarters of the soft descriptor limit (and at most the limit less 256), at least 8: the
// rest is left to databases, watchers, files and outbound connections.
std::size_t default_max_connections();

// Parses "{ipv4}:{port}" or "[{ipv6}]:{port}" (an IPv6 address may carry a numeric "%scope").
// Host names are not accepted. On failure the error is the parser's text.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// "127.0.0.1:6699" or "[::1]:6699".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

// Decodes %XX escapes (and '+' as a space when `plus_as_space`); nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace orvane::platform::http
