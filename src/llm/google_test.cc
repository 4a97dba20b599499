/*
 * Runs the Gemini side of llm_complete and llm_complete_with_tools against a FakeGemini server,
 * and calls the reply reader, the parse wrapper and the metrics logger directly. A fixture test
 * builds a client that points at its own fake, may push replies for the coming calls, runs the
 * call and then compares the result, the error chain and what the fake received. Request bodies
 * are compared as whole strings, so a change in member order, spacing or number format fails here.
 * Log text is shared between steps, so take_log() runs before a step whose output is examined.
 */
#include "llm/google.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm.h"
#include "llm/test_util.h"
#include "llm/transport.h"
#include "tests/fakes/fake_gemini.h"

namespace orvane::llm {
namespace {

using fakes::ChatReply;
using fakes::FakeGemini;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace orvane::llm::testing;

// gtest builds a new fixture object for each test, so every test starts with its own server and an
// empty received() list. The checks that nothing was sent rely on that.
class GeminiTest : public ::testing::Test {
 protected:
  // Throws away log text left by an earlier test; several tests assert that a message is absent
  // and would otherwise see someone else's.
  void SetUp() override { take_log(); }
  // The default key equals the one the tests pass as the call's key argument, and the header check
  // expects that same key(3).
  LlmClient client(std::vector<std::string> keys = {key(3)}) {
    return make_client({.provider = "google",
                        .model = "gemini-test",
                        .keys = std::move(keys),
                        .gemini_base_url = fake_.base_url()});
  }
  // Clients hold this server's URL. As a fixture member it outlives the clients, which are locals
  // of the test bodies.
  FakeGemini fake_;
};

// Order and schema text matter: the tool request test compares the written declarations byte for
// byte, including "required" after "properties", which is not alphabetical.
const std::vector<ToolDefinition>& tools() {
  static const std::vector<ToolDefinition> t = {
      {"search", "Search the code.",
       Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})")},
      {"read", "Read a file.", Json::parse(R"({"type":"object","properties":{}})")}};
  // The static keeps the returned reference valid for the whole run, so it can be handed to calls
  // that take the list by reference.
  return t;
}

// ---- Plain completion requests --------------------------------------------------------------

TEST_F(GeminiTest, PlainRequestBodyAndHeadersWithAndWithoutJsonMode) {
  auto c = client();
  // The two bodies differ in one member: without JSON mode "response_mime_type" is left out, not
  // written as null. 0.2f must appear as 0.2, the shortest text that reads back as the same float,
  // not as its longer double expansion.
  struct Case {
    bool json;
    const char* body;
  } cases[] = {
      {false,
       R"({"system_instruction":{"parts":[{"text":"sys"}]},"contents":[{"role":"user","parts":[{"text":"hello \"you\""}]}],"generation_config":{"temperature":0.2}})"},
      {true,
       R"({"system_instruction":{"parts":[{"text":"sys"}]},"contents":[{"role":"user","parts":[{"text":"hello \"you\""}]}],"generation_config":{"temperature":0.2,"response_mime_type":"application/json"}})"},
  };
  for (const Case& cs : cases) {
    // No reply is pushed here, so the fake answers with its default, whose text is "ok".
    auto r = run(llm_complete("sys", "hello \"you\"", key(3), c, 0.2f, cs.json));
    ASSERT_TRUE(r) << seen(r.error());
    EXPECT_EQ(*r, "ok");
    const auto got = fake_.received().back();
    EXPECT_EQ(got.shape_error, "");
    EXPECT_EQ(got.body, cs.body);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1beta/models/gemini-test:generateContent");
    EXPECT_EQ(got.api_key, key(3));
    // The temporary FakeRequest exists just to use its header() lookup on the headers that were
    // received.
    EXPECT_EQ(fakes::FakeRequest{.headers = got.headers}.header("Content-Type"), "application/json");
  }
  EXPECT_THAT(take_log(), Not(HasSubstr("Gemini response parse failed")));
}

// An empty system text is not dropped: the part is still written with "". The zero temperature
// must keep its fraction, "0.0" rather than "0".
TEST_F(GeminiTest, EmptySystemTextStillSendsOneEmptyPartAndZeroTemperatureIsWrittenAsFloat) {
  auto c = client();
  auto r = run(llm_complete("", "u", key(3), c, 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  EXPECT_EQ(
      fake_.received().back().body,
      R"({"system_instruction":{"parts":[{"text":""}]},"contents":[{"role":"user","parts":[{"text":"u"}]}],"generation_config":{"temperature":0.0}})");
}

TEST_F(GeminiTest, ModelNameIsOnePathSegment) {
  // Refused without a request: a name that would change the path or the query.
  for (const char* model : {"a/b", "x?key=1", "m#f", "gem%2Fini"}) {
    auto c = make_client({.model = model, .gemini_base_url = fake_.base_url()});
    auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(seen(r.error()), "Gemini model name must not contain '/', '?', '#' or '%'");
  }
  // Checked before the accepted name below sends a request, because that one would fill the list.
  EXPECT_TRUE(fake_.received().empty());
  // Other bytes are percent-encoded.
  auto c = make_client({.model = "gemini 2é", .gemini_base_url = fake_.base_url()});
  auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  // The space becomes %20, and the two UTF-8 bytes of the accented letter are encoded one by one
  // as %C3%A9.
  EXPECT_EQ(fake_.received().back().model, "gemini%202%C3%A9");
}

// ---- Plain completion replies and errors ----------------------------------------------------

TEST_F(GeminiTest, ReplyIsTheFirstPartsTextOnly) {
  // Plain completion looks at the first part of the first candidate and nowhere else. A first part
  // that holds just a signature gives "" although "b" follows, and a first candidate without
  // content gives "" although a second one has text. Absent or null levels on the way are a
  // successful empty answer, not an error.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {FakeGemini::parts_reply({R"({"text":"a"})", R"({"text":"b"})"}), "a"},
      {FakeGemini::parts_reply({R"({"thoughtSignature":"s"})", R"({"text":"b"})"}), ""},
      {R"({"candidates":[]})", ""},
      {R"({})", ""},
      {R"({"candidates":[{"content":null}]})", ""},
      {R"({"candidates":[{"content":{"parts":null}}]})", ""},
      {R"({"candidates":[{"finishReason":"SAFETY"},{"content":{"parts":[{"text":"second"}]}}]})", ""},
  };
  auto c = client();
  for (const Case& cs : cases) {
    // One reply is pushed per call, so each case is matched with its own body.
    fake_.push({200, cs.body});
    auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
    ASSERT_TRUE(r) << cs.body << ": " << seen(r.error());
    EXPECT_EQ(*r, cs.want) << cs.body;
  }
}

TEST_F(GeminiTest, ErrorTexts) {
  auto c = client();
  // Columns count consumed bytes. In the functionCall row the brace that closes the call object is
  // byte 63, and that is where the absent name is noticed. "not json" matches the "n" of null and
  // stops at the "o", byte 2. The invalid byte \xff comes out as the three bytes of U+FFFD, and a
  // status without a known reason phrase gets a placeholder.
  struct Case {
    ChatReply reply;
    std::string error;  // the whole error text, causes included
  } cases[] = {
      {{429, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})"},
       R"(Gemini API returned HTTP 429 Too Many Requests: {"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})"},
      {{599, "plain body"}, "Gemini API returned HTTP 599 <unknown status code>: plain body"},
      {{500, "bad \xff byte"}, "Gemini API returned HTTP 500 Internal Server Error: bad \xef\xbf\xbd byte"},
      {{200, R"({"candidates":[],"error":{"message":"quota gone","code":8}})"},
       "Gemini API error: quota gone"},
      {{200, R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})"},
       "failed to parse Gemini response JSON: missing field `name` at line 1 column 63"},
      {{200, R"({"error":{"code":1}})"},
       "failed to parse Gemini response JSON: missing field `message` at line 1 column 19"},
      {{200, "not json"}, "failed to parse Gemini response JSON: expected ident at line 1 column 2"},
  };
  for (const Case& cs : cases) {
    fake_.push(cs.reply);
    auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
    ASSERT_FALSE(r) << cs.error;
    EXPECT_EQ(seen(r.error()), cs.error);
  }
  // The error object is checked before usage is logged; only parse failures warn.
  const std::string log = take_log();
  EXPECT_THAT(log, Not(HasSubstr("gemini cache metrics")));
  // One log text covers all the cases above, so this shows that a parse warning was written at
  // least once, while the absence checks hold for every case.
  EXPECT_THAT(log, HasSubstr("WARN orvaned::llm::google: Gemini response parse failed body_preview="));
  EXPECT_THAT(log, Not(HasSubstr("missing field")));  // the reader's message is not in the warning
}

TEST_F(GeminiTest, UnsupportedProviderSendsNothing) {
  // The provider name must match exactly: case is not folded and blanks are not trimmed. Both
  // entry points refuse, each with its own wording, before anything is sent.
  for (const char* provider : {"Google", " google", "GOOGLE", ""}) {
    auto c = make_client({.provider = provider, .gemini_base_url = fake_.base_url()});
    auto plain = run(llm_complete("s", "u", key(3), c, 0.0f, false));
    ASSERT_FALSE(plain);
    EXPECT_EQ(seen(plain.error()), std::string("unsupported LLM provider: ") + provider);
    auto tool = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
    ASSERT_FALSE(tool);
    EXPECT_EQ(seen(tool.error()), std::string("unsupported LLM provider for tool-calling: ") + provider);
  }
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(GeminiTest, TransportFailureShowsNoUrlNorKey) {
  std::uint16_t dead_port;
  {
    // The server lives just inside this block. Its port is read before the closing brace destroys
    // it, which leaves a port where nothing listens and the connection is refused.
    FakeGemini closed;
    dead_port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(dead_port);
  auto c = make_client({.model = "gemini-test", .gemini_base_url = base});
  auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
  ASSERT_FALSE(r);
  // text() gives the outermost message alone, while seen() also shows the causes. Comparing the
  // full chain proves that neither the address nor the key slipped into a deeper message.
  EXPECT_EQ(r.error().text(), "Gemini HTTP request failed");
  EXPECT_EQ(seen(r.error()), "Gemini HTTP request failed: http request failed: Couldn't connect to server");
  // The tool path has a different outer message over the same transport cause.
  auto t = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
  ASSERT_FALSE(t);
  EXPECT_EQ(seen(t.error()),
            "Gemini tool-calling HTTP request failed: http request failed: Couldn't connect to server");
}

// A body that cannot be read (here: past the client's body cap, as past the 16 MiB default) is a
// failure to read the body, not of the request; plain and tool-calling alike.
TEST_F(GeminiTest, BodyReadFailureIsNotARequestFailure) {
  auto c = client();
  // The cap belongs to the HTTP client and not to LlmClient, so the test swaps in another client.
  // The reply holds 500 letters plus its JSON frame, far over 64 bytes.
  auto http = platform::HttpClient::create({.max_body_bytes = 64});
  ASSERT_TRUE(http);
  c.http = *http;
  // Set as the default instead of pushed, because both calls below need the same oversized reply.
  fake_.set_default({200, FakeGemini::text_reply(std::string(500, 'x'))});
  auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "failed to read Gemini response body: http response body exceeds 64 bytes");
  auto t = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
  ASSERT_FALSE(t);
  EXPECT_EQ(seen(t.error()), "failed to read Gemini response body: http response body exceeds 64 bytes");
}

TEST_F(GeminiTest, TimeOutIsATransportFailure) {
  auto c = client();
  // The reply is delayed by 3000 ms against a limit of 200 ms, a gap wide enough that a slow
  // machine does not change the outcome.
  auto http = platform::HttpClient::create({.total_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(http);
  c.http = *http;
  fake_.push({200, FakeGemini::text_reply("late"), std::chrono::milliseconds(3000)});
  auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "Gemini HTTP request failed: http request timed out");
}

// ---- Reader tables --------------------------------------------------------------------------

TEST(GeminiReader, Table) {
  // Positions are those reached after the offending token. For -1 the prefix is 37 bytes, so the
  // error stands at column 39; 4294967296 is ten digits long and gives 47. A wrongly typed array
  // is reported at its opening bracket, a wrongly typed string at its closing quote. A duplicate
  // is reported once the second key and its colon are read. Null is accepted for the optional
  // members but not as an element of "candidates".
  struct Case {
    std::string body;
    std::string error;  // empty: readable
  } cases[] = {
      {"{}", ""},
      {R"({"candidates":null,"usageMetadata":null,"error":null})", ""},
      {R"({"candidates":[{"content":{"role":"model"}}],"extra":{"deep":[[[{}]]]}})", ""},
      {R"({"usageMetadata":{"promptTokenCount":null,"totalTokenCount":5}})", ""},
      {"{}  \n\r\t", ""},
      {R"({"usageMetadata":{"promptTokenCount":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"usageMetadata":{"promptTokenCount":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"usageMetadata":{"promptTokenCount":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"candidates":[{"content":{"parts":[],"parts":[]}}]})",
       "duplicate field `parts` at line 1 column 46"},
      {R"({"candidates":[null]})", "invalid type: null, expected struct Candidate at line 1 column 19"},
      {R"({"candidates":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 17"},
      {R"({"candidates":[{"content":{"parts":[{"text":["a"]}]}}]})",
       "invalid type: sequence, expected a string at line 1 column 45"},
      {R"({"candidates":[{"content":"text"}]})",
       "invalid type: string \"text\", expected struct CandidateContent at line 1 column 32"},
      {R"({"error":"boom"})",
       "invalid type: string \"boom\", expected struct GeminiError at line 1 column 15"},
      {R"([])", "invalid type: sequence, expected struct GeminiResponse at line 1 column 1"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":null}}]}}]})",
       "invalid type: null, expected a string at line 1 column 64"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({}x)", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto r = read_gemini_response(c.body);
    if (c.error.empty()) {
      // gtest evaluates the streamed text just when the check fails, so error() is not touched on
      // a good result.
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

// Builds a reply whose function-call arguments nest `levels` arrays deep.
std::string args_nesting(int levels) {
  // Levels used by the record path: reply 1, candidates 2, candidate 3, content 4, parts 5,
  // part 6, functionCall 7; the arguments start at level 8.
  std::string args;
  // For three levels this builds [[[]]]: all openings first, then as many closings.
  for (int i = 0; i < levels; ++i) args += '[';
  for (int i = 0; i < levels; ++i) args += ']';
  return R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":)" + args + "}}]}}]}";
}

TEST(GeminiReader, DepthCountsReadMembersOnly) {
  // Seven levels belong to the reply records, so 120 arrays reach level 127 and pass, while 121
  // arrays reach level 128 and fail.
  EXPECT_TRUE(read_gemini_response(args_nesting(127 - 7)));
  auto over = read_gemini_response(args_nesting(128 - 7));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().text(), HasSubstr("recursion limit exceeded"));
  // Skipped members are not limited.
  std::string skipped = R"({"modelVersion":)";
  // The member is unknown to the reply records, so its 5000 nested objects go through the skipping
  // path, which keeps its own stack instead of recursing.
  for (int i = 0; i < 5000; ++i) skipped += "{\"a\":";
  skipped += "1";
  for (int i = 0; i < 5000; ++i) skipped += "}";
  skipped += "}";
  EXPECT_TRUE(read_gemini_response(skipped));
}

// Covers what later requests need from a call: an absent id stays absent instead of becoming "",
// and absent args read as JSON null. Text and a call may share one part, and the signature sits
// beside the call, not inside it.
TEST(GeminiReader, FunctionCallMembers) {
  auto r = read_gemini_response(
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}},{"text":"t","functionCall":{"name":"g","id":"c1","args":{"b":1,"a":2}},"thoughtSignature":"sig"}]}}]})");
  ASSERT_TRUE(r) << r.error().text();
  const auto& parts = r->candidates->front().content->parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].function_call->name, "f");
  EXPECT_FALSE(parts[0].function_call->id);
  EXPECT_TRUE(parts[0].function_call->args.is_null());
  EXPECT_EQ(parts[1].function_call->id, "c1");
  // "b" before "a" shows that arguments keep the order received; sorting them would change what is
  // sent back in the next turn.
  EXPECT_EQ(write_json(parts[1].function_call->args), R"({"b":1,"a":2})");
  EXPECT_EQ(parts[1].thought_signature, "sig");
}

TEST(GeminiParse, WarningPreviewStopsAtACharacterBoundary) {
  take_log();
  // Bytes 512 to 514 (from 1) are one three-byte character.
  std::string body = "{" + std::string(510, ' ') + "\xe2\x82\xac" + std::string(100, 'x');
  ASSERT_EQ(body.substr(511, 3), "\xe2\x82\xac");
  // The preview backs off to 511 bytes here. Shorter text is returned whole, and 600 ASCII letters
  // are cut at exactly 512.
  EXPECT_EQ(detail::body_preview(body), body.substr(0, 511));
  EXPECT_EQ(detail::body_preview(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(detail::body_preview(std::string(600, 'a')).size(), 512u);

  // After the brace and the blanks comes a byte that cannot start a key, so the read fails and the
  // warning is written.
  auto r = parse_gemini_tool_response(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to parse Gemini response JSON");
  ASSERT_NE(r.error().cause(), nullptr);
  const std::string log = take_log();
  // The closing quote and line end are part of the expectation, so nothing may follow the
  // shortened preview.
  EXPECT_THAT(log, HasSubstr("WARN orvaned::llm::google: Gemini tool-call response parse failed "
                             "body_preview=\"{" +
                             std::string(510, ' ') + "\"\n"));
}

TEST(GeminiMetrics, Events) {
  // Without usage no event is written, but usage with all counts absent gives an event of zeros.
  // 29 of 50 is expected as 57: that is what floating-point arithmetic with truncation yields,
  // since 0.58 * 100 lands just under 58, whereas 29 * 100 / 50 in integers gives 58 and fails the
  // row. The percentage is not capped (150 of 100 gives 150), and zero prompt tokens give 0
  // instead of a division.
  struct Case {
    std::optional<UsageMetadata> usage;
    std::string line;  // empty: no event
  } cases[] = {
      {std::nullopt, ""},
      {UsageMetadata{50, 7, 29},
       "INFO orvaned::llm::google: gemini cache metrics prompt_tokens=50 completion_tokens=7 "
       "cached_tokens=29 cache_hit_pct=57"},
      {UsageMetadata{3, std::nullopt, 1},
       "prompt_tokens=3 completion_tokens=0 cached_tokens=1 cache_hit_pct=33"},
      {UsageMetadata{100, 1, 150}, "cached_tokens=150 cache_hit_pct=150"},
      {UsageMetadata{0, 1, 5}, "prompt_tokens=0 completion_tokens=1 cached_tokens=5 cache_hit_pct=0"},
      {UsageMetadata{}, "prompt_tokens=0 completion_tokens=0 cached_tokens=0 cache_hit_pct=0"},
  };
  for (const Case& c : cases) {
    // Clears the line of the previous case; the row that expects no event compares with an empty
    // log.
    take_log();
    log_gemini_cache_metrics(c.usage);
    const std::string log = take_log();
    if (c.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.line));
    }
  }
}

// Checks that the plain path passes the usage of the reply on to the logger: 150 cached of 200
// prompt tokens is 75 percent. The total count is in the reply but is not logged.
TEST_F(GeminiTest, SuccessfulCallLogsUsage) {
  fake_.push(
      {200,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":200,"candidatesTokenCount":3,"cachedContentTokenCount":150,"totalTokenCount":203}})"});
  auto c = client();
  auto r = run(llm_complete("s", "u", key(3), c, 0.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  EXPECT_THAT(take_log(), HasSubstr("gemini cache metrics prompt_tokens=200 completion_tokens=3 "
                                    "cached_tokens=150 cache_hit_pct=75"));
}

// ---- Tool calling ---------------------------------------------------------------------------

TEST_F(GeminiTest, ToolRequestBodyWithHistory) {
  // The entries cover each optional member both ways: a call with a signature but no id, a call
  // with an id but no signature and null args, results with and without an id, and turns with no
  // entries at all.
  std::vector<ChatMessage> history = {
      ChatMessage::user("find it"),
      ChatMessage::assistant_tool_calls(
          {{"search", std::nullopt, "c2lnbmF0dXJl+/=", Json::parse(R"({"query":"x","n":2})")},
           {"read", "id-1", std::nullopt, Json()}}),
      ChatMessage::tool_results({{"search", "found \"x\"", std::nullopt}, {"read", "file", "id-1"}}),
      ChatMessage::assistant_tool_calls({}),
      ChatMessage::tool_results({}),
  };
  auto c = client();
  for (bool force : {false, true}) {
    auto r = run(
        llm_complete_with_tools(std::string("cache-key"), "sys", history, tools(), key(3), c, 0.0f, force));
    ASSERT_TRUE(r) << seen(r.error());
    const std::string mode = force ? "ANY" : "AUTO";
    // An absent id is written as null in a functionCall but left out of a functionResponse.
    // Results are wrapped as {"result": ...} and sent under the role "user". The empty turns still
    // produce contents with empty parts, so the history keeps its length and order.
    EXPECT_EQ(
        fake_.received().back().body,
        R"({"system_instruction":{"parts":[{"text":"sys"}]},"contents":[)"
        R"({"role":"user","parts":[{"text":"find it"}]},)"
        R"({"role":"model","parts":[{"functionCall":{"name":"search","id":null,"args":{"query":"x","n":2}},"thoughtSignature":"c2lnbmF0dXJl+/="},)"
        R"({"functionCall":{"name":"read","id":"id-1","args":null}}]},)"
        R"({"role":"user","parts":[{"functionResponse":{"name":"search","response":{"result":"found \"x\""}}},)"
        R"({"functionResponse":{"name":"read","id":"id-1","response":{"result":"file"}}}]},)"
        R"({"role":"model","parts":[]},{"role":"user","parts":[]}],)"
        R"("generation_config":{"temperature":0.0},)"
        R"("tools":[{"functionDeclarations":[{"name":"search","description":"Search the code.","parameters":{"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}},)"
        R"({"name":"read","description":"Read a file.","parameters":{"type":"object","properties":{}}}]}],)"
        R"("tool_config":{"functionCallingConfig":{"mode":")" +
            mode + R"("}}})");
  }
  // The cache key goes nowhere.
  for (const auto& rec : fake_.received()) EXPECT_THAT(rec.body + rec.target, Not(HasSubstr("cache-key")));
}

TEST_F(GeminiTest, EmptyHistoryAndNoTools) {
  auto c = client();
  auto r = run(llm_complete_with_tools(std::nullopt, "", {}, {}, key(3), c, 1.0f, false));
  ASSERT_TRUE(r) << seen(r.error());
  // Empty lists are written, not omitted: "contents" is [] and "tools" still holds one entry with
  // no declarations.
  EXPECT_EQ(
      fake_.received().back().body,
      R"({"system_instruction":{"parts":[{"text":""}]},"contents":[],"generation_config":{"temperature":1.0},"tools":[{"functionDeclarations":[]}],"tool_config":{"functionCallingConfig":{"mode":"AUTO"}}})");
}

TEST_F(GeminiTest, ToolReplies) {
  // One function call in any part turns the whole reply into a ToolCalls turn and its text is
  // dropped. Without calls, the texts of all parts are joined with a line feed, unlike plain
  // completion, which takes the first part. The part with just a signature adds neither text nor a
  // line feed, so the result is "only".
  struct Case {
    std::vector<std::string> parts;
    std::string text;                // for a Text turn
    std::vector<std::string> calls;  // names, for a ToolCalls turn
  } cases[] = {
      {{R"({"text":"a"})", R"({"text":"b"})"}, "a\nb", {}},
      {{R"({"text":"a"})", R"({"functionCall":{"name":"f"}})"}, "", {"f"}},
      {{R"({"text":"both","functionCall":{"name":"g"}})"}, "", {"g"}},
      {{R"({"thoughtSignature":"x"})", R"({"text":"only"})"}, "only", {}},
      {{}, "", {}},
  };
  auto c = client();
  for (const Case& cs : cases) {
    fake_.push({200, FakeGemini::parts_reply(cs.parts)});
    auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
    ASSERT_TRUE(r) << seen(r.error());
    // An empty list of names marks a case that expects a Text turn.
    if (cs.calls.empty()) {
      ASSERT_TRUE(r->is_text());
      EXPECT_EQ(r->text(), cs.text);
    } else {
      ASSERT_FALSE(r->is_text());
      std::vector<std::string> names;
      for (const auto& p : r->calls()) names.push_back(p.name);
      EXPECT_EQ(names, cs.calls);
    }
  }
  // No candidates, or a first candidate without content, is an empty text turn; the second
  // candidate is not used as a substitute.
  for (const char* body : {"{}", R"({"candidates":[{}]})",
                           R"({"candidates":[{"index":0},{"content":{"parts":[{"text":"2nd"}]}}]})"}) {
    fake_.push({200, body});
    auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
    ASSERT_TRUE(r) << seen(r.error());
    ASSERT_TRUE(r->is_text());
    EXPECT_EQ(r->text(), "") << body;
  }
}

TEST_F(GeminiTest, ThoughtSignatureRoundTripsByteForByte) {
  // A signature with characters a careless writer would change.
  const std::string sig = R"(CiQB+/Zm\u00e9\"q=é😀/\\)";
  const std::string wire_sig = R"(CiQB+\/Zm\u00e9\"q=é😀/\\)";  // as the reply spells it
  fake_.push(
      {200,
       FakeGemini::parts_reply(
           {R"({"functionCall":{"name":"search","args":{"query":"a\/b","limit":10}},"thoughtSignature":")" +
            wire_sig + R"("})"})});
  auto c = client();
  auto first = run(
      llm_complete_with_tools(std::nullopt, "s", {ChatMessage::user("q")}, tools(), key(3), c, 0.0f, true));
  ASSERT_TRUE(first) << seen(first.error());
  ASSERT_FALSE(first->is_text());
  const MessagePart call = first->calls().at(0);
  EXPECT_FALSE(call.call_id);
  // The expected value comes from the JSON library's own parser, not from the reader under test,
  // so the two decoders check each other.
  Json decoded_sig = Json::parse("\"" + wire_sig + "\"");
  EXPECT_EQ(call.thought_signature, decoded_sig.get<std::string>());

  // Replays the received call as the next turn's history, the way a tool loop would.
  std::vector<ChatMessage> history = {ChatMessage::user("q"), ChatMessage::assistant_tool_calls({call}),
                                      ChatMessage::tool_results({{"search", "r", std::nullopt}})};
  auto second = run(llm_complete_with_tools(std::nullopt, "s", history, tools(), key(3), c, 0.0f, false));
  ASSERT_TRUE(second) << seen(second.error());
  const std::string body = fake_.received().back().body;
  // The spelling may change while the value may not: the reply's "a\/b" goes out as "a/b", and
  // write_json produces the signature with just the escapes the writer uses.
  const std::string want_part =
      R"({"role":"model","parts":[{"functionCall":{"name":"search","id":null,"args":{"query":"a/b","limit":10}},"thoughtSignature":)" +
      write_json(decoded_sig) + "}]}";
  EXPECT_THAT(body, HasSubstr(want_part));
  EXPECT_THAT(
      body,
      HasSubstr(
          R"({"role":"user","parts":[{"functionResponse":{"name":"search","response":{"result":"r"}}}]})"));
  // The signature read back from our own request is the received one, byte for byte.
  Json sent = Json::parse(body);
  // Index 1 is the model turn, since the user message is at index 0.
  EXPECT_EQ(sent["contents"][1]["parts"][0]["thoughtSignature"].get<std::string>(), *call.thought_signature);
  EXPECT_EQ(call.thought_signature->size(), decoded_sig.get<std::string>().size());
}

TEST_F(GeminiTest, ToolErrorsAndWarning) {
  auto c = client();
  fake_.push({429, "slow down"});
  auto r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "Gemini API returned HTTP 429 Too Many Requests: slow down");
  // The reply carries both an error and usage. The error wins, and no metrics event may appear for
  // it.
  fake_.push({200, R"({"error":{"message":"bad"},"usageMetadata":{"promptTokenCount":1}})"});
  r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()), "Gemini API error: bad");
  fake_.push({200, R"({"candidates":[{"content":{"parts":[{"functionCall":{}}]}}]})"});
  r = run(llm_complete_with_tools(std::nullopt, "s", {}, tools(), key(3), c, 0.0f, false));
  ASSERT_FALSE(r);
  // The call object is empty here, so its closing brace is byte 54, nine bytes earlier than in the
  // plain case that also had args.
  EXPECT_EQ(seen(r.error()),
            "failed to parse Gemini response JSON: missing field `name` at line 1 column 54");
  // Taken once after all three calls, so the absence check covers each of them.
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("Gemini tool-call response parse failed body_preview="));
  EXPECT_THAT(log, Not(HasSubstr("gemini cache metrics")));
}

}  // namespace
}  // namespace orvane::llm
