// The search tool's waits and refusals through the real binary: a run that fails again is told
// apart from the one before, a path with a NUL byte is never a directory, and the index event
// stream keeps every event at a keep-alive tick.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/api_fixture.h"
#include "tests/e2e/event_stream.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ToolRunsTest : public ApiTest {
 protected:
  // The tool endpoint's answer text ("result"), or the raw body when it has none.
  std::string tool(const std::string& workspace, const std::string& request = "find x") {
    const json body = {{"information_request", request}, {"workspace_full_path", workspace}};
    auto r = api("POST", "/api/mcp-tool", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("result") && j["result"].is_string() ? j["result"].get<std::string>()
                                                                            : r.body;
  }

  // The names under the data directory's databases folder (each an index directory).
  std::set<std::string> databases() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data_dir(), ec)) {
      if (e.path().filename() == "CURRENT") out.insert(e.path().parent_path().string());
    }
    return out;
  }

  json index_status() {
    auto r = api("GET", "/api/index-status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  TempDir repos_;
};

// A configured root that does not exist: every call's run fails the same way. The second call
// answers that failure as the first did, instead of waiting out the whole wait for a run it takes
// for still queued.
TEST_F(ToolRunsTest, RepeatedIndexingFailureIsAnsweredEachTime) {
  const std::string gone = (repos_.path() / "gone").string();
  auto s = base_settings();
  s["repos"] = json::array({gone});
  s["embedding"]["api_keys"] = json::array({"vk-test"});
  s["embedding"]["voyage_base_url"] = "http://127.0.0.1:9/v1";
  s["mcp_index_wait_secs"] = 40;
  write_settings(s);
  start();
  for (int call = 1; call <= 3; ++call) {
    const std::string answer = tool(gone);
    EXPECT_TRUE(answer.starts_with("Error: indexing failed (")) << "call " << call << ": " << answer;
    EXPECT_TRUE(answer.ends_with("). Use grep to search the codebase directly.")) << answer;
  }
  const json st = status_of(gone);
  EXPECT_EQ(st["state"], "error") << st.dump();
}

// The settings file (with the API keys) and the embedding cache stay out of every index, also
// when the data directory lies elsewhere: a search never adds the settings folder, a folder that
// holds it or lies inside it, or the embedding cache. An ordinary folder of the home directory is
// still added.
TEST_F(ToolRunsTest, SearchNeverAddsTheSettingsFolderOrTheEmbeddingCache) {
  const fs::path data = repos_.path() / "data";
  const fs::path cache = repos_.path() / "cache" / "embeddings";
  const fs::path settings_dir = settings_file().parent_path();
  auto s = base_settings();
  s["embedding"]["api_keys"] = json::array({"pa-secret-voyage-key"});
  s["embedding"]["voyage_base_url"] = "http://127.0.0.1:9/v1";
  s["llm"]["api_keys"] = json::array({"secret-llm-key"});
  s["mcp_index_wait_secs"] = 0;
  write_settings(s);
  fs::create_directories(settings_dir / "sub");
  fs::create_directories(cache / "voyage-code-3");
  start({"--data-dir", data.string(), "--embeddings-dir", cache.string()});
  const std::string settings_before = read_settings_text();
  struct Case {
    fs::path workspace;
    std::string answer_prefix;
  };
  const std::vector<Case> cases = {
      {settings_dir, "Error: refusing to index inside the settings folder: "},
      {settings_dir / "sub", "Error: refusing to index inside the settings folder: "},
      {settings_dir.parent_path(), "Error: refusing to index a folder holding the settings folder: "},
      {cache, "Error: refusing to index inside the embedding cache: "},
      {cache / "voyage-code-3", "Error: refusing to index inside the embedding cache: "},
      {cache.parent_path(), "Error: refusing to index a folder holding the embedding cache: "},
  };
  for (const Case& c : cases) {
    const std::string answer = tool(c.workspace.string());
    EXPECT_EQ(answer, c.answer_prefix + c.workspace.string()) << c.workspace;
  }
  EXPECT_EQ(read_settings_text(), settings_before);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(data / "rocksdb", ec)) << "a database was opened for a refused folder";
  // A sibling folder in the home directory is added as before (and then wants an index).
  const fs::path project = home_.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / "a.py") << "def a():\n    return 1\n";
  tool(project.string());
  EXPECT_EQ(read_settings()["repos"], json::array({project.string()}));
}

// A NUL byte ends the text that the system calls see: "<root>\0x" would pass a directory test
// for <root>. It names no directory: the tool refuses it and writes nothing; the settings endpoint
// saves it unregistered; no run starts for it, also on request and after a restart.
TEST_F(ToolRunsTest, PathWithNulIsNeverADirectory) {
  const fs::path root = repos_.path() / "root";
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "a.py") << "def a():\n    return 1\n";
  auto s = base_settings();
  s["repos"] = json::array({root.string()});
  s["embedding"]["api_keys"] = json::array({"vk-test"});
  s["embedding"]["voyage_base_url"] = "http://127.0.0.1:9/v1";
  s["mcp_index_wait_secs"] = 2;
  write_settings(s);
  start();
  const std::string nul_path = root.string() + std::string(1, '\0') + "x";
  const std::string settings_before = read_settings_text();
  const auto dbs_before = databases();

  EXPECT_EQ(tool(nul_path), "Error: workspace '" + nul_path + "' does not exist or is not a directory.");
  EXPECT_EQ(read_settings_text(), settings_before);
  EXPECT_EQ(databases(), dbs_before);
  for (const json& item : index_status()) EXPECT_NE(item["repo"], nul_path) << item.dump();

  // The settings endpoint keeps the entry, as for any missing directory, and registers nothing.
  json cfg = json::parse(api("GET", "/api/config").body);
  cfg["repos"].push_back(nul_path);
  auto put = api("PUT", "/api/config", cfg.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(read_settings()["repos"].back(), nul_path);
  ASSERT_EQ(api("POST", "/api/index-all").status, 202);
  // The configured key itself still answers from the tool as a missing directory, and no run is
  // started for it; the good root's run (it fails: the embedding server is not there) ends.
  EXPECT_EQ(tool(nul_path), "Error: workspace '" + nul_path + "' does not exist or is not a directory.");
  wait_status(root.string(), [](const json& st) { return st["state"] != "indexing"; });
  for (const json& item : index_status()) EXPECT_NE(item["repo"], nul_path) << item.dump();

  // After a restart with that settings file: still no status entry, no run.
  proc_.reset();
  start();
  ASSERT_EQ(api("POST", "/api/index-all").status, 202);
  wait_status(root.string(), [](const json& st) { return st["state"] != "indexing"; });
  for (const json& item : index_status()) EXPECT_NE(item["repo"], nul_path) << item.dump();
  EXPECT_EQ(tool(nul_path), "Error: workspace '" + nul_path + "' does not exist or is not a directory.");
}

// With a keep-alive tick every millisecond, each of many runs' "failed" event reaches the stream:
// an event that arrives as the tick falls due is not lost.
TEST_F(ToolRunsTest, EventStreamLosesNoEventAtAKeepAliveTick) {
  const fs::path root = repos_.path() / "events";
  fs::create_directories(root);
  auto s = base_settings();
  s["repos"] = json::array({root.string()});  // no embedding key: every run fails at once
  write_settings(s);
  start({}, {{"ORVANE_TEST_SSE_KEEPALIVE_MS", "1"}});
  EventStream stream(port_, repo_id_of(root.string()));
  ASSERT_TRUE(stream.ok());
  constexpr std::size_t kRuns = 150;
  for (std::size_t run = 1; run <= kRuns; ++run) {
    auto r = api("POST", "/api/repos/" + repo_id_of(root.string()) + "/index");
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_TRUE(stream.wait_for_type("failed", run, std::chrono::seconds(20)))
        << "run " << run << ": " << json(event_types(stream.events())).dump();
  }
  EXPECT_GT(stream.keepalives(), 0u);
}

}  // namespace
}  // namespace orvane::testing
