/*
 * Checks address parsing with a table, then the server over real loopback connections. The fixture
 * runs the accept loop on its own thread with an echoing handler, while the tests act as blocking
 * clients on the main thread, so framing, connection reuse and closing are observed from the
 * client's side. Expected bodies depend on the exact format the echo handler builds.
 */
#include "server/http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace orvane::server {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Accepted rows must format back to the same text, which checks parser and formatter against each
// other. Refused rows cover host names, missing brackets, incomplete addresses and bad ports, and
// share one error text.
TEST(SocketAddr, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  } cases[] = {
      {"127.0.0.1:6699", true, "127.0.0.1:6699"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:6699", true, "[::1]:6699"},
      {"[::]:80", true, "[::]:80"},
      {"localhost:6699", false, ""},
      {"::1:6699", false, ""},
      {"1.2.3.4:70000", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4", false, ""},
      {"[::1:6699", false, ""},
      {"1.2.3:80", false, ""},
      {"1.2.3.4:+80", false, ""},
  };
  for (const auto& c : cases) {
    auto ep = parse_socket_addr(c.text);
    EXPECT_EQ(ep.has_value(), c.ok) << c.text;
    if (ep) {
      EXPECT_EQ(format_endpoint(*ep), c.formatted);
    } else {
      EXPECT_EQ(ep.error(), "invalid socket address syntax");
    }
  }
}

// A server on a free loopback port answering with the request's method, path, query and body.
class ServerTest : public ::testing::Test {
 protected:
  // Order matters: the socket listens and port_ is read before the thread starts, so a test can
  // connect at once even if the accept loop has not run yet.
  void SetUp() override {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which local_endpoint() then reveals.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    HttpHandler handler = [](HttpRequest req) -> platform::Task<HttpResponse> {
      if (req.path == "/missing") co_return HttpResponse::json(404, R"({"error":"not found"})");
      HttpResponse r;
      r.headers.emplace_back("Content-Type", "text/plain");
      // The parts are joined by single spaces, so an empty body leaves two in a row: "GET /a b
      // ?x=1  P". A missing x-probe header would show as "-".
      r.body = req.method + " " + req.path + " ?" + req.query + " " + req.body + " " +
               std::string(req.header("x-probe").value_or("-"));
      co_return r;
    };
    // The small 1024-byte limit lets a test exceed it cheaply.
    asio::co_spawn(io_, serve(acceptor_, std::move(handler), ServeOptions{1024, std::chrono::seconds(5)}),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The accept loop never finishes by itself, so run() returns only once stopped; the join must
    // come before the members are destroyed.
    io_.stop();
    thread_.join();
  }

  asio::io_context io_;
  // Declared after io_ and therefore destroyed before it, as the acceptor needs its context.
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(ServerTest, KeepAliveRequestsAndErrors) {
  asio::io_context client_io;
  beast::tcp_stream stream(client_io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  beast::flat_buffer buf;
  struct Case {
    bhttp::verb method;
    const char* target;
    std::string body;
    unsigned status;
    std::string response;
  } cases[] = {
      {bhttp::verb::get, "/a%20b?x=1", "", 200, "GET /a b ?x=1  P"},
      {bhttp::verb::post, "/p", "payload", 200, "POST /p ? payload P"},
      {bhttp::verb::get, "/missing", "", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {  // one connection for all: keep-alive
    bhttp::request<bhttp::string_body> req{c.method, c.target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    // Sent as "X-Probe" but looked up as "x-probe" by the handler, so the "P" in the replies also
    // proves the case-insensitive lookup.
    req.set("X-Probe", "P");
    req.body() = c.body;
    req.prepare_payload();
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> resp;
    bhttp::read(stream, buf, resp);
    EXPECT_EQ(resp.result_int(), c.status) << c.target;
    EXPECT_EQ(resp.body(), c.response);
  }
  // A body over the limit gets 413 and the connection closes.
  bhttp::request<bhttp::string_body> big{bhttp::verb::post, "/p", 11};
  big.set(bhttp::field::host, "127.0.0.1");
  // 4096 bytes against the fixture's limit of 1024.
  big.body() = std::string(4096, 'x');
  big.prepare_payload();
  bhttp::write(stream, big);
  bhttp::response<bhttp::string_body> resp;
  bhttp::read(stream, buf, resp);
  EXPECT_EQ(resp.result_int(), 413u);
  beast::error_code ec;
  // Only the error code matters here. Closing a socket with unread request bytes can reach the
  // client as a reset instead of a clean end, so both are accepted.
  bhttp::read(stream, buf, resp, ec);
  EXPECT_TRUE(ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
      << ec.message();
}

// Uses a raw socket because Beast's request writer would produce a well-formed start line.
TEST_F(ServerTest, MalformedRequestGets400) {
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  std::string got;
  beast::error_code ec;
  char buf[512];
  // Reads until an error, which arrives when the server closes; the test thus also relies on the
  // connection ending after the 400.
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  // rfind with position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
}

}  // namespace
}  // namespace orvane::server
