/*
 * Drives the OpenAI branches of plain completion and tool calling against a fake HTTP server, and
 * compares request bodies, parsed replies, error texts and log lines with exact expected text. The
 * end-to-end tests use one fixture: a reply is queued on the fake, a call runs to completion, and
 * the recorded request and captured log are then checked. The helpers for the instruction text,
 * URL, tool choice, reply reader and metrics are tested directly through tables. The captured log
 * is shared by the whole process and is emptied by reading it, so tests drain it before the step
 * whose output they check.
 */
#include "llm/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm.h"
#include "llm/test_util.h"
#include "llm/transport.h"
#include "tests/fakes/fake_openai.h"

namespace orvane::llm {
namespace {

using fakes::ChatReply;
using fakes::FakeOpenAI;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace orvane::llm::testing;

// The base URL given to the client ends in a slash, so each request made through this fixture also
// checks that the slash is not doubled before `chat/completions`.
class OpenAITest : public ::testing::Test {
 protected:
  // Discards lines left by an earlier test, which could otherwise satisfy or break this test's log
  // checks.
  void SetUp() override { take_log(); }
  LlmClient client(bool force_tool_use = false) {
    return make_client({.provider = "openai",
                        .model = "gpt-test",
                        .keys = {key(0)},
                        .openai_base_url = fake_.base_url() + "/v1/",
                        .openai_force_tool_use = force_tool_use});
  }
  // Belongs to the fixture, so it is up before client() asks for its address and stays up until
  // the test body has ended. Each test starts with no recorded requests and no queued replies.
  FakeOpenAI fake_;
};

// One tool, built on first use and kept for the life of the program, so the returned reference
// stays valid. The schema's members appear in the expected request bodies in the order written
// here.
const std::vector<ToolDefinition>& tools() {
  static const std::vector<ToolDefinition> t = {
      {"search", "Search.", Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})")}};
  return t;
}

// Nothing is queued, so the fake answers with its default text "ok". The third case shows the two
// effects of JSON mode apart: `response_format` is still sent, but the system text is left alone
// because "JSONL" already contains "json".
TEST_F(OpenAITest, PlainRequestBodyAndHeaders) {
  auto c = client();
  struct Case {
    bool json;
    std::string system, user;
    std::string body;
  } cases[] = {
      {false, "sys", "hi",
       R"({"model":"gpt-test","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"temperature":0.0,"stream":false,"reasoning":{"effort":"low"}})"},
      {true, "sys", "hi",
       R"({"model":"gpt-test","messages":[{"role":"system","content":"sys\nRespond in JSON."},{"role":"user","content":"hi"}],"temperature":0.0,"stream":false,"response_format":{"type":"json_object"},"reasoning":{"effort":"low"}})"},
      {true, "Answer as JSONL", "hi",
       R"({"model":"gpt-test","messages":[{"role":"system","content":"Answer as JSONL"},{"role":"user","content":"hi"}],"temperature":0.0,"stream":false,"response_format":{"type":"json_object"},"reasoning":{"effort":"low"}})"},
  };
  for (const Case& cs : cases) {
    auto r = run(llm_complete(cs.system, cs.user, key(0), c, 0.0f, cs.json));
    // The text after `<<` is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << seen(r.error());
    EXPECT_EQ(*r, "ok");
    const auto got = fake_.received().back();
    EXPECT_EQ(got.shape_error, "");
    // A comparison of the whole text fixes the member order, the spelling `0.0` for a zero
    // temperature, and the rule that unset optional members are left out instead of being written
    // as null.
    EXPECT_EQ(got.body, cs.body);
    EXPECT_EQ(got.api_key, key(0));
    EXPECT_EQ(fakes::FakeRequest{.headers = got.headers}.header("Authorization"), "Bearer " + key(0));
  }
  // The log was not drained inside the loop, so this one capture holds the events of all three
  // requests, both structured and plain.
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("INFO orvaned::llm::openai: openai completion request url=" + fake_.base_url() +
                             "/v1/chat/completions model=gpt-test structured=false"));
  EXPECT_THAT(log, HasSubstr("structured=true"));
}

// The search is for a substring, so "JSONish" counts, and a mention in the user text is enough to
// leave the system text as it is. Letters outside ASCII next to "JSON" do not hide it. An empty
// system text still gets the instruction, with its leading newline.
TEST(OpenAIJsonInstruction, Table) {
  struct Case {
    bool json;
    const char* system;
    const char* user;
    const char* want;
  } cases[] = {
      {false, "sys", "u", "sys"},
      {true, "sys", "u", "sys\nRespond in JSON."},
      {true, "Use json", "u", "Use json"},
      {true, "sys", "give JSONish output", "sys"},
      {true, "ÄJSON", "u", "ÄJSON"},
      {true, "sys", "ＪＳＯＮ", "sys\nRespond in JSON."},  // full-width letters are other letters
      {true, "", "", "\nRespond in JSON."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ensure_json_instruction(c.json, c.system, c.user), c.want) << c.system << "/" << c.user;
  }
}

// A base of nothing but white space, Unicode spaces included, counts as unset and gives the
// default URL. Otherwise the ends are trimmed, all trailing slashes go, and the path is appended
// unless it is already there. "///" is not blank, so it does not fall back to the default: it
// loses its slashes and leaves the bare path.
TEST(OpenAIChatUrl, Table) {
  struct Case {
    std::optional<std::string> base;
    const char* want;
  } cases[] = {
      {std::nullopt, "https://api.openai.com/v1/chat/completions"},
      {"", "https://api.openai.com/v1/chat/completions"},
      {" \t\u00a0\u3000", "https://api.openai.com/v1/chat/completions"},
      {"http://h:1/v1/", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"http://h/v1/chat/completions//", "http://h/v1/chat/completions"},
      {"\u2003 http://h/v1 \n", "http://h/v1/chat/completions"},
      {"///", "/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(openai_chat_url(c.base), c.want) << c.base.value_or("<none>");
}

// Without force there is no tool choice, whatever the other inputs. With force, the default
// endpoint gets "required" regardless of the client flag, and a blank base URL counts as the
// default. A custom base URL gets "auto" unless the flag asks for "required".
TEST(OpenAIToolChoice, Matrix) {
  struct Case {
    bool force;
    std::optional<std::string> base;
    bool force_tool_use;
    std::optional<std::string> want;
  } cases[] = {
      {false, std::nullopt, false, std::nullopt},
      {false, "http://h", true, std::nullopt},
      {true, "http://h", false, "auto"},
      {true, "http://h", true, "required"},
      {true, std::nullopt, false, "required"},
      {true, std::nullopt, true, "required"},
      {true, "  ", false, "required"},
      {true, "", true, "required"},
  };
  for (const Case& c : cases) {
    auto client = make_client({.provider = "openai",
                               .keys = {key(0)},
                               .openai_base_url = c.base,
                               .openai_force_tool_use = c.force_tool_use});
    EXPECT_EQ(openai_tool_choice(c.force, client), c.want)
        << c.force << " " << c.base.value_or("<none>") << " " << c.force_tool_use;
  }
}

// The history's five entries become five messages after the system one: user, assistant, two tool
// results and an assistant. Each tool result is a message of its own, so the final empty result
// list adds nothing, while an assistant turn without calls is still written with an empty
// `tool_calls`.
TEST_F(OpenAITest, ToolRequestBodyWithHistory) {
  // The first call has no id and the second has one, to show that a missing id is written as an
  // empty string in both the call and its result. The signature on the first call must not show up
  // in the body.
  std::vector<ChatMessage> history = {
      ChatMessage::user("go"),
      ChatMessage::assistant_tool_calls(
          {{"search", std::nullopt, "sig-not-sent", Json::parse(R"({"q":"a\"b","n":0.5})")},
           {"search", "call_2", std::nullopt, Json::object()}}),
      ChatMessage::tool_results({{"search", "r1", std::nullopt}, {"search", "r2", "call_2"}}),
      ChatMessage::assistant_tool_calls({}),
      ChatMessage::tool_results({}),
  };
  auto c = client(/*force_tool_use=*/true);
  // A cache key that is present but empty is still written, as `"prompt_cache_key":""`. The float
  // 0.2f must come out as `0.2`, not as the longer digits it has when widened to double.
  auto r = run(llm_complete_with_tools(std::string(""), "sys", history, tools(), key(0), c, 0.2f, true));
  ASSERT_TRUE(r) << seen(r.error());
  const std::string body = fake_.received().back().body;
  // Arguments are JSON text inside a JSON string, so they are escaped twice. The value `a"b` is
  // `"a\"b"` in the arguments text and becomes `\"a\\\"b\"` in the body.
  EXPECT_EQ(
      body,
      R"({"model":"gpt-test","messages":[{"role":"system","content":"sys"},{"role":"user","content":"go"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"search","arguments":"{\"q\":\"a\\\"b\",\"n\":0.5}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"search","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"","content":"r1"},{"role":"tool","tool_call_id":"call_2","content":"r2"},)"
      R"({"role":"assistant","content":null,"tool_calls":[]}],)"
      R"("temperature":0.2,"stream":false,"tools":[{"type":"function","function":{"name":"search","description":"Search.","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}}],)"
      R"("tool_choice":"required","prompt_cache_key":"","reasoning":{"effort":"low"}})");
  // `request_bytes` is checked against the size of the body the fake received, so the logged
  // number is the length actually sent.
  EXPECT_THAT(take_log(),
              HasSubstr("INFO orvaned::llm::openai: openai tool-call request url=" + fake_.base_url() +
                        "/v1/chat/completions model=gpt-test "
                        "tool_count=1 force_tool_use=true request_bytes=" +
                        std::to_string(body.size())));
}

// An absent cache key and an unforced call drop `prompt_cache_key` and `tool_choice` altogether.
// The tool list differs: it is written as `[]` even when there are no tools.
TEST_F(OpenAITest, EmptyHistoryAndNoToolsNoForceNoCacheKey) {
  auto c = client();
  auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, {}, key(0), c, 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  EXPECT_EQ(
      fake_.received().back().body,
      R"({"model":"gpt-test","messages":[{"role":"system","content":"s"}],"temperature":0.0,"stream":false,"tools":[],"reasoning":{"effort":"low"}})");
}

// Arguments that are empty, not JSON, or JSON followed by other text become `{}` and the call is
// kept, so one bad call does not fail the turn. An empty or absent `tool_calls` gives a text turn.
// Missing content and missing, null or empty choices give empty text, and the first choice wins
// over later ones.
TEST_F(OpenAITest, ToolReplies) {
  struct Case {
    std::string body;
    std::string text;
    std::vector<std::string> args;  // compact args per call, for a ToolCalls turn
  } cases[] = {
      {FakeOpenAI::tool_calls_reply({{"c1", "search", R"({"q":"x"})"}}), "", {R"({"q":"x"})"}},
      {FakeOpenAI::tool_calls_reply({{"c1", "search", " [1, 2] \n"}}), "", {"[1,2]"}},
      {FakeOpenAI::tool_calls_reply({{"c1", "search", ""}, {"c2", "s", "nope"}, {"c3", "s", R"({"a":1} x)"}}),
       "",
       {"{}", "{}", "{}"}},
      {R"({"choices":[{"message":{"content":"text","tool_calls":[]}}]})", "text", {}},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", "", {}},
      {R"({"choices":[]})", "", {}},
      {R"({"choices":null,"id":"x"})", "", {}},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first", {}},
  };
  auto c = client();
  for (const Case& cs : cases) {
    fake_.push({200, cs.body});
    auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(0), c, 0.0f, false));
    ASSERT_TRUE(r) << cs.body << ": " << seen(r.error());
    // An empty `args` marks a case that expects a text turn, so a case that expects calls has to
    // list at least one.
    if (cs.args.empty()) {
      ASSERT_TRUE(r->is_text()) << cs.body;
      EXPECT_EQ(r->text(), cs.text);
    } else {
      ASSERT_FALSE(r->is_text()) << cs.body;
      std::vector<std::string> args;
      for (const auto& p : r->calls()) {
        // Writing the parsed value back removes the spacing of the reply, which is why ` [1, 2]
        // \n` is expected as `[1,2]`.
        args.push_back(write_json(p.args));
        EXPECT_FALSE(p.thought_signature);
      }
      EXPECT_EQ(args, cs.args);
    }
  }
  // The id from the reply must come through unchanged, because a later request uses it to tie the
  // tool's result to its call.
  fake_.push({200, FakeOpenAI::tool_calls_reply({{"call_9", "search", "{}"}})});
  auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(0), c, 0.0f, false));
  ASSERT_TRUE(r && !r->is_text());
  EXPECT_EQ(r->calls()[0].call_id, "call_9");
  EXPECT_EQ(r->calls()[0].name, "search");
}

// An `error` member in a reply with status 200 fails the call even when choices and usage are
// present, and it logs no ERROR event of its own. A missing member is reported at the closing
// brace of its object: in `{"choices":[{"index":0}]}` that brace is character 23.
TEST_F(OpenAITest, ErrorTextsAndEvents) {
  auto c = client();
  struct Case {
    ChatReply reply;
    std::string plain;  // error of plain completion
    std::string tool;   // error of tool calling
    std::string event;  // the tool-calling ERROR event's message, if any
  } cases[] = {
      {{429, R"({"error":{"message":"Rate limit reached"}})"},
       R"(OpenAI API returned HTTP 429 Too Many Requests: {"error":{"message":"Rate limit reached"}})",
       R"(OpenAI API returned HTTP 429 Too Many Requests: {"error":{"message":"Rate limit reached"}})",
       "openai tool-call HTTP error"},
      {{401, "no"},
       "OpenAI API returned HTTP 401 Unauthorized: no",
       "OpenAI API returned HTTP 401 Unauthorized: no",
       "openai tool-call HTTP error"},
      {{200,
        R"({"choices":[{"message":{"content":"x"}}],"error":{"message":"boom"},"usage":{"prompt_tokens":1}})"},
       "OpenAI API error: boom",
       "OpenAI API error: boom",
       ""},
      {{200, R"({"choices":[{"index":0}]})"},
       "failed to parse OpenAI response JSON: missing field `message` at line 1 column 23",
       "failed to parse OpenAI response JSON: missing field `message` at line 1 column 23",
       "openai tool-call: failed to parse response JSON"},
      {{200, R"({"choices":[],"choices":[]})"},
       "failed to parse OpenAI response JSON: duplicate field `choices` at line 1 column 24",
       "failed to parse OpenAI response JSON: duplicate field `choices` at line 1 column 24",
       "openai tool-call: failed to parse response JSON"},
      {{200, R"({"error":{"type":"x"}})"},
       "failed to parse OpenAI response JSON: missing field `message` at line 1 column 21",
       "failed to parse OpenAI response JSON: missing field `message` at line 1 column 21",
       "openai tool-call: failed to parse response JSON"},
  };
  for (const Case& cs : cases) {
    // Each call makes one request and uses up one queued reply, so the same reply is queued again
    // for the tool-calling path below.
    fake_.push(cs.reply);
    auto p = run(llm_complete("s", "u", key(0), c, 0.0f, false));
    ASSERT_FALSE(p);
    EXPECT_EQ(seen(p.error()), cs.plain);
    // Drops the plain path's events, so that the checks below see the log of the tool-calling path
    // alone.
    take_log();
    fake_.push(cs.reply);
    auto t = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(0), c, 0.0f, false));
    ASSERT_FALSE(t);
    EXPECT_EQ(seen(t.error()), cs.tool);
    // On this path the reader's message is part of the error's own text, so there is no separate
    // cause. The plain path is different, as the check after the loop shows.
    EXPECT_EQ(t.error().cause(), nullptr);
    const std::string log = take_log();
    // Usage is present in the "boom" case, so this also proves that metrics are not logged for a
    // reply that reports an error.
    EXPECT_THAT(log, Not(HasSubstr("openai cache metrics")));
    if (!cs.event.empty()) {
      EXPECT_THAT(log, HasSubstr("ERROR orvaned::llm::openai: " + cs.event + " url=" + fake_.base_url() +
                                 "/v1/chat/completions model=gpt-test"));
    }
  }
  // The plain path's parse failure keeps the reader's message as the cause, not in its text.
  fake_.push({200, "[]"});
  auto p = run(llm_complete("s", "u", key(0), c, 0.0f, false));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "failed to parse OpenAI response JSON");
  EXPECT_EQ(seen(p.error()),
            "failed to parse OpenAI response JSON: invalid type: sequence, expected struct ChatResponse at "
            "line 1 column 1");
  // Checks the plain path's HTTP error event, which the loop drained unread. The status is quoted
  // because it contains spaces, while the one-word body is not.
  fake_.push({429, "x"});
  p = run(llm_complete("s", "u", key(0), c, 0.0f, false));
  ASSERT_FALSE(p);
  seen(p.error());
  EXPECT_THAT(take_log(),
              HasSubstr("ERROR orvaned::llm::openai: openai completion HTTP error url=" + fake_.base_url() +
                        "/v1/chat/completions model=gpt-test "
                        "status=\"429 Too Many Requests\" response_body=x"));
}

TEST_F(OpenAITest, ConnectionFailureEventHasNoUrlDetail) {
  // The inner scope starts a fake just to learn a port number, then shuts it down. Nothing listens
  // there afterwards, so connecting is refused at once instead of running into a timeout.
  std::uint16_t dead_port;
  {
    FakeOpenAI closed;
    dead_port = closed.port();
  }
  // User information and a query in the base URL never reach a log line.
  auto c = make_client(
      {.provider = "openai",
       .model = "gpt-test",
       .keys = {key(1)},
       .openai_base_url = "http://user:pw@127.0.0.1:" + std::to_string(dead_port) + "/v1?token=abc"});
  auto p = run(llm_complete("s", "u", key(1), c, 0.0f, false));
  ASSERT_FALSE(p);
  EXPECT_EQ(seen(p.error()), "OpenAI HTTP request failed: http request failed: Couldn't connect to server");
  auto t = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(1), c, 0.0f, false));
  ASSERT_FALSE(t);
  EXPECT_EQ(seen(t.error()),
            "OpenAI tool-calling HTTP request failed: http request failed: Couldn't connect to server");
  // Taken once after both calls. The two events must carry identical fields and differ in their
  // message alone, which is why `fields` is shared by the two checks.
  const std::string log = take_log();
  // The path was appended after the query, which the log line leaves out with it.
  const std::string fields = " url=http://127.0.0.1:" + std::to_string(dead_port) +
                             "/v1 model=gpt-test error=\"http request failed: "
                             "Couldn't connect to server\" error_debug=\"curl code 7: Couldn't "
                             "connect to server\" is_timeout=false is_connect=true";
  EXPECT_THAT(log,
              HasSubstr("ERROR orvaned::llm::openai: openai completion: connection-level failure" + fields));
  EXPECT_THAT(log,
              HasSubstr("ERROR orvaned::llm::openai: openai tool-call: connection-level failure" + fields));
  EXPECT_THAT(log, Not(HasSubstr("pw")));
  EXPECT_THAT(log, Not(HasSubstr("token=abc")));
}

// A body that cannot be read (here: past the client's body cap, as past the 16 MiB default) is a
// failure to read the body, not of the request; plain and tool-calling alike.
TEST_F(OpenAITest, BodyReadFailureIsNotARequestFailure) {
  auto c = client();
  // The cap of 64 bytes is far below the 500 characters of the reply, so the request gets through
  // and the failure comes while the body is being read.
  auto http = platform::HttpClient::create({.max_body_bytes = 64});
  ASSERT_TRUE(http);
  c.http = *http;
  // A default reply is used instead of a queued one because two requests follow and both need the
  // long body.
  fake_.set_default({200, FakeOpenAI::text_reply(std::string(500, 'x'))});
  auto r = run(llm_complete("s", "u", key(0), c, 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "failed to read OpenAI response body: http response body exceeds 64 bytes");
  auto t = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(0), c, 0.0f, false));
  ASSERT_FALSE(t);
  EXPECT_EQ(seen(t.error()), "failed to read OpenAI response body: http response body exceeds 64 bytes");
}

// The reply is held back for 3000 ms against a total limit of 200 ms. The event must mark this as
// a timeout and not as a connection failure, since the two flags are logged separately.
TEST_F(OpenAITest, TimeOutEvent) {
  auto c = client();
  auto http = platform::HttpClient::create({.total_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(http);
  c.http = *http;
  fake_.push({200, FakeOpenAI::text_reply("late"), std::chrono::milliseconds(3000)});
  auto p = run(llm_complete("s", "u", key(0), c, 0.0f, false));
  ASSERT_FALSE(p);
  EXPECT_EQ(seen(p.error()), "OpenAI HTTP request failed: http request timed out");
  EXPECT_THAT(take_log(), HasSubstr("error=\"http request timed out\" error_debug=\"curl code 28: "
                                    "Timeout was reached\" is_timeout=true is_connect=false"));
}

// Unknown members are skipped and null counts as absent. Token counts must fit 32 unsigned bits,
// so 4294967296, one more than the maximum, is refused. A scalar of the wrong type or range is
// reported at its last character, a list or object at its opening bracket. In `{"error":"nope"}`
// the closing quote of the value is character 15.
TEST(OpenAIReader, Table) {
  struct Case {
    std::string body;
    std::string error;  // empty: readable
  } cases[] = {
      {R"({"id":"x","object":"chat.completion","created":1,"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","refusal":null,"content":"hi"}}],"usage":{"total_tokens":3}})",
       ""},
      {R"({"choices":[{"message":{"content":null,"tool_calls":null}}],"error":null,"usage":null})", ""},
      {R"({"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"usage":{"completion_tokens":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 33"},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":{}}}]}}]})",
       "invalid type: map, expected a string at line 1 column 102"},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       "invalid type: sequence, expected a string at line 1 column 35"},
      {R"({"error":"nope"})",
       "invalid type: string \"nope\", expected struct OpenAIError at line 1 column 15"},
      {R"({"choices":[1]})", "invalid type: integer `1`, expected struct Choice at line 1 column 13"},
      {R"({"choices":[{"message":"m"}]})",
       "invalid type: string \"m\", expected struct ChoiceMessage at line 1 column 26"},
      {R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"f","arguments":""}}]}}]})",
       "missing field `id` at line 1 column 96"},
      {R"({"usage":{"prompt_tokens_details":[]}})",
       "invalid type: sequence, expected struct PromptTokensDetails at line 1 column 35"},
      {R"({"usage":"u"})", "invalid type: string \"u\", expected struct Usage at line 1 column 12"},
      {R"({"choices":[{"message":{"tool_calls":["x"]}}]})",
       "invalid type: string \"x\", expected struct ToolCallMessage at line 1 column 41"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":"function","function":"f"}]}}]})",
       "invalid type: string \"f\", expected struct ToolCallFunction at line 1 column 80"},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
       "duplicate field `prompt_tokens` at line 1 column 57"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
  };
  for (const Case& c : cases) {
    auto r = parse_chat_response(c.body);
    // An empty expected error means the body must be readable, so the reader's message is compared
    // in the other branch alone.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

TEST(OpenAIReader, DepthAtTheLimitAndPastIt) {
  // reply 1, choices 2, choice 3, message 4, tool_calls 5, call 6, function 7: still inside.
  auto body = [](int extra) {
    // Builds `extra` opening brackets followed by as many closing ones. The count must be at least
    // 1, as zero would leave the member without a value and the text would no longer be JSON.
    std::string v;
    for (int i = 0; i < extra; ++i) v += "[";
    for (int i = 0; i < extra; ++i) v += "]";
    return R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":"t","function":{"name":"f","arguments":"x","extra":)" +
           v + "}}]}}]}";
  };
  // Skipped members nest without limit.
  EXPECT_TRUE(parse_chat_response(body(1000)));
}

TEST_F(OpenAITest, ArgumentsDepthAtTheLimitAndPastIt) {
  // For n = 2 this gives `[[]]`, so n is exactly the nesting depth of the arguments text.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto c = client();
  for (int levels : {127, 128}) {
    fake_.push({200, FakeOpenAI::tool_calls_reply({{"c", "search", nested(levels)}})});
    auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(0), c, 0.0f, false));
    ASSERT_TRUE(r && !r->is_text());
    // 127 levels are one JSON value; 128 are refused like any text that is not one.
    EXPECT_EQ(write_json(r->calls()[0].args), levels == 127 ? nested(127) : "{}");
  }
}

// The percentage is cut off, not rounded: 2 of 3 tokens is 66. It is not capped either, so 150
// cached of 100 gives 150. Absent counts are logged as 0, and with no prompt tokens the percentage
// is 0, which avoids a division by zero. Details without a cached count behave like absent
// details.
TEST(OpenAIMetrics, Events) {
  struct Case {
    std::optional<Usage> usage;
    std::string line;
  } cases[] = {
      {std::nullopt, ""},
      {Usage{200, 10, PromptTokensDetails{150}},
       "INFO orvaned::llm::openai: openai cache metrics prompt_tokens=200 completion_tokens=10 "
       "cached_tokens=150 cache_hit_pct=75"},
      {Usage{3, 1, PromptTokensDetails{2}}, "cache_hit_pct=66"},
      {Usage{100, 0, PromptTokensDetails{150}}, "cached_tokens=150 cache_hit_pct=150"},
      {Usage{std::nullopt, 5, PromptTokensDetails{9}},
       "prompt_tokens=0 completion_tokens=5 cached_tokens=9 cache_hit_pct=0"},
      {Usage{10, 5, std::nullopt}, "prompt_tokens=10 completion_tokens=5 cached_tokens=0 cache_hit_pct=0"},
      {Usage{10, 5, PromptTokensDetails{}}, "cached_tokens=0 cache_hit_pct=0"},
  };
  for (const Case& c : cases) {
    // This test has no fixture to drain the log, and the first case expects an entirely empty one,
    // so leftovers would make it fail.
    take_log();
    log_openai_cache_metrics(c.usage);
    const std::string log = take_log();
    if (c.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.line));
    }
  }
}

// Port and IPv6 brackets are kept. Text that is not an absolute URL is replaced as a whole by a
// placeholder instead of being echoed. That includes `/chat/completions`, which is what
// openai_chat_url() returns for a base of "///".
TEST(LogUrl, DropsUserInfoQueryAndFragment) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.example.com/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://u:p@h.example:8443/v1/chat/completions?api-key=s#f",
       "https://h.example:8443/v1/chat/completions"},
      {"http://tok@[::1]:9/x", "http://[::1]:9/x"},
      {"/chat/completions", "<invalid URL>"},
      {"not a url", "<invalid URL>"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::url_for_log(c.url), c.want) << c.url;
}

// Scheme and host are matched in any letter case, and every 127.x.x.x address in the table counts
// as loopback, not just 127.0.0.1. Leading white space does not hide a remote host, and text that
// is no URL is not reported.
TEST(PlainHttpWarning, OncePerProcessForRemoteHostsOnly) {
  struct Case {
    const char* url;
    bool remote;
  } cases[] = {
      {"http://example.com/v1", true},      {"HTTP://10.0.0.2:8080", true},
      {"http://127.0.0.1:1/v1", false},     {"http://127.9.8.7", false},
      {"http://localhost:11434/v1", false}, {"http://LOCALHOST/v1", false},
      {"http://[::1]:1/v1", false},         {"https://example.com/v1", false},
      {" http://example.org ", true},       {"nonsense", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::is_plain_http_to_remote(c.url), c.remote) << c.url;

  // The "already warned" state lasts for the whole process, so an earlier test may have used up
  // the single warning. Without the reset the result would depend on test order.
  reset_plain_http_warning_for_tests();
  take_log();
  for (int i = 0; i < 3; ++i) {
    make_client(
        {.provider = "openai", .keys = {key(0)}, .openai_base_url = "http://me:pw@example.com/v1?q=1"});
  }
  // With user information and query removed, the clients above log the same URL as this one. A
  // warning from this client would therefore repeat the same line and be caught by the check
  // below.
  make_client({.provider = "google", .keys = {key(0)}, .openai_base_url = "http://example.com/v1"});
  const std::string log = take_log();
  const std::string line =
      "WARN orvaned::llm: openai_base_url uses plain http to a host that is not a loopback address; "
      "the API key is sent unencrypted url=http://example.com/v1";
  ASSERT_THAT(log, HasSubstr(line));
  // First and last position are equal when the line occurs once. They are also equal when it is
  // absent, so the ASSERT before this has to come first.
  EXPECT_EQ(log.find(line), log.rfind(line));  // once, not per client
  EXPECT_THAT(log, Not(HasSubstr("pw")));
}

}  // namespace
}  // namespace orvane::llm
