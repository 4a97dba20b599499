// End-to-end tests of POST /api/query through the real binary: the extractor's refusals, the
// endpoint's own checks in their order, and queries of a repository that the binary indexed itself
// through the fake embedding service, reranked through the fake chat server.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Gives a test one small repository folder, a settings file and a fake embedding service inside
// the test process. Nothing here starts the server: a test first calls `configure`, which writes
// the settings, and then `start`, so that the binary comes up with them. Tests that need stored
// chunks either index through the API themselves or use IndexedQueryTest below.
class ApiQueryTest : public ApiTest {
 protected:
  // Only builds the path. The folder exists once `configure` has run, or once a test has created
  // it itself as the agentic test does.
  std::string repo() const { return (home_.path() / "work" / "repo").string(); }
  // Each flag switches on one precondition of the endpoint, so a test can stop at the check it
  // wants. With neither, a well-formed query is refused for the empty repository list; with a
  // repository but no key, for the missing key; with both, the request's own `repo` is looked at.
  void configure(bool with_repo, bool with_keys) {
    std::filesystem::create_directories(repo());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server can look at it.
    std::ofstream(std::filesystem::path(repo()) / "a.py") << "def main():\n    return 1\n";
    json s = base_settings();
    if (with_repo) s["repos"] = json::array({repo()});
    if (with_keys) s["embedding"]["api_keys"] = json::array({"pa-test-key"});
    s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
    write_settings(s);
  }
  // Built together with the fixture, so its address is known by the time `configure` writes it
  // into the settings.
  fakes::FakeVoyage voyage_;
};

// Runs with no repository and no key on purpose. A body that gets past parsing would be answered
// with the repository-list error, so the 415, 400 and 422 replies show that the body is judged
// before the configuration is. The last case is such a well-formed body, and also shows that an
// unknown member is no error.
TEST_F(ApiQueryTest, ExtractorRefusalsComeFirst) {
  configure(false, false);
  start();
  // `extra` holds further arguments for the request helper; the first case sends its payload that
  // way and leaves `body` empty. `text_start` is compared as a prefix, so the cases that stop
  // after a colon leave the parser's own wording open.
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

// The body lacks `repo` as well, yet the reply is about the keys: the key check comes before the
// check that a repository was named.
TEST_F(ApiQueryTest, EndpointChecksInOrder) {
  configure(true, false);
  start();
  auto no_keys = api("POST", "/api/query", R"({"query":"x"})");
  EXPECT_EQ(no_keys.status, 400);
  EXPECT_EQ(no_keys.body, R"({"error":"No embedding API keys configured."})");
}

// A missing `repo`, an explicit null and a string of blanks are all answered alike. Repository and
// key are configured here so that the two earlier checks pass and this one is reached.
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
  // The refusal comes before the query text is embedded, so a request without a scope costs no
  // call to the embedding service.
  EXPECT_TRUE(voyage_.received().empty());
}

// A path that is not among the configured repositories is no error: the reply is a 200 with empty
// lists. The folder "elsewhere" is never created on disk either, so the answer does not depend on
// it being there.
TEST_F(ApiQueryTest, UnconfiguredScopeFindsNothingAndCreatesNoDatabase) {
  configure(true, true);
  start();
  const std::string other = (home_.path() / "elsewhere").string();
  auto reply = api("POST", "/api/query", json{{"query", "main"}, {"repo", other}, {"rerank", false}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body);
  // The engine's whole answer, keys in their order.
  std::vector<std::string> keys;
  // This json type keeps object keys sorted, so the comparison settles which keys exist, with none
  // extra, but not the order they were sent in. The check on the raw text further down is the one
  // that pins `results` as the first key.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pre_rerank_results", "rerank", "results", "timing"}));
  EXPECT_TRUE(body["results"].empty());
  EXPECT_TRUE(body["pre_rerank_results"].empty());
  EXPECT_TRUE(reply.body.starts_with(R"({"results":)")) << reply.body;
  // The database root may be missing when nothing was opened, and iterating over a missing folder
  // would throw. When it is there, names at every depth are searched for the unconfigured folder's
  // name.
  if (std::filesystem::exists(data_dir() / "rocksdb")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() / "rocksdb")) {
      EXPECT_EQ(e.path().filename().string().find("elsewhere"), std::string::npos)
          << "a database was created at " << e.path();
    }
  }
}

// The request passes the endpoint's own checks, so the failure comes from the embedding service. A
// refusal by that service is reported as 502 and not passed on as its own 401, which a client
// could take for a problem with its own request.
TEST_F(ApiQueryTest, FailedEmbeddingIsABadGateway) {
  configure(true, true);
  start();
  // The fake lives in the test process, so its answer for this key can be changed while the server
  // is already running.
  voyage_.set_key_status("pa-test-key", 401, R"({"detail":"bad key"})");
  auto failed = api("POST", "/api/query", json{{"query", "main"}, {"repo", repo()}}.dump());
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"query failed: )")) << failed.body;
  // The error text is built from an upstream failure and goes to the client, so it must not carry
  // the API key along.
  EXPECT_EQ(failed.body.find("pa-test-key"), std::string::npos) << failed.body;
}

// A repository indexed by the binary itself (registered through the settings endpoint, embedded by
// the fake embedding server), then queried with and without reranking by the fake chat server.
class IndexedQueryTest : public ApiTest {
 protected:
  // The files are written before the server starts, but the repository is registered only
  // afterwards through the config endpoint, and the wait then sees its first index run through. A
  // fatal failure in here, also one raised inside `wait_indexed`, keeps the test body from
  // running.
  void SetUp() override {
    repo_ = (home_.path() / "work" / "app").string();
    std::filesystem::create_directories(repo_);
    for (const auto& [name, text] : fixture_files()) std::ofstream(repo_ + "/" + name) << text;
    json s = base_settings();
    s["embedding"]["api_keys"] = json::array({"pa-test-key"});
    s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
    // A complete chat configuration, so that a query reranks unless it says `rerank: false`. The
    // minimum for pruning is 0 because the fixture's chunks are only 12 lines long and the rerank
    // test expects one of them to be cut.
    s["llm"] = {{"provider", "openai"},
                {"rerank_model", "ranker-1"},
                {"api_keys", json::array({"sk-test"})},
                {"openai_base_url", chat_.base_url() + "/v1"},
                {"rerank_min_prune_lines", 0}};
    write_settings(s);
    start();
    // Reads the whole configuration and sends it back with only the list of repositories changed,
    // so the other settings return as the server gave them.
    json cfg = json::parse(api("GET", "/api/config").body);
    cfg["repos"] = json::array({repo_});
    ASSERT_EQ(api("PUT", "/api/config", cfg.dump()).status, 200);
    wait_indexed();
  }

  // Polls every 50 ms for at most 60 s. State "idle" alone is not enough, since a repository whose
  // first run has not begun may be idle too; a non-null `last_indexed_at` shows that a run has
  // finished. An "error" state ends the wait at once, and the last status seen goes into the
  // failure message.
  void wait_indexed() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json last;
    while (std::chrono::steady_clock::now() < until) {
      last = json::parse(api("GET", "/api/index-status").body);
      if (last.size() == 1 && last[0]["state"] == "error") FAIL() << last.dump();
      if (last.size() == 1 && last[0]["state"] == "idle" && !last[0]["last_indexed_at"].is_null()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "not indexed in time: " << last.dump();
  }

  // Keeps the raw reply in `last_body_` besides returning it parsed, because the parsed object no
  // longer shows the order of the keys. The status check does not stop the helper, so a reply that
  // is not JSON makes the parser throw, which also fails the test.
  json query(const json& body) {
    auto reply = api("POST", "/api/query", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    last_body_ = reply.body;
    return json::parse(reply.body);
  }

  // Lines `from`..`to` of a fixture file as "N: text" lines.
  std::string numbered(const std::string& file, int from, int to) {
    std::ifstream in(repo_ + "/" + file);
    std::string line, out;
    for (int n = 1; std::getline(in, line) && n <= to; ++n) {
      if (n < from) continue;
      // Each line added starts with its number, so `out` is empty only before the first one, even
      // when the source line itself is blank. The text therefore has line breaks between lines and
      // none at the end.
      if (!out.empty()) out += "\n";
      out += std::to_string(n) + ": " + line;
    }
    return out;
  }

  // The six timings in their order (in the body as sent), whole milliseconds, the stages within
  // the total.
  void expect_timings(const json& t, std::uint64_t rerank_at_least) {
    // The search text contains the opening of the object and its first key together, so `embed_ms`
    // must directly follow it. The later keys are searched from this position on, which keeps
    // equal words in the results' source text out of the comparison.
    const auto at = last_body_.find(R"("timing":{"embed_ms":)");
    ASSERT_NE(at, std::string::npos) << last_body_;
    std::size_t previous = at;
    for (const char* k :
         {"\"search_ms\":", "\"graph_ms\":", "\"merge_ms\":", "\"rerank_ms\":", "\"total_ms\":"}) {
      const auto p = last_body_.find(k, at);
      EXPECT_NE(p, std::string::npos) << k;
      EXPECT_GT(p, previous) << k;
      previous = p;
    }
    // The five names above and `embed_ms` make six, so a further timing added to the reply fails
    // here.
    EXPECT_EQ(t.size(), 6u);
    std::uint64_t stages = 0;
    for (const char* k : {"embed_ms", "search_ms", "graph_ms", "merge_ms", "rerank_ms"}) {
      EXPECT_TRUE(t[k].is_number_unsigned()) << k;
      stages += t[k].get<std::uint64_t>();
    }
    // The caller passes the delay it gave the fake chat server, or 0 when no model is called.
    EXPECT_GE(t["rerank_ms"].get<std::uint64_t>(), rerank_at_least);
    EXPECT_GE(t["total_ms"].get<std::uint64_t>(), stages);
  }

  // Returns a pointer into `hits`, so the reply must outlive it; the tests keep theirs in a const
  // variable. The first hit with the symbol wins, and null means there is none.
  const json* hit_named(const json& hits, const std::string& symbol) {
    for (const auto& h : hits) {
      if (h["symbol"] == symbol) return &h;
    }
    return nullptr;
  }

  // One function: enough filler lines that no two functions fit into one chunk.
  static std::string function(const std::string& head, const std::string& last) {
    std::string out = "def " + head + ":\n";
    // Ten lines of 85 characters each. Together with the `def` line and the last statement a
    // function has 12 lines, which is where the `line_end` of 12 in the tests comes from.
    for (int i = 0; i < 10; ++i) {
      out += "    note_" + std::to_string(i) + " = \"" + std::string(70, static_cast<char>('a' + i)) + "\"\n";
    }
    return out + "    " + last + "\n";
  }
  // Four files of one function each (chunks of one file that lie close together would be merged
  // into one candidate).
  static std::vector<std::pair<std::string, std::string>> fixture_files() {
    // The calls form a small graph: `main` and `helper` both call `handle_request`, which calls
    // `parse_value`. The caller and callee counts expected below follow from these four bodies, so
    // a change here changes them.
    return {
        {"handler.py", function("handle_request(value)", "return parse_value(value)")},
        {"parser.py", function("parse_value(value)", "return value")},
        {"main.py", function("main()", "return handle_request(\"x\")")},
        {"helper.py", function("helper()", "return handle_request(\"y\")")},
    };
  }

  std::string repo_;
  std::string last_body_;  // of the last query
  fakes::FakeVoyage voyage_;
  fakes::FakeOpenAI chat_;
};

// Indexed files swapped afterwards for a link to the settings file (it holds the API keys), for a
// link to another file of the repository, or for a FIFO: the query's current lines and the
// file-retrieval tool never show what the link leads to, never wait on the FIFO, and fall back to
// the text stored at indexing time.
TEST_F(IndexedQueryTest, FilesSwappedAfterIndexingAreNeitherReadNorWaitedOn) {
  namespace fs = std::filesystem;
  // The old file has to go first, as creating a link or a FIFO fails where the path already
  // exists.
  fs::remove(repo_ + "/handler.py");
  fs::create_symlink(settings_file(), repo_ + "/handler.py");
  fs::remove(repo_ + "/main.py");
  fs::create_symlink(repo_ + "/helper.py", repo_ + "/main.py");
  fs::remove(repo_ + "/parser.py");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain read of this path would hang the request.
  ASSERT_EQ(::mkfifo((repo_ + "/parser.py").c_str(), 0600), 0);

  const json r = query({{"query", "handle the request"}, {"repo", repo_}, {"rerank", false}});
  EXPECT_EQ(last_body_.find("pa-test-key"), std::string::npos) << last_body_;
  EXPECT_EQ(last_body_.find("sk-test"), std::string::npos) << last_body_;
  // A watcher run may have dropped a swapped file by now; a hit that is left shows its stored text.
  if (const json* h = hit_named(r["results"], "handle_request")) {
    EXPECT_NE((*h)["content"].get<std::string>().find("def handle_request(value)"), std::string::npos)
        << r.dump();
  }
  if (const json* m = hit_named(r["results"], "main")) {
    EXPECT_NE((*m)["content"].get<std::string>().find("def main()"), std::string::npos) << r.dump();
    EXPECT_EQ((*m)["content"].get<std::string>().find("def helper"), std::string::npos)
        << "not helper.py's text through the link: " << r.dump();
  }
  EXPECT_NE(hit_named(r["results"], "helper"), nullptr) << "the file left alone is found: " << r.dump();

  // One case for each kind of swap: a link to the settings, a link to another source file, and the
  // FIFO.
  struct Case {
    std::string file;
    std::string shown;  // a text of the stored chunk the answer must show
  } cases[] = {{"handler.py", "def handle_request(value)"},
               {"main.py", "def main()"},
               {"parser.py", "def parse_value(value)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto reply = api("POST", "/api/mcp-tool/file-retrieval",
                     json{{"workspace_full_path", repo_}, {"file_path", c.file}, {"information_request", "x"}}
                         .dump());
    ASSERT_EQ(reply.status, 200) << "answered, not held by a FIFO: " << reply.body;
    EXPECT_EQ(reply.body.find("pa-test-key"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("def helper"), std::string::npos) << reply.body;
    // Two answers are right, depending on timing: the chunk stored at indexing time, or no chunks
    // if the watcher has already taken the swapped file out of the index.
    EXPECT_TRUE(reply.body.find(c.shown) != std::string::npos ||
                reply.body.find("No indexed chunks found for file") != std::string::npos)
        << reply.body;
  }
}

TEST_F(IndexedQueryTest, HitsCarryCallersCalleesAndCurrentLinesWithoutAModel) {
  const json r = query({{"query", "handle the request"}, {"repo", repo_}, {"rerank", false}});
  EXPECT_TRUE(chat_.received().empty()) << "rerank:false sends nothing to the chat model";
  const auto embedded = voyage_.received();
  ASSERT_FALSE(embedded.empty());
  // The requests of the index run came earlier, so the last one received belongs to the query. It
  // carries the query text alone and is marked as a query, not as a document.
  EXPECT_EQ(embedded.back().input, (std::vector<std::string>{"handle the request"}));
  EXPECT_EQ(embedded.back().input_type, "query");

  struct Want {
    std::string symbol, file;
    int callers, caller_files, callees;
    json caller_names, callee_names;  // null: the key is left out
  };
  // Read from the fixture's calls: `handle_request` is called by `helper` and `main`, from two
  // files, and calls `parse_value`, giving 2, 2 and 1. Names come sorted. `parse_value` calls
  // nothing, so its hit has no `callee_names` key at all, instead of an empty list.
  const Want wants[] = {
      {"handle_request", "handler.py", 2, 2, 1, {"helper", "main"}, {"parse_value"}},
      {"parse_value", "parser.py", 1, 1, 0, {"handle_request"}, nullptr},
      {"main", "main.py", 0, 0, 1, nullptr, {"handle_request"}},
      {"helper", "helper.py", 0, 0, 1, nullptr, {"handle_request"}},
  };
  // The repository holds four chunks in all, and each one comes back, whether or not it resembles
  // the query.
  ASSERT_EQ(r["results"].size(), std::size(wants)) << r.dump();
  for (const auto& w : wants) {
    SCOPED_TRACE(w.symbol);
    const json* h = hit_named(r["results"], w.symbol);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((*h)["file"], repo_ + "/" + w.file);
    EXPECT_EQ((*h)["line_start"], 1);
    EXPECT_EQ((*h)["line_end"], 12);
    EXPECT_EQ((*h)["content"], numbered(w.file, 1, 12)) << "the lines as read from the file now";
    EXPECT_EQ((*h)["callers"], w.callers);
    EXPECT_EQ((*h)["caller_files"], w.caller_files);
    EXPECT_EQ((*h)["callees"], w.callees);
    // An absent key is turned into a null value, which is what the table holds for it. An empty
    // list in the reply would fail.
    EXPECT_EQ(h->contains("caller_names") ? (*h)["caller_names"] : json(), w.caller_names);
    EXPECT_EQ(h->contains("callee_names") ? (*h)["callee_names"] : json(), w.callee_names);
  }
  for (std::size_t i = 1; i < r["results"].size(); ++i) {
    EXPECT_GE(r["results"][i - 1]["score"].get<double>(), r["results"][i]["score"].get<double>());
  }
  EXPECT_EQ(r["results"], r["pre_rerank_results"]) << "without a model the merged order stands";
  // The settings do hold a chat key; a query with `rerank: false` is reported with this same
  // reason. Skipping is not counted as a fallback.
  const json expected_rerank = {{"raw_request", ""},
                                {"raw_response", ""},
                                {"fallback_used", false},
                                {"skip_reason", "no LLM API key configured"}};
  EXPECT_EQ(r["rerank"], expected_rerank);
  expect_timings(r["timing"], 0);
}

// The model names chunks by their position among the candidates, so a first query without
// reranking finds out where the two chunks stand, and the scripted answer is built from that. It
// works only if the second query yields the same candidates in the same order, which is checked
// below.
TEST_F(IndexedQueryTest, RerankOrdersAndPrunesThroughTheChatModel) {
  const json plain = query({{"query", "handle the request"}, {"repo", repo_}, {"rerank", false}});
  // 99 lies beyond the four possible positions, so a symbol that was not found fails the assertion
  // below instead of passing for position 0.
  std::size_t handler = 99, main = 99;
  for (std::size_t i = 0; i < plain["pre_rerank_results"].size(); ++i) {
    if (plain["pre_rerank_results"][i]["symbol"] == "handle_request") handler = i;
    if (plain["pre_rerank_results"][i]["symbol"] == "main") main = i;
  }
  ASSERT_TRUE(handler < 4 && main < 4) << plain.dump();
  const std::string answer =
      json{{"ranked_indices",
            json::array({{{"chunk_index", handler}, {"lines", {{6, 6}}}}, {{"chunk_index", main}}})}}
          .dump();
  // The delay of 300 ms gives the `rerank_ms` check at the end of the test a known lower bound.
  chat_.push(fakes::ChatReply{200, fakes::FakeOpenAI::text_reply(answer), std::chrono::milliseconds(300)});

  // `rerank` is left out, so this also shows that reranking is on by default.
  const json r = query({{"query", "handle the request"}, {"repo", repo_}});
  const auto sent = chat_.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].shape_error, "");
  EXPECT_EQ(sent[0].api_key, "sk-test");
  EXPECT_EQ(json::parse(sent[0].body)["model"], "ranker-1");
  EXPECT_NE(sent[0].body.find("handle the request"), std::string::npos);

  ASSERT_EQ(r["results"].size(), 2u) << r.dump();
  // The kept line 6 widened by two lines on each side, cut from the current lines.
  const json& kept = r["results"][0];
  EXPECT_EQ(kept["symbol"], "handle_request");
  EXPECT_EQ(kept["line_start"], 4);
  EXPECT_EQ(kept["line_end"], 8);
  EXPECT_EQ(kept["content"], numbered("handler.py", 4, 8));
  EXPECT_EQ(kept["callers"], 2);
  // Reranking changes order and extent but not the score: the hit still carries the one from the
  // merge.
  EXPECT_EQ(kept["score"], plain["pre_rerank_results"][handler]["score"]);
  EXPECT_EQ(r["results"][1], plain["pre_rerank_results"][main]) << "no range: the whole candidate";
  EXPECT_EQ(r["pre_rerank_results"], plain["pre_rerank_results"]);
  EXPECT_EQ(r["rerank"]["raw_response"], answer);
  EXPECT_EQ(r["rerank"]["fallback_used"], false);
  EXPECT_TRUE(r["rerank"]["skip_reason"].is_null());
  const std::string raw_request = r["rerank"]["raw_request"];
  EXPECT_TRUE(raw_request.starts_with("[System]\n")) << raw_request;
  // The request is reported as one text with the system prompt first and the user's message after
  // a blank line.
  EXPECT_NE(raw_request.find("\n\n[User]\nQuery: "), std::string::npos) << raw_request;
  expect_timings(r["timing"], 300);
}

// All four candidates come back in the merged order, so a failing model costs the ranking but not
// the answer. Unlike the `rerank: false` case, `fallback_used` is true here, because a call was
// made and failed.
TEST_F(IndexedQueryTest, FailedModelCallFallsBackToTheMergedOrder) {
  chat_.set_key_status("sk-test", 400, fakes::FakeOpenAI::error_reply("model is busy"));
  const json r = query({{"query", "handle the request"}, {"repo", repo_}});
  EXPECT_FALSE(chat_.received().empty());
  ASSERT_EQ(r["results"].size(), 4u) << r.dump();
  EXPECT_EQ(r["results"], r["pre_rerank_results"]);
  EXPECT_EQ(r["rerank"]["fallback_used"], true);
  const std::string reason = r["rerank"]["skip_reason"];
  EXPECT_TRUE(reason.starts_with("LLM request failed: ")) << reason;
  EXPECT_EQ(reason.find("sk-test"), std::string::npos) << reason;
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
    // Writes 60 lines: odd ones hold a `def`, even ones a `return`. The expected text is computed
    // from this pattern further down.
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
  const std::string id = repo_id_of(repo());
  ASSERT_EQ(api("POST", "/api/repos/" + id + "/index").status, 202);
  json status;
  for (int i = 0; i < 300; ++i) {
    status = json::parse(api("GET", "/api/repos/" + id + "/status").body);
    if (status["state"] == "idle" && !status["last_indexed_at"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The polling loop also ends after its 300 rounds, about 30 s, without success. This check tells
  // the two endings apart and prints the server's output.
  ASSERT_FALSE(status["last_indexed_at"].is_null()) << status.dump() << proc_->out();

  auto reply = api("POST", "/api/query", json{{"query", "def f1"}, {"repo", repo()}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = json::parse(reply.body);
  EXPECT_EQ(body["rerank"]["fallback_used"], false) << reply.body;
  EXPECT_TRUE(body["rerank"]["skip_reason"].is_null()) << reply.body;
  EXPECT_TRUE(body["rerank"]["raw_request"].get<std::string>().starts_with(
      "[System]\nYou are a code search relevance agent."));
  // The reported response is a log with one line for each round of the exchange, and tool calls
  // appear with their arguments as sent.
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
  // One request for each scripted reply: the selection did not end the exchange by itself, and
  // nothing was sent after the closing text.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(fakes::FakeOpenAI::string_member(sent[0], "prompt_cache_key").starts_with("agentic-rerank-"));
  EXPECT_EQ(sent[0].api_key, "sk-e2e-chat");
  // The chat key must not turn up in what the server prints either.
  EXPECT_EQ(proc_->out().find("sk-e2e-chat"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
