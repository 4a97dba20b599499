// Hostile and malformed requests against the real binary, on every route that takes a body or an
// id: nesting far past any sane depth, numbers past the double range, ill-formed UTF-8, NUL bytes,
// bodies over the limit, ids that are not UTF-8, foreign hosts, cross-site browser requests and
// GETs for repositories the settings do not hold. After each one the service still answers, and
// the data directory holds exactly the directories (databases) it held before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/repo_key.h"
#include "base/text.h"
#include "tests/e2e/api_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileRequestTest : public ApiTest {
 protected:
  void SetUp() override {
    // A configured repository whose root does not exist: its runs fail without writing an index,
    // so nothing in the background changes the data directory while the cases run.
    repo_ = (home_.path() / "missing-repo").string();
    auto s = base_settings();
    s["repos"] = nlohmann::json::array({repo_});
    write_settings(s);
    start();
    wait_status(repo_, [](const nlohmann::json& st) { return st.value("status", "") != "indexing"; });
    before_ = directories();
    settings_before_ = read_settings_text();
  }

  std::set<std::string> directories() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_dir(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory()) out.insert(it->path().string());
    }
    return out;
  }

  // One HTTP/1.0 exchange with the bytes exactly as given.
  HttpReply send(const std::string& method, const std::string& target, std::vector<std::string> headers,
                 const std::string& body = "", bool own_host = true) {
    std::string wire = method + " " + target + " HTTP/1.0\r\n";
    if (own_host) wire += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& h : headers) wire += h + "\r\n";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = raw_http(port_, wire, 60000);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpReply{});
  }

  // The service answers, and neither the data directory's folders nor the settings file changed.
  void expect_unharmed(const std::string& what) {
    auto st = api("GET", "/api/index-status");
    EXPECT_EQ(st.status, 200) << what << ": the service no longer answers\n" << proc_->err();
    EXPECT_EQ(directories(), before_) << what;
    EXPECT_EQ(read_settings_text(), settings_before_) << what;
  }

  std::string repo_name() const { return repo_key::sanitize_repo_name(repo_); }
  std::string id() const { return repo_id_of(repo_); }

  std::string repo_;
  std::set<std::string> before_;
  std::string settings_before_;
};

const std::vector<std::string> kJsonHeaders = {"Content-Type: application/json"};
const std::vector<std::string> kMcpHeaders = {"Content-Type: application/json",
                                              "Accept: application/json, text/event-stream"};

// Bodies that do not parse, each built around what a well-formed body of the route would hold.
struct BadBody {
  const char* name;
  std::string (*make)(const std::string& prefix, const std::string& suffix);
};

const std::vector<BadBody> kBadBodies = {
    {"nested 150000 deep", [](const std::string& p, const std::string& s) { return p + nested(150000) + s; }},
    {"nested 128 deep", [](const std::string& p, const std::string& s) { return p + nested(128) + s; }},
    {"1e400", [](const std::string& p, const std::string& s) { return p + "1e400" + s; }},
    {"1.8e308", [](const std::string& p, const std::string& s) { return p + "-1.8e308" + s; }},
    {"4000-digit integer",
     [](const std::string& p, const std::string& s) { return p + std::string(4000, '9') + s; }},
    {"ill-formed UTF-8",
     [](const std::string& p, const std::string& s) { return p + "\"a\xff\xfe b\xc3\"" + s; }},
    {"NUL and garbage after the body",
     [](const std::string& p, const std::string& s) {
       return p + "1" + s + std::string(1, '\0') + "garbage";
     }},
};

struct BodyRoute {
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string prefix;  // the body up to the hostile value, which stands in for an unknown member
  std::string suffix;
  enum Answer { kPlain400, kConfig400, kRpcParseError } answer;
};

TEST_F(HostileRequestTest, BodiesThatDoNotParseGetTheRoutesParseError) {
  const std::string repo = nlohmann::json(repo_).dump();
  const std::vector<BodyRoute> routes = {
      {"POST", "/api/query", kJsonHeaders, R"({"query":"x","extra":)", "}", BodyRoute::kPlain400},
      {"POST", "/api/mcp-tool", kJsonHeaders,
       R"({"workspace_full_path":)" + repo + R"(,"information_request":)", "}", BodyRoute::kPlain400},
      {"POST", "/api/mcp-tool/file-retrieval", kJsonHeaders,
       R"({"workspace_full_path":)" + repo + R"(,"file_path":"a","information_request":"x","other":)", "}",
       BodyRoute::kPlain400},
      {"POST", "/api/repos/" + id() + "/ignore-file", kJsonHeaders, R"({"path":"a","other":)", "}",
       BodyRoute::kPlain400},
      {"POST", "/api/repos/" + id() + "/unignore-file", kJsonHeaders, R"({"path":"a","other":)", "}",
       BodyRoute::kPlain400},
      {"PUT", "/api/config", kJsonHeaders, R"({"repos":)", "}", BodyRoute::kConfig400},
      {"PUT", "/api/config", kJsonHeaders, R"({"repos":[],"unknown_member":)", "}", BodyRoute::kConfig400},
      {"POST", "/mcp", kMcpHeaders, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)", "}",
       BodyRoute::kRpcParseError},
      {"POST", "/mcp", kMcpHeaders, R"({"jsonrpc":"2.0","method":"ping","id":)", "}",
       BodyRoute::kRpcParseError},
      {"POST", "/mcp-repo/" + repo_name(), kMcpHeaders,
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)", "}", BodyRoute::kRpcParseError},
  };
  for (const auto& route : routes) {
    for (const auto& bad : kBadBodies) {
      const std::string what = route.method + " " + route.target + " " + route.prefix + " / " + bad.name;
      auto r = send(route.method, route.target, route.headers, bad.make(route.prefix, route.suffix));
      EXPECT_TRUE(text::is_valid_utf8(r.body)) << what;
      EXPECT_EQ(r.body.find('\xff'), std::string::npos) << what;
      switch (route.answer) {
        case BodyRoute::kPlain400:
          EXPECT_EQ(r.status, 400) << what << ": " << r.body;
          EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: "))
              << what << ": " << r.body;
          break;
        case BodyRoute::kConfig400: {
          EXPECT_EQ(r.status, 400) << what << ": " << r.body;
          auto j = nlohmann::json::parse(r.body, nullptr, false);
          ASSERT_TRUE(j.is_object()) << what << ": " << r.body;
          EXPECT_TRUE(j.value("error", "").starts_with("invalid JSON body: ")) << what << ": " << r.body;
          break;
        }
        case BodyRoute::kRpcParseError: {
          EXPECT_EQ(r.status, 400) << what << ": " << r.body;
          auto j = nlohmann::json::parse(r.body, nullptr, false);
          ASSERT_TRUE(j.is_object()) << what << ": " << r.body;
          EXPECT_EQ(j["error"].value("code", 0), -32700) << what << ": " << r.body;
          EXPECT_TRUE(j["id"].is_null()) << what;
          break;
        }
      }
      expect_unharmed(what);
    }
  }
}

TEST_F(HostileRequestTest, BodiesOverTheLimitAreRefusedBeforeTheHandler) {
  const std::string big(2 * 1024 * 1024 + 1, ' ');
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/query"},
      {"POST", "/api/mcp-tool"},
      {"POST", "/api/mcp-tool/file-retrieval"},
      {"POST", "/api/repos/" + id() + "/ignore-file"},
      {"POST", "/api/repos/" + id() + "/unignore-file"},
      {"PUT", "/api/config"},
      {"POST", "/mcp"},
      {"POST", "/mcp-repo/" + repo_name()},
  };
  for (const auto& [method, target] : routes) {
    auto r = send(method, target, kMcpHeaders, big);
    EXPECT_EQ(r.status, 413) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded") << method << " " << target;
    expect_unharmed(method + " " + target);
  }
  // Exactly at the limit the body is read, and refused as JSON that does not parse.
  auto r = send("POST", "/api/query", kJsonHeaders, std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
}

TEST_F(HostileRequestTest, IdsAndPathsThatAreNotUtf8OrHoldNul) {
  const std::vector<std::string> repo_routes = {
      "status", "index-stats", "files",        "ignored-files", "graph",        "chunks",
      "index",  "rebuild",     "cancel-index", "ignore-file",   "unignore-file"};
  // "_w" is the id of the single byte 0xFF; "%FF" and "%00" are not ids at all.
  for (const std::string& bad_id : std::vector<std::string>{"_w", "%FF", "%00", "%C3%28"}) {
    for (const auto& route : repo_routes) {
      const bool post = route == "index" || route == "rebuild" || route == "cancel-index" ||
                        route == "ignore-file" || route == "unignore-file";
      const bool file_query = route == "graph" || route == "chunks";
      const std::string target = "/api/repos/" + bad_id + "/" + route + (file_query ? "?file=a" : "");
      auto r = send(post ? "POST" : "GET", target, kJsonHeaders, post ? R"({"path":"a"})" : "");
      EXPECT_EQ(r.status, 400) << target << ": " << r.body;
      EXPECT_EQ(r.body, R"({"error":"invalid repo_id encoding"})") << target;
      expect_unharmed(target);
    }
  }
  // Unknown per-repository names, ill-formed UTF-8 included: 404 with a UTF-8 body.
  for (const std::string& name : std::vector<std::string>{"%FF", "%00", "no_such_repo", "a%FFb"}) {
    auto r = send("POST", "/mcp-repo/" + name, kMcpHeaders, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(r.status, 404) << name << ": " << r.body;
    EXPECT_TRUE(text::is_valid_utf8(r.body)) << name;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << name << ": " << r.body;
    EXPECT_TRUE(j.value("error", "").starts_with("unknown repo: ")) << name << ": " << r.body;
    expect_unharmed("/mcp-repo/" + name);
  }
  // A raw NUL inside the request target is not a request.
  auto raw = raw_http(port_, std::string("GET /api/index-status\0x HTTP/1.0\r\nHost: 127.0.0.1:", 30) +
                                 std::to_string(port_) + "\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 400);
  expect_unharmed("NUL in the request line");
}

TEST_F(HostileRequestTest, ForeignHostsAreRefusedBeforeTheRepositoryIsLookedUp) {
  for (const std::string& name :
       std::vector<std::string>{repo_name(), std::string("no_such_repo"), std::string("%FF")}) {
    for (const std::string& host :
         std::vector<std::string>{"Host: evil.example", "Host: evil.example:" + std::to_string(port_)}) {
      auto r = send("POST", "/mcp-repo/" + name, {host, kMcpHeaders[0], kMcpHeaders[1]},
                    R"({"jsonrpc":"2.0","id":1,"method":"ping"})", /*own_host=*/false);
      EXPECT_EQ(r.status, 403) << name << " " << host << ": " << r.body;
      EXPECT_EQ(r.body, "Forbidden: Host header is not allowed") << name;
      expect_unharmed(name + " " + host);
    }
    auto r =
        send("POST", "/mcp-repo/" + name, {"Origin: http://evil.example", kMcpHeaders[0], kMcpHeaders[1]},
             R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(r.status, 403) << name << ": " << r.body;
    expect_unharmed(name + " foreign origin");
  }
}

TEST_F(HostileRequestTest, CrossSiteBrowserRequestsAreRefusedOnEveryRoute) {
  const std::string rid = id();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/config"},
      {"PUT", "/api/config"},
      {"POST", "/api/repos/" + rid + "/index"},
      {"DELETE", "/api/repos/" + rid + "/index"},
      {"POST", "/api/repos/" + rid + "/rebuild"},
      {"POST", "/api/repos/" + rid + "/cancel-index"},
      {"GET", "/api/repos/" + rid + "/status"},
      {"GET", "/api/repos/" + rid + "/index-stats"},
      {"GET", "/api/repos/" + rid + "/files"},
      {"POST", "/api/repos/" + rid + "/ignore-file"},
      {"POST", "/api/repos/" + rid + "/unignore-file"},
      {"GET", "/api/repos/" + rid + "/ignored-files"},
      {"GET", "/api/repos/" + rid + "/graph"},
      {"GET", "/api/repos/" + rid + "/chunks"},
      {"GET", "/api/repos/" + rid + "/index-events"},
      {"POST", "/api/index-all"},
      {"GET", "/api/index-status"},
      {"POST", "/api/query"},
      {"POST", "/api/mcp-tool"},
      {"POST", "/api/mcp-tool/file-retrieval"},
      {"DELETE", "/api/embedding-cache"},
      {"GET", "/api/defender-status"},
      {"POST", "/api/defender-exclude"},
      {"POST", "/mcp-repo/" + repo_name()},
      {"POST", "/mcp"},
      {"GET", "/mcp/anything"},
      {"GET", "/no/such/route"},
  };
  for (const auto& [method, target] : routes) {
    for (const std::string& mode : std::vector<std::string>{"no-cors", "cors", "navigate"}) {
      auto r = send(method, target,
                    {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: " + mode, kMcpHeaders[0], kMcpHeaders[1]},
                    R"({"query":"x"})");
      EXPECT_EQ(r.status, 403) << method << " " << target << " " << mode << ": " << r.body;
      EXPECT_EQ(r.body, R"({"error":"Forbidden: cross-site request"})") << method << " " << target;
    }
    expect_unharmed(method + " " + target);
  }
  // A link from another site may still open the settings page; anything else it loads may not.
  auto page = send("GET", "/",
                   {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"});
  EXPECT_EQ(page.status, 200);
  auto image =
      send("GET", "/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"});
  EXPECT_EQ(image.status, 403);
  // The page's own requests and agents (no such header) go through.
  for (const std::string& site : std::vector<std::string>{"same-origin", "none"}) {
    auto r = send("GET", "/api/index-status", {"Sec-Fetch-Site: " + site, "Sec-Fetch-Mode: cors"});
    EXPECT_EQ(r.status, 200) << site;
  }
  EXPECT_EQ(send("GET", "/api/index-status", {}).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Frames of the page, HEAD answers on keep-alive connections, and bodies that arrive slowly.

// The value of the first header field `name` in a response head, or "" when there is none.
std::string field_value(const std::string& head, const std::string& name) {
  for (auto line : text::split(head, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (colon != name.size() || ::strncasecmp(line.data(), name.data(), colon) != 0) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

TEST_F(HostileRequestTest, OnlyATopLevelNavigationFromAnotherSiteOpensThePage) {
  struct Case {
    std::string site;
    std::string dest;  // "" for no Sec-Fetch-Dest
    int want;
  };
  const std::vector<Case> cases = {
      {"cross-site", "document", 200}, {"cross-site", "iframe", 403}, {"cross-site", "frame", 403},
      {"cross-site", "object", 403},   {"cross-site", "embed", 403},  {"cross-site", "", 403},
      {"same-origin", "iframe", 200},  {"none", "document", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"Sec-Fetch-Site: " + c.site, "Sec-Fetch-Mode: navigate"};
    if (!c.dest.empty()) headers.push_back("Sec-Fetch-Dest: " + c.dest);
    auto r = send("GET", "/", headers);
    EXPECT_EQ(r.status, c.want) << c.site << " " << c.dest << ": " << r.body.substr(0, 200);
    if (c.want == 200) {
      // Served, it may still be framed by its own origin only.
      EXPECT_EQ(field_value(r.headers, "Content-Security-Policy"), "frame-ancestors 'self'") << r.headers;
      EXPECT_EQ(field_value(r.headers, "X-Frame-Options"), "SAMEORIGIN") << r.headers;
      EXPECT_NE(r.body.find("<html"), std::string::npos) << c.site << " " << c.dest;
    } else {
      EXPECT_EQ(r.body, R"({"error":"Forbidden: cross-site request"})") << c.site << " " << c.dest;
    }
  }
  expect_unharmed("frames of the page");
}

TEST_F(HostileRequestTest, HeadAnswersCarryOnlyTheirHead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const auto page = api("GET", "/");
  ASSERT_EQ(page.status, 200);
  const auto config = api("GET", "/api/config");
  ASSERT_EQ(config.status, 200);
  const std::string not_allowed = std::to_string(std::string(R"({"error":"method not allowed"})").size());
  const std::string not_found = std::to_string(std::string(R"({"error":"not found"})").size());
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int want;
    std::string length;  // the Content-Length stated, "" for none
    bool next_served;    // the request after it on the connection is answered
  };
  const std::vector<Case> cases = {
      {"/", {}, 200, std::to_string(page.body.size()), true},
      {"/api/config", {}, 200, std::to_string(config.body.size()), true},
      {"/api/index-status", {}, 200, "", true},
      {"/api/repos/" + id() + "/status", {}, 200, "", true},
      {"/api/repos/" + id() + "/index-events", {}, 200, "", true},  // a stream: never started
      {"/api/index-all", {}, 405, not_allowed, true},
      {"/no/such/route", {}, 404, not_found, true},
      {"/mcp", {}, 405, "", true},
      {"/api/config", {"Sec-Fetch-Site: cross-site"}, 403, "", false},  // refused: the connection ends
  };
  for (const auto& c : cases) {
    std::string wire = "HEAD " + c.target + " HTTP/1.1\r\n" + host;
    for (const auto& h : c.headers) wire += h + "\r\n";
    wire += "\r\nGET /api/index-status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    auto r = raw_http(port_, wire, 60000);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.want) << c.target << ": " << r->headers;
    if (!c.length.empty()) {
      EXPECT_EQ(field_value(r->headers, "Content-Length"), c.length) << c.target;
    }
    // Whatever follows the HEAD answer's head is the next answer, whole.
    if (c.next_served) {
      EXPECT_TRUE(r->body.starts_with("HTTP/1.1 200 OK\r\n")) << c.target << ": " << r->body.substr(0, 200);
      const auto end = r->body.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << c.target;
      EXPECT_TRUE(nlohmann::json::parse(r->body.substr(end + 4), nullptr, false).is_array())
          << c.target << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, "") << c.target;
    }
  }
  expect_unharmed("HEAD requests");
}

// A loopback connection to the service that sends exactly what it is given, as slowly as the test
// likes.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;
    timeval limit{30, 0};  // a send the service never takes fails instead of hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  // Bytes sent that the service's side has not yet taken into its receive queue.
  int unacknowledged() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return -1;
    return n;
  }
  // True when the service has sent something (an answer, or the close) that is not read yet.
  bool has_answer() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Everything the service sends until it closes the connection (or 30 s pass without a byte).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    while (fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST_F(HostileRequestTest, SlowBodiesDoNotShutOutOtherRequests) {
  // 40 clients each declare a 2 MiB query, together more than the 64 MiB the service buffers at
  // once, and send it a byte a second.
  constexpr int kSlow = 40;
  constexpr std::size_t kLength = 2 * 1024 * 1024;
  const std::string start = R"({"query":"x")";
  const std::string head = "POST /api/query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(kLength) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send(head + start)) << i;
  }
  std::size_t sent = start.size();
  auto trickle = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& c : slow) EXPECT_TRUE(c->send(" "));
    ++sent;
  };
  trickle();
  trickle();

  // Meanwhile a query, a save of the settings and an MCP session start are answered as usual.
  auto query = api("POST", "/api/query", R"({"query":"x"})");
  EXPECT_EQ(query.status, 400) << query.body;
  EXPECT_EQ(query.body, R"({"error":"No embedding API keys configured."})");
  auto config = api("GET", "/api/config");
  ASSERT_EQ(config.status, 200) << config.body;
  auto saved = api("PUT", "/api/config", config.body);
  EXPECT_EQ(saved.status, 200) << saved.body;
  auto init =
      send("POST", "/mcp", kMcpHeaders,
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  EXPECT_EQ(init.status, 200) << init.body;
  EXPECT_NE(init.body.find(R"("result")"), std::string::npos) << init.body;

  // A slow body that is finished at last gets its answer too.
  trickle();
  ASSERT_TRUE(slow.front()->send(std::string(kLength - sent - 1, ' ') + "}"));
  const std::string answer = slow.front()->read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(R"({"error":"No embedding API keys configured."})")) << answer;
  slow.clear();
  EXPECT_EQ(api("GET", "/api/index-status").status, 200);
}

// The connections the service has accepted on `port` (IPv4, established) and the bytes that wait
// in their receive queues, unread by the service, as the kernel lists them (/proc/net/tcp).
struct AcceptedSockets {
  int count = 0;
  unsigned long long unread = 0;
};

AcceptedSockets accepted_sockets(int port) {
  AcceptedSockets out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != want || state != "01") continue;
    const auto q = queues.find(':');
    if (q == std::string::npos) continue;
    ++out.count;
    out.unread += std::stoull(queues.substr(q + 1), nullptr, 16);
  }
  return out;
}

TEST_F(HostileRequestTest, BodiesThatHaveArrivedStillFillTheBudget) {
  // 32 bodies of 2 MiB less one byte each, all sent but their last byte: the service holds
  // 64 MiB less 32 bytes of them, and a settings save of a few hundred bytes finds no room.
  constexpr int kHolders = 32;
  constexpr std::size_t kLength = 2 * 1024 * 1024;
  const std::string head =
      "POST /api/query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
  const auto config = api("GET", "/api/config");
  ASSERT_EQ(config.status, 200);
  ASSERT_GT(config.body.size(), 32u);
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(holders.back()->send(head + std::string(kLength - 1, ' '))) << i;
  }
  // The bytes may still wait in the sockets' queues on a loaded machine. No save is sent until the
  // service has read them all: a save charged while they are still arriving takes the room one
  // holder's last bytes need, and that holder is then refused and gives its 2 MiB back.
  AcceptedSockets accepted;
  long long in_transit = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    in_transit = 0;
    for (const auto& h : holders) in_transit += h->unacknowledged();
    accepted = accepted_sockets(port_);
    if (in_transit == 0 && accepted.count >= kHolders && accepted.unread == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(in_transit, 0) << "bytes still in the holders' send queues after a minute";
  ASSERT_GE(accepted.count, kHolders) << "connections the service holds open";
  ASSERT_EQ(accepted.unread, 0u) << "bytes the service has not read within a minute";
  // Reading a body and charging it are one step of its connection: ask until that step is done.
  CurlReply busy;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    busy = api("PUT", "/api/config", config.body);
    if (busy.status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.body, "server busy: too many request bodies in flight\n");
  // Every holder is still waiting for its last byte: none was refused to make room.
  for (int i = 0; i < kHolders; ++i) EXPECT_FALSE(holders[i]->has_answer()) << "holder " << i;
  // Once the clients give up, their bytes are given back.
  holders.clear();
  CurlReply saved;
  for (int i = 0; i < 200; ++i) {
    saved = api("PUT", "/api/config", config.body);
    if (saved.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(saved.status, 200) << saved.body;
}

TEST_F(HostileRequestTest, ViewsOfUnconfiguredRepositoriesOpenNothing) {
  const std::vector<std::string> views = {"index-stats", "files",  "ignored-files",
                                          "graph",       "chunks", "status"};
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i)
    paths.push_back((home_.path() / ("not-configured-" + std::to_string(i))).string());
  paths.push_back("/");
  paths.push_back(std::string("/tmp/with\0nul", 13));
  // An unconfigured folder that exists, beside one that does not.
  fs::create_directories(home_.path() / "exists-unconfigured");
  paths.push_back((home_.path() / "exists-unconfigured").string());
  for (const auto& path : paths) {
    for (const auto& view : views) {
      const std::string target = "/api/repos/" + repo_id_of(path) + "/" + view +
                                 (view == "graph" || view == "chunks" ? "?file=a" : "");
      for (const std::string& method : std::vector<std::string>{"GET", "HEAD"}) {
        auto r = send(method, target, {});
        EXPECT_NE(r.status, 0) << method << " " << target;
        EXPECT_LT(r.status, 500) << method << " " << target << ": " << r.body;
      }
      expect_unharmed(view + " of " + path);
    }
  }
  // The configured, never indexed repository: the views answer as for a missing index.
  auto ignored = send("GET", "/api/repos/" + id() + "/ignored-files", {});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, R"({"paths":[]})");
  auto stats = send("GET", "/api/repos/" + id() + "/index-stats", {});
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(nlohmann::json::parse(stats.body, nullptr, false).value("status", ""), "not_indexed")
      << stats.body;
  expect_unharmed("views of the configured repository");
}

TEST_F(HostileRequestTest, PathsBelowMcpReachTheGlobalService) {
  for (const std::string& target : std::vector<std::string>{"/mcp/", "/mcp/anything", "/mcp/a/b"}) {
    auto r = send("POST", target, kMcpHeaders, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    EXPECT_EQ(r.body, "Bad Request: Session ID is required") << target;
  }
  // Foreign hosts get the transport's own refusal there too.
  auto r = send("POST", "/mcp/x", {"Host: evil.example", kMcpHeaders[0], kMcpHeaders[1]}, "{}", false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden: Host header is not allowed");
  // Names that only begin like it are not below it.
  EXPECT_EQ(send("POST", "/mcpx", kMcpHeaders, "{}").status, 404);
}

// MCP requests refused by their Host or Origin: answered at the head, as every other route is,
// with the MCP transport's own answers. The request declares a body well under the limit and
// sends none of it, so an answer can only come before any body is read.
struct McpHeadRefusal {
  std::string target;
  std::vector<std::string> headers;  // besides the MCP ones
  int status;
  std::string body;
};

TEST_F(HostileRequestTest, McpRequestsOfForeignHostsAreRefusedAtTheHead) {
  const std::string port = std::to_string(port_);
  const std::string name = repo_name();
  const std::vector<McpHeadRefusal> cases = {
      {"/mcp", {"Host: evil.example"}, 403, "Forbidden: Host header is not allowed"},
      {"/mcp", {"Host: evil.example:" + port}, 403, "Forbidden: Host header is not allowed"},
      {"/mcp/anything", {"Host: evil.example"}, 403, "Forbidden: Host header is not allowed"},
      {"/mcp-repo/" + name, {"Host: evil.example:" + port}, 403, "Forbidden: Host header is not allowed"},
      {"/mcp-repo/no_such_repo", {"Host: evil.example"}, 403, "Forbidden: Host header is not allowed"},
      {"/mcp", {}, 400, "Bad Request: missing Host header"},
      {"/mcp", {"Host: a:b:c"}, 400, "Bad Request: Invalid Host header"},
      {"/mcp",
       {"Host: 127.0.0.1:" + port, "Origin: http://evil.example"},
       403,
       "Forbidden: Origin is not allowed"},
      {"/mcp-repo/" + name,
       {"Host: 127.0.0.1:" + port, "Origin: http://evil.example"},
       403,
       "Forbidden: Origin is not allowed"},
  };
  for (const McpHeadRefusal& c : cases) {
    std::string wire = "POST " + c.target + " HTTP/1.1\r\n";
    for (const auto& h : c.headers) wire += h + "\r\n";
    for (const auto& h : kMcpHeaders) wire += h + "\r\n";
    wire += "Content-Length: 1000000\r\n\r\n";
    const std::string what = c.target + " " + (c.headers.empty() ? "no host" : c.headers.back());
    auto r = raw_http(port_, wire, 20000);
    ASSERT_TRUE(r.has_value()) << what;
    EXPECT_EQ(r->status, c.status) << what << ": " << r->body;
    EXPECT_EQ(r->body, c.body) << what;
    expect_unharmed(what);
  }
}

}  // namespace
}  // namespace orvane::testing
