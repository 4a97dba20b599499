/*
 * Exercises the agentic rerank loop from its budget arithmetic and single tool calls up to whole
 * conversations. The handler tests call `handle_add_chunks` and `handle_tool_call` directly on an
 * `AgentState` and compare replies, counters and flags. The loop tests queue the model's turns in
 * a `Transcript`, run `agentic_rerank` against a fake chat server, and then inspect the outcome,
 * the requests received and the log. `ScriptedEngine` stands in for search and file reading in
 * both groups. Replies must be queued before the loop runs, since the server hands them out in
 * order.
 */
#include "query/reranker/agentic.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base.h"
#include "llm/llm.h"
#include "llm/test_util.h"
#include "query/reranker/agentic_prompts.h"
#include "query/reranker/candidates.h"
#include "tests/fakes/fake_openai.h"

namespace orvane::query {
namespace {

using fakes::FakeOpenAI;
using llm::Json;
using ::testing::HasSubstr;
using ::testing::Not;

using llm::testing::run;

// "N: lineN" for N in from..to, joined by "\n": the form of lines read from disk.
std::string numbered(std::uint32_t from, std::uint32_t to) {
  std::string s;
  for (std::uint32_t i = from; i <= to; ++i) {
    if (i > from) s += '\n';
    s += std::to_string(i) + ": line" + std::to_string(i);
  }
  return s;
}

// Search results scripted per request text; file lines served from a map; every request kept.
class ScriptedEngine : public AgentEngine {
 public:
  // The value may also be an error, which `search` hands on unchanged to play a failed search.
  std::map<std::string, Result<std::vector<CandidateHit>>> answers;  // missing: no hits
  std::map<std::string, std::string> files;                          // file -> whole text
  std::vector<std::string> requests;

  platform::Task<Result<std::vector<CandidateHit>>> search(std::string request) override {
    // Recorded before the lookup, so searches that fail or find nothing are listed too. A request
    // missing from this list was refused before it reached the engine.
    requests.push_back(request);
    auto it = answers.find(request);
    if (it == answers.end()) co_return std::vector<CandidateHit>();
    co_return it->second;
  }

  platform::Task<std::optional<std::string>> read_lines(std::string file, std::uint32_t line_start,
                                                        std::uint32_t line_end) override {
    // Only the presence of the key matters: the mapped text is not used, and the returned lines
    // are generated from the requested numbers. A missing key plays a file that cannot be read.
    if (!files.contains(file)) co_return std::nullopt;
    co_return numbered(line_start, line_end);
  }

  std::string slice(std::string_view text, std::uint32_t first_line, std::uint32_t from,
                    std::uint32_t to) const override {
    const auto lines = split_lines(text);
    // The comparison comes first because the subtraction is unsigned: a start above the text would
    // wrap to a huge offset instead of clamping to the first line.
    const std::size_t a = from < first_line ? 0 : from - first_line;
    const std::size_t b = to < first_line ? 0 : to - first_line;
    std::string out;
    for (std::size_t i = a; i <= b && i < lines.size(); ++i) {
      if (i > a) out += '\n';
      out += lines[i];
    }
    // A range that is reversed or starts past the last line gives back the whole text, so the
    // result is not an empty string in those cases. A range that merely ends too late is cut by
    // the loop.
    return a <= b && a < lines.size() ? out : std::string(text);
  }
};

CandidateHit hit(std::string file, std::uint32_t start, std::uint32_t end, std::string content,
                 std::optional<std::string> name = std::nullopt, float score = 0.5f) {
  return {.file = std::move(file),
          .content = std::move(content),
          .name = std::move(name),
          .line_start = start,
          .line_end = end,
          .score = score};
}

// Three candidates: a wide one with fresh lines, a narrow one with fresh lines, and one whose file
// could not be read (no override: its stored content counts).
struct Candidates {
  // The spans are chosen around the prune threshold of 16 lines: `a.rs` has 31 lines and `c.rs`
  // 41, so both can be pruned, while `b.rs` with 5 cannot. The three vectors run in parallel by
  // index.
  std::vector<CandidateHit> hits = {hit("a.rs", 10, 40, "stored a", "alpha"), hit("b.rs", 5, 9, "stored b"),
                                    hit("c.rs", 100, 140, "stored content of c", "gamma")};
  std::vector<std::optional<std::string>> overrides = {numbered(10, 40), numbered(5, 9), std::nullopt};
  // Shorter than `hits` on purpose: the second and third candidates have no caller counts and are
  // rendered without them.
  std::vector<std::optional<CallerCounts>> counts = {CallerCounts{3, 2}};
};

// Shows where each floor stops mattering. Zero turns become a budget of 1 and, since 4 is below
// 12, a ceiling of 12. Three turns give exactly 12 from either side of the maximum, and with four
// the product takes over at 16.
TEST(AgentBudgets, FromTheSettings) {
  struct Case {
    std::uint32_t max_turns, budget;
    std::uint64_t ceiling;
  } cases[] = {{0, 1, 12}, {1, 1, 12}, {3, 3, 12}, {4, 4, 16}, {9, 9, 36}};
  for (const Case& c : cases) {
    EXPECT_EQ(query_budget_for(c.max_turns), c.budget) << c.max_turns;
    EXPECT_EQ(iteration_ceiling_for(query_budget_for(c.max_turns)), c.ceiling) << c.max_turns;
  }
}

TEST(HandleAddChunks, Table) {
  const Candidates cand;
  // Lines 18..23 of a.rs as read from disk.
  const std::uint64_t a_pruned = numbered(18, 23).size();
  const std::uint64_t a_whole = numbered(10, 40).size();
  const std::uint64_t b_whole = numbered(5, 9).size();
  // `c.rs` has no fresh lines to slice, so a pruned selection keeps its ranges but is charged for
  // all 19 stored bytes.
  const std::uint64_t c_stored = std::string("stored content of c").size();
  using R = std::vector<LineRange>;
  // `accumulated` and `budget` are the state before the call, and `preselected` fills the
  // selections as an earlier phase would have. The expected text reports the total after the call,
  // whereas `want_chars` is this call's share alone. Starting at 90 of 100 and adding 340 and 44,
  // the summary reads 474/100 with 0 remaining.
  struct Case {
    const char* name;
    const char* args;
    std::uint64_t accumulated, budget;
    std::vector<std::size_t> preselected;
    std::string want_text;
    std::uint64_t want_chars;
    std::vector<RerankSelection> want_added;  // after the preselected ones
  } cases[] = {
      {"valid, duplicate and out of range",
       R"({"chunks":[{"chunk_index":0},{"chunk_index":0},{"chunk_index":7}]})",
       0,
       50000,
       {},
       fmt::format(
           "OK: added chunk 0 (a.rs:10-40)\nSkipped: chunk 0 already added\nError: chunk_index 7 out of "
           "range (0..3)\n--- 1/3 chunks selected, {}/50000 chars used, {} remaining.",
           a_whole, 50000 - a_whole),
       a_whole,
       {{0, std::nullopt}}},
      {"lines prune a wide chunk and count only the kept lines",
       R"({"chunks":[{"chunk_index":0,"lines":[[20,21]],"keep":"all"}]})",
       0,
       50000,
       {},
       fmt::format(
           "OK: added chunk 0 (a.rs:10-40)\n--- 1/3 chunks selected, {}/50000 chars used, {} remaining.",
           a_pruned, 50000 - a_pruned),
       a_pruned,
       {{0, R{{18, 23}}}}},
      {"a chunk below the prune span stays whole",
       R"({"chunks":[{"chunk_index":1,"lines":[[6,6]]}]})",
       0,
       50000,
       {},
       fmt::format(
           "OK: added chunk 1 (b.rs:5-9)\n--- 1/3 chunks selected, {}/50000 chars used, {} remaining.",
           b_whole, 50000 - b_whole),
       b_whole,
       {{1, std::nullopt}}},
      {"no usable pair keeps the chunk whole",
       R"({"chunks":[{"chunk_index":0,"lines":[[30,20],[1],"x"]}]})",
       0,
       50000,
       {},
       fmt::format(
           "OK: added chunk 0 (a.rs:10-40)\n--- 1/3 chunks selected, {}/50000 chars used, {} remaining.",
           a_whole, 50000 - a_whole),
       a_whole,
       {{0, std::nullopt}}},
      {"without fresh lines the stored content counts whole, ranges kept",
       R"({"chunks":[{"chunk_index":2,"lines":[[110,112]]}]})",
       0,
       50000,
       {},
       fmt::format(
           "OK: added chunk 2 (c.rs:100-140)\n--- 1/3 chunks selected, {}/50000 chars used, {} remaining.",
           c_stored, 50000 - c_stored),
       c_stored,
       {{2, R{{108, 114}}}}},
      {"bad indices",
       R"({"chunks":[{"chunk_index":2.0},{"chunk_index":"2"},{"chunk_index":-1},{"lines":[[1,2]]},3,{"chunk_index":18446744073709551616}]})",
       0,
       50000,
       {},
       "Error: chunk_index is required and must be an integer\n"
       "Error: chunk_index is required and must be an integer\n"
       "Error: chunk_index is required and must be an integer\n"
       "Error: chunk_index is required and must be an integer\n"
       "Error: chunk_index is required and must be an integer\n"
       "Error: chunk_index is required and must be an integer\n"
       "--- 0/3 chunks selected, 0/50000 chars used, 50000 remaining.",
       0,
       {}},
      {"chosen in an earlier phase",
       R"({"chunks":[{"chunk_index":1},{"chunk_index":2}]})",
       100,
       50000,
       {1},
       fmt::format(
           "Skipped: chunk 1 already added\nOK: added chunk 2 (c.rs:100-140)\n--- 2/3 chunks selected, "
           "{}/50000 chars used, {} remaining.",
           100 + c_stored, 50000 - 100 - c_stored),
       c_stored,
       {{2, std::nullopt}}},
      {"no character limit",
       R"({"chunks":[{"chunk_index":2}]})",
       7,
       0,
       {},
       fmt::format("OK: added chunk 2 (c.rs:100-140)\n--- 1/3 chunks selected, {}/0 chars used, 0 remaining.",
                   7 + c_stored),
       c_stored,
       {{2, std::nullopt}}},
      {"past the budget nothing is refused and nothing remains",
       R"({"chunks":[{"chunk_index":0},{"chunk_index":1}]})",
       90,
       100,
       {},
       fmt::format(
           "OK: added chunk 0 (a.rs:10-40)\nOK: added chunk 1 (b.rs:5-9)\n--- 2/3 chunks selected, {}/100 "
           "chars used, 0 remaining.",
           90 + a_whole + b_whole),
       a_whole + b_whole,
       {{0, std::nullopt}, {1, std::nullopt}}},
      {"no chunks member",
       R"({"chunk_index":0})",
       0,
       50000,
       {},
       "Error: `chunks` is required and must be an array of {chunk_index, lines?} objects",
       0,
       {}},
      {"chunks not an array",
       R"({"chunks":{"chunk_index":0}})",
       0,
       50000,
       {},
       "Error: `chunks` is required and must be an array of {chunk_index, lines?} objects",
       0,
       {}},
      {"arguments not an object",
       R"([1])",
       0,
       50000,
       {},
       "Error: `chunks` is required and must be an array of {chunk_index, lines?} objects",
       0,
       {}},
      {"empty chunks",
       R"({"chunks":[]})",
       0,
       50000,
       {},
       "Error: `chunks` array is empty \u2014 include at least one {chunk_index} object",
       0,
       {}},
  };
  ScriptedEngine engine;
  for (const Case& c : cases) {
    // A fresh state per case keeps selections from leaking into the next one, where they would
    // turn "added" into "already added". `min_prune_lines` stays at its default of 16, which the
    // expected ranges rely on.
    AgentState state;
    state.results = cand.hits;
    state.contents = cand.overrides;
    state.accumulated_chars = c.accumulated;
    state.char_budget = c.budget;
    for (std::size_t i : c.preselected) state.selections.push_back({i, std::nullopt});
    const AddChunksReply reply = handle_add_chunks(Json::parse(c.args), state, engine);
    EXPECT_EQ(reply.text, c.want_text) << c.name;
    EXPECT_EQ(reply.chars, c.want_chars) << c.name;
    EXPECT_EQ(state.accumulated_chars, c.accumulated) << c.name;  // the caller adds
    EXPECT_FALSE(state.added_this_phase) << c.name;
    // Fatal on a mismatch because the loop below indexes past the preselected entries. The exact
    // size also proves that duplicates and bad indices left no entry behind.
    ASSERT_EQ(state.selections.size(), c.preselected.size() + c.want_added.size()) << c.name;
    for (std::size_t k = 0; k < c.want_added.size(); ++k) {
      const RerankSelection& got = state.selections[c.preselected.size() + k];
      EXPECT_EQ(got.index, c.want_added[k].index) << c.name;
      EXPECT_EQ(got.ranges, c.want_added[k].ranges) << c.name;
    }
  }
  // The lengths are pinned in bytes; the dash in the second text takes three of them.
  EXPECT_EQ(
      std::string("Error: `chunks` is required and must be an array of {chunk_index, lines?} objects").size(),
      81u);
  EXPECT_EQ(
      std::string("Error: `chunks` array is empty \u2014 include at least one {chunk_index} object").size(),
      76u);
}

// One tool call and what the state looks like after it.
struct Step {
  const char* name;
  const char* args;
  std::string want_reply;  // exact, or a prefix when it ends in "*"
  // Absolute values after the step, not changes made by it, so a step that must leave the state
  // alone repeats the numbers of the one before.
  std::uint32_t want_query_calls;
  bool want_added, want_pending;
  std::optional<StopReason> want_stop = std::nullopt;
};

// Runs the steps in order on one shared state, so each step starts from what the previous ones
// left. Expectations are not fatal, and a failure names the script and step while the later steps
// still run.
void play(const std::vector<Step>& steps, AgentState& state, ScriptedEngine& engine, const char* script) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // A different id per step lets the check below show that the reply carries the id of its own
    // call, by which a chat model pairs results with calls.
    llm::MessagePart call{s.name, "call-" + std::to_string(i), std::nullopt, Json::parse(s.args)};
    ToolCallResult r = run(handle_tool_call(call, state, engine));
    const std::string where = std::string(script) + " step " + std::to_string(i);
    EXPECT_EQ(r.reply.name, s.name) << where;
    EXPECT_EQ(r.reply.call_id, "call-" + std::to_string(i)) << where;
    // Prefix matching is for replies whose tail, such as the character counts or the listed
    // chunks, is covered by another test.
    if (s.want_reply.ends_with("*")) {
      EXPECT_TRUE(r.reply.result.starts_with(s.want_reply.substr(0, s.want_reply.size() - 1)))
          << where << ": " << r.reply.result;
    } else {
      EXPECT_EQ(r.reply.result, s.want_reply) << where;
    }
    EXPECT_EQ(state.query_calls, s.want_query_calls) << where;
    EXPECT_EQ(state.added_this_phase, s.want_added) << where;
    EXPECT_EQ(state.results_pending, s.want_pending) << where;
    EXPECT_EQ(r.stop, s.want_stop) << where;
  }
}

// Follows the two phase flags and the query counter through sequences of calls. A counted query
// clears `added_this_phase` and sets `results_pending`, and an `add_chunks` that runs does the
// reverse. A query refused for its budget clears the first flag without setting the second, so
// another `add_chunks` may follow. A failed search leaves both flags and the counter as they were.
TEST(HandleToolCall, Scripts) {
  const Candidates cand;
  // Built anew for each script, because the engine keeps its list of requests and the scripts
  // compare that list as a whole.
  auto engine_with_hits = [] {
    auto e = std::make_unique<ScriptedEngine>();
    e->answers["callers of alpha"] = std::vector<CandidateHit>{
        hit("d.rs", 1, 3, "fn d() {}", "delta", 0.9f), hit("e.rs", 4, 8, "fn e() {}", std::nullopt, 0.4f)};
    e->answers["types"] = std::vector<CandidateHit>{hit("f.rs", 2, 2, "struct F;", "F", 0.3f)};
    // Two nested messages: the reply to the model may show the outer one, with the key replaced,
    // and must not contain the address in the inner one.
    e->answers["broken"] = Result<std::vector<CandidateHit>>(std::unexpected(Error::labelled(
        "embedding failed key=pa-secret-1", Error("connect to https://api.example/v1 refused"))));
    e->files["d.rs"] = "whole";
    return e;
  };
  // `want_requests` lists the searches that reached the engine. It is shorter than the list of
  // query steps wherever a call was refused for a bad argument, a repeat or a spent budget.
  struct Script {
    const char* name;
    std::uint32_t budget;
    std::vector<Step> steps;
    std::vector<std::string> want_requests;
  } scripts[] = {
      {"request text must be a non-empty string",
       3,
       {{"query", R"({"information_request":42})", "Error: information_request is required", 0, false, false},
        {"query", R"({})", "Error: information_request is required", 0, false, false},
        {"query", R"({"information_request":""})", "Error: information_request is required", 0, false,
         false}},
       {}},
      {"a request that found hits cannot be repeated; case and spaces make a new one",
       3,
       {{"query", R"({"information_request":"callers of alpha"})", "Found 2 results (chunk indices 3-4):*", 1,
         false, true},
        {"query", R"({"information_request":"callers of alpha"})",
         "Error: this exact query was already used. Try a different information_request.", 1, false, true},
        {"query", R"({"information_request":" Callers of alpha"})", "No results found for this query.", 2,
         false, true}},
       {"callers of alpha", " Callers of alpha"}},
      {"a request that found nothing may be repeated, and both count",
       3,
       {{"query", R"({"information_request":"nothing"})", "No results found for this query.", 1, false, true},
        {"query", R"({"information_request":"nothing"})", "No results found for this query.", 2, false,
         true}},
       {"nothing", "nothing"}},
      {"a failed search does not count and shows only the outermost message, redacted",
       3,
       {{"query", R"({"information_request":"broken"})",
         "Error: query failed: embedding failed key=[redacted]", 0, false, false}},
       {"broken"}},
      {"the budget: a refused query still opens a new phase",
       1,
       {{"add_chunks", R"({"chunks":[{"chunk_index":0}]})", "OK: added chunk 0 (a.rs:10-40)*", 0, true,
         false},
        {"query", R"({"information_request":"types"})", "Found 1 results (chunk indices 3-3):*", 1, false,
         true},
        {"add_chunks", R"({"chunks":[{"chunk_index":3}]})", "OK: added chunk 3 (f.rs:2-2)*", 1, true, false,
         StopReason::QueryBudget},
        {"query", R"({"information_request":"more"})",
         "Error: query budget exhausted. Use add_chunks to select from existing results, or stop.", 1, false,
         false},
        {"add_chunks", R"({"chunks":[{"chunk_index":1}]})", "OK: added chunk 1 (b.rs:5-9)*", 1, true, false,
         StopReason::QueryBudget}},
       {"types"}},
      {"one add_chunks per phase; a query opens the next; unknown names change nothing",
       3,
       {{"add_chunks", R"({"chunks":[{"chunk_index":0}]})", "OK: added chunk 0*", 0, true, false},
        {"add_chunks", R"({"chunks":[{"chunk_index":1}]})",
         "Error: add_chunks already called this phase. Call query to search for more context, or stop.", 0,
         true, false},
        {"search", R"({"information_request":"types"})", "Error: unknown tool 'search'", 0, true, false},
        {"query", R"({"information_request":"types"})", "Found 1 results*", 1, false, true},
        {"add_chunks", R"({"chunks":[{"chunk_index":1}]})", "OK: added chunk 1*", 1, true, false}},
       {"types"}},
  };
  for (const Script& s : scripts) {
    auto engine = engine_with_hits();
    AgentState state;
    state.results = cand.hits;
    state.contents = cand.overrides;
    state.query_budget = s.budget;
    state.char_budget = 50000;
    // Opened before the steps run so that warnings logged along the way are captured; the check
    // after them makes sure the key is absent from the log as well as from the reply.
    log::ScopedCapture capture("warn");
    play(s.steps, state, *engine, s.name);
    EXPECT_EQ(engine->requests, s.want_requests) << s.name;
    EXPECT_THAT(capture.take(), Not(HasSubstr("pa-secret")));
  }
}

// The reply to the model and the stored contents differ on purpose: the reply prints the hit's own
// text, "fn d() {}", while `contents` receives the numbered lines read from the file. Indices go
// on from the three candidates, so the first search takes 3 and 4 and the second takes 5.
TEST(HandleToolCall, SearchHitsJoinTheListWithTheirFreshLines) {
  const Candidates cand;
  ScriptedEngine engine;
  engine.answers["callers of alpha"] = std::vector<CandidateHit>{
      hit("d.rs", 1, 3, "fn d() {}", "delta", 0.9f), hit("e.rs", 4, 8, "fn e() {}", std::nullopt, 0.4f)};
  engine.answers["types"] = std::vector<CandidateHit>{hit("f.rs", 2, 2, "struct F;", "F", 0.3f)};
  // `e.rs` is left out, so its read fails while its neighbour's succeeds within the same search.
  engine.files["d.rs"] = "present";
  engine.files["f.rs"] = "present";
  AgentState state;
  state.results = cand.hits;
  state.contents = cand.overrides;
  state.query_budget = 5;
  play({{"query", R"({"information_request":"callers of alpha"})",
         "Found 2 results (chunk indices 3-4):\n\n[3] score=0.90 | d.rs:1-3 (delta)\nfn d() {}\n---\n[4] "
         "score=0.40 | e.rs:4-8 (no symbol)\nfn e() {}\n---\n",
         1, false, true},
        {"query", R"({"information_request":"types"})",
         "Found 1 results (chunk indices 5-5):\n\n[5] score=0.30 | f.rs:2-2 (F)\nstruct F;\n---\n", 2, false,
         true}},
       state, engine, "two searches");
  ASSERT_EQ(state.results.size(), 6u);
  EXPECT_EQ(state.results[3].file, "d.rs");
  EXPECT_EQ(state.results[5].file, "f.rs");
  // `contents` must grow together with `results`, even for a file that cannot be read; otherwise
  // later indices would point at another chunk's lines.
  ASSERT_EQ(state.contents.size(), 6u);
  EXPECT_EQ(state.contents[3], "1: line1\n2: line2\n3: line3");
  EXPECT_EQ(state.contents[4], std::nullopt);  // e.rs cannot be read: still listed and selectable
  EXPECT_EQ(state.contents[5], "2: line2");
  // e.rs counts with its stored content.
  AddChunksReply added = handle_add_chunks(Json::parse(R"({"chunks":[{"chunk_index":4}]})"), state, engine);
  EXPECT_EQ(added.chars, std::string("fn e() {}").size());
}

// A transcript against the fake chat server: the model's turns scripted in order, one key, and the
// rotation's pauses recorded instead of taken.
class Transcript {
 public:
  // More than one key is needed only where a test wants the client to switch keys; the number of
  // keys also decides how many failing replies one model call uses up.
  explicit Transcript(std::size_t keys = 1) {
    config::LlmConfig c;
    c.provider = "openai";
    c.rerank_model = "gpt-agent";
    for (std::size_t i = 0; i < keys; ++i) c.api_keys.push_back("sk-agent-key-" + std::to_string(i));
    c.openai_base_url = fake.base_url() + "/v1";
    c.openai_force_tool_use = true;  // a forced turn is sent as "required", a free one without a choice
    // Shared ownership lets the sleeper stored in the client write to the same vector that the
    // tests read afterwards.
    auto list = pauses;
    auto made = llm::llm_client_from_config(
        c, {.sleeper = [list](std::chrono::milliseconds d) -> platform::Task<void> {
          list->push_back(d);
          co_return;
        }});
    EXPECT_TRUE(made);
    client = std::move(made);
  }

  // Queues one assistant turn, which may hold several tool calls.
  void calls(std::vector<FakeOpenAI::Call> calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Ids are built from turn and position, so the first call of the third turn is "call-2-0"
      // and no two generated ids in a transcript coincide. An id set by the test is kept.
      if (calls[i].id.empty()) calls[i].id = "call-" + std::to_string(turn_) + "-" + std::to_string(i);
    }
    ++turn_;
    fake.push({200, FakeOpenAI::tool_calls_reply(calls)});
  }
  void text(std::string_view t) {
    ++turn_;
    fake.push({200, FakeOpenAI::text_reply(t)});
  }
  // Stands for one HTTP attempt and not for one turn of the loop: the client retries, so a single
  // failed model call needs as many queued failures as it makes attempts.
  void failure(int status, std::string body) {
    ++turn_;
    fake.push({status, std::move(body)});
  }

  // The query text must match `quoted_query()`, since the expected messages and reminders are
  // built from that. 16 is the prune span that the fixtures are sized for.
  AgenticOutcome run_loop(std::uint32_t max_turns, std::uint32_t max_chars = 50000) {
    AgenticServices services{"agentic-rerank-0123abcd", *client, engine};
    return run(agentic_rerank("where is alpha?", cand.hits, cand.overrides, cand.counts, services, 16,
                              max_turns, max_chars));
  }

  // Per request: its last message's role and text.
  std::vector<std::string> last_user_texts() const {
    std::vector<std::string> out;
    for (const auto& r : fake.received()) {
      const auto m = FakeOpenAI::messages_of(r);
      out.push_back(m.empty() ? "" : m.back().role + ": " + m.back().content);
    }
    return out;
  }
  // A turn where the model may answer freely shows up as an empty string, because the request then
  // has no `tool_choice`.
  std::vector<std::string> tool_choices() const {
    std::vector<std::string> out;
    for (const auto& r : fake.received()) out.push_back(FakeOpenAI::string_member(r, "tool_choice"));
    return out;
  }
  // The tool results sent with request `i` after the last assistant turn.
  std::vector<std::string> tool_replies(std::size_t i) const {
    std::vector<std::string> out;
    const auto m = FakeOpenAI::messages_of(fake.received().at(i));
    for (const auto& msg : m) {
      // Each request carries the whole conversation, so starting over at every assistant message
      // leaves just the replies to the latest turn.
      if (msg.role == "assistant") out.clear();
      if (msg.role == "tool") out.push_back(msg.content);
    }
    return out;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the client that
  // talks to this server is gone before the server is.
  FakeOpenAI fake;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::optional<llm::LlmClient> client;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  Candidates cand;

 private:
  std::size_t turn_ = 0;
};

std::string quoted_query() { return json_quote("where is alpha?"); }

// Takes raw JSON for the array so that tests can send malformed elements as well. The empty id is
// filled in by `Transcript::calls`.
FakeOpenAI::Call add(std::string chunks_json) {
  return {"", "add_chunks", R"({"chunks":)" + chunks_json + "}"};
}
FakeOpenAI::Call query(std::string request) {
  // Built through the JSON library so that quotes or backslashes in a request are escaped, and the
  // member comes out in the compact form the transcripts expect.
  return {"", "query", nlohmann::json{{"information_request", request}}.dump()};
}

// With nothing to choose from, the outcome stays empty and is not marked as a fallback, and the
// server sees no request.
TEST(AgenticRerank, NoCandidatesMakesNoCall) {
  Transcript t;
  AgenticServices services{std::nullopt, *t.client, t.engine};
  auto o = run(agentic_rerank("q", {}, {}, {}, services, 16, 9, 50000));
  EXPECT_TRUE(o.order.empty());
  EXPECT_TRUE(o.results.empty());
  EXPECT_EQ(o.raw_request, "");
  EXPECT_EQ(o.raw_response, "");
  EXPECT_EQ(o.elapsed_ms, 0u);
  EXPECT_FALSE(o.skip_reason);
  EXPECT_FALSE(o.fallback_used);
  EXPECT_TRUE(t.fake.received().empty());
}

TEST(AgenticRerank, FirstCallErrorFallsBackToTheCandidates) {
  Transcript t;
  // Two replies with different bodies serve one iteration: with one key the client tries, pauses
  // and tries again. The recorded error must carry the second body, which shows that the last
  // attempt is the one reported.
  t.failure(500, "upstream down key=sk-leaked-9");
  t.failure(500, "still down key=sk-leaked-9");
  log::ScopedCapture capture("info");
  auto o = t.run_loop(9);
  // With no selection to return, the candidates come back in their original order, and the outcome
  // says so through `fallback_used` and a skip reason.
  EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(o.ranges, fallback_ranges(3));
  EXPECT_TRUE(o.fallback_used);
  EXPECT_EQ(o.skip_reason, "agentic LLM request failed with no chunks selected");
  EXPECT_EQ(
      o.raw_response,
      "[Iter 0] ERROR: OpenAI API returned HTTP 500 Internal Server Error: still down key=[redacted]\n");
  EXPECT_EQ(o.results.size(), 3u);
  EXPECT_EQ(t.fake.received().size(), 2u);  // one key: both passes of the rotation, 2 s apart
  EXPECT_EQ(*t.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)}));
  const std::string log = capture.take();
  EXPECT_THAT(log, HasSubstr("orvaned::query::reranker: agentic rerank: LLM call failed iteration=0 error="));
  EXPECT_THAT(log, Not(HasSubstr("sk-leaked")));
  EXPECT_THAT(log, Not(HasSubstr("sk-agent-key")));
}

TEST(AgenticRerank, TextFirstAnswerIsAnEmptyRankingAndTheRequestIsAsSent) {
  Transcript t;
  // A model that answers with text at once has chosen nothing. That is a valid empty ranking,
  // unlike a failure, so neither a skip reason nor the fallback applies.
  t.text("[DONE]");
  auto o = t.run_loop(9);
  EXPECT_TRUE(o.order.empty());
  EXPECT_FALSE(o.skip_reason);
  EXPECT_FALSE(o.fallback_used);
  EXPECT_EQ(o.raw_response, "[Iter 0] TEXT: [DONE]\n");
  // Rebuilt from the same inputs as the loop's own, then compared with both the recorded request
  // and the message the server received.
  const std::string first = first_user_message(quoted_query(), t.cand.hits, t.cand.overrides, t.cand.counts);
  EXPECT_EQ(o.raw_request, "[System]\n" + std::string(agent_prompt()) + "\n\n[User]\n" + first);
  const auto received = t.fake.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& req = received[0];
  const auto msgs = FakeOpenAI::messages_of(req);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content, agent_prompt());
  EXPECT_EQ(msgs[1].content, first);
  EXPECT_EQ(FakeOpenAI::string_member(req, "tool_choice"), "required");
  EXPECT_EQ(FakeOpenAI::string_member(req, "prompt_cache_key"), "agentic-rerank-0123abcd");
  EXPECT_THAT(req.body, HasSubstr(R"("name":"add_chunks")"));
  EXPECT_THAT(req.body, HasSubstr(R"("name":"query")"));
  // The candidates' caller summary and fresh lines are what the model sees.
  EXPECT_THAT(first, HasSubstr("[0] score=0.50 callers=3 files=2 | a.rs:10-40 (alpha)\n10: line10\n"));
  EXPECT_THAT(first, HasSubstr("[2] score=0.50 | c.rs:100-140 (gamma)\nstored content of c"));
}

TEST(AgenticRerank, QueryBudgetOfOneEndsOnTheAddAfterTheCountedQuery) {
  Transcript t;
  t.engine->answers["callers of alpha"] = std::vector<CandidateHit>{
      hit("d.rs", 1, 3, "fn d() {}", "delta", 0.9f), hit("e.rs", 4, 8, "fn e() {}", std::nullopt)};
  t.engine->files["d.rs"] = "present";
  t.calls({add(R"([{"chunk_index":0,"lines":[[20,21]]}])")});
  t.calls({query("callers of alpha")});
  // The first call ends the run, because one query has counted and the budget is 1. Index 9 is
  // past the five results and yields an error line without spoiling the valid index 3. The query
  // behind it must not reach the engine.
  t.calls({add(R"([{"chunk_index":3},{"chunk_index":9}])"), query("never handled")});
  log::ScopedCapture capture("info");
  // Zero turns are raised to a budget of one query, so the loop still gets to search once.
  auto o = t.run_loop(/*max_turns=*/0);
  EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 3}));
  // `ranges` runs parallel to `order`, not to `results`: entry 1 belongs to chunk 3, which was
  // taken whole.
  EXPECT_EQ(o.ranges[0], (std::vector<LineRange>{{18, 23}}));
  EXPECT_EQ(o.ranges[1], std::nullopt);
  EXPECT_FALSE(o.skip_reason);
  EXPECT_FALSE(o.fallback_used);
  ASSERT_EQ(o.results.size(), 5u);
  EXPECT_EQ(o.results[3].file, "d.rs");
  EXPECT_EQ(o.contents[3], "1: line1\n2: line2\n3: line3");
  EXPECT_EQ(o.contents[4], std::nullopt);
  // The transcript records each turn as the model sent it, including the query that was never
  // carried out.
  EXPECT_EQ(o.raw_response,
            "[Iter 0] TOOL_CALLS: add_chunks({\"chunks\":[{\"chunk_index\":0,\"lines\":[[20,21]]}]})\n"
            "[Iter 1] TOOL_CALLS: query({\"information_request\":\"callers of alpha\"})\n"
            "[Iter 2] TOOL_CALLS: add_chunks({\"chunks\":[{\"chunk_index\":3},{\"chunk_index\":9}]}), "
            "query({\"information_request\":\"never handled\"})\n");
  EXPECT_EQ(t.engine->requests, (std::vector<std::string>{"callers of alpha"}));
  ASSERT_EQ(t.fake.received().size(), 3u);
  // The reminder after each turn, and every turn forced (no query had counted after an add).
  const std::vector<std::string> last = t.last_user_texts();
  EXPECT_EQ(last[1], "user: " + std::string(first_query_reminder()));
  EXPECT_EQ(last[2], "user: " + add_chunks_reminder(quoted_query()));
  EXPECT_EQ(t.tool_choices(), (std::vector<std::string>{"required", "required", "required"}));
  const std::uint64_t pruned = numbered(18, 23).size();
  EXPECT_EQ(t.tool_replies(1),
            (std::vector<std::string>{
                fmt::format("OK: added chunk 0 (a.rs:10-40)\n--- 1/3 chunks selected, {}/50000 chars used, "
                            "{} remaining.",
                            pruned, 50000 - pruned)}));
  EXPECT_THAT(t.tool_replies(2).at(0), HasSubstr("Found 2 results (chunk indices 3-4):"));
  // 65 bytes from the pruned first chunk and 26 from the three fresh lines of `d.rs` make 91.
  // Using the stored text of `d.rs` instead would give a different total.
  const std::uint64_t used = pruned + numbered(1, 3).size();
  EXPECT_THAT(capture.take(),
              HasSubstr(fmt::format("orvaned::query::reranker: agentic rerank: budget reached, stopping "
                                    "reason=QueryBudget accumulated_chars={} char_budget=50000 query_calls=1 "
                                    "query_budget=1",
                                    used)));
}

TEST(AgenticRerank, SearchIndicesContinueAcrossTurnsAndFreeTurnsFollowAnAdd) {
  Transcript t;
  t.engine->answers["callers"] =
      std::vector<CandidateHit>{hit("d.rs", 1, 3, "fn d() {}", "delta"), hit("e.rs", 4, 8, "fn e() {}")};
  t.engine->answers["types"] =
      std::vector<CandidateHit>{hit("f.rs", 2, 2, "struct F;", "F"), hit("g.rs", 7, 9, "struct G;", "G")};
  t.calls({add(R"([{"chunk_index":0}])")});
  t.calls({query("callers")});
  // Picks the second hit of the first search, so index 3 stays unselected and the order has a gap
  // that later indices must not close.
  t.calls({add(R"([{"chunk_index":4}])")});
  t.calls({query("types")});
  // Repeating chunk 0 from the first phase is reported as skipped and does not change its place in
  // the order.
  t.calls({add(R"([{"chunk_index":5},{"chunk_index":0}])")});
  t.text("[DONE]");
  auto o = t.run_loop(3);
  EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 4, 5}));
  EXPECT_FALSE(o.skip_reason);
  // Three candidates and two hits from each of two searches, whether or not they were selected.
  EXPECT_EQ(o.results.size(), 7u);
  EXPECT_EQ(o.results[6].file, "g.rs");
  ASSERT_EQ(t.fake.received().size(), 6u);
  // Request 2 is the first one sent after the search in turn 1, so it carries that search's reply.
  EXPECT_THAT(t.tool_replies(2).at(0), HasSubstr("Found 2 results (chunk indices 3-4):\n\n[3] "));
  EXPECT_THAT(t.tool_replies(4).at(0), HasSubstr("Found 2 results (chunk indices 5-6):\n\n[5] "));
  EXPECT_THAT(t.tool_replies(5).at(0),
              HasSubstr("OK: added chunk 5 (f.rs:2-2)\nSkipped: chunk 0 already added\n"
                        "--- 3/7 chunks selected"));
  const std::vector<std::string> last = t.last_user_texts();
  EXPECT_EQ(last[1], "user: " + std::string(first_query_reminder()));
  EXPECT_EQ(last[2], "user: " + add_chunks_reminder(quoted_query()));
  EXPECT_EQ(last[3], "user: " + std::string(next_query_reminder()));
  EXPECT_EQ(last[5], "user: " + std::string(next_query_reminder()));
  // Free only right after an add once a query has counted.
  EXPECT_EQ(t.tool_choices(),
            (std::vector<std::string>{"required", "required", "required", "", "required", ""}));
  EXPECT_EQ(o.raw_response.substr(o.raw_response.rfind("[Iter")), "[Iter 5] TEXT: [DONE]\n");
}

// A budget of 2 gives max(8, 12) = 12 turns: one add, one query, nine unknown tools and the last
// call under test. If that last call is a query, its hits have not been offered for selection and
// one extra forced turn is granted. If it is an add, nothing is pending and the loop ends at 12
// requests.
TEST(AgenticRerank, IterationCeilingHarvestsOnlyAfterACountedQuery) {
  struct Case {
    const char* name;
    FakeOpenAI::Call last;  // the twelfth turn
    bool harvest;
    std::vector<std::size_t> order;
  } cases[] = {
      {"ceiling right after a counted query", query("second"), true, {0, 5}},
      {"ceiling right after an add", add(R"([{"chunk_index":4}])"), false, {0, 4}},
  };
  for (const Case& c : cases) {
    Transcript t;
    // The first search fills indices 3 and 4, the second 5 and 6. Index 5 can therefore be
    // selected only if the search of the twelfth turn ran.
    t.engine->answers["first"] = std::vector<CandidateHit>{hit("d.rs", 1, 3, "d"), hit("e.rs", 1, 3, "e")};
    t.engine->answers["second"] = std::vector<CandidateHit>{hit("f.rs", 1, 3, "f"), hit("g.rs", 1, 3, "g")};
    t.calls({add(R"([{"chunk_index":0}])")});
    t.calls({query("first")});
    // Unknown tools use up iterations without touching the query count or the phase, so the
    // ceiling is reached with query budget to spare.
    for (int i = 0; i < 9; ++i) t.calls({{"", "nope", "{}"}});
    t.calls({c.last});
    // The harvest: only its first add_chunks counts; its query is not run.
    t.calls({query("not run"), add(R"([{"chunk_index":5}])"), add(R"([{"chunk_index":6}])")});
    log::ScopedCapture capture("warn");
    auto o = t.run_loop(/*max_turns=*/2);  // budget 2, ceiling 12
    EXPECT_EQ(o.order, c.order) << c.name;
    EXPECT_FALSE(o.skip_reason) << c.name;
    const auto received = t.fake.received();
    ASSERT_EQ(received.size(), c.harvest ? 13u : 12u) << c.name;
    EXPECT_EQ(t.engine->requests.size(), c.harvest ? 2u : 1u) << c.name;
    if (c.harvest) {
      EXPECT_EQ(t.last_user_texts().back(), "user: " + std::string(harvest_message())) << c.name;
      EXPECT_EQ(t.tool_choices().back(), "required") << c.name;
      EXPECT_TRUE(o.raw_response.ends_with(
          "[Final harvest] TOOL_CALLS: query({\"information_request\":\"not run\"}), "
          "add_chunks({\"chunks\":[{\"chunk_index\":5}]}), add_chunks({\"chunks\":[{\"chunk_index\":6}]})\n"))
          << c.name;
    } else {
      EXPECT_EQ(o.raw_response.find("[Final harvest]"), std::string::npos) << c.name;
      EXPECT_EQ(t.last_user_texts().back(), "user: " + add_chunks_reminder(quoted_query())) << c.name;
    }
    // After each unknown tool the model is asked for add_chunks again.
    EXPECT_EQ(t.tool_replies(3), (std::vector<std::string>{"Error: unknown tool 'nope'"})) << c.name;
    // Request 3 follows the first unknown call. The search before it is still waiting for a
    // selection, so the reminder is the same as before that call.
    EXPECT_EQ(t.last_user_texts()[3], "user: " + add_chunks_reminder(quoted_query())) << c.name;
    EXPECT_THAT(capture.take(), HasSubstr("agentic rerank: unknown tool call, skipping tool=nope")) << c.name;
  }
}

TEST(AgenticRerank, HistoryByteCapIsMoreThanAMillionFromTheSecondIteration) {
  const Candidates cand;
  const std::string first = first_user_message(quoted_query(), cand.hits, cand.overrides, cand.counts);
  const std::string reply = "Error: unknown tool 'pad'";
  // First message + the call (name, compact {"p":"..."} and 50) + its reply (name, text and 50)
  // + the reminder.
  const std::uint64_t fixed =
      first.size() + (3 + 8 + 50) + (3 + reply.size() + 50) + add_chunks_reminder(quoted_query()).size();
  // The two totals are one byte apart, on either side of the limit. In the capped case `tail` is
  // empty, which makes the suffix check pass for whatever was recorded.
  struct Case {
    std::uint64_t total;
    std::size_t requests;
    std::optional<std::string> skip;
    std::string tail;
  } cases[] = {
      {1'000'000, 2, std::nullopt, "[Iter 1] TEXT: [DONE]\n"},
      {1'000'001, 1, "agentic loop hit history byte cap with no chunks selected", ""},
  };
  for (const Case& c : cases) {
    Transcript t;
    // Each pad character adds one byte to the serialised arguments, so the history comes to
    // exactly `c.total`. A character that needs escaping would break this count.
    const std::string pad(c.total - fixed, 'a');
    t.calls({{"", "pad", R"({"p":")" + pad + R"("})"}});
    // Used only when the loop gets past the cap check; otherwise the run ends with this reply
    // still queued and one request received.
    t.text("[DONE]");
    log::ScopedCapture capture("info");
    auto o = t.run_loop(9);
    EXPECT_EQ(t.fake.received().size(), c.requests) << c.total;
    EXPECT_EQ(o.skip_reason, c.skip) << c.total;
    EXPECT_EQ(o.fallback_used, c.skip.has_value()) << c.total;
    EXPECT_TRUE(o.raw_response.ends_with(c.tail)) << c.total;
    const bool capped =
        capture.take().find("agentic rerank: history byte cap reached, stopping iteration=1") !=
        std::string::npos;
    EXPECT_EQ(capped, c.skip.has_value()) << c.total;
  }
}

TEST(AgenticRerank, CharacterBudgetEndsTheTurnEvenBeforeAnyQuery) {
  Transcript t;
  // The first call adds the 19 stored bytes of `c.rs` against a limit of 10. The chunk is kept,
  // but the turn ends there, so the two calls after it get no handling.
  t.calls({add(R"([{"chunk_index":2}])"), query("unanswered"), {"", "nope", "{}"}});
  log::ScopedCapture capture("info");
  auto o = t.run_loop(9, /*max_chars=*/10);
  EXPECT_EQ(o.order, (std::vector<std::size_t>{2}));
  EXPECT_EQ(t.fake.received().size(), 1u);
  EXPECT_TRUE(t.engine->requests.empty());
  const std::string log = capture.take();
  EXPECT_THAT(
      log, HasSubstr("agentic rerank: budget reached, stopping reason=ChunkCharBudget accumulated_chars=19 "
                     "char_budget=10 query_calls=0 query_budget=9"));
  // The third call would have logged a warning had it been reached, so its absence shows that the
  // rest of the turn was dropped.
  EXPECT_THAT(log, Not(HasSubstr("unknown tool")));
}

TEST(AgenticRerank, SelectionsMadeBeforeAFailureAreTheAnswer) {
  Transcript t(/*keys=*/2);
  t.calls({add(R"([{"chunk_index":1},{"chunk_index":0,"lines":[[40,40]]}])")});
  // One rejection for each of the two keys, both spent on the second iteration's single model
  // call.
  t.failure(429, "Too Many Requests");
  t.failure(429, "Too Many Requests");
  auto o = t.run_loop(9);
  EXPECT_EQ(o.order, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(o.ranges[0], std::nullopt);
  EXPECT_EQ(o.ranges[1], (std::vector<LineRange>{{38, 40}}));
  // An error after a successful selection does not discard it: the failure appears in the
  // transcript, while the outcome counts as a normal answer.
  EXPECT_FALSE(o.skip_reason);
  EXPECT_FALSE(o.fallback_used);
  EXPECT_THAT(o.raw_response, HasSubstr("\n[Iter 1] ERROR: OpenAI API returned HTTP 429 Too Many Requests"));
  // Both keys rate-limited: one pass, the pause, nothing more.
  EXPECT_EQ(t.fake.received().size(), 3u);
  EXPECT_EQ(t.pauses->size(), 1u);
}

// Both scripts end without a valid selection, so each returns the candidates unchanged under its
// own reason.
TEST(AgenticRerank, EndsWithoutSelectionsGiveTheirSkipReasons) {
  struct Case {
    const char* name;
    std::uint32_t max_turns;
    std::function<void(Transcript&)> script;
    std::string skip;
  } cases[] = {
      {"query budget", 1,
       [](Transcript& t) {
         // Index 99 is out of range, so the call opens and uses up its phase without selecting
         // anything. The search for "x" finds nothing yet still counts, and the next `add_chunks`
         // therefore meets a spent budget and stops the loop.
         t.calls({add(R"([{"chunk_index":99}])")});
         t.calls({query("x")});
         t.calls({add(R"([{"chunk_index":98}])")});
       },
       "agentic loop used its query budget without selecting chunks"},
      {"iteration ceiling", 1,
       [](Transcript& t) {
         // Twelve is the ceiling for a budget of 1. No query has counted by then, so there is
         // nothing to harvest and the script needs no thirteenth reply.
         for (int i = 0; i < 12; ++i) t.calls({{"", "nope", "{}"}});
       },
       "agentic loop hit its iteration ceiling without selecting chunks"},
  };
  for (const Case& c : cases) {
    Transcript t;
    c.script(t);
    auto o = t.run_loop(c.max_turns);
    EXPECT_EQ(o.skip_reason, c.skip) << c.name;
    EXPECT_TRUE(o.fallback_used) << c.name;
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2})) << c.name;
  }
}

}  // namespace
}  // namespace orvane::query
