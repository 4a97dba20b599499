/*
 * Checks the HTTP server over real loopback connections, and the address parser, percent decoder,
 * header list and descriptor-limit helpers by direct calls. A server test hands a handler, options
 * and a client coroutine to `with_server`, which listens on a free port, runs the client against
 * it, then aborts serving and waits for it to end. `echo` returns what the server parsed, so one
 * string comparison covers method, path, query, a header and the body. Clients use Beast messages
 * where a well-formed exchange is enough and hand-written bytes where framing or malformed input
 * matters. Tests that change process-wide state (log capture, descriptor limit) put it back at
 * their end.
 */
#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/base.h"
#include "platform/cancel.h"
#include "platform/runtime_test_util.h"

namespace orvane::platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::testing::RuntimeTest;

// ---------------------------------------------------------------------------------------------
// Socket addresses

TEST(SocketAddress, ParseTable) {
  // One input and the text that `format_endpoint` must give back for it, so an accepted case
  // checks the parser and its inverse together.
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: the text must be refused
  };
  // Port 65535 is the last one accepted and 65536 the first refused. Brackets are required around
  // IPv6 and refused around IPv4, a leading zero in an octet is refused, and neither signs nor
  // surrounding spaces are skipped.
  const std::vector<Case> cases = {
      {"127.0.0.1:6699", "127.0.0.1:6699"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:6699", "[::1]:6699"},
      {"[::]:80", "[::]:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"localhost:6699", nullptr},
      {"::1:6699", nullptr},
      {"1.2.3.4:70000", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {":80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"256.1.1.1:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"1.2.3.4:+80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]6699", nullptr},
      {"[localhost]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // A scoped trace works here because the whole test stays on one thread; the server tests below
    // cannot rely on that.
    SCOPED_TRACE(c.text);
    auto ep = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      // The streamed operand is evaluated only when the assertion fails, which is when `ep` holds
      // a value, so the dereference is valid. The `ep.error()` in the other branch relies on the
      // same rule the other way round.
      ASSERT_FALSE(ep.has_value()) << format_endpoint(*ep);
      // Every refusal gives the same text, whichever part of the address was wrong.
      EXPECT_EQ(ep.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(ep.has_value()) << ep.error();
      EXPECT_EQ(format_endpoint(*ep), c.formatted);
    }
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    bool plus_as_space;
    // `nullopt` means a malformed escape. It differs from an empty string, which is the valid
    // result of decoding "".
    std::optional<std::string> want;
  };
  // The escape "%e2%82%AC" mixes hex digits of both cases and must yield three raw bytes. The
  // refused inputs cover an escape with no digits ("100%"), with one digit ("%4") and with two
  // characters that are not hex ("%zz").
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},       {"a+b", false, "a+b"},
      {"a+b", true, "a b"},          {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"100%", false, std::nullopt}, {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},  {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.want);
  }
}

TEST(Headers, CaseInsensitiveLookupAndSet) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-Multi", "1");
  // Added under another spelling on purpose: `add` keeps both fields, and lookup has to treat them
  // as one name while preserving their order.
  h.add("x-multi", "2");
  EXPECT_EQ(h.get("content-type"), std::optional<std::string_view>("text/plain"));
  EXPECT_EQ(h.get("CONTENT-TYPE"), std::optional<std::string_view>("text/plain"));
  EXPECT_EQ(h.get("missing"), std::nullopt);
  EXPECT_EQ(h.get_all("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  // Must remove both earlier fields, "X-Multi: 1" and "x-multi: 2". Replacing only the first would
  // leave {"3", "2"} in the next check.
  h.set("X-Multi", "3");
  EXPECT_EQ(h.get_all("x-multi"), (std::vector<std::string_view>{"3"}));
}

// ---------------------------------------------------------------------------------------------
// The server, talked to by a Beast client over loopback

using ClientResponse = bhttp::response<bhttp::string_body>;

// Tests run their client inside a coroutine that may move between threads, so they label failures
// with `<<` rather than SCOPED_TRACE (whose stack is per thread).
class HttpServerTest : public RuntimeTest {
 protected:
  // Serves `handler` on 127.0.0.1 with a free port while `client` runs, then stops serving.
  void with_server(Handler handler, ServerOptions opt, std::function<Task<void>(tcp::endpoint)> client) {
    // The closure is a temporary that lives until the call to `run` ends, and the coroutine
    // reaches the parameters through its references. This holds only because `run` does not return
    // before the task is done.
    run([&]() -> Task<void> {
      // Port 0 lets the system pick a free one, so the real port is read back from the acceptor.
      // This constructor also binds and listens, so a client can connect even before `serve` has
      // made its first accept.
      tcp::acceptor acceptor(ex(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::endpoint ep = acceptor.local_endpoint();
      AbortHandle server = spawn_abortable(ex(), serve(acceptor, handler, opt));
      auto body = client(ep);
      co_await std::move(body);
      // An `EXPECT_` macro, as in every coroutine here: a fatal `ASSERT_` expands to a plain
      // `return`, which a coroutine may not contain.
      EXPECT_FALSE(server.is_finished());  // serving never ends by itself
      server.abort();
      // `serve` holds a reference to `acceptor`, which lives in this coroutine's frame. Waiting
      // for the aborted task keeps the frame from being destroyed while serving still uses it.
      co_await server.wait();
    }());
  }

  static Task<beast::tcp_stream> connect(tcp::endpoint ep) {
    // The stream is bound to the executor of the calling coroutine, so its operations complete
    // where the client runs.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(ep, asio::use_awaitable);
    co_return stream;
  }

  static bhttp::request<bhttp::string_body> make_request(bhttp::verb verb, std::string target,
                                                         std::string body = "") {
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = std::move(body);
    // Sets Content-Length from the body. An empty body gives "Content-Length: 0" on a POST and no
    // length field on a GET, so this must come after the body is assigned.
    req.prepare_payload();
    return req;
  }

  static Task<ClientResponse> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request<bhttp::string_body>& req) {
    // A failed write or read throws out of `exchange`, as no error-returning token is used. The
    // arguments are references, so the caller must keep them alive until the task completes.
    co_await bhttp::async_write(stream, req, asio::use_awaitable);
    ClientResponse res;
    // The read may take in bytes beyond this response, and they stay in `buffer`. That is why the
    // caller passes one buffer per connection and reuses it for each exchange on it.
    co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
    co_return res;
  }

  // Reads until the server closes the connection; the error that ended the read.
  static Task<boost::system::error_code> read_until_closed(beast::tcp_stream& stream) {
    char scratch[256];
    for (;;) {
      // `as_tuple` turns the error into a value instead of an exception. An orderly close arrives
      // as `eof` and an abrupt one as a reset, and callers tell them apart.
      auto op = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      // The error is the only way out of the loop; data that arrives first is read and dropped.
      if (ec) co_return ec;
    }
  }
};

// Answers with "method|path|raw query|decoded pairs|x-test|body". For example, a bare GET of
// "/one" gives "GET|/one|||-|", where "-" marks the missing x-test field. "/missing" gives a 404
// chosen by the handler and "/boom" throws.
Task<Response> echo(Request req) {
  if (req.path == "/missing") co_return Response::text(404, "not found\n");
  // Thrown inside the coroutine, so the exception surfaces where the returned task is awaited, not
  // where `echo` is called.
  if (req.path == "/boom") throw std::runtime_error("handler exploded");
  std::string out = req.method + "|" + req.path + "|" + req.raw_query + "|";
  for (const auto& [k, v] : req.query) out += k + "=" + v + ";";
  out += "|" + std::string(req.headers.get("x-test").value_or("-"));
  out += "|" + req.body;
  Response r = Response::text(200, out);
  r.headers.add("X-Served", "yes");
  co_return r;
}

TEST_F(HttpServerTest, PlainRequest) {
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    auto stream = co_await connect(ep);
    beast::flat_buffer buffer;
    // The target exercises each decoding rule at once: "%20" in the path, '+' as a space in the
    // query, a key without '=' and an escaped slash in a value. The raw query must come through
    // with none of that applied.
    auto req = make_request(bhttp::verb::post, "/echo/a%20b?q=hello+world&flag&x=%2F", "payload");
    // Sent in upper case while `echo` looks up "x-test", so the lookup must ignore case on a field
    // that came over the wire.
    req.set("X-TEST", "shouted");
    auto res = co_await exchange(stream, buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "POST|/echo/a b|q=hello+world&flag&x=%2F|q=hello world;flag=;x=/;|shouted|payload");
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["x-served"], "yes");
  });
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    auto stream = co_await connect(ep);
    // Shared by all exchanges on this connection, since bytes read past one response belong to the
    // next.
    beast::flat_buffer buffer;
    for (const char* path : {"/one", "/two", "/missing"}) {
      auto req = make_request(bhttp::verb::get, path);
      auto res = co_await exchange(stream, buffer, req);
      // Holds for the 404 as well: an error status chosen by the handler does not end the
      // connection.
      EXPECT_TRUE(res.keep_alive()) << path;
      if (std::string_view(path) == "/missing") {
        EXPECT_EQ(res.result_int(), 404u);  // the handler's own status
        EXPECT_EQ(res.body(), "not found\n");
      } else {
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(res.body(), std::string("GET|") + path + "|||-|");
      }
    }
    // A request asking to close gets its answer, then the server closes.
    auto req = make_request(bhttp::verb::get, "/last");
    // HTTP/1.1 connections persist by default, so this adds "Connection: close" to the request.
    req.keep_alive(false);
    auto res = co_await exchange(stream, buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_FALSE(res.keep_alive());
    auto ec = co_await read_until_closed(stream);
    // Exactly `eof`, not a reset: the server must close in an orderly way after its last answer.
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST_F(HttpServerTest, BodyLimit) {
  struct Case {
    std::size_t body_size;
    unsigned want_status;
  };
  // The limit is inclusive: with 1024 allowed, 1024 bytes pass and 1025 are refused.
  const std::vector<Case> cases = {{0, 200}, {1024, 200}, {1025, 413}, {5000, 413}};
  ServerOptions opt;
  opt.body_limit = 1024;
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    for (const auto& c : cases) {
      // Each case needs a new connection because a 413 closes the one it was sent on.
      auto stream = co_await connect(ep);
      beast::flat_buffer buffer;
      auto req = make_request(bhttp::verb::post, "/upload", std::string(c.body_size, 'x'));
      auto res = co_await exchange(stream, buffer, req);
      EXPECT_EQ(res.result_int(), c.want_status) << c.body_size;
      if (c.want_status == 413) {
        EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded") << c.body_size;
      }
    }
  });
}

TEST_F(HttpServerTest, BodyReadFailuresNameTheBuffering) {
  ServerOptions opt;
  opt.body_limit = 1024;
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    // A chunked body that grows past the limit, and one whose chunk size is not hexadecimal.
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"800\r\n" + std::string(0x800, 'x') + "\r\n0\r\n\r\n", 413u},
        {"zz\r\nabc\r\n0\r\n\r\n", 400u},
    };
    // The first case declares no total length, so its 0x800 = 2048 bytes can only be found to
    // exceed 1024 while chunks are being read. The second fails on the size line itself, as "zz"
    // is not a number.
    for (const auto& [chunks, want] : cases) {
      auto stream = co_await connect(ep);
      std::string wire =
          "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
      co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
      beast::flat_buffer buffer;
      ClientResponse res;
      co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), want);
      // Only the prefix is compared, because the rest of the text depends on why the read failed.
      EXPECT_TRUE(res.body().starts_with("Failed to buffer the request body: ")) << res.body();
    }
  });
}

TEST_F(HttpServerTest, DefaultBodyLimitIsSixteenMebibytes) {
  EXPECT_EQ(ServerOptions{}.body_limit, 16u * 1024 * 1024);
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    // Only the header is sent: a declared length over the limit is refused before any body.
    auto stream = co_await connect(ep);
    // 16777217 is 16 * 1024 * 1024 + 1, the smallest length over the default limit. Since no body
    // follows, an answer shows that the length field alone was enough to refuse it.
    std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    ClientResponse res;
    co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
    EXPECT_EQ(res.result_int(), 413u);
    EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
  });
}

TEST_F(HttpServerTest, ServerSentEventsStream) {
  auto handler = [](Request req) -> Task<Response> {
    // The producer runs after the handler has returned its response, so it must not refer to the
    // handler's locals; this one captures nothing.
    co_return Response::sse([](StreamWriter& w) -> Task<void> {
      for (int i = 1; i <= 3; ++i) {
        bool ok = co_await w.write("data: event " + std::to_string(i) + "\n\n");
        EXPECT_TRUE(ok);
      }
      // In chunked encoding a chunk of length zero marks the end of the body, so passing an empty
      // write through to the wire would cut the stream short.
      EXPECT_TRUE(co_await w.write(""));  // an empty write sends nothing and ends nothing
    });
  };
  with_server(handler, {}, [](tcp::endpoint ep) -> Task<void> {
    auto stream = co_await connect(ep);
    beast::flat_buffer buffer;
    auto req = make_request(bhttp::verb::get, "/events");
    auto res = co_await exchange(stream, buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.chunked());
    EXPECT_EQ(res[bhttp::field::content_type], "text/event-stream");
    EXPECT_EQ(res[bhttp::field::cache_control], "no-cache");
    // Beast removes the chunk framing while reading, so the body is the three events joined
    // together.
    EXPECT_EQ(res.body(), "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n");
    // The connection stays usable after a finished stream.
    auto again = make_request(bhttp::verb::get, "/events");
    auto res2 = co_await exchange(stream, buffer, again);
    // A second full response also shows that the first stream was terminated properly: leftover or
    // missing framing would break this read.
    EXPECT_EQ(res2.body(), res.body());
  });
}

TEST_F(HttpServerTest, SseWriteFailsOnceTheClientIsGone) {
  // Cancelled by the producer to tell the client coroutine that the failed write was seen. It
  // belongs to the test body, so it outlives both the handler and the stream callback that refer
  // to it.
  CancellationToken gone_seen;
  auto handler = [&](Request req) -> Task<Response> {
    co_return Response::sse([&](StreamWriter& w) -> Task<void> {
      // Writes without end until one fails. The first writes after the client has gone may still
      // succeed, so no fixed number of them is expected.
      while (co_await w.write("data: tick\n\n")) {
        co_await platform::testing::yield_now();
      }
      EXPECT_TRUE(w.is_closed());
      EXPECT_FALSE(co_await w.write("data: more\n\n"));
      // Comes after the two checks, because the client may finish and the server be aborted as
      // soon as the token is cancelled.
      gone_seen.cancel();
    });
  };
  with_server(handler, {}, [&](tcp::endpoint ep) -> Task<void> {
    {
      auto stream = co_await connect(ep);
      auto req = make_request(bhttp::verb::get, "/events");
      co_await bhttp::async_write(stream, req, asio::use_awaitable);
      beast::flat_buffer buffer;
      bhttp::response_parser<bhttp::empty_body> head;
      // Reads the head only. The body never ends, so reading a whole response here would not
      // complete.
      co_await bhttp::async_read_header(stream, buffer, head, asio::use_awaitable);
      EXPECT_EQ(head.get().result_int(), 200u);
      boost::system::error_code ignored;
      // With linger on and a timeout of zero, closing sends a reset instead of an orderly end. The
      // server's writes then fail, where after a normal close it could take the client for one
      // that had merely stopped sending.
      stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);  // reset
      stream.close();
    }
    // Completes only when the producer saw a failed write.
    co_await gone_seen.cancelled();
  });
}

TEST_F(HttpServerTest, HandlerExceptionEndsOnlyThatConnection) {
  // Captures the log so that the exception's text can be looked for once serving has stopped.
  orvane::log::capture_for_tests(true);
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    // Opened before the failing request and used after it, so it spans the whole life of the
    // connection that fails.
    auto other = co_await connect(ep);  // an open connection that must survive
    beast::flat_buffer other_buffer;
    {
      auto stream = co_await connect(ep);
      beast::flat_buffer buffer;
      auto req = make_request(bhttp::verb::get, "/boom");
      auto res = co_await exchange(stream, buffer, req);
      EXPECT_EQ(res.result_int(), 500u);
      EXPECT_FALSE(res.keep_alive());
      // The client sees 500 first and then an orderly close, so the error answer is delivered in
      // full.
      EXPECT_EQ(co_await read_until_closed(stream), asio::error::eof);
    }
    auto req = make_request(bhttp::verb::get, "/still-here");
    auto res = co_await exchange(other, other_buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
  });
  // The exception's message must reach the log.
  EXPECT_NE(orvane::log::take_captured().find("handler exploded"), std::string::npos);
  orvane::log::capture_for_tests(false);
}

TEST_F(HttpServerTest, MalformedRequestGets400) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // The first two are broken as HTTP messages. The third is the form clients send to proxies, with
  // scheme and host in the target, and it must get 400 as well.
  const std::vector<Case> cases = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"absolute-form target", "GET http://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  with_server(echo, {}, [&](tcp::endpoint ep) -> Task<void> {
    for (const auto& c : cases) {
      // A connection for each case, so one malformed request cannot affect how the next is read.
      auto stream = co_await connect(ep);
      co_await asio::async_write(stream, asio::buffer(c.wire), asio::use_awaitable);
      beast::flat_buffer buffer;
      ClientResponse res;
      co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), 400u) << c.name;
    }
  });
}

TEST_F(HttpServerTest, IdleConnectionIsClosed) {
  ServerOptions opt;
  opt.idle_timeout = std::chrono::milliseconds(20);
  with_server(echo, opt, [](tcp::endpoint ep) -> Task<void> {
    auto stream = co_await connect(ep);
    // Nothing is sent; the server gives up on the connection and closes it.
    auto ec = co_await read_until_closed(stream);
    // Either ending shows that the server gave up; the test does not depend on how the socket was
    // shut.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  });
}

// ---------------------------------------------------------------------------------------------
// Limits, the head hook, 100-continue, HTTP/1.0 streams, raw paths, descriptor exhaustion

// Writes `wire` on a fresh connection and reads one response (at most 10 s).
Task<ClientResponse> raw_exchange(tcp::endpoint ep, std::string wire) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(ep, asio::use_awaitable);
  // The deadline counts from this call and covers the write and the read together, so a server
  // that never answers fails the test instead of hanging it.
  stream.expires_after(std::chrono::seconds(10));
  co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
  beast::flat_buffer buffer;
  ClientResponse res;
  auto op = bhttp::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  // Status 0 matches no expected status, so a failed read shows up in the caller's check along
  // with the name of its case instead of as an exception.
  if (ec) res.result(0);
  co_return res;
}

TEST_F(HttpServerTest, HeadAndBufferLimits) {
  struct Case {
    const char* name;
    std::string wire;
    unsigned want_status;
  };
  // 20 KiB, above the default 16 KiB head limit with a single field. The passing case pads with 12
  // KiB and stays below it.
  const std::string big_header(20 * 1024, 'h');
  const std::vector<Case> cases = {
      {"head just under the limit",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(12 * 1024, 'p') + "\r\n\r\n", 200},
      {"one header over the head limit", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\n\r\n",
       431},
      {"many small headers over the head limit",
       [] {
         std::string w = "GET /ok HTTP/1.1\r\nHost: x\r\n";
         // No single field is large here, only their sum. Each line takes 8 bytes plus the digits
         // of `i`, so 2000 lines make 16000 + 6890 = 22890 bytes, over the limit of 16384.
         for (int i = 0; i < 2000; ++i) w += "X-F" + std::to_string(i) + ": v\r\n";
         return w + "\r\n";
       }(),
       431},
      // A chunk-size line whose extension never ends: refused once the read buffer is full,
      // instead of buffering for ever.
      {"endless chunk extension",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" +
           std::string(200 * 1024, 'e'),
       400},
      {"chunked body within the limits",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n", 200},
  };
  // Runs with default options, so the endless extension of 200 KiB is measured against a read
  // buffer of 64 KiB.
  with_server(echo, {}, [&](tcp::endpoint ep) -> Task<void> {
    for (const auto& c : cases) {
      auto res = co_await raw_exchange(ep, c.wire);
      EXPECT_EQ(res.result_int(), c.want_status) << c.name;
      if (c.want_status != 200) {
        // After a refusal the rest of the request may still be on its way, so the connection
        // cannot be used for another one.
        EXPECT_FALSE(res.keep_alive()) << c.name;
      }
    }
  });
}

TEST_F(HttpServerTest, HeadHookRefusesWithoutReadingTheBody) {
  // Atomic because the handler runs on the server's connections while the client coroutine reads
  // the count, possibly on another thread.
  std::atomic<int> handled{0};
  ServerOptions opt;
  opt.on_head = [](const Request& head) -> std::optional<Response> {
    // The hook decides on the head alone: a response here replaces the handler's, and `nullopt`
    // lets the request go on to its body.
    if (head.headers.get("x-forbid")) return Response::json(403, R"({"error":"forbidden"})");
    return std::nullopt;
  };
  auto handler = [&](Request req) -> Task<Response> {
    ++handled;
    co_return Response::text(200, "body=" + std::to_string(req.body.size()));
  };
  with_server(handler, opt, [&](tcp::endpoint ep) -> Task<void> {
    // 16 MiB declared, nothing of it sent: the reply comes at once and the handler never runs.
    auto refused = co_await raw_exchange(
        ep, "PUT /cfg HTTP/1.1\r\nHost: x\r\nX-Forbid: 1\r\nContent-Length: 16777216\r\n\r\n");
    // The declared 16777216 bytes equal the default body limit, so the limit would let them
    // through and the 403 can come only from the hook.
    EXPECT_EQ(refused.result_int(), 403u);
    EXPECT_EQ(refused.body(), R"({"error":"forbidden"})");
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_EQ(handled.load(), 0);
    auto passed = co_await raw_exchange(ep, "PUT /cfg HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(passed.result_int(), 200u);
    EXPECT_EQ(passed.body(), "body=3");
    // Exactly one call in total: the accepted request reached the handler and the refused one did
    // not.
    EXPECT_EQ(handled.load(), 1);
  });
}

TEST_F(HttpServerTest, ExpectContinue) {
  ServerOptions opt;
  // Small enough for the 5000-byte case below to break the limit, while the 5-byte cases stay
  // within it.
  opt.body_limit = 1024;
  opt.on_head = [](const Request& head) -> std::optional<Response> {
    if (head.path == "/refused") return Response::text(403, "no\n");
    return std::nullopt;
  };
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    {
      // Let through: "100 Continue" first, then the final answer to the body sent after it.
      auto stream = co_await connect(ep);
      stream.expires_after(std::chrono::seconds(10));
      std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
      beast::flat_buffer buffer;
      // The interim answer has a head and no body, so it gets its own header-only parser. The
      // final answer is then read through the same `buffer`, which may already hold bytes that
      // follow the interim one.
      bhttp::response_parser<bhttp::empty_body> interim;
      co_await bhttp::async_read_header(stream, buffer, interim, asio::use_awaitable);
      EXPECT_EQ(interim.get().result_int(), 100u);
      // The temporary string lives until the whole `co_await` expression ends, so the buffer
      // pointing into it stays valid during the write.
      co_await asio::async_write(stream, asio::buffer(std::string("hello")), asio::use_awaitable);
      ClientResponse res;
      co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res.body(), "POST|/up|||-|hello");
    }
    // Refused by the hook or by the body limit: the final status at once, no "100 Continue".
    for (auto [target, length, want] : {std::tuple{"/refused", 5, 403u}, std::tuple{"/up", 5000, 413u}}) {
      auto res =
          co_await raw_exchange(ep, std::string("POST ") + target +
                                        " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                                        std::to_string(length) + "\r\n\r\n");
      // `raw_exchange` returns the first response on the wire, so a "100 Continue" sent before the
      // refusal would show up here as 100.
      EXPECT_EQ(res.result_int(), want) << target;
    }
  });
}

TEST_F(HttpServerTest, StreamToHttp10ClientIsNotChunked) {
  auto handler = [](Request req) -> Task<Response> {
    co_return Response::sse([](StreamWriter& w) -> Task<void> {
      for (int i = 1; i <= 2; ++i) co_await w.write("data: event " + std::to_string(i) + "\n\n");
    });
  };
  with_server(handler, {}, [](tcp::endpoint ep) -> Task<void> {
    // The same handler serves both versions, so the framing depends only on the request's version.
    for (unsigned minor : {0u, 1u}) {
      auto stream = co_await connect(ep);
      stream.expires_after(std::chrono::seconds(10));
      std::string req = "GET /events HTTP/1." + std::to_string(minor) + "\r\nHost: x\r\n";
      // Without this the HTTP/1.1 connection would stay open for more requests and the loop below
      // would wait for an end that does not come. The HTTP/1.0 stream ends by closing in any case.
      if (minor == 1) req += "Connection: close\r\n";
      req += "\r\n";
      co_await asio::async_write(stream, asio::buffer(req), asio::use_awaitable);
      // Collected as raw bytes because a Beast response would hide the very framing being checked.
      std::string wire;
      char scratch[512];
      for (;;) {
        auto op = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(op);
        // Appended before the error is looked at, so bytes delivered together with the end of the
        // stream are not lost.
        wire.append(scratch, n);
        if (ec) break;
      }
      const bool chunked = wire.find("Transfer-Encoding: chunked") != std::string::npos;
      if (minor == 0) {
        EXPECT_FALSE(chunked) << wire;
        // The events follow the blank line directly, with no chunk sizes between them.
        EXPECT_TRUE(wire.ends_with("\r\n\r\ndata: event 1\n\ndata: event 2\n\n")) << wire;
      } else {
        EXPECT_TRUE(chunked) << wire;
        // A chunk of size zero followed by a blank line ends a chunked body.
        EXPECT_TRUE(wire.ends_with("0\r\n\r\n")) << wire;
      }
    }
  });
}

TEST_F(HttpServerTest, RawPathKeepsEscapedSlashes) {
  auto handler = [](Request req) -> Task<Response> {
    // Returns both forms side by side. For "a%2Fb" the raw path keeps one segment while the
    // decoded one shows two, and the query appears in neither.
    co_return Response::text(200, req.raw_path + "|" + req.path);
  };
  with_server(handler, {}, [](tcp::endpoint ep) -> Task<void> {
    struct Case {
      const char* target;
      const char* want;
    } cases[] = {
        {"/api/repos/a%2Fb/status", "/api/repos/a%2Fb/status|/api/repos/a/b/status"},
        {"/api/repos/QzovV29yay9BcHA/index?remove_repo=1",
         "/api/repos/QzovV29yay9BcHA/index|/api/repos/QzovV29yay9BcHA/index"},
        {"/x%20y", "/x%20y|/x y"},
    };
    for (const auto& c : cases) {
      auto res = co_await raw_exchange(ep, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(res.body(), c.want) << c.target;
    }
  });
}

// Polls `done` until it holds, for at most 10 s; whether it held.
Task<bool> eventually(std::function<bool()> done) {
  // 2000 rounds of 5 ms make up the 10 seconds. The check comes before the sleep, so a condition
  // that already holds costs no delay.
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  co_return done();
}

TEST_F(HttpServerTest, BodyBudgetIsSharedByConnections) {
  ServerOptions opt;
  opt.body_budget = std::make_shared<BodyBudget>(1000);
  // A second owner of the same budget, through which the test watches the bytes held while the
  // server works with its own copy of the options.
  auto budget = opt.body_budget;
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    // A has sent 800 bytes of a 900-byte body: those 800 are held while the rest is awaited.
    auto a = co_await connect(ep);
    a.expires_after(std::chrono::seconds(10));
    std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + std::string(800, 'a');
    co_await asio::async_write(a, asio::buffer(head), asio::use_awaitable);
    // Polled because the write completing on the client does not mean that the server has read the
    // bytes yet.
    auto held = eventually([&] { return budget->in_use() == 800; });
    EXPECT_TRUE(co_await std::move(held)) << "held " << budget->in_use();
    // With 800 of 1000 bytes held, 200 are left: 300 do not fit and 150 do. The chunk size "12c"
    // is hexadecimal for 300, a body whose total is not announced ahead.
    struct Case {
      const char* name;
      std::string wire;
      unsigned want;
    } cases[] = {
        {"body longer than what is left",
         "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'b'), 503},
        {"body within what is left",
         "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'b'), 200},
        {"chunked body growing past what is left",
         "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" + std::string(300, 'c') +
             "\r\n0\r\n\r\n",
         503},
    };
    for (const auto& c : cases) {
      auto res = co_await raw_exchange(ep, c.wire);
      EXPECT_EQ(res.result_int(), c.want) << c.name;
    }
    // A finishes; its bytes come back to the budget once it has been answered.
    std::string rest(100, 'a');
    // These 100 bytes complete the body at 900, which the budget can hold only if the cases above
    // gave back what they took.
    co_await asio::async_write(a, asio::buffer(rest), asio::use_awaitable);
    beast::flat_buffer buffer;
    ClientResponse res;
    co_await bhttp::async_read(a, buffer, res, asio::use_awaitable);
    EXPECT_EQ(res.result_int(), 200u);
    // 900 bytes fit only if the first client's 900 have been returned, since both together would
    // exceed 1000.
    auto after = co_await raw_exchange(
        ep, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + std::string(900, 'b'));
    EXPECT_EQ(after.result_int(), 200u);
    // Checked without polling, so the bytes must be back in the budget before the client can have
    // read the reply.
    EXPECT_EQ(budget->in_use(), 0u);
  });
}

TEST_F(HttpServerTest, SlowBodiesHoldOnlyWhatHasArrived) {
  ServerOptions opt;
  opt.body_budget = std::make_shared<BodyBudget>(1000);
  auto budget = opt.body_budget;
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    // Eight clients each declare 800 bytes, far more than the budget holds together, and send one.
    std::vector<beast::tcp_stream> slow;
    // Eight declared bodies of 800 bytes come to 6400. Reserving declared lengths would exhaust
    // the budget of 1000 at the second client.
    for (int i = 0; i < 8; ++i) {
      slow.push_back(co_await connect(ep));
      slow.back().expires_after(std::chrono::seconds(10));
      // The final "s" after the blank line is the first byte of the body, so each connection holds
      // exactly one byte.
      std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\ns";
      co_await asio::async_write(slow.back(), asio::buffer(head), asio::use_awaitable);
    }
    auto all_read = eventually([&] { return budget->in_use() >= 8; });
    EXPECT_TRUE(co_await std::move(all_read));
    // The poll above stops at 8 or more; this check rules out more than one byte for any client.
    EXPECT_EQ(budget->in_use(), 8u);
    // Another body that fits beside the bytes that did arrive is served.
    auto other = co_await raw_exchange(
        ep, "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + std::string(900, 'o'));
    EXPECT_EQ(other.result_int(), 200u);
    // The length of the echoed prefix plus the body, so all 900 bytes must have reached the
    // handler.
    EXPECT_EQ(other.body().size(), std::string("POST|/other|||-|").size() + 900);
    // A slow body that completes is served as well.
    std::string rest(799, 's');
    // With the one byte already sent, 799 more complete the declared 800.
    co_await asio::async_write(slow.front(), asio::buffer(rest), asio::use_awaitable);
    beast::flat_buffer buffer;
    ClientResponse done;
    co_await bhttp::async_read(slow.front(), buffer, done, asio::use_awaitable);
    EXPECT_EQ(done.result_int(), 200u);
    EXPECT_EQ(done.body(), "POST|/slow|||-|" + std::string(800, 's'));
    // Clients that give up hand back what they held.
    slow.clear();
    auto released = eventually([&] { return budget->in_use() == 0; });
    EXPECT_TRUE(co_await std::move(released)) << "still held " << budget->in_use();
  });
}

TEST_F(HttpServerTest, HeadAnswersCarryNoBody) {
  // Counts how often the stream callback ran; for HEAD requests it must stay at zero.
  std::atomic<int> streams_started{0};
  ServerOptions opt;
  opt.on_head = [](const Request& head) -> std::optional<Response> {
    if (head.path == "/refused") return Response::json(403, R"({"error":"forbidden"})");
    return std::nullopt;
  };
  auto handler = [&](Request req) -> Task<Response> {
    if (req.path == "/events") {
      // The callback outlives the handler's coroutine, so it may use `streams_started`, which
      // belongs to the test, but not `req`.
      co_return Response::sse([&](StreamWriter& w) -> Task<void> {
        ++streams_started;
        co_await w.write("data: x\n\n");
      });
    }
    if (req.path == "/empty") co_return Response::text(204, "");
    // The remaining paths go to `echo`, so "/missing" and "/boom" behave as they do there.
    // Awaiting it here lets the exception for "/boom" pass on through this handler.
    auto echoed = echo(std::move(req));
    co_return co_await std::move(echoed);
  };
  // Each length is that of the body a GET-style answer would carry: "HEAD|/page|||-|" has 15
  // characters, "not found\n" has 10 and the refusal's JSON has 21.
  struct Case {
    const char* target;
    unsigned want_status;
    const char* want_length;  // the Content-Length stated, or nullptr for none
    bool next_served;         // whether a request after it on the connection is answered
  } cases[] = {
      {"/page", 200, "15", true},       // "HEAD|/page|||-|"
      {"/missing", 404, "10", true},    // the handler's "not found\n"
      {"/boom", 500, "22", false},      // the handler threw: the connection ends
      {"/events", 200, nullptr, true},  // a stream: no length, and never produced
      {"/empty", 204, nullptr, true},   // a status without a body states no length
      {"/refused", 403, "21", false},   // the head hook's refusal ends the connection
  };
  with_server(handler, opt, [&](tcp::endpoint ep) -> Task<void> {
    for (const auto& c : cases) {
      // The HEAD and a GET after it on one keep-alive connection, read to the end.
      auto stream = co_await connect(ep);
      stream.expires_after(std::chrono::seconds(10));
      std::string wire =
          std::string("HEAD ") + c.target +
          " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      // Both requests go out in one write. If the server sent any body after the HEAD answer, its
      // bytes would land in front of the second answer.
      co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
      std::string got;
      char scratch[512];
      for (;;) {
        auto op = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(op);
        got.append(scratch, n);
        // The GET asks to close and the failing cases close by themselves, so each connection
        // comes to an end.
        if (ec) break;
      }
      const auto head_end = got.find("\r\n\r\n");
      EXPECT_NE(head_end, std::string::npos) << c.target << ": " << got;
      // Skips the rest of this case by hand, since a fatal assertion cannot be used in a coroutine
      // and the offsets below need a real position.
      if (head_end == std::string::npos) continue;
      // Keeps the line break of the last field, so the search for the end of the Content-Length
      // value succeeds even if that field comes last. The 4 on the next line skips the whole
      // blank-line separator.
      const std::string head = got.substr(0, head_end + 2);
      const std::string after = got.substr(head_end + 4);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.want_status) + " "))
          << c.target << ": " << head;
      const std::string length_field = "Content-Length: ";
      const auto at = head.find(length_field);
      if (c.want_length) {
        EXPECT_NE(at, std::string::npos) << c.target << ": " << head;
        if (at != std::string::npos) {
          const auto from = at + length_field.size();
          EXPECT_EQ(head.substr(from, head.find("\r\n", from) - from), c.want_length) << c.target;
        }
      } else {
        EXPECT_EQ(at, std::string::npos) << c.target << ": " << head;
      }
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << c.target << ": " << head;
      if (c.next_served) {
        // Nothing of a body sits between the two answers.
        EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK\r\n")) << c.target << ": " << after;
        EXPECT_TRUE(after.ends_with("\r\n\r\nGET|/next|||-|")) << c.target << ": " << after;
      } else {
        // The second request was already sent, so an empty remainder shows that the server ended
        // the connection without answering it.
        EXPECT_EQ(after, "") << c.target;
      }
    }
  });
  // Read after `with_server` has returned, when all cases have been answered.
  EXPECT_EQ(streams_started.load(), 0) << "a HEAD ran the stream's producer";
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  std::atomic<int> handled{0};
  ServerOptions opt;
  // `first` and `second` send nothing but still take both slots, because a slot belongs to a
  // connection and not to a request.
  opt.max_connections = 2;
  auto handler = [&](Request req) -> Task<Response> {
    ++handled;
    co_return Response::text(200, "ok");
  };
  with_server(handler, opt, [&](tcp::endpoint ep) -> Task<void> {
    auto first = co_await connect(ep);
    auto second = co_await connect(ep);
    auto third = co_await connect(ep);  // completed by the kernel, not yet accepted
    third.expires_after(std::chrono::seconds(10));
    auto req = make_request(bhttp::verb::get, "/third");
    // Succeeds although the server has not accepted the connection: the kernel holds the bytes
    // until it does.
    co_await bhttp::async_write(third, req, asio::use_awaitable);
    // Gives a server that ignored the cap time to answer, so the zero below means something.
    co_await sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handled.load(), 0) << "served beyond the cap";
    // Frees one slot. The waiting connection must then be accepted, and the request it sent
    // earlier answered.
    first.close();
    beast::flat_buffer buffer;
    ClientResponse res;
    co_await bhttp::async_read(third, buffer, res, asio::use_awaitable);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(handled.load(), 1);
  });
}

TEST_F(HttpServerTest, AcceptingSurvivesDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime tests whether memory is readable through a pipe of its own, which needs
  // two free descriptors: with none left, UBSan's type check reads every object as having an
  // invalid vptr and stops the program. The plain build runs this test.
  GTEST_SKIP() << "the sanitizers need free descriptors, which this test takes away on purpose";
#endif
  orvane::log::capture_for_tests(true);
  // The descriptor limit belongs to the whole process, so the original is kept and restored after
  // serving ends.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ServerOptions opt;
  opt.max_connections = 1000;  // above the descriptor limit: the cap does not protect here
  // Shortens the longest pause between accept attempts, so the server recovers soon after
  // descriptors are freed again.
  opt.accept_backoff_max = std::chrono::milliseconds(20);
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Client sockets exist before descriptors run out; connecting needs no new descriptor.
    std::vector<beast::tcp_stream> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(ex);
      // Opening creates the descriptor now; by the time of `async_connect` there would be none
      // left for it.
      clients.back().socket().open(tcp::v4());
    }
    std::size_t open_now = 0;
    // The directory iterator holds a descriptor of its own, which may be counted too. The count
    // need not be exact, as 64 are added to it.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    struct rlimit low = saved;
    // Lowers only the soft limit, to just above what is open, so few duplicates are needed to
    // reach it. The minimum keeps it from rising above the saved value.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open_now + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> fillers;
    for (;;) {
      int fd = ::dup(0);
      // The expected way out: `dup` fails once no descriptor is left. The size check below only
      // bounds the loop should that not happen.
      if (fd < 0) break;
      fillers.push_back(fd);
      if (fillers.size() > 100000) break;
    }
    for (auto& c : clients) {
      // The kernel completes the connection in the listen backlog, so this works while the server
      // has no descriptor to accept with.
      co_await c.async_connect(ep, asio::use_awaitable);
      c.expires_after(std::chrono::seconds(10));
      auto req = make_request(bhttp::verb::get, "/after");
      co_await bhttp::async_write(c, req, asio::use_awaitable);
    }
    co_await sleep_for(std::chrono::milliseconds(100));  // the server meets EMFILE meanwhile
    // Gives the descriptors back. The server has to pick up accepting by itself, with nothing else
    // to prompt it.
    for (int fd : fillers) ::close(fd);
    for (auto& c : clients) {
      beast::flat_buffer buffer;
      ClientResponse res;
      auto op = bhttp::async_read(c, buffer, res, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      // All three clients that waited through the shortage must be answered, not just the first.
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), 200u);
    }
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The pause must be reported in the log, which also shows that the shortage really occurred.
  EXPECT_NE(orvane::log::take_captured().find("accepting connections paused"), std::string::npos);
  orvane::log::capture_for_tests(false);
}

TEST(DescriptorLimit, RaisedToTheHardLimitAndTheCapStaysBelowIt) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The test lowers the soft limit to 300 and expects it to rise again, which needs a finite hard
  // limit clearly above that.
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 512) GTEST_SKIP() << "hard limit unsuitable";
  struct rlimit lowered = lim;
  lowered.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // 300 * 3 / 4 is 225 and 300 - 256 is 44, so here the reserve of 256 descriptors decides.
  EXPECT_EQ(default_max_connections(), 44u);  // min(300 * 3 / 4, 300 - 256)
  EXPECT_EQ(raise_descriptor_limit(), lim.rlim_max);
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // Reads the limit back from the system, so the returned value is not simply taken at its word.
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_LT(default_max_connections(), now.rlim_cur);
  // Below 256 there is nothing to subtract the reserve from, so only the three-quarters rule
  // applies: 16 * 3 / 4 = 12, still above the floor of 8.
  lowered.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(default_max_connections(), 12u);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
}  // namespace orvane::platform::http
