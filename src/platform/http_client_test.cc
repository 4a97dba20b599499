/*
 * Runs the HTTP client end to end against loopback servers and checks the two text helpers through
 * tables. Most transfers go through run_send, which drives one coroutine on its own io_context
 * until it ends, so a test reads as synchronous code; the cancellation test runs its own loop
 * because it needs a signal slot and a timer beside the request. Most servers answer through a
 * handler lambda, while RawServer writes literal bytes for replies that break off.
 */
#include "platform/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <thread>

#include "tests/fakes/loopback_http_server.h"

namespace orvane::platform {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::LoopbackHttpServer;

// Blocks until the request has completed. The spawned coroutine counts as outstanding work, so
// `io.run()` does not return before `out` is filled, and the objects captured by reference outlive
// the coroutine.
Result<HttpResponse> run_send(const HttpClient& c, HttpRequest req) {
  asio::io_context io;
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await c.send(std::move(req))); },
                 asio::detached);
  io.run();
  return std::move(*out);
}

// With the default of 0 a request has no deadline, so a test that expects a time-out must pass
// one.
HttpClient client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  return *HttpClient::create({.total_timeout = timeout});
}

// The server reflects what it received: X-Test returns as X-Echo, and the body is the method, a
// space and the request body. An empty POST therefore yields "POST " with its trailing space.
TEST(HttpClient, SendsMethodHeadersAndBody) {
  LoopbackHttpServer server([](const FakeRequest& r) {
    return FakeResponse{201, {{"X-Echo", r.header("X-Test")}}, r.method + " " + r.body};
  });
  struct Case {
    std::string method;
    std::string body;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"POST", "{\"a\":1}", "POST {\"a\":1}"},
                                         {"GET", "", "GET "},
                                         {"PUT", "x", "PUT x"},
                                         {"POST", "", "POST "}}) {
    auto r = run_send(client(), {c.method, server.base_url() + "/p?q=1",
                                 {{"X-Test", "v1"}, {"Content-Type", "application/json"}}, c.body});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->header("x-echo"), "v1");
  }
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/p?q=1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for an interim reply;
  // none may reach the server here.
  EXPECT_EQ(reqs[0].header("Expect"), "");
}

// A 429 is a completed transfer, so the Result holds a response and the caller judges the status.
TEST(HttpClient, ErrorStatusesAreResponses) {
  LoopbackHttpServer server([](const FakeRequest&) { return FakeResponse{429, {}, "slow down"}; });
  auto r = run_send(client(), {"POST", server.base_url(), {}, "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "slow down");
}

TEST(HttpClient, TotalTimeout) {
  LoopbackHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, {}, "late", std::chrono::milliseconds(5000)};
  });
  auto r = run_send(client(std::chrono::milliseconds(200)), {"GET", server.base_url(), {}, ""});
  ASSERT_FALSE(r);
  // kUnavailable rather than kBodyRead: the limit struck before a response head arrived.
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  EXPECT_THAT(r.error().full(), ::testing::HasSubstr("timed out"));
}

// The first three URLs are refused for their scheme or for having none. The last is well formed
// and fails only on connecting, which is why its kind differs.
TEST(HttpClient, RefusedUrls) {
  struct Case {
    const char* url;
    ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{{"ftp://127.0.0.1/x", ErrorKind::kInvalidArgument},
                                         {"file:///etc/passwd", ErrorKind::kInvalidArgument},
                                         {"/embeddings", ErrorKind::kInvalidArgument},
                                         {"http://127.0.0.1:1/", ErrorKind::kUnavailable}}) {
    auto r = run_send(client(), {"GET", c.url, {}, ""});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url << ": " << r.error().full();
  }
}

TEST(HttpClient, RedirectsKeepCredentialsWithTheirOrigin) {
  LoopbackHttpServer other([](const FakeRequest& r) {
    return FakeResponse{200, {}, "other auth=" + r.header("Authorization")};
  });
  // Declared after `other` because its handler calls `other.base_url()`: destruction runs in
  // reverse, so `other` outlives it.
  LoopbackHttpServer origin([&](const FakeRequest& r) {
    if (r.target == "/same") return FakeResponse{307, {{"Location", "/final"}}, ""};
    if (r.target == "/away") return FakeResponse{307, {{"Location", other.base_url() + "/x"}}, ""};
    if (r.target == "/ftp") return FakeResponse{302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
    return FakeResponse{200, {}, "origin auth=" + r.header("Authorization")};
  });
  const HttpHeaders auth{{"Authorization", "Bearer secret"}};
  // A 307 keeps the method and body. The relative Location stays on this origin, so the
  // credentials must arrive at /final, which the handler's last return answers.
  auto same = run_send(client(), {"POST", origin.base_url() + "/same", auth, "b"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "origin auth=Bearer secret");
  auto away = run_send(client(), {"POST", origin.base_url() + "/away", auth, "b"});
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, "other auth=");
  auto ftp = run_send(client(), {"GET", origin.base_url() + "/ftp", auth, ""});
  EXPECT_FALSE(ftp);
}

// The reply is set 30 seconds away, so the transfer ends early only if the cancellation reaches
// it.
TEST(HttpClient, CancellingTheTaskAbortsTheTransfer) {
  LoopbackHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, {}, "late", std::chrono::milliseconds(30000)};
  });
  HttpClient c = client();
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(io,
                 [&]() -> Task<void> {
                   // A named request: g++ 12 mishandles brace-initialised temporaries in co_await.
                   HttpRequest req{"GET", server.base_url(), {}, ""};
                   out.emplace(co_await c.send(std::move(req)));
                 },
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Cancel once the request has reached the server.
  asio::steady_timer poll(io);
  // Polls every 5 ms on the io_context that runs the coroutine, so the signal is emitted on the
  // same thread as the transfer's awaiting task. After the emit the timer is not armed again,
  // which lets `io.run()` return once the coroutine ends.
  std::function<void()> check = [&] {
    if (!server.requests().empty()) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](boost::system::error_code) { check(); });
  };
  check();
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), ErrorKind::kCancelled);
}

// Compresses `text` in the gzip format.
std::string gzip(const std::string& text) {
  // The zeroed struct makes zlib use its default allocators.
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16 to select the gzip wrapper instead of
  // the zlib one.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END; the excess is trimmed to `total_out` below.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpClient, ResponseBodiesAreBounded) {
  constexpr std::size_t kLimit = 64 * 1024;
  // 1048576 bytes, 16 times kLimit, yet tiny once compressed. It must be refused by its
  // decompressed size, not its size on the wire.
  const std::string zeros(1 << 20, '0');
  struct Case {
    const char* name;
    FakeResponse response;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"at the limit", {200, {}, std::string(kLimit, 'a')}, true},
      {"one byte over", {200, {}, std::string(kLimit + 1, 'a')}, false},
      {"error status over", {500, {}, std::string(4 * kLimit, 'e')}, false},
      // Small on the wire, large once decompressed.
      {"gzip bomb", {200, {{"Content-Encoding", "gzip"}}, gzip(zeros)}, false},
      {"small gzip", {200, {{"Content-Encoding", "gzip"}}, gzip("hello")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const FakeRequest&) { return c.response; });
    HttpClient bounded = *HttpClient::create({.max_body_bytes = kLimit});
    auto r = run_send(bounded, {"GET", server.base_url(), {}, ""});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_LE(r->body.size(), kLimit);
      EXPECT_TRUE(r->body == "hello" || r->body == std::string(kLimit, 'a'));
    } else {
      ASSERT_FALSE(r);
      // 64 * 1024 = 65536. The text is the same for a 200, a 500 and a compressed body, so neither
      // status nor encoding exempts a reply.
      EXPECT_EQ(r.error().full(), "http response body exceeds 65536 bytes");
      EXPECT_EQ(r.error().kind(), ErrorKind::kBodyRead);
    }
  }
  // The default bound holds a megabyte body.
  LoopbackHttpServer big([&](const FakeRequest&) { return FakeResponse{200, {}, zeros}; });
  auto r = run_send(client(), {"GET", big.base_url(), {}, ""});
  ASSERT_TRUE(r) << r.error().full();
  // The default bound is 16 << 20 = 16777216 bytes, well above these 1048576.
  EXPECT_EQ(r->body.size(), zeros.size());
}

// The suffix is not counted against `max`, and N is the size of the whole body. "abc\xC3\xA9z" has
// 6 bytes; a cut at 4 would split the two-byte character, so the preview backs up to 3 bytes and
// still reports 6.
TEST(BodyPreview, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "slow down", 16, "slow down"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"cut", "abcdef", 4, "abcd\u2026 (6 bytes)"},
      // "é" (2 bytes) would straddle the cut: it goes whole or not at all.
      {"cut at a character boundary", "abc\xC3\xA9z", 4, "abc\u2026 (6 bytes)"},
      {"three-byte character before the cut", "\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC\u2026 (6 bytes)"},
      {"malformed bytes replaced", "a\xFF", 16, "a\xEF\xBF\xBD"},
      {"empty", "", 16, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_preview(c.body, c.max), c.want) << c.name;
  }
}

TEST(HttpReasonPhrase, Table) {
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(599), "");
}

// A one-connection server that writes `reply` bytes as they are, then holds the connection for
// `hold` and closes it.
class RawServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is bound and listening before the
  // thread starts, so `url()` is valid at once and a client may connect before `accept` is
  // reached.
  RawServer(std::string reply, std::chrono::milliseconds hold)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      char buf[4096];
      (void)sock.read_some(asio::buffer(buf), ec);  // the request head
      asio::write(sock, asio::buffer(reply), ec);
      std::this_thread::sleep_for(hold);
      sock.close(ec);
    });
  }
  // The join waits for one client to connect and for `hold` to pass, so each server must receive a
  // request before it goes out of scope.
  ~RawServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Declared before the acceptor, which is constructed from it. It is never run, since the thread
  // uses only blocking calls.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Failures after the final head are the body's (kBodyRead); before it, the connection's.
TEST(HttpClient, FailureWhileReadingTheBodyIsToldApart) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string reply;
    std::chrono::milliseconds hold;
    ErrorKind kind;
    std::string text;
  };
  // A hold of 0 ms closes before the client's 400 ms limit, and 1200 ms outlasts it, so the hold
  // selects between a broken connection and a time-out. A 100 Continue is not a final head, so
  // that case still counts as the connection's failure; its empty text leaves the wording
  // unchecked.
  const std::vector<Case> cases = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 0ms, ErrorKind::kBodyRead,
       "http request failed: Transferred a partial file"},
      {"time-out mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 1200ms,
       ErrorKind::kBodyRead, "http request timed out"},
      {"error status closed mid-body", "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\nx", 0ms,
       ErrorKind::kBodyRead, "http request failed: Transferred a partial file"},
      {"closed before any head", "", 0ms, ErrorKind::kUnavailable,
       "http request failed: Server returned nothing"},
      {"time-out before the head", "", 1200ms, ErrorKind::kUnavailable, "http request timed out"},
      {"after an informational head", "HTTP/1.1 100 Continue\r\n\r\n", 0ms, ErrorKind::kUnavailable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply, c.hold);
    auto r = run_send(client(400ms), {"POST", server.url(), {}, "{}"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().full();
    if (!c.text.empty()) {
      // Only the beginning is compared, leaving room for further detail after it.
      EXPECT_TRUE(r.error().full().starts_with(c.text)) << r.error().full();
    }
  }
}

}  // namespace
}  // namespace orvane::platform
