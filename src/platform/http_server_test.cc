#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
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
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: the text must be refused
  };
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
    SCOPED_TRACE(c.text);
    auto ep = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      ASSERT_FALSE(ep.has_value()) << format_endpoint(*ep);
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
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"100%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"", false, ""},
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
  h.add("x-multi", "2");
  EXPECT_EQ(h.get("content-type"), std::optional<std::string_view>("text/plain"));
  EXPECT_EQ(h.get("CONTENT-TYPE"), std::optional<std::string_view>("text/plain"));
  EXPECT_EQ(h.get("missing"), std::nullopt);
  EXPECT_EQ(h.get_all("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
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
  void with_server(Handler handler, ServerOptions opt,
                   std::function<Task<void>(tcp::endpoint)> client) {
    run([&]() -> Task<void> {
      tcp::acceptor acceptor(ex(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::endpoint ep = acceptor.local_endpoint();
      AbortHandle server = spawn_abortable(ex(), serve(acceptor, handler, opt));
      auto body = client(ep);
      co_await std::move(body);
      EXPECT_FALSE(server.is_finished());  // serving never ends by itself
      server.abort();
      co_await server.wait();
    }());
  }

  static Task<beast::tcp_stream> connect(tcp::endpoint ep) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(ep, asio::use_awaitable);
    co_return stream;
  }

  static bhttp::request<bhttp::string_body> make_request(bhttp::verb verb, std::string target,
                                                         std::string body = "") {
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }

  static Task<ClientResponse> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       bhttp::request<bhttp::string_body>& req) {
    co_await bhttp::async_write(stream, req, asio::use_awaitable);
    ClientResponse res;
    co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
    co_return res;
  }

  // Reads until the server closes the connection; the error that ended the read.
  static Task<boost::system::error_code> read_until_closed(beast::tcp_stream& stream) {
    char scratch[256];
    for (;;) {
      auto op = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      if (ec) co_return ec;
    }
  }
};

Task<Response> echo(Request req) {
  if (req.path == "/missing") co_return Response::text(404, "not found\n");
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
    auto req = make_request(bhttp::verb::post, "/echo/a%20b?q=hello+world&flag&x=%2F", "payload");
    req.set("X-TEST", "shouted");
    auto res = co_await exchange(stream, buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(),
              "POST|/echo/a b|q=hello+world&flag&x=%2F|q=hello world;flag=;x=/;|shouted|payload");
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["x-served"], "yes");
  });
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    auto stream = co_await connect(ep);
    beast::flat_buffer buffer;
    for (const char* path : {"/one", "/two", "/missing"}) {
      auto req = make_request(bhttp::verb::get, path);
      auto res = co_await exchange(stream, buffer, req);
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
    req.keep_alive(false);
    auto res = co_await exchange(stream, buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_FALSE(res.keep_alive());
    auto ec = co_await read_until_closed(stream);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST_F(HttpServerTest, BodyLimit) {
  struct Case {
    std::size_t body_size;
    unsigned want_status;
  };
  const std::vector<Case> cases = {{0, 200}, {1024, 200}, {1025, 413}, {5000, 413}};
  ServerOptions opt;
  opt.body_limit = 1024;
  with_server(echo, opt, [&](tcp::endpoint ep) -> Task<void> {
    for (const auto& c : cases) {
      auto stream = co_await connect(ep);
      beast::flat_buffer buffer;
      auto req = make_request(bhttp::verb::post, "/upload", std::string(c.body_size, 'x'));
      auto res = co_await exchange(stream, buffer, req);
      EXPECT_EQ(res.result_int(), c.want_status) << c.body_size;
    }
  });
}

TEST_F(HttpServerTest, DefaultBodyLimitIsSixteenMebibytes) {
  EXPECT_EQ(ServerOptions{}.body_limit, 16u * 1024 * 1024);
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    // Only the header is sent: a declared length over the limit is refused before any body.
    auto stream = co_await connect(ep);
    std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buffer;
    ClientResponse res;
    co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
    EXPECT_EQ(res.result_int(), 413u);
  });
}

TEST_F(HttpServerTest, ServerSentEventsStream) {
  auto handler = [](Request req) -> Task<Response> {
    co_return Response::sse([](SseWriter& w) -> Task<void> {
      for (int i = 1; i <= 3; ++i) {
        bool ok = co_await w.write("data: event " + std::to_string(i) + "\n\n");
        EXPECT_TRUE(ok);
      }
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
    EXPECT_EQ(res.body(), "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n");
    // The connection stays usable after a finished stream.
    auto again = make_request(bhttp::verb::get, "/events");
    auto res2 = co_await exchange(stream, buffer, again);
    EXPECT_EQ(res2.body(), res.body());
  });
}

TEST_F(HttpServerTest, SseWriteFailsOnceTheClientIsGone) {
  CancellationToken gone_seen;
  auto handler = [&](Request req) -> Task<Response> {
    co_return Response::sse([&](SseWriter& w) -> Task<void> {
      while (co_await w.write("data: tick\n\n")) {
        co_await platform::testing::yield_now();
      }
      EXPECT_TRUE(w.is_closed());
      EXPECT_FALSE(co_await w.write("data: more\n\n"));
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
      co_await bhttp::async_read_header(stream, buffer, head, asio::use_awaitable);
      EXPECT_EQ(head.get().result_int(), 200u);
      boost::system::error_code ignored;
      stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);  // reset
      stream.close();
    }
    // Completes only when the producer saw a failed write.
    co_await gone_seen.cancelled();
  });
}

TEST_F(HttpServerTest, HandlerExceptionEndsOnlyThatConnection) {
  orvane::log::capture_for_tests(true);
  with_server(echo, {}, [](tcp::endpoint ep) -> Task<void> {
    auto other = co_await connect(ep);  // an open connection that must survive
    beast::flat_buffer other_buffer;
    {
      auto stream = co_await connect(ep);
      beast::flat_buffer buffer;
      auto req = make_request(bhttp::verb::get, "/boom");
      auto res = co_await exchange(stream, buffer, req);
      EXPECT_EQ(res.result_int(), 500u);
      EXPECT_FALSE(res.keep_alive());
      EXPECT_EQ(co_await read_until_closed(stream), asio::error::eof);
    }
    auto req = make_request(bhttp::verb::get, "/still-here");
    auto res = co_await exchange(other, other_buffer, req);
    EXPECT_EQ(res.result_int(), 200u);
  });
  EXPECT_NE(orvane::log::take_captured().find("handler exploded"), std::string::npos);
  orvane::log::capture_for_tests(false);
}

TEST_F(HttpServerTest, MalformedRequestGets400) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"absolute-form target", "GET http://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  with_server(echo, {}, [&](tcp::endpoint ep) -> Task<void> {
    for (const auto& c : cases) {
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
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  });
}

}  // namespace
}  // namespace orvane::platform::http
