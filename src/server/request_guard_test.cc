/*
 * Table-driven tests of the rules a request head must pass: the host list made from a bind text,
 * the parsing of a Host value, the Host and Origin check, and the fetch-site check. The two
 * request tables build a head with `make`, hand it to one rule and look at the optional that comes
 * back, where an empty one means the request goes on. The rules depend on their arguments alone,
 * so no server or runtime is started.
 */
#include "server/request_guard.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

using platform::http::Request;

// Fields go in with `add`, one by one and in the order given, so a repeated name stays a second
// field; the "two Host fields" and "two Origin fields" cases depend on that. The path is left
// unset, and a test whose rule looks at it fills it in afterwards.
Request make(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(RequestGuard, AllowedHostsForBindText) {
  const std::vector<std::string> defaults = {"localhost", "127.0.0.1", "::1"};
  EXPECT_EQ(allowed_hosts_for("127.0.0.1"), defaults);
  EXPECT_EQ(allowed_hosts_for("::1"), defaults);
  EXPECT_EQ(allowed_hosts_for("localhost"), defaults);
  EXPECT_EQ(allowed_hosts_for("0.0.0.0"),
            (std::vector<std::string>{"0.0.0.0", "localhost", "127.0.0.1", "::1"}));
  // The bind text is compared exactly, case included. "LOCALHOST" is therefore not taken for a
  // default name and goes to the front of the list as typed.
  EXPECT_EQ(allowed_hosts_for("LOCALHOST").front(), "LOCALHOST");
}

// Each refused text breaks a different part of the grammar: "[::1" never closes its bracket,
// "[]:80" has an empty host, "a:b" has no numeric port, 99999 is above 65535, the largest 16-bit
// port, and "::1:6699" is IPv6 without brackets, where the colon before the port can't be told
// from those of the address.
TEST(RequestGuard, HostHeaderParsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    // Wider than the parsed 16-bit port, so -1 can't be mistaken for a real one.
    int port;  // -1: none
  } cases[] = {
      {"localhost:6699", true, "localhost", 6699},
      {"127.0.0.1", true, "127.0.0.1", -1},
      {"[::1]:6699", true, "::1", 6699},
      {"[::1]", true, "::1", -1},
      {"", false, "", -1},
      {"[::1", false, "", -1},
      {"[]:80", false, "", -1},
      {"a:b", false, "", -1},
      {"host:99999", false, "", -1},
      {"::1:6699", false, "", -1},
      {"evil.com/x:1", false, "", -1},
      {"a b:1", false, "", -1},
  };
  for (const auto& c : cases) {
    auto hp = parse_host_header(c.text);
    // ASSERT rather than EXPECT: a wrong verdict ends the test here, so the lines below never
    // dereference an empty optional.
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port ? int(*hp->port) : -1, c.port) << c.text;
  }
}

// Requests a DNS-rebinding page or another site could make, and the ones a local client makes.
TEST(RequestGuard, HostAndOriginAttackTable) {
  // The bind text is itself a default name, so this list is just the three loopback names. Every
  // row of the table is judged against it and port 6699.
  const auto hosts = allowed_hosts_for("127.0.0.1");
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned want;  // 0: served
  } cases[] = {
      {"loopback GET", "GET", {{"Host", "127.0.0.1:6699"}}, 0},
      {"localhost PUT, same origin",
       "PUT",
       {{"Host", "localhost:6699"}, {"Origin", "http://localhost:6699"}},
       0},
      {"IPv6 literal with its origin", "POST", {{"Host", "[::1]:6699"}, {"Origin", "http://[::1]:6699"}}, 0},
      {"upper-case host", "GET", {{"Host", "LocalHost:6699"}}, 0},
      {"upper-case origin host",
       "POST",
       {{"Host", "localhost:6699"}, {"Origin", "http://LOCALHOST:6699"}},
       0},
      {"absent Origin on POST (curl)", "POST", {{"Host", "127.0.0.1:6699"}}, 0},
      {"Host without port", "GET", {{"Host", "localhost"}}, 0},
      {"foreign host", "GET", {{"Host", "attacker.example:6699"}}, 403},
      {"foreign host on DELETE", "DELETE", {{"Host", "rebind.attacker.example:6699"}}, 403},
      {"host port mismatch", "GET", {{"Host", "localhost:8080"}}, 403},
      {"foreign Origin on POST",
       "POST",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "http://attacker.example"}},
       403},
      {"foreign Origin on PUT",
       "PUT",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "https://attacker.example"}},
       403},
      {"foreign Origin on DELETE",
       "DELETE",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "http://evil:6699"}},
       403},
      {"null Origin", "POST", {{"Host", "127.0.0.1:6699"}, {"Origin", "null"}}, 403},
      {"https origin of an allowed host",
       "POST",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "https://127.0.0.1:6699"}},
       403},
      {"origin port mismatch",
       "POST",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "http://127.0.0.1:3000"}},
       403},
      {"origin without port", "POST", {{"Host", "127.0.0.1:6699"}, {"Origin", "http://127.0.0.1"}}, 403},
      {"two Origin fields",
       "POST",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "http://127.0.0.1:6699"}, {"Origin", "http://evil"}},
       403},
      {"foreign Origin on GET is left to the Host rule",
       "GET",
       {{"Host", "127.0.0.1:6699"}, {"Origin", "http://evil"}},
       0},
      {"missing Host", "GET", {}, 400},
      {"unreadable Host", "GET", {{"Host", "[::1"}}, 400},
      {"two Host fields", "GET", {{"Host", "127.0.0.1:6699"}, {"Host", "evil:6699"}}, 400},
  };
  for (const auto& c : cases) {
    auto refused = check_host_and_origin(make(c.method, c.headers), hosts, 6699);
    // An empty optional is turned into 0, which no refusal uses as its status, so one column
    // covers both served and refused rows.
    EXPECT_EQ(refused ? refused->status : 0u, c.want) << c.name;
    if (refused) {
      EXPECT_EQ(refused->headers.get("content-type"), std::optional<std::string_view>("application/json"))
          << c.name;
      // Checks the shape of the error body and not its wording, so a message can change without
      // touching this table.
      EXPECT_TRUE(refused->body.starts_with(R"({"error":")")) << c.name;
    }
  }
  // A bind text outside the loopback names is allowed as a host; the loopback list still is.
  const auto wide = allowed_hosts_for("0.0.0.0");
  EXPECT_FALSE(check_host_and_origin(make("GET", {{"Host", "0.0.0.0:6699"}}), wide, 6699));
  EXPECT_TRUE(check_host_and_origin(make("GET", {{"Host", "0.0.0.0:6699"}}), hosts, 6699));
}

// The rows circle around the one cross-site request that is let through, a GET or HEAD navigation
// to "/" as a document, and change its path, method, mode or destination. Frames send the mode
// "navigate" too, so the destination is what tells them from a followed link. A navigation that
// names no destination is refused, and header values match in any letter case.
TEST(RequestGuard, CrossSiteRequestsTable) {
  struct Case {
    const char* name;
    std::string method;
    std::string raw_path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"agent: no fetch metadata", "GET", "/api/repos/QUJD/ignored-files", {}, false},
      {"the page itself",
       "POST",
       "/api/query",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}},
       false},
      {"typed into the address bar",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"same-site page", "GET", "/api/config", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"link from another site to the page",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       false},
      {"HEAD navigation to the page",
       "HEAD",
       "/",
       {{"Sec-Fetch-Site", "Cross-Site"}, {"Sec-Fetch-Mode", "NAVIGATE"}, {"Sec-Fetch-Dest", "Document"}},
       false},
      {"another site frames the page",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       true},
      {"another site's frameset holds the page",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "frame"}},
       true},
      {"another site embeds the page as an object",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "object"}},
       true},
      {"navigation to the page without a destination",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       true},
      {"the page framed by itself",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       false},
      {"image tag on another site",
       "GET",
       "/api/repos/QUJD/ignored-files",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}},
       true},
      {"image tag aimed at the page",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       true},
      {"page without a mode", "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"navigation to another route",
       "GET",
       "/api/index-status",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"form post navigating to the page",
       "POST",
       "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"fetch to MCP", "POST", "/mcp", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, true},
      {"upper-case value", "GET", "/api/config", {{"sec-fetch-site", "CROSS-SITE"}}, true},
  };
  for (auto& c : cases) {
    Request r = make(c.method, c.headers);
    // The path decides some rows: with identical headers, GET "/" goes on and GET
    // "/api/index-status" is refused.
    r.raw_path = c.raw_path;
    auto refused = check_fetch_site(r);
    EXPECT_EQ(refused.has_value(), c.refused) << c.name;
    if (refused) {
      EXPECT_EQ(refused->status, 403u) << c.name;
      // Compared in full, unlike the Host and Origin bodies above, because every refusal of this
      // rule carries the same text.
      EXPECT_EQ(refused->body, R"({"error":"Forbidden: cross-site request"})") << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::server
