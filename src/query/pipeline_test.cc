/*
 * Runs whole queries through run_query against a real store and engine, with fake embedding and
 * chat servers instead of the network. The fixture writes three source files, indexes them by hand
 * as symbols, chunks and call edges, and gives the engine a single vector row, so a test knows
 * which hit the search finds and which ones the call graph adds. Each test builds a request with
 * input(), awaits the run, then checks the response and often what the fake servers received. Chat
 * replies are queued, so they must be pushed in the order the run will ask for them.
 */
#include "query/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base.h"
#include "embedding/embedding.h"
#include "indexing/indexing.h"
#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"
#include "tests/fakes/fake_openai.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::query {
namespace {

using platform::Task;

// A configured repository on disk with its database, its resident vector shard, the real engine
// and the fake embedding server.
class PipelineTest : public platform::testing::RuntimeTest {
 protected:
  // Lays out the call chain A -> S -> B, one function per file. The stored chunk text ("stored S")
  // differs from what the file holds, so a test can tell whether it is shown stored text or lines
  // read from disk.
  void SetUp() override {
    repo_ = (dir_.path() / "repo").string();
    std::filesystem::create_directories(repo_);
    for (const char* s : {"S", "A", "B"}) {
      // Three lines per file, matching the range 1 to 3 of the symbol and chunk rows below. The
      // test of shortened files rewrites some of them later while the rows keep the old range.
      std::ofstream(repo_ + "/" + s + ".rs") << "fn " << s << "() {\n  body\n}\n";
    }
    auto db = store::engine::Database::open(dir_.path() / "db");
    ASSERT_TRUE(db);
    db_ = store::DbHandle(std::move(*db));
    ASSERT_TRUE((*db_).use("orvane", "repo"));
    ASSERT_TRUE(store::apply_schema(*db_));
    std::vector<store::SymbolRow> syms;
    std::vector<store::ChunkRecord> chunks;
    for (const char* s : {"S", "A", "B"}) {
      const std::string file = repo_ + "/" + s + ".rs";
      syms.push_back(store::SymbolRow{file + "::" + s, s, "function", file, 1, 3, {}, {}});
      // The last field ties the chunk to its symbol row through the same file::name key; without
      // it a hit would have no symbol name to show or to expand from.
      chunks.push_back(
          store::ChunkRecord{file, 1, 3, std::string("stored ") + s, "", "symbol:⟨" + file + "::" + s + "⟩"});
    }
    ASSERT_TRUE(store::blocking::upsert_symbol_rows(*db_, syms));
    ASSERT_TRUE(store::blocking::insert_chunk_rows(*db_, chunks));
    const std::string s = repo_ + "/S.rs", a = repo_ + "/A.rs", b = repo_ + "/B.rs";
    // A is the caller of S and B its callee. The last two fields repeat the qualified names, which
    // tell apart two functions that share a short name.
    ASSERT_TRUE(store::blocking::insert_call_rows(
        *db_, {store::CallRow{a + "::A", s + "::S", 1, a, s, a + "::A", s + "::S"},
               store::CallRow{s + "::S", b + "::B", 1, s, b, s + "::S", b + "::B"}}));
    // The schema version lives in the database itself, so two open repositories can differ; a
    // later test sets a second database to 1 beside this 4.
    ASSERT_TRUE(store::blocking::set_index_meta(*db_, "db_schema_version", "4"));
    auto voyage = embedding::VoyageClient::create("voyage-code-3", {"k"}, voyage_.base_url() + "/v1");
    ASSERT_TRUE(voyage);
    embedder_ = std::make_shared<embedding::VoyageClient>(std::move(*voyage));
  }

  // Builds a new engine around the shared database map and returns a request without a language
  // model; tests that need one set in.llm afterwards. The arguments are taken by value because a
  // coroutine keeps its parameters in its own frame across suspensions, where a reference could
  // dangle.
  Task<QueryInput> input(std::string query, std::optional<std::string> scope) {
    config::Settings snapshot = config::default_settings();
    // This makes repo_ the one configured repository; a scope elsewhere, even right beside it,
    // finds nothing.
    snapshot.repos = {repo_};
    auto settings = std::make_shared<indexing::SharedSettings>(snapshot);
    auto creating =
        indexing::IndexEngine::create(dir_.path() / "data", dir_.path() / "cache", snapshot, dbs_, settings);
    auto engine = co_await std::move(creating);
    {
      // The braces end the write guard before the query runs, since the query needs the same map.
      // The key is the normalized path, the same one the vector shard gets below, so one scope
      // leads to both.
      auto w = co_await dbs_->write();
      (*w)[repo_key::normalize_repo_path(repo_)] = db_;
    }
    {
      auto index = co_await engine->vector_index->write();
      // S.rs has the only vector row, built from the text "find S". A and B can therefore reach a
      // result only through the call graph, never through the vector search.
      std::vector<vector::VectorRow> rows{
          {repo_ + "/S.rs", 1, 3, fakes::FakeVoyage::vector_for("find S", 4)},
      };
      index->replace_repo_shard(repo_key::normalize_repo_path(repo_), rows);
    }
    QueryInput in;
    in.query = std::move(query);
    in.top_k = 5;
    in.scope = std::move(scope);
    in.engine = engine;
    in.db = dbs_;
    in.embedder = embedder_;
    co_return in;
  }

  // Members are destroyed in reverse order, so the folder declared first goes last, after the
  // database handles that have files open in it.
  store::testing::TempDir dir_;
  std::string repo_;
  store::DbHandle db_;
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
  fakes::FakeVoyage voyage_;
  std::shared_ptr<embedding::VoyageClient> embedder_;
};

// The vector search finds S; expansion adds its caller A at 0.6 of the score of S and its callee B
// behind it. With no model configured the merged order stands as the final one.
TEST_F(PipelineTest, ScopedQueryHydratesExpandsAndReadsCurrentLinesWithoutAModel) {
  run([&]() -> Task<void> {
    auto making = input("find S", repo_);
    QueryInput in = co_await std::move(making);
    auto running = run_query(std::move(in));
    auto r = co_await std::move(running);
    if (!r) ADD_FAILURE() << r.error().full();
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_TRUE(r->rerank.has_value());
    // A skipped rerank still leaves a record, which carries the reason; callers can tell it from a
    // query that never got that far.
    EXPECT_EQ(r->rerank->skip_reason, "no LLM API key configured");
    CO_ASSERT_TRUE(r->results.size() == 3u);
    const QueryHit& s = r->results[0];
    EXPECT_EQ(s.file, repo_ + "/S.rs");
    EXPECT_EQ(s.symbol, "S");
    // The text comes from disk, not from the stored chunk. Each line gets its number, a colon and
    // a space, so the indented "  body" shows three spaces after "2:".
    EXPECT_EQ(s.content, "1: fn S() {\n2:   body\n3: }");
    EXPECT_EQ(s.callers, 1u);
    EXPECT_EQ(s.caller_names, (std::vector<std::string>{"A"}));
    EXPECT_EQ(s.callee_names, (std::vector<std::string>{"B"}));
    EXPECT_EQ(r->results[1].symbol, "A");
    EXPECT_EQ(r->results[1].score, 0.6f * s.score);
    EXPECT_EQ(r->results[2].symbol, "B");
    EXPECT_EQ(r->pre_rerank_results.size(), 3u);
    // One request covers the whole query: graph neighbours are not embedded.
    EXPECT_EQ(voyage_.received().size(), 1u);
  }());
}

// The scope is a folder next to the repository. The query still succeeds, with an empty answer
// instead of an error.
TEST_F(PipelineTest, ScopeThatIsNoConfiguredRepositoryFindsNothing) {
  run([&]() -> Task<void> {
    auto making = input("find S", dir_.path().string() + "/other");
    QueryInput in = co_await std::move(making);
    auto running = run_query(std::move(in));
    auto r = co_await std::move(running);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->results.empty());
    // No rerank record and zero time for the graph, merge and rerank stages: the run ended before
    // them.
    EXPECT_FALSE(r->rerank.has_value());
    EXPECT_EQ(r->timing.graph_ms + r->timing.merge_ms + r->timing.rerank_ms, 0u);
    auto guard = co_await dbs_->read();
    EXPECT_EQ(guard->size(), 1u);  // nothing opened for it
  }());
}

// Taking the filter out leaves no text to embed, so the original query text is sent, filter
// included, while the filter still applies to the hits.
TEST_F(PipelineTest, FilterOnlyQueryEmbedsTheWholeText) {
  run([&]() -> Task<void> {
    auto making = input("kind:struct", repo_);
    QueryInput in = co_await std::move(making);
    in.top_k = 1u << 31;  // capped, no wrap
    auto running = run_query(std::move(in));
    auto r = co_await std::move(running);
    CO_ASSERT_TRUE(r.has_value());
    const auto got = voyage_.received();
    CO_ASSERT_TRUE(got.size() == 1u && got[0].input.size() == 1u);
    EXPECT_EQ(got[0].input[0], "kind:struct");
    // The hit is a function: the kind filter drops it, nothing is expanded.
    EXPECT_TRUE(r->results.empty());
    // Unlike the query outside the repositories, this one passes through the rerank stage with
    // nothing to rank, so the record is there.
    EXPECT_TRUE(r->rerank.has_value());
  }());
}

// With `agentic_rag` set, a scoped query is reranked by the tool-calling loop: its search runs
// through the engine's own stages, and a hit it found and selected becomes a result with the
// file's current lines. Without a scope the single-shot ranker answers instead.
TEST_F(PipelineTest, AgenticRerankSearchesThroughTheEngineAndResolvesItsExtendedList) {
  run([&]() -> Task<void> {
    // The four replies answer four requests in turn: select candidate 0, search again, select 4
    // and then 3 from that search, and finish.
    fakes::FakeOpenAI chat;
    chat.push({200, fakes::FakeOpenAI::tool_calls_reply(
                        {{"c0", "add_chunks", R"({"chunks":[{"chunk_index":0}]})"}})});
    chat.push(
        {200, fakes::FakeOpenAI::tool_calls_reply({{"c1", "query", R"({"information_request":"find S"})"}})});
    chat.push({200, fakes::FakeOpenAI::tool_calls_reply(
                        {{"c2", "add_chunks", R"({"chunks":[{"chunk_index":4},{"chunk_index":3}]})"}})});
    chat.push({200, fakes::FakeOpenAI::text_reply("[DONE]")});
    config::LlmConfig c;
    c.provider = "openai";
    c.rerank_model = "gpt-agent";
    c.api_keys = {"sk-pipeline"};
    c.openai_base_url = chat.base_url() + "/v1";
    auto making = input("find S", repo_);
    QueryInput in = co_await std::move(making);
    in.llm = llm::llm_client_from_config(c);
    in.agentic_rag = true;
    auto running = run_query(std::move(in));
    auto r = co_await std::move(running);
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_TRUE(r->rerank.has_value());
    EXPECT_FALSE(r->rerank->fallback_used);
    EXPECT_EQ(r->rerank->skip_reason, std::nullopt);
    EXPECT_TRUE(r->rerank->raw_request.starts_with("[System]\nYou are a code search relevance agent."));
    // Candidates S, A, B (0..2); the search lists S, A, B again as 3..5.
    CO_ASSERT_TRUE(r->results.size() == 3u);
    // The results follow the order of selection, 0, 4, 3, which is S, A, S. The last is the
    // search's own copy of S: the same place under two indices is kept twice.
    EXPECT_EQ(r->results[0].file, repo_ + "/S.rs");
    EXPECT_EQ(r->results[1].file, repo_ + "/A.rs");
    EXPECT_EQ(r->results[1].content, "1: fn A() {\n2:   body\n3: }");
    EXPECT_EQ(r->results[2].file, repo_ + "/S.rs");
    // Hits found by the loop's search do not enter this list; it holds the three candidates as
    // they stood before reranking.
    EXPECT_EQ(r->pre_rerank_results.size(), 3u);
    const auto sent = chat.received();
    CO_ASSERT_TRUE(sent.size() == 4u);
    EXPECT_EQ(fakes::FakeOpenAI::string_member(sent[0], "prompt_cache_key"),
              agentic_cache_key("find S", repo_));
    // The third request is the first one sent after the search ran, so it carries the listing, as
    // the message before its last one.
    const auto messages = fakes::FakeOpenAI::messages_of(sent[2]);
    CO_ASSERT_TRUE(messages.size() >= 2u);
    const std::string listing = messages[messages.size() - 2].content;
    EXPECT_TRUE(listing.starts_with("Found 3 results (chunk indices 3-5):\n\n[3] ")) << listing;
    // The model is shown the stored chunk text here, while the finished result for A above shows
    // the file's current lines.
    EXPECT_NE(listing.find("S.rs:1-3 (S)\nstored S\n---\n"), std::string::npos) << listing;
    // Two embeddings: the query, then the loop's search (the same text: it matches the one
    // resident row, so its graph neighbours come with it).
    const auto embedded = voyage_.received();
    CO_ASSERT_TRUE(embedded.size() == 2u);
    EXPECT_EQ(embedded[1].input, (std::vector<std::string>{"find S"}));

    // Unscoped: the single-shot ranker, no tools offered.
    chat.push({200, fakes::FakeOpenAI::text_reply(R"({"ranked_indices":[0]})")});
    // The second call to input() makes another engine over the same folders and sets the same map
    // entry and shard again. Leaving out the scope is what changes the ranker, since agentic_rag
    // stays on.
    auto again = input("find S", std::nullopt);
    QueryInput unscoped = co_await std::move(again);
    unscoped.llm = llm::llm_client_from_config(c);
    unscoped.agentic_rag = true;
    auto running2 = run_query(std::move(unscoped));
    auto r2 = co_await std::move(running2);
    CO_ASSERT_TRUE(r2.has_value() && r2->rerank.has_value());
    EXPECT_TRUE(r2->rerank->raw_request.starts_with("[System]\nYou are a code search relevance ranker."));
    const auto all = chat.received();
    // Four requests from the scoped run and one from this run, so index 4 is the single-shot
    // request.
    CO_ASSERT_TRUE(all.size() == 5u);
    EXPECT_EQ(all[4].body.find("\"tools\""), std::string::npos);
  }());
}

// Files that got shorter after indexing: a candidate whose kept ranges all fall past the end shows
// its whole current text, and a whole-text hit's range is the lines its text holds.
TEST_F(PipelineTest, KeptRangesPastTheEndOfAShorterFileShowTheWholeCurrentText) {
  run([&]() -> Task<void> {
    // The files shrink to one and two lines after SetUp has indexed them as three, so the stored
    // ranges now reach past the end.
    std::ofstream(repo_ + "/S.rs", std::ios::trunc) << "fn S() {}\n";
    std::ofstream(repo_ + "/B.rs", std::ios::trunc) << "fn B() {\n}\n";
    fakes::FakeOpenAI chat;
    chat.push(
        {200,
         fakes::FakeOpenAI::text_reply(
             R"({"ranked_indices":[{"chunk_index":0,"lines":[[4,4]]},2,{"chunk_index":1,"lines":[[2,2]]}]})")});
    config::LlmConfig c;
    c.provider = "openai";
    c.rerank_model = "gpt-rank";
    c.api_keys = {"sk-pipeline"};
    c.openai_base_url = chat.base_url() + "/v1";
    auto making = input("find S", repo_);
    QueryInput in = co_await std::move(making);
    in.llm = llm::llm_client_from_config(c);
    in.rerank_min_prune_lines = 0;
    auto running = run_query(std::move(in));
    auto r = co_await std::move(running);
    CO_ASSERT_TRUE(r.has_value() && r->rerank.has_value());
    EXPECT_FALSE(r->rerank->fallback_used) << r->rerank->raw_response;
    struct Want {
      std::string symbol;
      std::string content;
      std::uint32_t line_start, line_end;
    };
    // Rows stand in ranked order, 0, 2, 1. The line ranges follow the text shown: B was indexed as
    // 1 to 3 but has two lines left, so it ends at 2.
    const std::vector<Want> want = {
        {"S", "1: fn S() {}", 1, 1},                  // its one range lies past the end
        {"B", "1: fn B() {\n2: }", 1, 2},             // whole, two lines left of three
        {"A", "1: fn A() {\n2:   body\n3: }", 1, 3},  // unchanged file, range widened to all
    };
    CO_ASSERT_TRUE(r->results.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const QueryHit& h = r->results[i];
      EXPECT_EQ(h.symbol, want[i].symbol) << i;
      EXPECT_EQ(h.content, want[i].content) << i;
      EXPECT_EQ(h.line_start, want[i].line_start) << i;
      EXPECT_EQ(h.line_end, want[i].line_end) << i;
    }
  }());
}

// The loop's searches widen along the call graph with the schema version of the scope's own
// database, not of whichever open database comes first.
TEST_F(PipelineTest, AgenticSearchTakesTheSchemaVersionOfTheScopesDatabase) {
  auto other = store::engine::Database::open(dir_.path() / "other-db");
  ASSERT_TRUE(other);
  store::DbHandle other_db(std::move(*other));
  ASSERT_TRUE((*other_db).use("orvane", "other"));
  ASSERT_TRUE(store::apply_schema(*other_db));
  ASSERT_TRUE(store::blocking::set_index_meta(*other_db, "db_schema_version", "1"));
  // Another function named S, with a caller of its own: only a lookup by short name (the oldest
  // schema) takes C for a caller of S.rs's S.
  const std::string s2 = repo_ + "/S2.rs", cf = repo_ + "/C.rs";
  ASSERT_TRUE(store::blocking::upsert_symbol_rows(
      *db_, {store::SymbolRow{s2 + "::S", "S", "function", s2, 1, 3, {}, {}},
             store::SymbolRow{cf + "::C", "C", "function", cf, 1, 3, {}, {}}}));
  ASSERT_TRUE(store::blocking::insert_chunk_rows(
      *db_, {store::ChunkRecord{s2, 1, 3, "stored S2", "", "symbol:⟨" + s2 + "::S⟩"},
             store::ChunkRecord{cf, 1, 3, "stored C", "", "symbol:⟨" + cf + "::C⟩"}}));
  ASSERT_TRUE(store::blocking::insert_call_rows(
      *db_, {store::CallRow{cf + "::C", s2 + "::S", 1, cf, s2, cf + "::C", s2 + "::S"}}));
  run([&]() -> Task<void> {
    {
      // The guard must be gone before input() asks for write access to the same map, or that wait
      // would not end.
      auto w = co_await dbs_->write();
      (*w)["/0-another-repo"] = other_db;  // first in the map's order
    }
    fakes::FakeOpenAI chat;
    // The model searches at once and then stops without selecting anything, so the second request
    // holds the listing to look at.
    chat.push(
        {200, fakes::FakeOpenAI::tool_calls_reply({{"c0", "query", R"({"information_request":"find S"})"}})});
    chat.push({200, fakes::FakeOpenAI::text_reply("[DONE]")});
    config::LlmConfig c;
    c.provider = "openai";
    c.rerank_model = "gpt-agent";
    c.api_keys = {"sk-pipeline"};
    c.openai_base_url = chat.base_url() + "/v1";
    auto making = input("find S", repo_);
    QueryInput in = co_await std::move(making);
    in.llm = llm::llm_client_from_config(c);
    in.agentic_rag = true;
    auto running = run_query(std::move(in));
    auto r = co_await std::move(running);
    CO_ASSERT_TRUE(r.has_value());
    const auto sent = chat.received();
    CO_ASSERT_TRUE(sent.size() == 2u);
    const auto messages = fakes::FakeOpenAI::messages_of(sent[1]);
    CO_ASSERT_TRUE(messages.size() >= 2u);
    const std::string listing = messages[messages.size() - 2].content;
    // S, A and B make three. A lookup by short name would add C, the caller of the other S, as a
    // fourth.
    EXPECT_TRUE(listing.starts_with("Found 3 results (chunk indices 3-5):")) << listing;
    EXPECT_NE(listing.find("A.rs:1-3 (A)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("B.rs:1-3 (B)"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("C.rs"), std::string::npos) << listing;
    // The query's own expansion reads the same version.
    for (const auto& h : r->pre_rerank_results) EXPECT_NE(h.file, cf);
  }());
}

}  // namespace
}  // namespace orvane::query
