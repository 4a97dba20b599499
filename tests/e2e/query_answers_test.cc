// The rendered answers of a fixed set of queries on a fixed repository, compared with the golden
// file beside this test: a change of the read paths (hydration, graph expansion, callers and
// callees, the MCP bodies, the index views) must leave every hit, score, order and rendered text
// as it was. The repository (Python, C and JavaScript files calling each other across files) is
// indexed by the real binary through the fake embedding server; no chat model is configured, so
// nothing is reranked.
//
// The golden file was written from the code before the read paths were batched. To write it again
// after a change that is meant to change the answers, run this test with
// ORVANE_UPDATE_GOLDEN=1 and review the difference.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/api_fixture.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kPyFiles = 12;
constexpr int kCFiles = 10;
constexpr int kJsFiles = 8;
constexpr int kFunctions = 3;

// Filler statements that give each function some size, different in every function.
std::string filler(const std::string& indent, const std::string& assign, const std::string& end, int file,
                   int fn, int lines) {
  static const char* kWords[] = {"request", "buffer", "total", "widget", "parser", "config",
                                 "stream",  "record", "cache", "window", "socket", "ledger"};
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += indent + assign + "note_" + std::to_string(i) + " = \"";
    for (int w = 0; w < 6; ++w) out += std::string(kWords[(file * 7 + fn * 5 + i * 3 + w) % 12]) + " ";
    out += std::to_string(file) + "." + std::to_string(fn) + "." + std::to_string(i) + "\"" + end + "\n";
  }
  return out;
}

// The function file `i` calls from its function `j`: the same function of the next file, none
// from the last function of every third file. No function has two callers or two callees: the
// order of one symbol's edges in the store depends on their generated record keys, and two
// neighbours of one symbol reach the same score, so their order would differ from index to index.
std::vector<std::pair<int, int>> callees(int i, int j, int files) {
  if (j == kFunctions - 1 && i % 3 == 0) return {};
  return {{(i + 1) % files, j}};
}

std::string py_name(int i, int j) { return "py_" + std::to_string(i) + "_" + std::to_string(j); }
std::string c_name(int i, int j) { return "c_" + std::to_string(i) + "_" + std::to_string(j); }
std::string js_name(int i, int j) { return "js_" + std::to_string(i) + "_" + std::to_string(j); }

std::vector<std::pair<std::string, std::string>> fixture_files() {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kPyFiles; ++i) {
    std::string text;
    for (int j = 0; j < kFunctions; ++j) {
      for (auto [f, g] : callees(i, j, kPyFiles)) {
        text += "from py.mod_" + std::to_string(f) + " import " + py_name(f, g) + "\n";
      }
    }
    text += "\n\n";
    for (int j = 0; j < kFunctions; ++j) {
      text += "def " + py_name(i, j) + "(value):\n";
      text += filler("    ", "", "", i, j, 14 + 3 * ((i + j) % 4));
      std::string call = "value";
      for (auto [f, g] : callees(i, j, kPyFiles)) call = py_name(f, g) + "(" + call + ")";
      text += "    return " + call + "\n\n\n";
    }
    text += "class Holder" + std::to_string(i) + ":\n    def hold(self, value):\n        return value\n";
    files.emplace_back("py/mod_" + std::to_string(i) + ".py", std::move(text));
  }
  std::string header = "#pragma once\n\n";
  for (int i = 0; i < kCFiles; ++i) {
    for (int j = 0; j < kFunctions; ++j) header += "int " + c_name(i, j) + "(int v);\n";
  }
  files.emplace_back("c/units.h", std::move(header));
  for (int i = 0; i < kCFiles; ++i) {
    std::string text =
        "#include \"units.h\"\n\nstruct unit_" + std::to_string(i) + " {\n  int count;\n};\n\n";
    for (int j = 0; j < kFunctions; ++j) {
      text += "int " + c_name(i, j) + "(int v) {\n";
      text += filler("  ", "const char *", ";", i + 20, j, 12 + 3 * ((i * 2 + j) % 5));
      std::string call = "v";
      for (auto [f, g] : callees(i, j, kCFiles)) call = c_name(f, g) + "(" + call + ")";
      text += "  return " + call + ";\n}\n\n";
    }
    files.emplace_back("c/unit_" + std::to_string(i) + ".c", std::move(text));
  }
  for (int i = 0; i < kJsFiles; ++i) {
    std::string text;
    for (int j = 0; j < kFunctions; ++j) {
      for (auto [f, g] : callees(i, j, kJsFiles)) {
        text += "import { " + js_name(f, g) + " } from './part_" + std::to_string(f) + ".js';\n";
      }
    }
    text += "\n";
    for (int j = 0; j < kFunctions; ++j) {
      text += "export function " + js_name(i, j) + "(v) {\n";
      text += filler("  ", "const ", ";", i + 40, j, 13 + 3 * ((i + 2 * j) % 5));
      std::string call = "v";
      for (auto [f, g] : callees(i, j, kJsFiles)) call = js_name(f, g) + "(" + call + ")";
      text += "  return " + call + ";\n}\n\n";
    }
    text += "export class Part" + std::to_string(i) + " {\n  run(v) {\n    return v;\n  }\n}\n";
    files.emplace_back("js/part_" + std::to_string(i) + ".js", std::move(text));
  }
  return files;
}

class QueryAnswersTest : public ApiTest {
 protected:
  QueryAnswersTest() : voyage_(fakes::FakeVoyage::Options{.dim = 8}) {}

  void SetUp() override {
    repo_ = (home_.path() / "work" / "fixture").string();
    for (const auto& [name, text] : fixture_files()) {
      const fs::path p = fs::path(repo_) / name;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
    json s = base_settings();
    s["embedding"]["api_keys"] = json::array({"pa-test-key"});
    s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
    write_settings(s);
    start();
    // Registered through the settings endpoint, which starts the first index run.
    json cfg = json::parse(api("GET", "/api/config").body);
    cfg["repos"] = json::array({repo_});
    ASSERT_EQ(api("PUT", "/api/config", cfg.dump()).status, 200);
    wait_indexed();
  }

  void wait_indexed() {
    const auto until = Clock::now() + std::chrono::seconds(90);
    json last;
    while (Clock::now() < until) {
      last = json::parse(api("GET", "/api/index-status").body);
      if (last.size() == 1 && last[0]["state"] == "error") FAIL() << last.dump();
      if (last.size() == 1 && last[0]["state"] == "idle" && !last[0]["last_indexed_at"].is_null()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "not indexed in time: " << last.dump();
  }

  // `text` with every occurrence of the repository's path written as $REPO.
  std::string scrub(std::string text) const {
    for (std::size_t at = text.find(repo_); at != std::string::npos; at = text.find(repo_, at)) {
      text.replace(at, repo_.size(), "$REPO");
    }
    return text;
  }

  std::string base() const { return "/api/repos/" + repo_id_of(repo_); }

  // One section of the rendered answers: a title line and the answer's text.
  void section(const std::string& title, const std::string& text) {
    rendered_ += "=== " + scrub(title) + "\n" + scrub(text) + "\n";
  }

  void query(json body) {
    body["repo"] = repo_;
    auto reply = api("POST", "/api/query", body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    json answer = json::parse(reply.body);
    ASSERT_TRUE(answer.contains("timing")) << reply.body;
    answer.erase("timing");  // times differ from run to run
    section("POST /api/query " + body.dump(), answer.dump(1));
  }

  // The text of one MCP tool call over a session of the MCP endpoint.
  void mcp_tool(const std::string& session, const std::string& tool, json arguments) {
    arguments["workspace_full_path"] = repo_;
    const json call = {{"jsonrpc", "2.0"},
                       {"id", ++mcp_id_},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto reply = mcp_post(call.dump(), session);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json result = event(reply.body)["result"];
    ASSERT_TRUE(result.is_object()) << reply.body;
    std::string text;
    for (const auto& part : result["content"]) text += part.value("text", "") + "\n";
    section("MCP " + tool + " " + arguments.dump() + (result.value("isError", false) ? " (error)" : ""),
            text);
  }

  // A view's answer, with the values of `volatile_key` (at any depth) written as "(varies)".
  void view(const std::string& target, const std::string& volatile_key = "") {
    auto reply = api("GET", base() + target);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json answer = json::parse(reply.body);
    std::function<void(json&)> blank = [&](json& j) {
      if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (it.key() == volatile_key) {
            it.value() = "(varies)";
          } else {
            blank(it.value());
          }
        }
      } else if (j.is_array()) {
        for (auto& e : j) blank(e);
      }
    };
    if (!volatile_key.empty()) blank(answer);
    section("GET " + target, answer.dump(1));
  }

  HttpReply mcp_post(const std::string& body, const std::string& session) {
    std::string wire =
        "POST /mcp HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
    if (!session.empty()) wire += "Mcp-Session-Id: " + session + "\r\n";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = raw_http(port_, wire, 60000);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpReply{});
  }

  static json event(const std::string& body) {
    auto pos = body.find("data: ");
    if (pos == std::string::npos) return json::parse(body, nullptr, false);
    return json::parse(body.substr(pos + 6, body.find('\n', pos) - pos - 6), nullptr, false);
  }

  std::string mcp_session() {
    auto r = mcp_post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})",
        "");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string head = r.headers;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = "\r\nmcp-session-id: ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return r.headers.substr(from, r.headers.find("\r\n", from) - from);
  }

  std::string repo_;
  std::string rendered_;
  int mcp_id_ = 0;
  fakes::FakeVoyage voyage_;
};

fs::path golden_path() { return fs::path(ORVANE_SOURCE_DIR) / "tests/e2e/query_answers.golden"; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first line where the two texts differ, with its number, for a readable failure.
std::string first_difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "no difference";
    if (!ha || !hb || la != lb) {
      return "line " + std::to_string(n) + ":\n  golden: " + (ha ? la : "(end)") +
             "\n  now:    " + (hb ? lb : "(end)");
    }
  }
}

TEST_F(QueryAnswersTest, RenderedAnswersMatchTheGoldenFile) {
  // The engine's answers: plain queries, the four filters alone and together, small and large k.
  const std::vector<json> queries = {
      {{"query", "how are requests handled"}, {"rerank", false}},
      {{"query", "parse the buffered values"}, {"rerank", false}, {"top_k", 5}},
      {{"query", "everything in the fixture"}, {"rerank", false}, {"top_k", 30}},
      {{"query", "compute the totals lang:python"}, {"rerank", false}},
      {{"query", "kind:function widget cache"}, {"rerank", false}, {"top_k", 12}},
      {{"query", "path:c/ stream records"}, {"rerank", false}},
      {{"query", "name:js_3_1 exported window"}, {"rerank", false}},
      {{"query", "kind:class holders lang:js"}, {"rerank", false}, {"top_k", 8}},
      {{"query", "kind:struct nothing"}, {"rerank", false}},
      {{"query", "socket ledger"}, {"top_k", 3}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.dump());
    query(q);
  }
  const std::string session = mcp_session();
  ASSERT_FALSE(session.empty());
  mcp_tool(session, "codebase-retrieval", {{"information_request", "where is the socket configured"}});
  mcp_tool(session, "codebase-retrieval",
           {{"information_request", "record totals"}, {"filter_lang", json::array({"c"})}});
  mcp_tool(session, "codebase-retrieval",
           {{"information_request", "widget runs"},
            {"filter_kind", json::array({"function", "method"})},
            {"filter_path", "js/"}});
  mcp_tool(session, "file-retrieval",
           {{"file_path", "py/mod_4.py"}, {"information_request", "which value is returned"}});
  mcp_tool(session, "file-retrieval",
           {{"file_path", "c/unit_7.c"}, {"information_request", "parser cache"}, {"top_k", 2}});
  mcp_tool(session, "file-retrieval", {{"file_path", "js/none.js"}, {"information_request", "missing"}});
  // The index views.
  view("/files", "mtime");  // the fixture is written by each run
  view("/chunks?file=" + repo_ + "/py/mod_2.py");
  view("/chunks?file=" + repo_ + "/c/unit_5.c");
  view("/graph");

  const fs::path golden = golden_path();
  if (std::getenv("ORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << rendered_;
    GTEST_SKIP() << "wrote " << golden;
  }
  ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: run with ORVANE_UPDATE_GOLDEN=1 to write it";
  const std::string want = read_file(golden);
  EXPECT_TRUE(want == rendered_) << first_difference(want, rendered_);
}

}  // namespace
}  // namespace orvane::testing
