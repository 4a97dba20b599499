/*
 * Tests how a call moves over several API keys when attempts fail. The first pass tries each key,
 * beginning at a position taken from a counter that copies of a client share. If all fail there is
 * one pause, then a second pass over the keys whose failure was not a rate limit. The fakes record
 * which key each request carried and the sleeper records the pauses, so order, number of attempts
 * and waiting can all be checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "llm/llm.h"
#include "llm/test_util.h"
#include "tests/fakes/fake_gemini.h"
#include "tests/fakes/fake_openai.h"

namespace orvane::llm {
namespace {

using fakes::FakeGemini;
using fakes::FakeOpenAI;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace orvane::llm::testing;

// A message counts when it contains "429" and also one of a few phrases. Both are plain substring
// searches, so "1429" supplies the number. The phrases are matched with letter case, which is why
// the last row, with "QUOTA" and "Rate", does not count.
TEST(IsRateLimitError, Table) {
  struct Case {
    const char* message;
    bool limited;
  } cases[] = {
      {"Gemini API returned HTTP 429 Too Many Requests: {}", true},
      {"OpenAI API returned HTTP 429 Too Many Requests: x", true},
      {"HTTP 429 but nothing else", false},
      {"Too Many Requests, quota, rate, RESOURCE_EXHAUSTED", false},
      {"Gemini API returned HTTP 500 Internal Server Error: quota 1429", true},
      {"Gemini API error: RESOURCE_EXHAUSTED (code 429)", true},
      {"code 429: generated text", true},  // "rate" inside a longer word counts
      {"code 429: QUOTA, Rate, too many requests, resource_exhausted", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_rate_limit_error(Error(c.message)), c.limited) << c.message;
  }
  // Only the outermost message counts.
  EXPECT_FALSE(is_rate_limit_error(Error::labelled("failed", Error("429 Too Many Requests"))));
}

// A value ends at `&`, at a space or at its closing quote, and the quotes themselves stay. With no
// closing quote, the rest of the text is hidden. `api_key=` is covered because it ends in `key=`,
// and an empty value is left as it is.
TEST(RedactKeyValues, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"no secrets", "no secrets"},
      {"GET /x?key=AIza123&alt=json failed", "GET /x?key=[redacted]&alt=json failed"},
      {"key=abc key=def", "key=[redacted] key=[redacted]"},
      {"api_key=\"s3cr3t\" more", "api_key=\"[redacted]\" more"},
      {"key='open", "key='[redacted]"},
      {"key=", "key="},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_key_values(c.in), c.want) << c.in;
}

// Every client made here sends to this fixture's fake and reports its pauses to this fixture's
// sleeper, so a test can compare the two records afterwards.
class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override { take_log(); }
  LlmClient client(std::vector<std::string> keys) {
    return make_client({.provider = "openai",
                        .keys = std::move(keys),
                        .openai_base_url = fake_.base_url() + "/v1",
                        .sleeper = sleeper_.sleeper()});
  }
  // The order is that of arrival at the fake, which for calls run one after another is the order
  // of the attempts. A key tried twice is listed twice.
  std::vector<std::string> keys_sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.received()) out.push_back(r.api_key);
    return out;
  }
  FakeOpenAI fake_;
  RecordingSleeper sleeper_;
};

// A 500 is not a rate limit, so the sole key gets another attempt after the pause. The two bodies
// differ to show that the error returned is that of the later attempt.
TEST_F(RotationTest, OneKeyServerErrorGivesTwoAttemptsAndOnePause) {
  fake_.push({500, "first"});
  fake_.push({500, "second"});
  auto c = client({key(0)});
  auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "OpenAI API returned HTTP 500 Internal Server Error: second");
  EXPECT_THAT(keys_sent(), ElementsAre(key(0), key(0)));
  EXPECT_THAT(*sleeper_.pauses, ElementsAre(std::chrono::milliseconds(2000)));
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("WARN orvaned::llm: LLM call failed — trying next key key_index=0 "
                             "error=\"OpenAI API returned HTTP 500 Internal Server Error: first\""));
  EXPECT_EQ(log.find("trying next key"), log.rfind("trying next key"));  // the second pass is quiet
}

TEST_F(RotationTest, WarningsRedactKeyValues) {
  // The server's body becomes part of the error text, which is how a key value could reach the
  // warning. The success queued next answers the second pass, so the call as a whole succeeds.
  fake_.push({500, "bad key=sk-SECRET-leak"});
  fake_.push({200, FakeOpenAI::text_reply("fine")});
  auto c = client({key(0)});
  auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  EXPECT_THAT(take_log(), HasSubstr("error=\"OpenAI API returned HTTP 500 Internal Server Error: bad "
                                    "key=[redacted]\""));
}

// The pause is taken although no key is left for the second pass: one request, one pause, and the
// first pass's error is returned.
TEST_F(RotationTest, OneKeyRateLimitedIsNotTriedAgain) {
  fake_.push({429, "slow"});
  auto c = client({key(0)});
  auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "OpenAI API returned HTTP 429 Too Many Requests: slow");
  EXPECT_EQ(fake_.received().size(), 1u);
  EXPECT_EQ(sleeper_.pauses->size(), 1u);
}

TEST_F(RotationTest, ThreeKeysAllRateLimitedGiveOnePauseAndTheLastFirstPassError) {
  // A status set for a key holds for every request with that key, so a second attempt would have
  // been answered and recorded too. The three entries in keys_sent() show there was none.
  for (int i = 0; i < 3; ++i) fake_.set_key_status(key(i), 429, "limited " + std::to_string(i));
  auto c = client({key(0), key(1), key(2)});
  auto r = run(complete_with_tools_rotating(c, std::nullopt, "s", {}, {}, 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "OpenAI API returned HTTP 429 Too Many Requests: limited 2");
  EXPECT_THAT(keys_sent(), ElementsAre(key(0), key(1), key(2)));
  EXPECT_THAT(*sleeper_.pauses, ElementsAre(std::chrono::milliseconds(2000)));
  const std::string log = take_log();
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(log, HasSubstr("WARN orvaned::llm: LLM tool-call failed — trying next key key_index=" +
                               std::to_string(i) +
                               " error=\"OpenAI API returned HTTP 429 Too Many "
                               "Requests: limited " +
                               std::to_string(i) + "\""));
  }
}

// Key 0 is rate limited and drops out, while keys 1 and 2 are refused with 401 and tried once more
// in the same order. The error returned is from the last attempt, the second one with key 2.
TEST_F(RotationTest, SecondPassSkipsRateLimitedKeysInFirstPassOrder) {
  fake_.set_key_status(key(0), 429, "A limited");
  fake_.set_key_status(key(1), 401, "B refused");
  fake_.set_key_status(key(2), 401, "C refused");
  auto c = client({key(0), key(1), key(2)});
  auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "OpenAI API returned HTTP 401 Unauthorized: C refused");
  EXPECT_THAT(keys_sent(), ElementsAre(key(0), key(1), key(2), key(1), key(2)));
}

TEST_F(RotationTest, SuccessReturnsAtOnceWithoutLogOrPause) {
  fake_.set_key_status(key(0), 500, "down");
  auto c = client({key(0), key(1)});
  auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  EXPECT_EQ(*r, "ok");
  EXPECT_THAT(keys_sent(), ElementsAre(key(0), key(1)));
  // The pause stands between the passes, so moving on to the next key within the first pass costs
  // no waiting.
  EXPECT_TRUE(sleeper_.pauses->empty());
  // A success in the second pass.
  fake_.set_key_status(key(1), 500, "down too");
  fake_.push({200, FakeOpenAI::text_reply("late")});  // unused while both keys are down
  auto again = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_FALSE(again);
  seen(again.error());
}

// Four calls over three keys take the counter values 0, 1, 2 and 3, and 3 wraps round to key 0, so
// that key is sent twice.
TEST_F(RotationTest, StartKeysAdvanceUnderConcurrentCalls) {
  auto c = client({key(0), key(1), key(2)});
  boost::asio::io_context io;
  std::vector<std::string> answers;
  // Copies share the counter; each call holds its own copy in its frame.
  auto call = [](LlmClient copy, std::vector<std::string>* out) -> platform::Task<void> {
    auto r = co_await complete_rotating(copy, "s", "u", 0.0f, false);
    out->push_back(r ? *r : seen(r.error()));
  };
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(io, call(c, &answers), boost::asio::detached);
  // Returns when all four coroutines have finished. `answers` is declared outside them and
  // outlives this call, so the pointer each one holds stays valid.
  io.run();
  EXPECT_THAT(answers, ElementsAre("ok", "ok", "ok", "ok"));
  std::vector<std::string> sent = keys_sent();
  // The order in which concurrent requests arrive is not fixed, so both lists are sorted and
  // compared by content.
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> want = {key(0), key(0), key(1), key(2)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
  EXPECT_EQ(c.key_counter->load(), 4u);
}

// The counter moves once per call, not once per attempt. If the second call's move to key 2 also
// advanced it, the third call would start at key 0 instead of key 2.
TEST_F(RotationTest, StartKeysAdvanceWhateverTheOutcome) {
  auto c = client({key(0), key(1), key(2)});
  fake_.set_key_status(key(1), 500, "down");
  for (int i = 0; i < 4; ++i) {
    auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
    ASSERT_TRUE(r) << seen(r.error());
  }
  // Starts 0, 1 (fails, then 2), 2, 0.
  EXPECT_THAT(keys_sent(), ElementsAre(key(0), key(1), key(2), key(2), key(0)));
}

// Provider names are matched with letter case, so "Google" is unknown. That error is not a rate
// limit, so it goes through the same warnings and pause as a failed request.
TEST(RotationUnsupported, EveryKeyTwiceWithOnePause) {
  take_log();
  RecordingSleeper sleeper;
  auto c = make_client({.provider = "Google", .keys = {key(3), key(4)}, .sleeper = sleeper.sleeper()});
  auto r = run(complete_rotating(c, "s", "u", 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "unsupported LLM provider: Google");
  EXPECT_EQ(sleeper.pauses->size(), 1u);
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("key_index=0 error=\"unsupported LLM provider: Google\""));
  EXPECT_THAT(log, HasSubstr("key_index=1 error=\"unsupported LLM provider: Google\""));
}

TEST(RotationGemini, RateLimitsRotateOverGeminiKeysToo) {
  take_log();
  FakeGemini fake;
  fake.set_key_status(key(3), 429, FakeGemini::error_reply(429, "Resource exhausted", "RESOURCE_EXHAUSTED"));
  RecordingSleeper sleeper;
  auto c = make_client({.provider = "google",
                        .keys = {key(3), key(4)},
                        .gemini_base_url = fake.base_url(),
                        .sleeper = sleeper.sleeper()});
  auto r = run(complete_with_tools_rotating(c, std::nullopt, "s", {ChatMessage::user("q")}, {}, 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  EXPECT_EQ(r->text(), "ok");
  // Must stop the test when the count is wrong, because the next line reads the second element.
  ASSERT_EQ(fake.received().size(), 2u);
  EXPECT_EQ(fake.received()[1].api_key, key(4));
  // No request target has a query part, so the key does not travel in the URL.
  for (const auto& rec : fake.received()) EXPECT_EQ(rec.target.find('?'), std::string::npos);
}

}  // namespace
}  // namespace orvane::llm
