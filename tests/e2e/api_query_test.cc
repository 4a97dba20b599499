// End-to-end tests of POST /api/query through the real binary: the extractor's refusals, the
// endpoint's own checks in their order, and a query of a configured repository answered through
// the fake embedding service, and reranked by the agentic loop against the fake chat service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/api_fixture.h"
#include "tests/fakes/fake_openai.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

class ApiQueryTest : public ApiTest {
 protected:
  std::string repo() const { return (home_.path() / "work" / "repo").string(); }
  void configure(bool with_repo, bool with_keys) {
    std::filesystem::create_directories(repo());
    std::ofstream(std::filesystem::path(repo()) / "a.py") << "def main():\n    return 1\n";
    json s = base_settings();
    if (with_repo) s["repos"] = json::array({repo()});
    if (with_keys) s["embedding"]["api_keys"] = json::array({"pa-test-key"});
    s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
    write_settings(s);
  }
  fakes::FakeVoyage voyage_;
};

TEST_F(ApiQueryTest, ExtractorRefusalsComeFirst) {
  configure(false, false);
  start();
  struct Case {
    std::string body;
    std::vector<std::string> extra;
    int status;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"",
       {"--data-binary", R"({"query":"x"})"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"{not json", {}, 400, "Failed to parse the request body as JSON: "},
      {R"({"repo":"/x"})",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `query`"},
      {R"({"query":1})", {}, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"query":"x","top_k":-1})", {}, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"query":"x","top_k":1.5})", {}, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"query":"x","query":"y"})",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `query`"},
      {R"({"query":"x","rerank":"yes"})",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: "},
      // With an empty repository list and no keys, the repository-list check answers first.
      {R"({"query":"x","repo":"/x","extra":{"ignored":true}})",
       {},
       400,
       R"({"error":"No repositories configured. Add repos in Settings first."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = api("POST", "/api/query", c.body, c.extra);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.text_start)) << reply.body;
  }
}

TEST_F(ApiQueryTest, EndpointChecksInOrder) {
  configure(true, false);
  start();
  auto no_keys = api("POST", "/api/query", R"({"query":"x"})");
  EXPECT_EQ(no_keys.status, 400);
  EXPECT_EQ(no_keys.body, R"({"error":"No embedding API keys configured."})");
}

TEST_F(ApiQueryTest, RepositoryIsRequired) {
  configure(true, true);
  start();
  for (const std::string body :
       {R"({"query":"x"})", R"({"query":"x","repo":null})", R"({"query":"x","repo":"  "})"}) {
    SCOPED_TRACE(body);
    auto reply = api("POST", "/api/query", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(
        reply.body,
        R"({"error":"A repository is required. Pass `repo` with the workspace path to scope the query."})");
  }
  EXPECT_TRUE(voyage_.received().empty());
}

TEST_F(ApiQueryTest, UnconfiguredScopeFindsNothingAndCreatesNoDatabase) {
  configure(true, true);
  start();
  const std::string other = (home_.path() / "elsewhere").string();
  auto reply = api("POST", "/api/query", json{{"query", "main"}, {"repo", other}, {"rerank", false}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body);
  // The engine's whole answer, keys in their order.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pre_rerank_results", "rerank", "results", "timing"}));
  EXPECT_TRUE(body["results"].empty());
  EXPECT_TRUE(body["pre_rerank_results"].empty());
  EXPECT_TRUE(reply.body.starts_with(R"({"results":)")) << reply.body;
  if (std::filesystem::exists(data_dir() / "rocksdb")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() / "rocksdb")) {
      EXPECT_EQ(e.path().filename().string().find("elsewhere"), std::string::npos)
          << "a database was created at " << e.path();
    }
  }
}

std::string b64url(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// An indexed repository queried with `agentic_rag` on: the chat model selects a pruned chunk with
// `add_chunks`, and the answer holds just those lines as the file has them now.
TEST_F(ApiQueryTest, AgenticRerankSelectsAndPrunesThroughTheChatModel) {
  fakes::FakeOpenAI chat;
  chat.push({200, fakes::FakeOpenAI::tool_calls_reply(
                      {{"c0", "add_chunks", R"({"chunks":[{"chunk_index":0,"lines":[[2,2]]}]})"}})});
  chat.push({200, fakes::FakeOpenAI::text_reply("[DONE]")});
  std::filesystem::create_directories(repo());
  {
    std::ofstream f(std::filesystem::path(repo()) / "a.py");
    for (int i = 1; i <= 30; ++i) f << "def f" << i << "():\n    return " << i << "\n";
  }
  json s = base_settings();
  s["repos"] = json::array({repo()});
  s["embedding"]["api_keys"] = json::array({"pa-test-key"});
  s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
  s["llm"] = {{"provider", "openai"},
              {"rerank_model", "gpt-agent"},
              {"api_keys", json::array({"sk-e2e-chat"})},
              {"rerank_min_prune_lines", 0},
              {"agentic_rag", true},
              {"openai_base_url", chat.base_url() + "/v1"}};
  write_settings(s);
  start();
  const std::string id = b64url(repo());
  ASSERT_EQ(api("POST", "/api/repos/" + id + "/index").status, 202);
  json status;
  for (int i = 0; i < 300; ++i) {
    status = json::parse(api("GET", "/api/repos/" + id + "/status").body);
    if (status["state"] == "idle" && !status["last_indexed_at"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(status["last_indexed_at"].is_null()) << status.dump() << proc_->out();

  auto reply = api("POST", "/api/query", json{{"query", "def f1"}, {"repo", repo()}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = json::parse(reply.body);
  EXPECT_EQ(body["rerank"]["fallback_used"], false) << reply.body;
  EXPECT_TRUE(body["rerank"]["skip_reason"].is_null()) << reply.body;
  EXPECT_TRUE(body["rerank"]["raw_request"].get<std::string>().starts_with(
      "[System]\nYou are a code search relevance agent."));
  EXPECT_EQ(body["rerank"]["raw_response"],
            "[Iter 0] TOOL_CALLS: add_chunks({\"chunks\":[{\"chunk_index\":0,\"lines\":[[2,2]]}]})\n"
            "[Iter 1] TEXT: [DONE]\n");
  ASSERT_EQ(body["results"].size(), 1u) << reply.body;
  ASSERT_FALSE(body["pre_rerank_results"].empty());
  const json& first = body["pre_rerank_results"][0];
  const json& hit = body["results"][0];
  EXPECT_EQ(hit["file"], first["file"]);
  // Line 2 widened by two lines each way and kept within the chunk; a chunk that starts after
  // line 4 has no such lines and stays whole.
  const auto s0 = first["line_start"].get<std::uint32_t>(), e0 = first["line_end"].get<std::uint32_t>();
  const std::uint32_t lo = s0, hi = std::min<std::uint32_t>(4, e0);
  const std::uint32_t want_start = lo <= hi ? lo : s0, want_end = lo <= hi ? hi : e0;
  std::string want;
  for (std::uint32_t n = want_start; n <= want_end; ++n) {
    if (n > want_start) want += '\n';
    want +=
        std::to_string(n) + ": " +
        (n % 2 == 1 ? "def f" + std::to_string((n + 1) / 2) + "():" : "    return " + std::to_string(n / 2));
  }
  EXPECT_EQ(hit["line_start"], want_start);
  EXPECT_EQ(hit["line_end"], want_end);
  EXPECT_EQ(hit["content"], want);
  const auto sent = chat.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(fakes::FakeOpenAI::string_member(sent[0], "prompt_cache_key").starts_with("agentic-rerank-"));
  EXPECT_EQ(sent[0].api_key, "sk-e2e-chat");
  EXPECT_EQ(proc_->out().find("sk-e2e-chat"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
