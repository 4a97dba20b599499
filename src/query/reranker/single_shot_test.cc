/*
 * Runs the single-shot reranker against a fake chat server, from the prompt text to the final
 * outcome. Prompt tests compare bytes, since the wording is part of the contract with the model.
 * The request tests queue replies on the fake, run `llm_rerank` to its end and then look at the
 * outcome, the requests received, the recorded pauses and the log. Pauses are recorded instead of
 * waited for, so retries take no real time.
 */
#include "query/reranker/single_shot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/base.h"
#include "llm/llm.h"
#include "llm/test_util.h"
#include "tests/fakes/fake_openai.h"

namespace orvane::query {
namespace {

using fakes::FakeOpenAI;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using llm::testing::run;

// Two distinct keys, so that the requests show which one was used and the log can be searched for
// either.
const std::string kKeyA = "sk-rerank-key-A-5e1c";
const std::string kKeyB = "sk-rerank-key-B-90aa";

// Stands in for the client's sleeping: each requested pause is noted and ends at once. The list is
// shared because the client keeps its own copy of the sleeper.
struct Pauses {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> list =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  llm::Sleeper sleeper() const {
    // A local copy for the lambda to capture; capturing the member would hold `this` instead and
    // tie the sleeper to the life of this object.
    auto l = list;
    return [l](std::chrono::milliseconds d) -> platform::Task<void> {
      l->push_back(d);
      co_return;
    };
  }
};

// Builds the client through the normal configuration path, with the fake server as its base URL.
// `structured` decides which answer form the reranker will ask for and parse.
llm::LlmClient client_for(const FakeOpenAI& fake, std::vector<std::string> keys, const Pauses& pauses,
                          bool structured = true) {
  config::LlmConfig c;
  c.provider = "openai";
  c.rerank_model = "gpt-rerank";
  c.api_keys = std::move(keys);
  c.openai_base_url = fake.base_url() + "/v1";
  c.use_structured_output = structured;
  auto client = llm::llm_client_from_config(c, {.sleeper = pauses.sleeper()});
  EXPECT_TRUE(client);
  return *client;
}

// Each candidate spans 30 lines, above the limit of 16 used here, so `lines` in an answer take
// effect.
std::vector<CandidateHit> candidates(std::size_t n) {
  std::vector<CandidateHit> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({.file = "src/f" + std::to_string(i) + ".rs",
                   .content = "fn f" + std::to_string(i) + "() {}",
                   .name = "f" + std::to_string(i),
                   .line_start = 10,
                   .line_end = 40,
                   .score = 0.5f});
  }
  return out;
}

// Sizes are in UTF-8 bytes, not characters: the dash in STRUCTURED_FORM_SECOND takes three, which
// makes its 56 characters 58 bytes.
TEST(RerankPrompts, ByteCounts) {
  EXPECT_EQ(RANKER_PROMPT.size(), 664u);
  EXPECT_EQ(ELEMENT_RULE.size(), 458u);
  EXPECT_EQ(STRUCTURED_FORM_FIRST.size(), 159u);
  EXPECT_EQ(STRUCTURED_FORM_SECOND.size(), 58u);
  EXPECT_EQ(TAGGED_FORM_FIRST.size(), 224u);
  EXPECT_EQ(TAGGED_FORM_SECOND.size(), 69u);
  EXPECT_EQ(STRUCTURED_CLOSING.size(), 269u);
  EXPECT_EQ(TAGGED_CLOSING.size(), 297u);
  EXPECT_EQ(rerank_system_prompt(true).size(), 1339u);
  EXPECT_EQ(rerank_system_prompt(false).size(), 1415u);
  EXPECT_TRUE(rerank_system_prompt(true).ends_with("no code fences."));
  EXPECT_TRUE(rerank_system_prompt(false).ends_with("only the JSON array."));
  EXPECT_TRUE(RANKER_PROMPT.ends_with("(\"123: code\"). "));
}

// The second candidate covers the gaps: without a name it shows "(no symbol)", its override
// replaces the content, and as the counts hold one entry for two candidates, its line has no
// caller figures.
TEST(RerankPrompts, UserMessage) {
  auto c = candidates(2);
  c[1].name.reset();
  const std::string msg =
      rerank_user_message("find \"x\"", c, {std::nullopt, "10: a\n11: b"}, {CallerCounts{3, 2}}, false);
  EXPECT_EQ(
      msg,
      "Query: \"find \\\"x\\\"\"\n\nChunks:\n"
      "[0] score=0.50 callers=3 files=2 | src/f0.rs:10-40 (f0)\n<content chunk-index=\"0\">\nfn f0() "
      "{}\n</content>"
      "\n---\n"
      "[1] score=0.50 | src/f1.rs:10-40 (no symbol)\n<content chunk-index=\"1\">\n10: a\n11: b\n</content>"
      "\n\n" +
          std::string(TAGGED_CLOSING));
}

// Neither way out sends a request or logs anything, even at trace level. Only the missing client
// leaves a skip reason.
TEST(LlmRerank, NoClientAndNoCandidates) {
  log::ScopedCapture capture("trace");
  auto o = run(llm_rerank("q", candidates(5), {}, {}, 16, std::nullopt));
  EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(o.ranges.size(), 5u);
  EXPECT_EQ(o.skip_reason, "no LLM API key configured");
  EXPECT_FALSE(o.fallback_used);
  EXPECT_EQ(o.elapsed_ms, 0u);
  EXPECT_EQ(o.raw_request, "");

  FakeOpenAI fake;
  Pauses pauses;
  auto empty = run(llm_rerank("q", {}, {}, {}, 16, client_for(fake, {kKeyA}, pauses)));
  EXPECT_TRUE(empty.order.empty());
  EXPECT_FALSE(empty.skip_reason);
  EXPECT_FALSE(empty.fallback_used);
  EXPECT_TRUE(fake.received().empty());
  EXPECT_EQ(capture.take(), "");
}

TEST(LlmRerank, StructuredAnswerIsParsed) {
  FakeOpenAI fake;
  fake.push({200, FakeOpenAI::text_reply(R"({"ranked_indices":[{"chunk_index":1,"lines":[[20,22]]},0]})")});
  Pauses pauses;
  auto o = run(llm_rerank("q", candidates(2), {}, {}, 16, client_for(fake, {kKeyA}, pauses)));
  EXPECT_EQ(o.order, (std::vector<std::size_t>{1, 0}));
  // Entry 0 belongs to candidate 1, which was ranked first; 20 to 22 is widened by two lines on
  // either side.
  EXPECT_EQ(o.ranges[0], (std::vector<LineRange>{{18, 24}}));
  EXPECT_FALSE(o.fallback_used);
  EXPECT_TRUE(
      o.raw_request.starts_with("[System]\n" + rerank_system_prompt(true) + "\n\n[User]\nQuery: \"q\""));
  EXPECT_EQ(o.raw_response, R"({"ranked_indices":[{"chunk_index":1,"lines":[[20,22]]},0]})");
  // JSON mode went with the request.
  EXPECT_THAT(fake.received().at(0).body, HasSubstr(R"("response_format":{"type":"json_object"})"));
}

// A call's first key is the counter modulo the number of keys: 7 with two keys gives 1, the second
// key. With another key left, a 429 moves on to it without a pause. A single key gets a second
// attempt after a 500 but not after a 429, and the reason quotes the last reply.
TEST(LlmRerank, RotationCases) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    // The value of the client's key counter before the call.
    std::uint64_t counter;
    std::vector<fakes::ChatReply> replies;
    std::vector<std::string> keys_sent;
    std::size_t pauses;
    bool fallback;
    std::string reason;  // empty: no skip reason
  } cases[] = {
      {"counter 7 starts on key 1",
       {kKeyA, kKeyB},
       7,
       {{200, FakeOpenAI::text_reply("[0]")}},
       {kKeyB},
       0,
       false,
       ""},
      {"rate limit then success: no pause",
       {kKeyA, kKeyB},
       0,
       {{429, "quota exceeded"}, {200, FakeOpenAI::text_reply("[0]")}},
       {kKeyA, kKeyB},
       0,
       false,
       ""},
      {"one key, server errors: two attempts",
       {kKeyA},
       0,
       {{500, "one"}, {500, "two"}},
       {kKeyA, kKeyA},
       1,
       true,
       "LLM request failed: OpenAI API returned HTTP 500 Internal Server Error: two"},
      {"one key rate-limited: one attempt",
       {kKeyA},
       0,
       {{429, "slow"}},
       {kKeyA},
       1,
       true,
       "LLM request failed: OpenAI API returned HTTP 429 Too Many Requests: slow"},
      {"error texts are redacted",
       {kKeyA},
       0,
       {{500, "bad key=sk-leak-1"}, {500, "bad key=sk-leak-2"}},
       {kKeyA, kKeyA},
       1,
       true,
       "LLM request failed: OpenAI API returned HTTP 500 Internal Server Error: bad key=[redacted]"},
  };
  for (const Case& c : cases) {
    FakeOpenAI fake;
    for (const auto& r : c.replies) fake.push(r);
    Pauses pauses;
    // The tagged form, so the bare array [0] in the replies is a valid answer.
    auto client = client_for(fake, c.keys, pauses, /*structured=*/false);
    client.key_counter->store(c.counter);
    log::ScopedCapture capture("warn");
    auto o = run(llm_rerank("q", candidates(2), {}, {}, 16, client));
    std::vector<std::string> sent;
    for (const auto& r : fake.received()) sent.push_back(r.api_key);
    EXPECT_EQ(sent, c.keys_sent) << c.name;
    EXPECT_EQ(pauses.list->size(), c.pauses) << c.name;
    // The list may be empty, and `front` needs an element.
    if (c.pauses > 0) {
      EXPECT_EQ(pauses.list->front(), std::chrono::milliseconds(2000));
    }
    // One step per call, however many attempts it took. The call gets a copy of the client, yet
    // the step shows here because copies share the counter.
    EXPECT_EQ(client.key_counter->load(), c.counter + 1) << c.name;
    EXPECT_EQ(o.fallback_used, c.fallback) << c.name;
    if (c.reason.empty()) {
      EXPECT_FALSE(o.skip_reason) << c.name;
      // The reply names only candidate 0. The fallback would give both, so this also shows that
      // the answer was used.
      EXPECT_EQ(o.order, (std::vector<std::size_t>{0})) << c.name;
    } else {
      EXPECT_EQ(o.skip_reason, c.reason) << c.name;
      EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1})) << c.name;
      // No answer came, but the request text is still there for diagnosis.
      EXPECT_EQ(o.raw_response, "");
      EXPECT_TRUE(o.raw_request.starts_with("[System]\n"));
    }
    const std::string log = capture.take();
    if (c.fallback) {
      EXPECT_THAT(
          log,
          HasSubstr("WARN orvaned::query::reranker: LLM rerank call failed, using fallback order error="));
    }
    // Neither keys quoted in a server's error text nor the client's own may reach the log, whether
    // the call succeeded or not.
    EXPECT_THAT(log, Not(HasSubstr("sk-leak")));
    EXPECT_THAT(log, Not(HasSubstr(kKeyA)));
    EXPECT_THAT(log, Not(HasSubstr(kKeyB)));
  }
}

}  // namespace
}  // namespace orvane::query
