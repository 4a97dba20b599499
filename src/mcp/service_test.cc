/*
 * Tests the MCP service in process, without a socket, by passing built requests to handle and
 * reading the responses. The fixture supplies a service whose tools echo their arguments; helpers
 * build a valid POST, open a session and make a call, and send runs the response's stream to its
 * end so that plain and event answers are read alike. Some tests replace the service with one
 * whose tools are slow or throw, and the expiry test builds its own with a short idle limit. A
 * test that needs a session has to open it first and pass the returned id along.
 */
#include "mcp/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/runtime_test_util.h"

namespace orvane::mcp {
namespace {
namespace http = platform::http;

// Tool bodies that echo what they were given.
class EchoBodies : public ToolBodies {
 public:
  // Joins the workspace and the question in a fixed order, so the dispatch test can tell from the
  // text that each argument reached its own field.
  platform::Task<std::string> codebase_retrieval(CodebaseRetrievalArgs a) override {
    co_return "codebase:" + a.workspace_full_path + ":" + a.information_request;
  }
  platform::Task<std::string> repo_codebase_retrieval(std::string repo,
                                                      RepoCodebaseRetrievalArgs a) override {
    co_return "repo-codebase:" + repo + ":" + a.information_request;
  }
  platform::Task<std::string> file_retrieval(FileRetrievalArgs a) override {
    // An absent top_k is shown as 5, which is why the dispatch test expects "file:a:5" for a call
    // that does not set it.
    co_return "file:" + a.file_path + ":" + std::to_string(a.top_k.value_or(5));
  }
  platform::Task<std::string> repo_file_retrieval(std::string repo, RepoFileRetrievalArgs a) override {
    co_return "repo-file:" + repo + ":" + a.file_path;
  }
};

class Collect : public http::StreamWriter {
 public:
  // Hangs up once it holds 4 KiB: an answer that never comes ends the test instead of hanging it.
  platform::Task<bool> write(std::string text) override {
    out += text;
    // The text is kept before the limit is tested. A keep-alive comment is 14 bytes, so 293 of
    // them (4102 bytes) pass the limit; at the 20 ms interval used below that is about six
    // seconds.
    co_return out.size() <= 4096;
  }
  bool is_closed() const override { return false; }
  std::string out;
};

// A response flattened for the checks: body holds the plain text or everything the stream wrote,
// and message stays null when no JSON-RPC message was read from it.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string session;
  Json message;  // the event's JSON-RPC message, for SSE answers
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    ServiceOptions o;
    o.port = [] { return std::uint16_t{4567}; };
    // Runs once for each new session and reads the enabled list at that moment, so a test can
    // change the list between two sessions. The router it builds is not altered by later changes.
    o.factory = [this] {
      auto h = std::make_shared<McpHandler>();
      h->router = build_tool_router(enabled);
      h->bodies = std::make_shared<EchoBodies>();
      return std::shared_ptr<const McpHandler>(h);
    };
    service = std::make_unique<McpService>(std::move(o));
  }

  // Runs on a strand, as the server runs each connection: an SSE answer's producer and the tool
  // job it spawns on the same executor share its result and timer, and take turns on them.
  Reply send(http::Request req) {
    Reply r;
    // block_on returns after the coroutine is done, so the references it captures to the request
    // and the reply stay valid throughout.
    rt.block_on(platform::on_strand([&]() -> platform::Task<void> {
      auto t = service->handle(std::move(req));
      http::Response resp = co_await std::move(t);
      r.status = resp.status;
      r.body = resp.body;
      r.session = std::string(resp.headers.get("Mcp-Session-Id").value_or(""));
      // Only a 200 answer with a body is parsed here: refusals may be plain text, and a successful
      // DELETE has an empty body. JSON errors sent with status 400 are therefore checked through
      // the body text.
      if (!resp.stream && r.status == 200 && !r.body.empty()) r.message = Json::parse(r.body);
      if (resp.stream) {
        Collect c;
        // The stream is run to its end while the response and the collector are both still alive,
        // since the producer uses them.
        auto s = resp.stream(c);
        co_await std::move(s);
        r.body = c.out;
        const auto data = c.out.find("data: ");
        // Skips the six characters of "data: " and parses the rest. This relies on the single
        // event being the last thing in the stream; the newlines after it are whitespace to the
        // parser.
        if (data != std::string::npos) r.message = Json::parse(c.out.substr(data + 6));
      }
    }()));
    return r;
  }

  // Builds a request that passes all transport checks, so a test can spoil one header at a time.
  // An empty session leaves the header out, as opening a session requires.
  static http::Request post(std::string body, std::string session = "") {
    http::Request req;
    req.method = "POST";
    req.headers.add("Host", "127.0.0.1:4567");
    req.headers.add("Accept", "application/json, text/event-stream");
    req.headers.add("Content-Type", "application/json");
    if (!session.empty()) req.headers.add("Mcp-Session-Id", session);
    req.body = std::move(body);
    return req;
  }

  // Returns the id from the session header. A failed check here does not stop the test, so the
  // caller would go on with whatever id came back.
  std::string open(std::string version = "2025-11-25") {
    Reply r = send(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                        version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
    EXPECT_EQ(r.status, 200u);
    return r.session;
  }

  // Takes params as raw JSON text and pastes it into the message, so it must be valid JSON. The id
  // is always 7, which the dispatch test checks in the reply.
  Json call(const std::string& session, const std::string& method, const std::string& params) {
    Reply r = send(
        post(R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}", session));
    EXPECT_EQ(r.status, 200u);
    return r.message;
  }

  platform::Runtime rt{1, 1};
  std::vector<std::string> enabled = {"codebase-retrieval", "file-retrieval"};
  // Declared last and so destroyed first, while the runtime and the enabled list that its factory
  // reads still exist.
  std::unique_ptr<McpService> service;
};

TEST_F(ServiceTest, InitializeNegotiatesKnownVersionsOnly) {
  struct Case {
    std::string asked;
    std::string answered;
  };
  // The four known versions are echoed. A later date, an earlier one and a string that is no date
  // all fall back to "2025-11-25".
  const std::vector<Case> cases = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
                                   {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
                                   {"2026-01-01", "2025-11-25"}, {"2020-01-01", "2025-11-25"},
                                   {"1", "2025-11-25"}};
  for (const Case& c : cases) {
    Reply r = send(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                        c.asked + R"("}})"));
    ASSERT_EQ(r.status, 200u);
    EXPECT_FALSE(r.session.empty());
    EXPECT_EQ(r.message["result"]["protocolVersion"], c.answered) << c.asked;
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(r.message["result"]["serverInfo"].dump(), R"({"name":"orvaned","version":"0.1.38"})");
    EXPECT_EQ(r.message["result"]["capabilities"].dump(), R"({"tools":{}})");
    EXPECT_FALSE(r.message["result"].contains("instructions"));
  }
}

// Sends each method through one open session and compares the result or error as text. The tool
// cases show that names are case-sensitive and that a task is refused differently for a known tool
// and for an unknown one. The last case shows that initialize inside an open session answers
// "2025-11-25" even when an older known version is asked for.
TEST_F(ServiceTest, DispatchTable) {
  const std::string s = open();
  struct Case {
    std::string method;
    std::string params;
    std::string expect;  // the reply's result or error, dumped
  };
  const std::vector<Case> cases = {
      {"ping", "{}", R"({"result":{}})"},
      {"tools/call",
       R"({"name":"codebase-retrieval","arguments":{"information_request":"q","workspace_full_path":"/w"}})",
       R"({"result":{"content":[{"type":"text","text":"codebase:/w:q"}],"isError":false}})"},
      {"tools/call",
       R"({"name":"file-retrieval","arguments":{"workspace_full_path":"/w","file_path":"a","information_request":"q"},"_meta":{"x":1}})",
       R"({"result":{"content":[{"type":"text","text":"file:a:5"}],"isError":false}})"},
      {"tools/call", R"({"name":"Codebase-Retrieval","arguments":{}})",
       R"({"error":{"code":-32602,"message":"tool not found"}})"},
      {"tools/call", R"({"name":"codebase-retrieval"})",
       R"({"error":{"code":-32602,"message":"failed to deserialize parameters: missing field `information_request`"}})"},
      {"tools/call", R"({"name":"codebase-retrieval","arguments":{},"task":{}})",
       R"({"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
      {"tools/call", R"({"name":"grep","task":{}})",
       R"({"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {"prompts/list", "{}", R"({"result":{"prompts":[]}})"},
      {"resources/list", "{}", R"({"result":{"resources":[]}})"},
      {"prompts/get", "{}", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"logging/setLevel", "{}", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"initialize", R"({"protocolVersion":"2024-11-05"})",
       R"({"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"orvaned","version":"0.1.38"}}})"},
  };
  for (const Case& c : cases) {
    Json m = call(s, c.method, c.params);
    EXPECT_EQ(m["jsonrpc"], "2.0");
    EXPECT_EQ(m["id"], 7);
    // Copies only the result and the error, so the expected strings need not repeat the version
    // and id checked just above. If a reply held both, the dump would show it and the comparison
    // would fail.
    Json rest = Json::object();
    if (m.contains("result")) rest["result"] = m["result"];
    if (m.contains("error")) rest["error"] = m["error"];
    EXPECT_EQ(rest.dump(), c.expect) << c.method << " " << c.params;
  }
}

TEST_F(ServiceTest, ToolsListFollowsTheEnabledListAtSessionOpen) {
  const std::string both = open();
  // Changed after the first session is open and before the second: the first must go on listing
  // two tools while the second lists one.
  enabled = {"file-retrieval"};
  const std::string only_file = open();
  Json l1 = call(both, "tools/list", "{}");
  Json l2 = call(only_file, "tools/list", "{}");
  ASSERT_EQ(l1["result"]["tools"].size(), 2u);
  EXPECT_EQ(l1["result"]["tools"][0]["name"], "codebase-retrieval");
  EXPECT_EQ(l1["result"]["tools"][1]["name"], "file-retrieval");
  EXPECT_FALSE(l1["result"].contains("nextCursor"));
  ASSERT_EQ(l2["result"]["tools"].size(), 1u);
  EXPECT_EQ(l2["result"]["tools"][0]["name"], "file-retrieval");
  // A tool left out of the list is not just hidden: calling it gives the same error as a name that
  // does not exist.
  EXPECT_EQ(
      call(only_file, "tools/call", R"({"name":"codebase-retrieval","arguments":{}})")["error"]["message"],
      "tool not found");
}

TEST_F(ServiceTest, TransportRefusals) {
  const std::string s = open();
  // Takes the request by value and replaces one header, leaving the shared base request as it was.
  auto with = [](http::Request r, std::string name, std::string value) {
    r.headers.set(std::move(name), std::move(value));
    return r;
  };
  // Rebuilds the headers without one name. The comparison here is exact, so the name must be
  // spelled as the post helper spells it.
  auto without = [](http::Request r, std::string_view name) {
    http::Request out = r;
    out.headers = http::Headers();
    for (const auto& [k, v] : r.headers.fields()) {
      if (k != name) out.headers.add(k, v);
    }
    return out;
  };
  const http::Request ping = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", s);
  http::Request put = ping;
  put.method = "PUT";
  http::Request get = ping;
  get.method = "GET";
  // Without event streams in Accept the GET is refused at once. An accepted GET would hold its
  // stream open and the send helper would wait on it.
  get.headers.set("Accept", "application/json");
  http::Request del_unknown = ping;
  del_unknown.method = "DELETE";
  del_unknown.headers.set("Mcp-Session-Id", "nope");
  struct Case {
    std::string name;
    http::Request req;
    unsigned status;
    std::string body_has;
  };
  // Most cases differ from a valid ping in one header, so the status can be traced to that change.
  // The accepted host and origin cases are there to show that the checks do not refuse too much:
  // the IPv6 host must match once its brackets and port are removed, while
  // "localhost.evil.example" must not match by its beginning.
  const std::vector<Case> cases = {
      {"no host", without(ping, "Host"), 400, "Bad Request: missing Host header"},
      {"bad host bytes", with(ping, "Host", "\xff\xfe"), 400, "Bad Request: Invalid Host header encoding"},
      {"unparsable host", with(ping, "Host", "a b:x"), 400, "Bad Request: Invalid Host header"},
      {"foreign host", with(ping, "Host", "evil.example:4567"), 403, "Forbidden: Host header is not allowed"},
      {"rebinding host", with(ping, "Host", "localhost.evil.example"), 403,
       "Forbidden: Host header is not allowed"},
      {"ipv6 host", with(ping, "Host", "[::1]:4567"), 200, "\"result\":{}"},
      {"foreign origin", with(ping, "Origin", "http://evil.example"), 403,
       "Forbidden: Origin is not allowed"},
      {"origin of another port", with(ping, "Origin", "http://127.0.0.1:1"), 403,
       "Forbidden: Origin is not allowed"},
      {"null origin", with(ping, "Origin", "null"), 403, "Forbidden: Origin is not allowed"},
      {"own origin", with(ping, "Origin", "http://localhost:4567"), 200, "\"result\":{}"},
      {"method", put, 405, "Method Not Allowed"},
      {"accept json only", with(ping, "Accept", "application/json"), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"get without event streams", get, 406, "Not Acceptable: Client must accept text/event-stream"},
      {"content type", with(ping, "Content-Type", "text/plain"), 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"no session", without(ping, "Mcp-Session-Id"), 400, "Bad Request: Session ID is required"},
      {"unknown session", with(ping, "Mcp-Session-Id", "0123"), 404, "Not Found: Session not found"},
      {"unknown version header", with(ping, "MCP-Protocol-Version", "1999-01-01"), 400,
       "Unsupported protocol version"},
      {"batch", post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", s), 400, "batch"},
      {"malformed", post("{", s), 400, "-32700"},
      {"notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", s), 202, ""},
      {"delete unknown", del_unknown, 404, "Not Found: Session not found"},
  };
  for (const Case& c : cases) {
    Reply r = send(c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty expected text is found in any body, so the notification case checks the status
    // alone.
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.name << ": " << r.body;
  }
  http::Request del = ping;
  del.method = "DELETE";
  // Deleting comes after the table because those cases share the session. Once it is gone, both a
  // ping and a second delete must get 404.
  EXPECT_EQ(send(del).status, 200u);
  EXPECT_EQ(send(ping).status, 404u);
  EXPECT_EQ(send(del).status, 404u);
}

class SlowBodies : public EchoBodies {
 public:
  platform::Task<std::string> file_retrieval(FileRetrievalArgs a) override {
    // Far longer than the 20 ms keep-alive of the test below, so several comments are due before
    // the answer.
    co_await platform::sleep_for(std::chrono::milliseconds(150));
    co_return "slow:" + a.file_path;
  }
};

// Checks the order within the stream: keep-alive comments come first, then the event with the
// tool's text and the request's own id.
TEST_F(ServiceTest, SlowToolAnswersAsAnEventAfterKeepAlives) {
  ServiceOptions o;
  o.keep_alive = std::chrono::milliseconds(20);
  o.factory = [] {
    auto h = std::make_shared<McpHandler>();
    h->router = build_tool_router({"file-retrieval"});
    h->bodies = std::make_shared<SlowBodies>();
    return std::shared_ptr<const McpHandler>(h);
  };
  service = std::make_unique<McpService>(std::move(o));
  const std::string s = open();
  Reply r = send(post(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"file-retrieval","arguments":{"workspace_full_path":"/w","file_path":"f","information_request":"q"}}})",
      s));
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.starts_with(": keep-alive\n\n")) << r.body;
  EXPECT_NE(r.body.find("event: message\ndata: "), std::string::npos);
  EXPECT_EQ(r.message["result"]["content"][0]["text"], "slow:f");
  EXPECT_EQ(r.message["id"], 3);
}

// Fails in two ways: one tool throws before it first suspends, the other after 60 ms, when
// keep-alives have already been written.
class ThrowingBodies : public EchoBodies {
 public:
  platform::Task<std::string> codebase_retrieval(CodebaseRetrievalArgs) override {
    throw std::runtime_error("store gone");
    // Never reached, but the co_return makes this function a coroutine. Without it the exception
    // would leave the call itself instead of the awaited task.
    co_return "";
  }
  platform::Task<std::string> file_retrieval(FileRetrievalArgs) override {
    co_await platform::sleep_for(std::chrono::milliseconds(60));
    throw std::logic_error("late failure");
  }
};

TEST_F(ServiceTest, ToolJobThatThrowsIsAnsweredWithAnInternalError) {
  ServiceOptions o;
  o.keep_alive = std::chrono::milliseconds(20);
  o.factory = [] {
    auto h = std::make_shared<McpHandler>();
    h->router = build_tool_router({"codebase-retrieval", "file-retrieval"});
    h->bodies = std::make_shared<ThrowingBodies>();
    return std::shared_ptr<const McpHandler>(h);
  };
  service = std::make_unique<McpService>(std::move(o));
  const std::string s = open();
  // Each case has its own id, so the check also shows that the failure is answered under the id of
  // the call that caused it.
  struct Case {
    std::string params;
    int id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name":"codebase-retrieval","arguments":{"workspace_full_path":"/w","information_request":"q"}})",
       11, "Internal error: store gone"},
      {R"({"name":"file-retrieval","arguments":{"workspace_full_path":"/w","file_path":"f","information_request":"q"}})",
       12, "Internal error: late failure"},
  };
  for (const Case& c : cases) {
    Reply r = send(post(R"({"jsonrpc":"2.0","id":)" + std::to_string(c.id) +
                            R"(,"method":"tools/call","params":)" + c.params + "}",
                        s));
    EXPECT_EQ(r.status, 200u);
    // Stops here when no event came: the message would be null and the lookups below would mean
    // nothing. The byte count tells whether the stream was cut off at the collector's limit.
    ASSERT_TRUE(r.message.is_object()) << c.message << ": no answer in " << r.body.size() << " bytes";
    EXPECT_EQ(r.message["id"], c.id);
    EXPECT_EQ(r.message["error"]["code"], -32603) << r.message.dump();
    EXPECT_EQ(r.message["error"]["message"], c.message);
    EXPECT_FALSE(r.message.contains("result"));
  }
}

// Opens a session, leaves it unused past its limit and checks that it is refused and no longer
// counted.
TEST(ServiceExpiry, IdleSessionIsGone) {
  platform::Runtime rt{1, 1};
  ServiceOptions o;
  // Short enough for the 120 ms pause below to exceed it clearly, yet long enough for the first
  // count to find the session still there.
  o.session_idle = std::chrono::milliseconds(50);
  o.factory = [] {
    auto h = std::make_shared<McpHandler>();
    h->router = build_tool_router({});
    return std::shared_ptr<const McpHandler>(h);
  };
  McpService service(std::move(o));
  http::Request init;
  init.method = "POST";
  init.headers.add("Host", "localhost");
  init.headers.add("Accept", "application/json, text/event-stream");
  init.headers.add("Content-Type", "application/json");
  // Sends no protocolVersion, which initialize accepts.
  init.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  unsigned status = 0;
  rt.block_on([&]() -> platform::Task<void> {
    auto t = service.handle(init);
    http::Response r = co_await std::move(t);
    std::string sid(r.headers.get("Mcp-Session-Id").value_or(""));
    // The usual ASSERT macros leave with a plain return, which a coroutine does not allow, hence
    // the CO_ variant.
    CO_ASSERT_TRUE(!sid.empty());
    // Counting sweeps the table but does not refresh the session, so the idle time goes on from
    // when it was opened.
    EXPECT_EQ(service.session_count(), 1u);
    co_await platform::sleep_for(std::chrono::milliseconds(120));
    http::Request ping = init;
    ping.headers.add("Mcp-Session-Id", sid);
    ping.body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    // The count above swept about 120 ms ago, under the one second between sweeps, so handle
    // normally does not sweep here. It is the lookup's own idle test that finds 120 ms above 50
    // ms, drops the session and leads to the 404.
    auto t2 = service.handle(ping);
    http::Response r2 = co_await std::move(t2);
    status = r2.status;
  }());
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(service.session_count(), 0u);
}

}  // namespace
}  // namespace orvane::mcp
