#include "platform/http_server.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/log.h"

namespace orvane::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "orvaned::platform";

// ---------------------------------------------------------------------------------------------
// Requests

bool fill_target(Request& req) {
  auto parsed = urls::parse_origin_form(req.target);
  if (!parsed) return false;
  const urls::url_view& u = *parsed;
  req.path = u.path();
  if (u.has_query()) req.raw_query = std::string(u.encoded_query());
  for (auto p : u.params(urls::encoding_opts(true, false, false))) {
    req.query.emplace_back(std::string(p.key), p.has_value ? std::string(p.value) : std::string());
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Responses

template <class Body>
void copy_headers(const Headers& from, bhttp::response<Body>& to) {
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

class ChunkWriter final : public SseWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, std::chrono::steady_clock::duration timeout)
      : stream_(stream), timeout_(timeout) {}

  Task<bool> write(std::string text) override {
    if (closed_) co_return false;
    if (text.empty()) co_return true;  // an empty chunk would end the body
    stream_.expires_after(timeout_);
    auto chunk = bhttp::make_chunk(asio::buffer(text));
    auto op = asio::async_write(stream_, chunk, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    stream_.expires_never();
    if (ec) closed_ = true;
    co_return !closed_;
  }
  bool is_closed() const override { return closed_; }
  void mark_closed() { closed_ = true; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::steady_clock::duration timeout_;
  bool closed_ = false;
};

// Writes a complete (non-streamed) response; false when the write failed.
Task<bool> write_plain(beast::tcp_stream& stream, const ServerOptions& opt, Response resp,
                       unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), version};
  copy_headers(resp.headers, res);
  res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream.expires_after(opt.write_timeout);
  auto op = bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  stream.expires_never();
  co_return !ec;
}

// Sends the header, runs the producer, then ends the chunked body. True when the connection is
// still usable afterwards.
Task<bool> write_streamed(beast::tcp_stream& stream, const ServerOptions& opt, Response resp,
                          unsigned version, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
  copy_headers(resp.headers, res);
  res.keep_alive(keep_alive);
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(opt.write_timeout);
  auto header_op = bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(header_op);
  stream.expires_never();
  if (ec) co_return false;

  ChunkWriter writer(stream, opt.write_timeout);
  try {
    auto produce = resp.stream(writer);
    co_await std::move(produce);
  } catch (const std::exception& e) {
    log::warn(kTarget, "response stream failed", {{"error", e.what()}});
    // The chunked body cannot be completed cleanly now; drop the connection.
    co_return false;
  }
  if (writer.is_closed()) co_return false;
  stream.expires_after(opt.write_timeout);
  auto last = bhttp::make_chunk_last();
  auto last_op = asio::async_write(stream, last, asio::as_tuple(asio::use_awaitable));
  auto [last_ec, last_n] = co_await std::move(last_op);
  stream.expires_never();
  co_return !last_ec && keep_alive;
}

// ---------------------------------------------------------------------------------------------
// Connections

// Read errors that mean "the peer went away or timed out" rather than "it sent garbage".
bool is_disconnect(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe;
}

Task<void> run_connection(beast::tcp_stream stream, std::shared_ptr<const Handler> handler,
                          ServerOptions opt) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(opt.body_limit);
    stream.expires_after(opt.idle_timeout);
    auto read_op = bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read_op);
    stream.expires_never();
    if (ec == bhttp::error::body_limit) {
      auto reply = Response::text(413, "request body too large\n");
      co_await write_plain(stream, opt, std::move(reply), parser.get().version(), false);
      break;
    }
    if (ec) {
      if (!is_disconnect(ec)) {
        auto reply = Response::text(400, "bad request\n");
        co_await write_plain(stream, opt, std::move(reply), 11, false);
      }
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    for (const auto& field : msg) {
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();

    Response resp;
    if (!fill_target(req)) {
      resp = Response::text(400, "bad request target\n");
      keep_alive = false;
    } else {
      try {
        auto pending = (*handler)(std::move(req));
        resp = co_await std::move(pending);
      } catch (const std::exception& e) {
        log::error(kTarget, "request handler failed", {{"error", e.what()}});
        resp = Response::text(500, "internal server error\n");
        keep_alive = false;
      }
    }

    bool usable;
    if (resp.stream) {
      usable = co_await write_streamed(stream, opt, std::move(resp), version, keep_alive);
    } else {
      usable = co_await write_plain(stream, opt, std::move(resp), version, keep_alive);
      usable = usable && keep_alive;
    }
    if (!usable) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void start_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                      const ServerOptions& opt) {
  auto ex = socket.get_executor();
  beast::tcp_stream stream(std::move(socket));
  asio::co_spawn(ex, run_connection(std::move(stream), std::move(handler), opt),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::warn(kTarget, "connection failed", {{"error", ex.what()}});
                   } catch (...) {
                     log::warn(kTarget, "connection failed", {{"error", "unknown exception"}});
                   }
                 });
}

// ---------------------------------------------------------------------------------------------
// Socket addresses

constexpr const char* kBadAddress = "invalid socket address syntax";

bool parse_decimal(std::string_view s, std::uint32_t max, bool allow_leading_zero,
                   std::uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  if (!allow_leading_zero && s.size() > 1 && s[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > max) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::uint32_t octet = 0;
    std::string_view part = s.substr(0, dot);
    if (part.size() > 3 || !parse_decimal(part, 255, false, octet)) return std::nullopt;
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(octet);
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return asio::ip::address_v4(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public API

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (beast::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (beast::iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return beast::iequals(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Request::query_param(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::sse(std::function<Task<void>(SseWriter&)> producer) {
  Response r;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.stream = std::move(producer);
  return r;
}

Task<void> serve(tcp::acceptor& acceptor, Handler handler, ServerOptions options) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  for (;;) {
    // Each connection gets its own strand: its socket, its timer and its coroutine never run
    // concurrently, while connections run in parallel on the io threads.
    auto accept_op = acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                           asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accept_op);
    if (ec == asio::error::connection_aborted) continue;
    if (ec) throw boost::system::system_error(ec, "accept");
    start_connection(std::move(socket), shared, options);
  }
}

std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  auto fail = [] { return std::unexpected(std::string(kBadAddress)); };
  std::string_view host;
  std::string_view port_text;
  bool v6 = !text.empty() && text.front() == '[';
  if (v6) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail();
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint32_t port = 0;
  if (!parse_decimal(port_text, 65535, true, port)) return fail();

  if (!v6) {
    auto addr = parse_v4(host);
    if (!addr) return fail();
    return tcp::endpoint(*addr, static_cast<unsigned short>(port));
  }
  std::uint32_t scope = 0;
  if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
    if (!parse_decimal(host.substr(pct + 1), 0xFFFFFFFFu, true, scope)) return fail();
    host = host.substr(0, pct);
  }
  if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return fail();
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v6(std::string(host), ec);
  if (ec) return fail();
  addr.scope_id(scope);
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string format_endpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  }
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvane::platform::http
