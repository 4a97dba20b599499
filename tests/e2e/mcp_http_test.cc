// The MCP endpoints of the real binary over plain HTTP: Host and Origin, Accept and Content-Type,
// sessions, version negotiation, batches and the body limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/repo_key.h"
#include "tests/e2e/api_fixture.h"

namespace orvane::testing {
namespace {

// Starts a server with one registered repository for each test and sends it hand-written HTTP, so
// that a test decides on its own Host, Origin and Accept lines. A test opens a session with
// initialize, hands the returned id to mcp_headers and passes those headers to send; event then
// takes the JSON out of the reply, and header_value reads the reply's head. The id ties these
// calls together: it must come from the endpoint it is used on, and it stops working after a
// DELETE or an idle spell.
class McpHttpTest : public ApiTest {
 protected:
  void SetUp() override {
    auto s = base_settings();
    s["repos"] = nlohmann::json::array({repo_dir_.path().string()});
    write_settings(s);
    // The idle limit is cut to 1.5 seconds so that expiry can be tested with a short sleep. It
    // holds for every test here, so a test that pauses longer than that between two requests may
    // lose its session.
    start({}, {{"ORVANE_TEST_MCP_SESSION_IDLE_MS", "1500"}});
  }

  // One HTTP/1.0 exchange, so that an event stream ends with the connection.
  HttpReply send(const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers, const std::string& body = "") {
    std::string wire = method + " " + target + " HTTP/1.0\r\n";
    for (const auto& h : headers) wire += h + "\r\n";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = raw_http(port_, wire);
    EXPECT_TRUE(r.has_value());
    // EXPECT does not stop the test, so a failed exchange gives a reply with status 0, which fails
    // the caller's status check instead of reading an empty optional.
    return r.value_or(HttpReply{});
  }

  std::vector<std::string> mcp_headers(const std::string& session = "") const {
    std::vector<std::string> h = {"Host: 127.0.0.1:" + std::to_string(port_),
                                  "Accept: application/json, text/event-stream",
                                  "Content-Type: application/json"};
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    return h;
  }

  // Searches a lower-case copy of the head but cuts the value from the original, which keeps its
  // case; both have the same length, so a position in one fits the other. An absent header gives
  // an empty string.
  static std::string header_value(const std::string& head, const std::string& name) {
    std::string lower_head = head;
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so asking for "Id" does
    // not hit the end of "Mcp-Session-Id".
    std::string key = "\r\n" + name + ": ";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower_head.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    // The last header may have no line break after its value; find then gives npos, the count
    // becomes huge and substr stops at the end of the head.
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }

  // Reads the first data line of an event stream, or the whole body when there is none. For data:
  // {"id":2} and a line break, pos is 0, the break is at 14, and 14 - 0 - 6 gives the 8 characters
  // of the JSON.
  static nlohmann::json event(const std::string& body) {
    auto pos = body.find("data: ");
    // With exceptions off, a body that is not JSON gives a discarded value, for which is_object()
    // is false.
    if (pos == std::string::npos) return nlohmann::json::parse(body, nullptr, false);
    return nlohmann::json::parse(body.substr(pos + 6, body.find('\n', pos) - pos - 6));
  }

  std::string initialize(const std::string& path, const std::string& version,
                         nlohmann::json* result = nullptr) {
    // The version is pasted between two raw strings without escaping, so it must not hold quotes
    // or backslashes.
    auto r = send("POST", path, mcp_headers(),
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                      R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    if (result) *result = event(r.body)["result"];
    return header_value(r.headers, "Mcp-Session-Id");
  }

  std::string store_name() const { return repo_key::sanitize_repo_name(repo_dir_.path().string()); }

  TempDir repo_dir_;
};

// Each row of the table changes one thing in a request that is otherwise served, so its status can
// be put down to that change. The rows share one session, which also shows that a refused request
// does not end it: "own origin" is served after several refusals.
TEST_F(McpHttpTest, HostOriginAcceptAndContentTypeTable) {
  const std::string s = initialize("/mcp", "2025-11-25");
  ASSERT_FALSE(s.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string port = std::to_string(port_);
  auto base = mcp_headers(s);
  // Drops the base headers that start with prefix and appends line; an empty line only removes.
  // replace("Host:", "") leaves three of the four. Case counts in the prefix, so it must be
  // spelled as in mcp_headers.
  auto replace = [&](const std::string& prefix, const std::string& line) {
    std::vector<std::string> out;
    for (const auto& h : base) {
      if (h.rfind(prefix, 0) != 0) out.push_back(h);
    }
    if (!line.empty()) out.push_back(line);
    return out;
  };
  auto plus = [&](const std::string& line) {
    auto out = base;
    out.push_back(line);
    return out;
  };
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string body_has;
  };
  // Host and Origin follow different rules: port 1 passes in Host but not in Origin. The name
  // 127.0.0.1.nip.io starts with the loopback address, so it would pass a check of the prefix
  // alone. A Host that is missing or cannot be parsed gives 400, a foreign one 403; likewise a
  // missing session id gives 400 and an unknown one 404.
  const std::vector<Case> cases = {
      {"served", "POST", base, 200, "\"result\":{}"},
      {"localhost", "POST", replace("Host:", "Host: localhost:" + port), 200, "\"result\":{}"},
      {"ipv6 loopback", "POST", replace("Host:", "Host: [::1]:" + port), 200, "\"result\":{}"},
      // Host names are compared without regard to ASCII case.
      {"localhost in mixed case", "POST", replace("Host:", "Host: LocalHost:" + port), 200, "\"result\":{}"},
      {"localhost in capitals, no port", "POST", replace("Host:", "Host: LOCALHOST"), 200, "\"result\":{}"},
      // The transport compares the host name alone (the port is not the API routes' rule here).
      {"loopback name with another port", "POST", replace("Host:", "Host: localhost:1"), 200,
       "\"result\":{}"},
      {"foreign host in capitals", "POST", replace("Host:", "Host: EVIL.EXAMPLE:" + port), 403,
       "Forbidden: Host header is not allowed"},
      {"no host", "POST", replace("Host:", ""), 400, "Bad Request: missing Host header"},
      {"foreign host", "POST", replace("Host:", "Host: evil.example"), 403,
       "Forbidden: Host header is not allowed"},
      {"rebinding host", "POST", replace("Host:", "Host: 127.0.0.1.nip.io:" + port), 403,
       "Forbidden: Host header is not allowed"},
      {"unparsable host", "POST", replace("Host:", "Host: a:b:c"), 400, "Bad Request: Invalid Host header"},
      {"foreign origin", "POST", plus("Origin: http://evil.example"), 403,
       "Forbidden: Origin is not allowed"},
      {"null origin", "POST", plus("Origin: null"), 403, "Forbidden: Origin is not allowed"},
      {"loopback origin of another port", "POST", plus("Origin: http://127.0.0.1:1"), 403,
       "Forbidden: Origin is not allowed"},
      {"own origin", "POST", plus("Origin: http://localhost:" + port), 200, "\"result\":{}"},
      {"accept json only", "POST", replace("Accept:", "Accept: application/json"), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"plain text body", "POST", replace("Content-Type:", "Content-Type: text/plain"), 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"other method", "PUT", base, 405, "Method Not Allowed"},
      {"no session", "POST", replace("Mcp-Session-Id:", ""), 400, "Bad Request: Session ID is required"},
      {"unknown session", "POST", replace("Mcp-Session-Id:", "Mcp-Session-Id: feedface"), 404,
       "Not Found: Session not found"},
  };
  for (const Case& c : cases) {
    auto r = send(c.method, "/mcp", c.headers, ping);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.name << ": " << r.body;
  }
  // The same Origin rule on the per-repository endpoint and on the tool endpoints.
  const std::string name = store_name();
  // The per-repository endpoint compares Host names without regard to case too.
  for (const std::string& host : std::vector<std::string>{"LocalHost:" + port, "LOCALHOST"}) {
    auto r = send(
        "POST", "/mcp-repo/" + name,
        {"Host: " + host, "Accept: application/json, text/event-stream", "Content-Type: application/json"},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    EXPECT_EQ(r.status, 200) << host << ": " << r.body;
    EXPECT_FALSE(header_value(r.headers, "Mcp-Session-Id").empty()) << host;
  }
  auto foreign = send("POST", "/mcp-repo/" + name,
                      {"Host: Evil.Example:" + port, "Accept: application/json, text/event-stream",
                       "Content-Type: application/json"},
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Forbidden: Host header is not allowed");
  // Host is a loopback address here, so the 403 is due to Origin.
  auto r = send("POST", "/mcp-repo/" + name,
                {"Host: 127.0.0.1:" + port, "Accept: application/json, text/event-stream",
                 "Content-Type: application/json", "Origin: http://evil.example"},
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(r.status, 403);
  auto t = send("POST", "/api/mcp-tool",
                {"Host: 127.0.0.1:" + port, "Content-Type: application/json", "Origin: http://evil.example"},
                R"({"information_request":"q","workspace_full_path":"/x"})");
  EXPECT_EQ(t.status, 403);
}

// The order matters: the version loop opens sessions of its own, the middle part needs s alive,
// and the DELETE ends it. The idle check comes last and opens a fresh session, since s is gone by
// then.
TEST_F(McpHttpTest, SessionsVersionsBatchesAndBodyLimit) {
  struct V {
    std::string asked, answered;
  };
  // The four known versions come back as asked. The two unknown ones get 2025-11-25, whether they
  // lie after all the others (2099-01-01) or between two of them (2025-01-01), so the answer is
  // not the nearest version.
  for (const V& v : std::vector<V>{{"2024-11-05", "2024-11-05"},
                                   {"2025-03-26", "2025-03-26"},
                                   {"2025-06-18", "2025-06-18"},
                                   {"2025-11-25", "2025-11-25"},
                                   {"2099-01-01", "2025-11-25"},
                                   {"2025-01-01", "2025-11-25"}}) {
    nlohmann::json result;
    initialize("/mcp", v.asked, &result);
    EXPECT_EQ(result["protocolVersion"], v.answered) << v.asked;
    EXPECT_EQ(result["serverInfo"], (nlohmann::json{{"name", "orvaned"}, {"version", "0.1.38"}}));
  }
  const std::string s = initialize("/mcp", "2025-11-25");
  auto note =
      send("POST", "/mcp", mcp_headers(s), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  // The one entry is a ping that would be served alone, so the refusal is due to the array around
  // it.
  auto batch = send("POST", "/mcp", mcp_headers(s), R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(batch.status, 400);
  EXPECT_NE(batch.body.find("batch"), std::string::npos);
  // 2 MiB and one byte, 2097153 in all. The spaces are no valid JSON either, so 413 shows that the
  // size is judged before the content.
  auto big = send("POST", "/mcp", mcp_headers(s), std::string(2 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(big.status, 413);
  // tools/list on the session.
  auto list = send("POST", "/mcp", mcp_headers(s), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  auto tools = event(list.body)["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "codebase-retrieval");
  EXPECT_EQ(tools[1]["inputSchema"]["title"], "FileRetrievalArgs");
  // DELETE ends the session.
  EXPECT_EQ(send("DELETE", "/mcp", mcp_headers(s)).status, 200);
  EXPECT_EQ(send("POST", "/mcp", mcp_headers(s), R"({"jsonrpc":"2.0","id":4,"method":"ping"})").status, 404);
  EXPECT_EQ(send("DELETE", "/mcp", mcp_headers(s)).status, 404);
  // An idle session expires.
  const std::string idle = initialize("/mcp", "2025-11-25");
  // One second beyond the limit set in SetUp, to leave room for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto gone = send("POST", "/mcp", mcp_headers(idle), R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("Not Found: Session not found"), std::string::npos);
}

// A call (a message with an id) whose method is not a string is an invalid request, answered
// under its id; messages without an id, with a null id, or without a method (responses) are
// taken without an answer as before.
TEST_F(McpHttpTest, CallsWhoseMethodIsNotAStringAreInvalidRequests) {
  const std::string s = initialize("/mcp", "2025-11-25");
  ASSERT_FALSE(s.empty());
  struct Case {
    std::string body;
    int status;
    nlohmann::json id;  // of the -32600 answer; null: no answer body
  };
  // The error answers come with status 200, since the refusal is in the JSON-RPC error and not in
  // HTTP. Ids must return with their type: 7 as a number, "a" as a string.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":5})", 200, 7},
      {R"({"jsonrpc":"2.0","id":"a","method":null})", 200, "a"},
      {R"({"jsonrpc":"2.0","id":8,"method":{"name":"ping"}})", 200, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":["ping"],"params":{}})", 200, 9},
      {R"({"jsonrpc":"2.0","method":5})", 202, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":5})", 202, nullptr},
      {R"({"jsonrpc":"2.0","id":10})", 202, nullptr},
      {R"({"jsonrpc":"2.0","id":11,"result":{}})", 202, nullptr},
  };
  for (const Case& c : cases) {
    auto r = send("POST", "/mcp", mcp_headers(s), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.id.is_null()) {
      EXPECT_EQ(r.body, "") << c.body;
      continue;
    }
    const nlohmann::json j = event(r.body);
    ASSERT_TRUE(j.is_object()) << c.body << ": " << r.body;
    EXPECT_EQ(j["jsonrpc"], "2.0") << c.body;
    EXPECT_EQ(j["id"], c.id) << c.body;
    EXPECT_EQ(j["error"]["code"], -32600) << c.body;
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("Invalid Request")) << c.body;
  }
  // A batch is refused as before, and the session still serves calls.
  auto batch = send("POST", "/mcp", mcp_headers(s), R"([{"jsonrpc":"2.0","id":1,"method":5}])");
  EXPECT_EQ(batch.status, 400);
  auto ping = send("POST", "/mcp", mcp_headers(s), R"({"jsonrpc":"2.0","id":12,"method":"ping"})");
  EXPECT_EQ(event(ping.body),
            (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 12}, {"result", nlohmann::json::object()}}));
}

// The refusal of an unsupported MCP-Protocol-Version names it, as valid UTF-8 however the header's
// bytes run; a known version is served.
TEST_F(McpHttpTest, UnsupportedProtocolVersionIsNamedInUtf8) {
  const std::string s = initialize("/mcp", "2025-11-25");
  ASSERT_FALSE(s.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  struct Case {
    std::string version;
    int status;
    std::string body;
  };
  // Bytes that cannot stand in UTF-8 become U+FFFD, written EF BF BD: ff fe gives two of them. c3
  // opens a two-byte character, but ( cannot continue it, so c3 alone is replaced and (06 stays.
  // In these literals the character after a hex escape must not be a hex digit, or the escape
  // would swallow it. The last row names a known version other than the one negotiated and is
  // still served.
  const std::vector<Case> cases = {
      {"1999-01-01", 400, "Bad Request: Unsupported protocol version: 1999-01-01"},
      {"\xff\xfe<script>", 400,
       "Bad Request: Unsupported protocol version: \xEF\xBF\xBD\xEF\xBF\xBD<script>"},
      {"2025-\xc3(06", 400, "Bad Request: Unsupported protocol version: 2025-\xEF\xBF\xBD(06"},
      {"2025-06-18", 200, ""},
  };
  for (const Case& c : cases) {
    auto headers = mcp_headers(s);
    headers.push_back("MCP-Protocol-Version: " + c.version);
    auto r = send("POST", "/mcp", headers, ping);
    EXPECT_EQ(r.status, c.status) << c.version << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.body);
      // The body repeats header text such as the script tag as it came, so it must be labelled
      // plain text and not HTML.
      EXPECT_NE(header_value(r.headers, "Content-Type").find("text/plain"), std::string::npos);
    }
  }
}

TEST_F(McpHttpTest, PerRepositoryEndpoint) {
  nlohmann::json result;
  const std::string s = initialize("/mcp-repo/" + store_name(), "2025-06-18", &result);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  auto list = send("POST", "/mcp-repo/" + store_name(), mcp_headers(s),
                   R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  auto tools = event(list.body)["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["inputSchema"]["title"], "RepoCodebaseRetrievalArgs");
  // A session of one service is unknown to another.
  EXPECT_EQ(send("POST", "/mcp", mcp_headers(s), R"({"jsonrpc":"2.0","id":4,"method":"ping"})").status, 404);
  // No session id is sent, so this 404 is about the repository name and not about a session; the
  // text tells the two apart.
  auto unknown =
      send("POST", "/mcp-repo/nope", mcp_headers(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("unknown repo: nope"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
