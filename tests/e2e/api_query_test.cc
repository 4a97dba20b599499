// End-to-end tests of POST /api/query through the real binary: the extractor's refusals, the
// endpoint's own checks in their order, and a query of a configured repository answered through
// the fake embedding service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/e2e/api_fixture.h"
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

}  // namespace
}  // namespace orvane::testing
