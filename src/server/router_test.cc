/*
 * Tests the host list for the MCP paths and the router's matching, on a small table of routes
 * built by hand. The handlers only echo a tag and the captured id, so a reply's body shows which
 * route ran and what it captured. Requests go through `Router::handle`, head rules included, on
 * the runtime of the test fixture.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "platform/runtime_test_util.h"

namespace orvane::server {
namespace {

using platform::http::Request;
using platform::http::Response;

TEST(Router, McpAllowedHostsForBindText) {
  struct Case {
    std::string bind;
    std::vector<std::string> hosts;
  } cases[] = {
      {"127.0.0.1", {}},
      {"localhost", {}},
      {"::1", {}},
      {"0.0.0.0", {"0.0.0.0", "localhost", "127.0.0.1", "::1"}},
      {"[::1]", {"[::1]", "localhost", "127.0.0.1", "::1"}},
      {"192.168.1.5", {"192.168.1.5", "localhost", "127.0.0.1", "::1"}},
  };
  // The bind text must equal a loopback name exactly: "[::1]" with its brackets doesn't, so it
  // gets the four-entry list.
  for (const auto& c : cases) EXPECT_EQ(mcp_allowed_hosts_for(c.bind), c.hosts) << c.bind;
}

class RouterTest : public platform::testing::RuntimeTest {
 protected:
  // Takes any method, despite its name. The Host it adds agrees with the hosts and port set in the
  // test's state, so the head rules pass and routing decides the status.
  static Request get(std::string method, std::string raw_path) {
    Request r;
    r.method = std::move(method);
    r.raw_path = std::move(raw_path);
    r.headers.add("Host", "127.0.0.1:6699");
    return r;
  }
  // The coroutine uses the locals by reference, so it has to finish before `run` returns.
  Response call(const Router& router, Request req) {
    Response out;
    run([&]() -> platform::Task<void> {
      auto t = router.handle(std::move(req));
      out = co_await std::move(t);
    }());
    return out;
  }
};

TEST_F(RouterTest, MatchesSegmentsMethodsAndCaptures) {
  auto state = std::make_shared<AppState>();
  // Without these hosts and the port, every row would be refused with 403 before a route is looked
  // at.
  state->allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  state->port = 6699;
  Router router(state);
  auto echo = [](std::string tag) {
    return [tag](std::shared_ptr<AppState>, RouteRequest rr) -> platform::Task<Response> {
      // On a route without ":repo_id", `param` gives "", which is why those rows expect a body
      // ending in the colon.
      co_return Response::text(200, tag + ":" + rr.param("repo_id"));
    };
  };
  router.add("POST", "/api/repos/:repo_id/index", echo("index"));
  router.add("DELETE", "/api/repos/:repo_id/index", echo("delete"));
  router.add("GET", "/api/index-status", echo("all"));
  router.add("*", "/any", echo("any"));
  router.add("*", "/tree/*", echo("tree"));
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;  // for 200
  } cases[] = {
      {"POST", "/api/repos/QUJD/index", 200, "index:QUJD"},
      {"DELETE", "/api/repos/QUJD/index", 200, "delete:QUJD"},
      {"GET", "/api/repos/QUJD/index", 405, nullptr},
      {"POST", "/api/repos/a%2Fb/index", 200, "index:a/b"},  // one segment, decoded once
      {"POST", "/api/repos/a/b/index", 404, nullptr},
      {"POST", "/api/repos//index", 404, nullptr},
      {"GET", "/api/index-status", 200, "all:"},
      {"HEAD", "/api/index-status", 200, "all:"},  // HEAD is served by the GET route
      {"POST", "/api/index-status", 405, nullptr},
      {"HEAD", "/api/repos/QUJD/index", 405, nullptr},  // but not by routes of other methods
      {"HEAD", "/api/none", 404, nullptr},
      {"HEAD", "/any", 200, "any:"},
      {"GET", "/api/index-status/", 404, nullptr},
      {"GET", "/api/none", 404, nullptr},
      {"PATCH", "/any", 200, "any:"},
      {"POST", "/tree", 200, "tree:"},
      {"GET", "/tree/", 200, "tree:"},
      {"DELETE", "/tree/a/b%2Fc", 200, "tree:"},
      {"GET", "/treex", 404, nullptr},
      {"GET", "/tre", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(router, get(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // A null body marks a row that expects an error, where the JSON prefix is checked instead.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"error":)")) << c.path << r.body;
    }
  }
  // The Host rule applies before routing.
  Request foreign = get("GET", "/api/index-status");
  // `set` replaces the Host that `get` added. With `add` there would be two Host fields, and the
  // answer would be 400 instead of 403.
  foreign.headers.set("Host", "evil.example:6699");
  EXPECT_EQ(call(router, std::move(foreign)).status, 403u);
  // So does the cross-site rule, before routing and whatever the route.
  for (const char* path : {"/api/index-status", "/tree/x", "/api/none"}) {
    Request cross = get("GET", path);
    cross.headers.add("Sec-Fetch-Site", "cross-site");
    auto r = call(router, std::move(cross));
    // "/api/none" has no route, so a 403 and not a 404 shows that the rule runs before matching.
    EXPECT_EQ(r.status, 403u) << path;
    EXPECT_EQ(r.body, R"({"error":"Forbidden: cross-site request"})") << path;
  }
}

}  // namespace
}  // namespace orvane::server
