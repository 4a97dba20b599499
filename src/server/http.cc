/*
 * Turns an accepting socket into calls of one shared handler. The accept loop starts a detached
 * coroutine for each connection; that coroutine reads a request, converts it to the plain request
 * struct, awaits the handler, writes the converted answer and then reads again, so answers on a
 * connection keep the order of its requests. Stream and read buffer belong to the connection's
 * coroutine, while the handler object is shared between connections. Two free functions at the end
 * translate socket addresses from and to text.
 */
#include "server/http.h"

#include <charconv>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace orvane::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "orvaned::server";

// Folds just the ASCII letters A-Z, so the result does not depend on the locale and other bytes
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

HttpRequest to_request(bhttp::request<bhttp::string_body>&& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto q = out.target.find('?');
  // Without a '?' the position is npos, and substr(0, npos) yields the whole target. For "/p?x=1"
  // the position is 2: path "/p", query "x=1".
  const std::string raw_path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  // Targets that are not in origin form, such as "*", fail to parse and keep their raw text as the
  // path instead of being refused.
  if (auto parsed = boost::urls::parse_origin_form(out.target); parsed) {
    out.path = std::string(parsed->path());  // percent-decoded
  } else {
    out.path = raw_path;
  }
  // Repeated fields stay separate entries; HttpRequest::header returns the first match.
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(req.body());
  return out;
}

bhttp::response<bhttp::string_body> to_beast(HttpResponse&& r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> resp{static_cast<bhttp::status>(r.status), version};
  // set() replaces an earlier field of the same name, so if the handler lists a name twice the
  // last value is sent.
  for (auto& [k, v] : r.headers) resp.set(k, v);
  resp.body() = std::move(r.body);
  resp.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  resp.prepare_payload();
  return resp;
}

// Parameters are taken by value because the detached coroutine outlives the statement that spawned
// it; its frame must own them.
platform::Task<void> session(tcp::socket socket, std::shared_ptr<HttpHandler> handler, ServeOptions options) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop: a read may fetch bytes beyond the current message, and those begin the
  // next request.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles a single message, hence a new one each turn.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      // The deadline covers waiting for the request and receiving it completely.
      stream.expires_after(options.idle_timeout);
      beast::error_code ec;
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) break;
      if (ec == bhttp::error::body_limit) {
        // 11 means HTTP/1.1. The connection cannot be reused, since the rest of the refused body
        // may still be on its way and would be read as a new request.
        auto resp = to_beast(HttpResponse::json(413, R"({"error":"request body too large"})"), 11, false);
        co_await bhttp::async_write(stream, resp, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (ec) {
        // After a time-out or a reset there is no usable connection left to answer on.
        if (ec != beast::error::timeout && ec != asio::error::connection_reset) {
          auto resp = to_beast(HttpResponse::json(400, R"({"error":"bad request"})"), 11, false);
          co_await bhttp::async_write(stream, resp, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      auto req = parser.release();
      // Version and keep-alive must be read before req is moved from.
      const unsigned version = req.version();
      const bool keep_alive = req.keep_alive();
      // Handler time does not count against the idle time-out; the write below gets a fresh
      // deadline.
      stream.expires_never();
      HttpRequest request = to_request(std::move(req));
      auto pending = (*handler)(std::move(request));
      HttpResponse answer = co_await std::move(pending);
      auto resp = to_beast(std::move(answer), version, keep_alive);
      stream.expires_after(options.idle_timeout);
      co_await bhttp::async_write(stream, resp, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
  } catch (const std::exception& e) {
    // An exception from the handler also ends here: its connection closes without a response and
    // the others go on.
    log::debug(kTarget, "connection ended with an error", {{"error", e.what()}});
  }
  beast::error_code ignored;
  // Ends the sending side after the last response; an error is ignored because the peer may
  // already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// The returned view points into this request's headers, so it must not outlive the request or a
// change to them.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The body must already be serialized JSON; it is neither checked nor escaped here.
HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

platform::Task<void> serve(tcp::acceptor& acceptor, HttpHandler handler, ServeOptions options) {
  // Shared ownership keeps the handler alive for sessions still running after the accept loop has
  // ended.
  auto shared = std::make_shared<HttpHandler>(std::move(handler));
  for (;;) {
    // use_awaitable reports failure by throwing, which is what ends this endless loop.
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), shared, options), asio::detached);
  }
}

std::expected<tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
  // The last colon separates the port: "[::1]:6699" gives "[::1]" and "6699". An unbracketed
  // "::1:6699" leaves "::1", which still holds a colon and is refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address syntax"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x". 70000 fits in
  // unsigned and fails the range check; a number too large for unsigned sets ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  boost::system::error_code aec;
  asio::ip::address addr;
  // The size check comes first because front() and back() need a non-empty host. An empty host
  // falls to the IPv4 branch and fails there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    addr = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), aec);
  } else if (host.find(':') == std::string_view::npos) {
    addr = asio::ip::make_address_v4(std::string(host), aec);
  } else {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  if (aec) return std::unexpected(std::string("invalid socket address syntax"));
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string format_endpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace orvane::server
