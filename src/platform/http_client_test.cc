#include "platform/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "tests/fakes/loopback_http_server.h"

namespace orvane::platform {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::LoopbackHttpServer;

Result<HttpResponse> run_send(const HttpClient& c, HttpRequest req) {
  asio::io_context io;
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await c.send(std::move(req))); },
                 asio::detached);
  io.run();
  return std::move(*out);
}

HttpClient client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  return *HttpClient::create({.total_timeout = timeout});
}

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
  EXPECT_EQ(reqs[0].header("Expect"), "");
}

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
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  EXPECT_THAT(r.error().full(), ::testing::HasSubstr("timed out"));
}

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
  LoopbackHttpServer origin([&](const FakeRequest& r) {
    if (r.target == "/same") return FakeResponse{307, {{"Location", "/final"}}, ""};
    if (r.target == "/away") return FakeResponse{307, {{"Location", other.base_url() + "/x"}}, ""};
    if (r.target == "/ftp") return FakeResponse{302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
    return FakeResponse{200, {}, "origin auth=" + r.header("Authorization")};
  });
  const HttpHeaders auth{{"Authorization", "Bearer secret"}};
  auto same = run_send(client(), {"POST", origin.base_url() + "/same", auth, "b"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "origin auth=Bearer secret");
  auto away = run_send(client(), {"POST", origin.base_url() + "/away", auth, "b"});
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, "other auth=");
  auto ftp = run_send(client(), {"GET", origin.base_url() + "/ftp", auth, ""});
  EXPECT_FALSE(ftp);
}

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

TEST(HttpReasonPhrase, Table) {
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(599), "");
}

}  // namespace
}  // namespace orvane::platform
