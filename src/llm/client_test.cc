/*
 * Checks how a client is built from settings, when structured output is granted, and that clients
 * made one per request still share a connection to each server. The log tests drain the captured
 * log before the call under test and read it right after, so that order has to stay. The
 * connection test talks to local fake servers, and the last test checks the key scanner that other
 * tests can lean on.
 */
#include "llm/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm.h"
#include "llm/test_util.h"
#include "tests/fakes/fake_gemini.h"
#include "tests/fakes/fake_openai.h"

namespace orvane::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace orvane::llm::testing;

TEST(LlmClientFromConfig, NoKeysNoClient) {
  config::LlmConfig c = config::default_llm_config();
  c.api_keys.clear();
  EXPECT_FALSE(llm_client_from_config(c).has_value());
}

TEST(LlmClientFromConfig, CopiesTheSettingsAsTheyAre) {
  config::LlmConfig c = config::default_llm_config();
  // An unknown provider name is accepted and copied; building a client does not validate it.
  c.provider = "something-else";
  c.rerank_model = "m";
  c.api_keys = {" " + key(0), "", key(0)};  // not trimmed, empties and duplicates kept
  c.openai_base_url = "http://127.0.0.1:9/v1";
  c.use_structured_output = false;
  c.openai_force_tool_use = true;
  auto client = llm_client_from_config(c);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->provider, "something-else");
  EXPECT_EQ(client->model, "m");
  EXPECT_EQ(client->api_keys, c.api_keys);
  EXPECT_EQ(client->openai_base_url, c.openai_base_url);
  EXPECT_FALSE(client->use_structured_output);
  EXPECT_TRUE(client->openai_force_tool_use);
  EXPECT_EQ(client->key_counter->load(), 0u);
  EXPECT_EQ(client->http.options().total_timeout, std::chrono::seconds(300));
  EXPECT_EQ(client->gemini_base_url, GEMINI_BASE_URL);
  // Copies share the counter.
  LlmClient copy = *client;
  copy.key_counter->fetch_add(5);
  EXPECT_EQ(client->key_counter->load(), 5u);
}

TEST(SupportsStructuredOutput, Table) {
  struct Case {
    std::string provider;
    bool wish;
    bool answer;
    // True just where the wish is on and the provider is unsupported. "Google" appears with both
    // wishes to show that the match is case-sensitive and that a wish turned off stays silent.
    bool warns;
  } cases[] = {
      {"google", true, true, false}, {"openai", true, true, false},   {"Google", true, false, true},
      {"ollama", true, false, true}, {"google", false, false, false}, {"Google", false, false, false},
  };
  for (const Case& c : cases) {
    auto client = make_client({.provider = c.provider, .use_structured_output = c.wish});
    // Throws away anything logged while the client was made, so the next read holds the output of
    // the call under test.
    take_log();
    EXPECT_EQ(supports_structured_output(client), c.answer) << c.provider << " " << c.wish;
    const std::string log = take_log();
    if (c.warns) {
      // Cutting at "WARN" skips whatever the log line puts before the level. The comparison runs
      // to the final newline, so extra output after the warning fails too.
      EXPECT_EQ(log.substr(log.find("WARN")),
                "WARN orvaned::llm: use_structured_output is enabled but provider has no native "
                "JSON mode; falling back to XML rerank path provider=" +
                    c.provider + "\n");
      // Every call warns again.
      supports_structured_output(client);
      EXPECT_THAT(take_log(), HasSubstr("provider=" + c.provider));
    } else {
      EXPECT_EQ(log, "") << c.provider;
    }
  }
}

TEST(SharedConnections, ClientsBuiltPerRequestReuseOneConnection) {
  fakes::FakeOpenAI openai;
  fakes::FakeGemini gemini;
  // `run` finishes each request before the next one starts, so one connection per server is
  // enough. Three rounds must give each fake 3 requests on 1 connection; a client with its own
  // connection cache would push the connection count to 3.
  for (int i = 0; i < 3; ++i) {
    // A new client for every request, as the request handlers build them.
    auto o =
        make_client({.provider = "openai", .keys = {key(0)}, .openai_base_url = openai.base_url() + "/v1"});
    auto r1 = run(llm_complete("s", "u", key(0), o, 0.0f, false));
    ASSERT_TRUE(r1) << seen(r1.error());
    auto g = make_client({.provider = "google", .keys = {key(3)}, .gemini_base_url = gemini.base_url()});
    auto r2 = run(llm_complete("s", "u", key(3), g, 0.0f, false));
    ASSERT_TRUE(r2) << seen(r2.error());
  }
  EXPECT_EQ(openai.received().size(), 3u);
  EXPECT_EQ(gemini.received().size(), 3u);
  EXPECT_EQ(openai.connections(), 1u);
  EXPECT_EQ(gemini.connections(), 1u);
}

TEST(KeyScan, FindsKeysAndTheirPrefixes) {
  EXPECT_TRUE(leaked_keys("nothing secret here").empty());
  EXPECT_EQ(leaked_keys("Authorization: Bearer " + key(1)), std::vector<std::string>{key(1)});
  // A key cut to its first 14 characters is still reported, as the whole key, so a truncated
  // preview cannot hide a leak.
  EXPECT_EQ(leaked_keys("cut " + key(4).substr(0, 14)), std::vector<std::string>{key(4)});
}

}  // namespace
}  // namespace orvane::llm
