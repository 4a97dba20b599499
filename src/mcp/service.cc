/*
 * Serves JSON-RPC over HTTP for clients that hold a session. A request passes the Host and Origin
 * checks, then a periodic sweep of idle sessions, and is then split by HTTP method: GET holds a
 * keep-alive stream open, DELETE ends a session, POST carries one JSON-RPC message. A POST without
 * a session header must be an initialize call, which builds a handler and stores it under a fresh
 * id; later calls send that id back and are dispatched to the stored handler. Tool calls are
 * answered through an event stream, other calls with plain JSON. The session table is shared by
 * all connections and is touched under the mutex.
 */
#include "mcp/service.h"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "llm/llm.h"
#include "platform/platform.h"

namespace orvane::mcp {
namespace http = platform::http;
namespace asio = boost::asio;
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// The leading byte gives the sequence length and each following byte must have the form 10xxxxxx.
// For example, 0xE2 shifted right by 4 is 0xE, so two continuation bytes must follow; 0xFF matches
// no pattern, gives 0 and is refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Checking the length here keeps the inner loop from reading past the end when the text stops
    // in the middle of a sequence.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The host part of a Host header value, or none when it cannot be parsed.
std::optional<std::string> host_of(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  // An IPv6 address holds colons itself, so it has to come in brackets: "[::1]:4567" gives host
  // "::1" and rest ":4567". Without brackets the first colon would be taken for the start of the
  // port.
  if (value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty()) {
    // What follows the host must be a colon and one to five digits, hence at most 6 characters.
    // The port is checked for form and then dropped.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\t') return std::nullopt;
  }
  return std::string(host);
}

http::Response plain(unsigned status, std::string text) {
  return http::Response::text(status, std::move(text));
}

http::Response rpc_error_response(unsigned status, const Json& id, int code, std::string message) {
  Json err = Json::object();
  err["jsonrpc"] = "2.0";
  err["id"] = id;
  err["error"] = Json{{"code", code}, {"message", std::move(message)}};
  return http::Response::json(status, err.dump());
}

std::string new_session_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool accepts(std::string_view accept, std::string_view type) {
  return accept.find(type) != std::string_view::npos || accept.find("*/*") != std::string_view::npos;
}

bool is_json_content_type(std::optional<std::string_view> ct) {
  if (!ct) return false;
  std::string_view v = *ct;
  // Parameters are cut off before comparing: "Application/JSON ; charset=utf-8" becomes
  // "Application/JSON ", loses its trailing space and is lowered to "application/json". With no
  // semicolon, find gives npos and the whole value stays.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

// The message is dumped without indentation, so it fits on a single data line; the blank line ends
// the event.
std::string sse_event(const Json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

// An SSE answer whose event is produced by `work`; keep-alive comments go out while it runs. When
// `work` fails with an exception, the event is `on_failure` with the exception's text appended to
// its error message: the call is answered in every case. The stream runs on a strand (the server
// runs each connection on its own): the job it spawns on the same executor shares its result and
// timer with it and takes turns with it.
http::Response sse_answer(std::function<platform::Task<Json>()> work, Json on_failure,
                          std::chrono::milliseconds keep_alive, std::string session_id) {
  auto resp = http::Response::sse(
      [work = std::move(work), on_failure = std::move(on_failure),
       keep_alive](http::StreamWriter& w) -> platform::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        struct State {
          explicit State(asio::any_io_executor e) : timer(e) {}
          asio::steady_timer timer;
          std::optional<Json> result;
        };
        // Shared ownership lets the job finish after the stream has returned early because the
        // client went away; it then stores its result into state that still exists.
        auto state = std::make_shared<State>(ex);
        // The job owns its state through its parameters: this answer may be written and gone
        // while the job is still between storing its result and waking the timer.
        auto job = [](std::shared_ptr<State> state, std::function<platform::Task<Json>()> work,
                      Json on_failure) -> platform::Task<void> {
          Json j;
          try {
            // Called inside the try block, so an exception thrown while making the task is caught
            // as well as one thrown while awaiting it. The function object lives in this
            // coroutine's frame, which keeps its captures alive for as long as the task reads
            // them.
            auto t = work();
            j = co_await std::move(t);
          } catch (const std::exception& e) {
            j = std::move(on_failure);
            const std::string message = j["error"]["message"].get<std::string>();
            // An exception's text may hold any bytes while JSON text is UTF-8, so it is converted
            // before it is joined, as in "Internal error: store gone".
            j["error"]["message"] = message + ": " + text::to_valid_utf8(e.what());
          } catch (...) {
            j = std::move(on_failure);
          }
          // The result is stored before the timer is cancelled: the woken loop looks at the result
          // to tell a finished job from a keep-alive that is due.
          state->result = std::move(j);
          state->timer.cancel();
        };
        auto running = job(state, work, on_failure);
        platform::spawn_detached(ex, std::move(running));
        // The result is tested before each wait because the job may finish while the loop is
        // suspended in a write. No wait is pending then, so the cancel wakes nothing and this test
        // is what notices the answer.
        while (!state->result) {
          state->timer.expires_after(keep_alive);
          boost::system::error_code ec;
          // Cancelling the timer completes the wait with an error; redirecting it into ec keeps
          // that normal wake-up from being thrown as an exception.
          co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (state->result) break;
          if (!co_await w.write(": keep-alive\n\n")) co_return;
        }
        co_await w.write(sse_event(*state->result));
      });
  resp.headers.set("Cache-Control", "no-cache");
  if (!session_id.empty()) resp.headers.set(std::string(kSessionHeader), std::move(session_id));
  return resp;
}

// Puts either a result or an error in the reply, never both, under the id the client sent.
Json rpc_reply(const Json& id, std::expected<Json, RpcError> r) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (r) {
    out["result"] = std::move(*r);
  } else {
    out["error"] = Json{{"code", r.error().code}, {"message", r.error().message}};
  }
  return out;
}

http::Response json_answer(const Json& reply, std::string session_id) {
  auto resp = http::Response::json(200, reply.dump());
  if (!session_id.empty()) resp.headers.set(std::string(kSessionHeader), std::move(session_id));
  return resp;
}

}  // namespace

bool origin_allowed(std::string_view origin, const std::vector<std::string>& hosts, std::uint16_t port) {
  for (std::string_view scheme : {"http://", "https://"}) {
    for (const std::string& h : hosts) {
      const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
      if (origin == std::string(scheme) + host + ":" + std::to_string(port)) return true;
    }
  }
  return false;
}

std::optional<http::Response> McpService::check_host_and_origin(const http::Request& request) const {
  return check_mcp_host_and_origin(request, options_.allowed_hosts, options_.port);
}

// Unreadable or missing Host values give 400, while a well-formed name that is not listed gives
// 403.
std::optional<http::Response> check_mcp_host_and_origin(const http::Request& request,
                                                        const std::vector<std::string>& hosts,
                                                        const std::function<std::uint16_t()>& port_of) {
  auto host_header = request.headers.get("Host");
  if (!host_header) return plain(400, "Bad Request: missing Host header");
  if (!valid_utf8(*host_header)) return plain(400, "Bad Request: Invalid Host header encoding");
  auto host = host_of(*host_header);
  if (!host) return plain(400, "Bad Request: Invalid Host header");
  // Host names are compared without regard to ASCII case, as DNS names are.
  const std::string lower_host = text::to_lower_ascii(*host);
  bool allowed = false;
  for (const std::string& h : hosts) allowed = allowed || text::to_lower_ascii(h) == lower_host;
  if (!allowed) return plain(403, "Forbidden: Host header is not allowed");
  // A request without an Origin header passes. The port is asked for on each check, so a port that
  // becomes known only after the options were built is still picked up; an unset function counts
  // as 0.
  if (auto origin = request.headers.get("Origin")) {
    const std::uint16_t port = port_of ? port_of() : 0;
    if (!origin_allowed(*origin, hosts, port)) {
      return plain(403, "Forbidden: Origin is not allowed");
    }
  }
  return std::nullopt;
}

// The caller must hold the mutex. Erasing drops the table's reference to the handler, while a call
// in progress keeps its own.
void McpService::sweep_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_seen > options_.session_idle) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  last_sweep_ = now;
}

// A successful lookup counts as use and restarts the idle time. Expiry is tested here too, since
// the sweep in handle runs at most about once a second and an expired session may still be in the
// table.
std::shared_ptr<const McpHandler> McpService::find_session(const std::string& id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  if (now - it->second.last_seen > options_.session_idle) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second.last_seen = now;
  return it->second.handler;
}

// Sweeps first, so sessions past their idle time are not counted.
std::size_t McpService::session_count() {
  std::lock_guard lock(mu_);
  sweep_locked(std::chrono::steady_clock::now());
  return sessions_.size();
}

platform::Task<http::Response> McpService::handle(http::Request request) {
  if (auto refused = check_host_and_origin(request)) co_return std::move(*refused);
  {
    // The inner scope releases the mutex before the coroutine can suspend. The one-second gap
    // spares most requests in a burst a walk over the whole table.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now - last_sweep_ > std::chrono::seconds(1)) sweep_locked(now);
  }
  const std::string& method = request.method;
  if (method != "GET" && method != "POST" && method != "DELETE") {
    auto r = plain(405, "Method Not Allowed");
    r.headers.set("Allow", "GET, POST, DELETE");
    co_return r;
  }
  const std::string accept(request.headers.get("Accept").value_or(""));
  const auto session_header = request.headers.get(kSessionHeader);
  const std::string session_id(session_header.value_or(""));

  if (method == "GET") {
    if (!accepts(accept, "text/event-stream")) {
      co_return plain(406, "Not Acceptable: Client must accept text/event-stream");
    }
    if (!session_header) co_return plain(400, "Bad Request: Session ID is required");
    if (!find_session(session_id)) co_return plain(404, "Not Found: Session not found");
    // The service sends no requests of its own: the stream carries only keep-alives until the
    // client goes away or the session ends.
    const auto keep_alive = options_.keep_alive;
    auto resp =
        http::Response::sse([this, keep_alive, session_id](http::StreamWriter& w) -> platform::Task<void> {
          for (;;) {
            co_await platform::sleep_for(keep_alive);
            // This lookup also refreshes the session, so an open stream keeps it from going idle
            // while the interval is shorter than the idle limit (15 s against 300 s by default).
            // After a DELETE the stream ends at its next tick.
            if (!find_session(session_id)) co_return;
            if (!co_await w.write(": keep-alive\n\n")) co_return;
          }
        });
    resp.headers.set("Cache-Control", "no-cache");
    co_return resp;
  }

  if (method == "DELETE") {
    if (!session_header) co_return plain(400, "Bad Request: Session ID is required");
    std::lock_guard lock(mu_);
    if (sessions_.erase(session_id) == 0) co_return plain(404, "Not Found: Session not found");
    co_return plain(200, "");
  }

  // POST
  if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream")) {
    co_return plain(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (!is_json_content_type(request.headers.get("Content-Type"))) {
    co_return plain(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  // Bounded in depth: every copy of a held value below recurses once per level.
  auto parsed = llm::parse_bounded_json<Json>(request.body);
  if (!parsed) co_return rpc_error_response(400, nullptr, -32700, "Parse error: " + parsed.error());
  Json message = std::move(*parsed);
  if (message.is_array()) {
    co_return rpc_error_response(400, nullptr, -32600, "Invalid Request: batch requests are not supported");
  }
  // The object test must come first, as member lookup needs an object. A missing "jsonrpc" yields
  // null, which differs from "2.0" and is refused too.
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") {
    co_return rpc_error_response(400, nullptr, -32600, "Invalid Request: not a JSON-RPC 2.0 message");
  }
  const bool has_method = message.contains("method") && message["method"].is_string();
  // A null id counts as no id, so within a session a "ping" sent with "id":null is taken for a
  // notification and gets 202.
  const bool has_id = message.contains("id") && !message["id"].is_null();
  const bool is_request = has_method && has_id;
  const std::string rpc_method = has_method ? message["method"].get<std::string>() : "";
  Json id;
  // Moves the value out of the message; has_id was worked out above and must not be computed after
  // this point.
  if (auto it = message.find("id"); it != message.end()) id = std::move(*it);
  Json params = Json::object();
  if (auto it = message.find("params"); it != message.end()) params = std::move(*it);

  if (!session_header) {
    if (!(is_request && rpc_method == "initialize")) {
      co_return plain(400, "Bad Request: Session ID is required");
    }
    // The handler is built outside the lock and before the session is stored, so a missing factory
    // or a null handler leaves no session behind.
    std::shared_ptr<const McpHandler> handler = options_.factory ? options_.factory() : nullptr;
    if (!handler) co_return rpc_error_response(500, id, -32603, "no handler");
    std::string sid = new_session_id();
    {
      std::lock_guard lock(mu_);
      sessions_.emplace(sid, Session{handler, std::chrono::steady_clock::now()});
    }
    std::string client_version;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      client_version = params["protocolVersion"].get<std::string>();
    }
    Json result = server_info();
    result["protocolVersion"] = negotiate_protocol_version(client_version);
    Json reply = rpc_reply(id, std::move(result));
    co_return json_answer(reply, std::move(sid));
  }

  std::shared_ptr<const McpHandler> handler = find_session(session_id);
  if (!handler) co_return plain(404, "Not Found: Session not found");
  if (auto v = request.headers.get("MCP-Protocol-Version"); v && !is_known_protocol_version(*v)) {
    // The header is the client's bytes; the answer's text is UTF-8.
    co_return plain(400, "Bad Request: Unsupported protocol version: " + text::to_valid_utf8(*v));
  }
  if (has_id && message.contains("method") && !has_method) {
    // A call whose method is not a string: answered as a failed call, under its id.
    co_return json_answer(
        rpc_reply(id, std::unexpected(RpcError{-32600, "Invalid Request: method must be a string"})),
        session_id);
  }
  if (!is_request) {
    // A notification or a response from the client: nothing to do.
    auto r = plain(202, "");
    co_return r;
  }
  if (rpc_method != "tools/call") {
    // Answered at once: a plain JSON answer, with no event stream to hold open.
    auto t = dispatch_mcp_request(handler, rpc_method, params);
    auto r = co_await std::move(t);
    co_return json_answer(rpc_reply(id, std::move(r)), session_id);
  }
  // A tool may run for long: its answer comes as an event, with keep-alive comments before it.
  auto work = [handler, rpc_method, params, id]() -> platform::Task<Json> {
    auto t = dispatch_mcp_request(handler, rpc_method, params);
    auto r = co_await std::move(t);
    co_return rpc_reply(id, std::move(r));
  };
  // Prepared before the tool starts so that a failure can still be reported under the request's
  // id, as an event in a stream already begun with status 200.
  Json on_failure = Json::object();
  on_failure["jsonrpc"] = "2.0";
  on_failure["id"] = id;
  on_failure["error"] = Json{{"code", -32603}, {"message", "Internal error"}};
  co_return sse_answer(std::move(work), std::move(on_failure), options_.keep_alive, session_id);
}

}  // namespace orvane::mcp
