#include "platform/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <tuple>

#include "base/base.h"
#include "platform/http_headers.h"
#include "platform/sync.h"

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
  req.raw_path = std::string(u.encoded_path());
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

class ChunkWriter final : public StreamWriter {
 public:
  // `chunked` false: the pieces go out as they are (an HTTP/1.0 body ended by closing).
  ChunkWriter(beast::tcp_stream& stream, std::chrono::steady_clock::duration timeout, bool chunked)
      : stream_(stream), timeout_(timeout), chunked_(chunked) {}

  Task<bool> write(std::string text) override {
    if (closed_) co_return false;
    if (text.empty()) co_return true;  // an empty chunk would end the body
    stream_.expires_after(timeout_);
    boost::system::error_code ec;
    if (chunked_) {
      auto chunk = bhttp::make_chunk(asio::buffer(text));
      auto op = asio::async_write(stream_, chunk, asio::as_tuple(asio::use_awaitable));
      std::tie(ec, std::ignore) = co_await std::move(op);
    } else {
      auto op = asio::async_write(stream_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      std::tie(ec, std::ignore) = co_await std::move(op);
    }
    stream_.expires_never();
    if (ec) closed_ = true;
    co_return !closed_;
  }
  bool is_closed() const override { return closed_; }
  void mark_closed() { closed_ = true; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::steady_clock::duration timeout_;
  bool chunked_;
  bool closed_ = false;
};

// Statuses whose answers never carry a body, and so state no length.
bool status_without_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// The answer to a HEAD request: the head of `resp` alone. A complete body is announced by its
// length; a streamed one by nothing. False when the write failed.
Task<bool> write_head_only(beast::tcp_stream& stream, const ServerOptions& opt, const Response& resp,
                           unsigned version, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
  copy_headers(resp.headers, res);
  if (!resp.stream && !status_without_body(resp.status)) res.content_length(resp.body.size());
  res.keep_alive(keep_alive);
  stream.expires_after(opt.write_timeout);
  auto op = bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  stream.expires_never();
  co_return !ec;
}

// Writes a complete (non-streamed) response, or only its head for a HEAD request (`head_only`);
// false when the write failed.
Task<bool> write_plain(beast::tcp_stream& stream, const ServerOptions& opt, Response resp, unsigned version,
                       bool keep_alive, bool head_only = false) {
  if (head_only) {
    auto head = write_head_only(stream, opt, resp, version, keep_alive);
    co_return co_await std::move(head);
  }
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
// still usable afterwards. HTTP/1.0 has no chunked encoding: such a client gets the pieces as they
// are, and the end of the body is the end of the connection.
Task<bool> write_streamed(beast::tcp_stream& stream, const ServerOptions& opt, Response resp,
                          unsigned version, bool keep_alive) {
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
  copy_headers(resp.headers, res);
  res.keep_alive(keep_alive);
  if (chunked) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(opt.write_timeout);
  auto header_op = bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(header_op);
  stream.expires_never();
  if (ec) co_return false;

  ChunkWriter writer(stream, opt.write_timeout, chunked);
  try {
    auto produce = resp.stream(writer);
    co_await std::move(produce);
  } catch (const std::exception& e) {
    log::warn(kTarget, "response stream failed", {{"error", e.what()}});
    // The chunked body cannot be completed cleanly now; drop the connection.
    co_return false;
  }
  if (writer.is_closed() || !chunked) co_return false;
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
         ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

// Bytes taken from a BodyBudget, given back on destruction.
class BudgetLease {
 public:
  explicit BudgetLease(BodyBudget& budget) : budget_(budget) {}
  ~BudgetLease() { budget_.give(held_); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  // Holds `total` bytes in all; false (holding what it held) when the budget has no room.
  bool grow_to(std::size_t total) {
    if (total <= held_) return true;
    if (!budget_.try_take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

// A string body that grows only with the bytes that arrive. Beast's string_body reserves the
// declared length before any of it comes, so a body that trickles in would hold memory the
// budget does not count.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t old = body_.size();
      body_.resize(old + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + old, n), buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A connection's place among the `max_connections`; the semaphore outlives the permit.
struct ConnectionSlot {
  std::shared_ptr<AsyncSemaphore> slots;
  AsyncSemaphore::Permit permit;
};

bool expects_continue(const Request& head) {
  auto v = head.headers.get("expect");
  return head.version >= 11 && v && beast::iequals(*v, "100-continue");
}

// The refusal of a body longer than the limit, declared or found while reading.
Response body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

// The reply for a body read that failed, or nullopt when the peer is simply gone.
std::optional<Response> body_read_error_reply(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return body_too_large();
  if (is_disconnect(ec)) return std::nullopt;
  return Response::text(400, "Failed to buffer the request body: " + ec.message());
}

// The reply for a head read that failed, or nullopt when the peer is simply gone.
std::optional<Response> read_error_reply(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return body_too_large();
  if (ec == bhttp::error::header_limit) return Response::text(431, "request header fields too large\n");
  if (ec == bhttp::error::buffer_overflow)
    return Response::text(400, "request line or chunk line too long\n");
  if (is_disconnect(ec)) return std::nullopt;
  return Response::text(400, "bad request\n");
}

Task<void> run_connection(beast::tcp_stream stream, std::shared_ptr<const Handler> handler, ServerOptions opt,
                          ConnectionSlot slot) {
  // Bounded: a head, a chunk line or a chunk extension that never ends cannot grow it further.
  beast::flat_buffer buffer(opt.read_buffer_limit);
  BodyBudget& budget = *opt.body_budget;
  for (;;) {
    std::optional<bhttp::request_parser<ArrivingBody>> parser_slot;
    auto& parser = parser_slot.emplace();
    // The body limit applies once the head hook has seen the request: a refused request gets the
    // hook's answer whatever length it declares.
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    stream.expires_after(opt.idle_timeout);
    auto head_op = bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(head_op);
    stream.expires_never();
    if (ec) {
      if (auto reply = read_error_reply(ec)) {
        co_await write_plain(stream, opt, std::move(*reply), 11, false);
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
    bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();
    // Whatever the answer to a HEAD request, its body is not sent: a keep-alive client would read
    // it as the start of the next answer.
    const bool head_only = msg.method() == bhttp::verb::head;
    if (!fill_target(req)) {
      auto reply = Response::text(400, "bad request target\n");
      co_await write_plain(stream, opt, std::move(reply), version, false, head_only);
      break;
    }
    if (opt.on_head) {
      std::optional<Response> refused;
      try {
        refused = opt.on_head(req);
      } catch (const std::exception& e) {
        log::error(kTarget, "request head check failed", {{"error", e.what()}});
        refused = Response::text(500, "internal server error\n");
      }
      if (refused) {
        // The body stays unread, so the connection cannot carry another request.
        co_await write_plain(stream, opt, std::move(*refused), version, false, head_only);
        break;
      }
    }

    std::optional<BudgetLease> lease_slot;
    BudgetLease& lease = lease_slot.emplace(budget);
    if (!parser.is_done()) {
      const auto declared = parser.content_length();
      if (declared && *declared > opt.body_limit) {
        auto reply = body_too_large();
        co_await write_plain(stream, opt, std::move(reply), version, false, head_only);
        break;
      }
      parser.body_limit(opt.body_limit);
      if (expects_continue(req)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(opt.write_timeout);
        auto op = asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                    asio::as_tuple(asio::use_awaitable));
        auto [wec, wn] = co_await std::move(op);
        stream.expires_never();
        if (wec) break;
      }
      bool busy = false;
      stream.expires_after(opt.idle_timeout);
      while (!parser.is_done()) {
        auto op = bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        std::tie(ec, std::ignore) = co_await std::move(op);
        if (ec) break;
        // Charged as it arrives, not at its declared length: a body that trickles in holds only
        // what it has sent, and cannot shut out the bodies of other connections.
        if (!lease.grow_to(parser.get().body().size())) {
          busy = true;
          break;
        }
      }
      stream.expires_never();
      if (busy) {
        auto reply = Response::text(503, "server busy: too many request bodies in flight\n");
        co_await write_plain(stream, opt, std::move(reply), version, false, head_only);
        break;
      }
      if (ec) {
        if (auto reply = body_read_error_reply(ec)) {
          co_await write_plain(stream, opt, std::move(*reply), version, false, head_only);
        }
        break;
      }
    }
    req.body = std::move(parser.get().body());
    parser_slot.reset();

    Response resp;
    try {
      auto pending = (*handler)(std::move(req));
      resp = co_await std::move(pending);
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {{"error", e.what()}});
      resp = Response::text(500, "internal server error\n");
      keep_alive = false;
    }
    lease_slot.reset();  // the body has been handled

    bool usable;
    if (resp.stream && !head_only) {
      usable = co_await write_streamed(stream, opt, std::move(resp), version, keep_alive);
    } else {
      // A streamed answer to HEAD is its head alone: the producer never runs.
      usable = co_await write_plain(stream, opt, std::move(resp), version, keep_alive, head_only);
      usable = usable && keep_alive;
    }
    if (!usable) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Lingering close: a client still sending a body we refused would otherwise get a reset that
  // can destroy the reply before it reads it. Bounded in bytes and time.
  char scratch[4096];
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (drained < 256 * 1024) {
    auto op = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto [rec, rn] = co_await std::move(op);
    if (rec) break;
    drained += rn;
  }
}

void start_connection(tcp::socket socket, std::shared_ptr<const Handler> handler, const ServerOptions& opt,
                      ConnectionSlot slot) {
  auto ex = socket.get_executor();
  beast::tcp_stream stream(std::move(socket));
  asio::co_spawn(ex, run_connection(std::move(stream), std::move(handler), opt, std::move(slot)),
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

// Accept failures that pass once descriptors or memory are freed.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return false;
  }
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// ---------------------------------------------------------------------------------------------
// Socket addresses

constexpr const char* kBadAddress = "invalid socket address syntax";

bool parse_decimal(std::string_view s, std::uint32_t max, bool allow_leading_zero, std::uint32_t& out) {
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
  return find_header(fields_, name);
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return header_name_equals(f.first, name); });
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

Response Response::sse(std::function<Task<void>(StreamWriter&)> producer) {
  Response r;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.stream = std::move(producer);
  return r;
}

bool BodyBudget::try_take(std::size_t n) {
  std::size_t cur = in_use_.load();
  do {
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!in_use_.compare_exchange_weak(cur, cur + n));
  return true;
}

void BodyBudget::give(std::size_t n) {
  if (n != 0) in_use_.fetch_sub(n);
}

std::shared_ptr<BodyBudget> BodyBudget::process() {
  static const auto budget = std::make_shared<BodyBudget>(64 * 1024 * 1024);
  return budget;
}

std::uint64_t raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::size_t default_max_connections() {
  struct rlimit lim {};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    soft = lim.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::uint64_t>(lim.rlim_cur);
  }
  std::uint64_t cap = soft / 4 * 3;
  if (soft > 256) cap = std::min<std::uint64_t>(cap, soft - 256);
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 8));
}

Task<void> serve(tcp::acceptor& acceptor, Handler handler, ServerOptions options) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  if (!options.body_budget) options.body_budget = BodyBudget::process();
  if (options.max_connections == 0) options.max_connections = default_max_connections();
  auto slots = std::make_shared<AsyncSemaphore>(options.max_connections);
  using Clock = std::chrono::steady_clock;
  const Clock::duration first_pause = std::chrono::milliseconds(5);
  Clock::duration pause = first_pause;
  bool exhausted = false;
  for (;;) {
    // A free slot first: at the cap, new clients wait in the listen backlog.
    auto acquiring = slots->acquire();
    AsyncSemaphore::Permit permit = co_await std::move(acquiring);
    // Each connection gets its own strand: its socket, its timer and its coroutine never run
    // concurrently, while connections run in parallel on the io threads.
    auto accept_op = acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                           asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accept_op);
    if (ec == asio::error::connection_aborted) continue;
    if (is_transient_accept_error(ec)) {
      if (!exhausted) {
        log::warn(kTarget, "accepting connections paused: out of descriptors or memory",
                  {{"error", ec.message()}});
        exhausted = true;
      }
      permit.release();
      co_await sleep_for(pause);
      pause = std::min(pause * 2, std::max(options.accept_backoff_max, first_pause));
      continue;
    }
    if (ec) throw boost::system::system_error(ec, "accept");
    if (exhausted) {
      log::info(kTarget, "accepting connections resumed");
      exhausted = false;
    }
    pause = first_pause;
    start_connection(std::move(socket), shared, options, ConnectionSlot{slots, std::move(permit)});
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
