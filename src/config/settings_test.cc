/*
 * Pins the JSON form of the settings record: the text written for the defaults, and which inputs
 * are read, skipped or refused and with what message. Many of the reading tests take minimal(),
 * change a key, pass the result to deserialize_settings and compare the error text in whole or in
 * part. The expected messages are literals here, so rewording one in the reader fails these tests.
 * Every test builds its own values, so they share no mutable state and may run in any order.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

// Compared byte for byte with the written defaults, so key order, the two-space indent and the
// lack of a final newline all count. A new setting or a changed default has to be entered here
// too.
constexpr const char* kDefaultPretty = R"({
  "version": 8,
  "repos": [],
  "embedding": {
    "provider": "voyage",
    "model": "voyage-4-lite",
    "api_keys": [],
    "embed_concurrency": 16,
    "voyage_base_url": null
  },
  "llm": {
    "provider": "google",
    "rerank_model": "gemini-3.1-flash-lite",
    "api_keys": [],
    "rerank_min_prune_lines": 16,
    "use_structured_output": true,
    "agentic_rag": false,
    "agentic_rag_max_turns": 9,
    "agentic_rag_max_chunk_chars": 50000,
    "openai_base_url": null,
    "openai_force_tool_use": false
  },
  "mcp_index_wait_secs": 50,
  "mcp_stale_after_days": 7,
  "vector_resident_cap_mb": 2048,
  "data_dir": null,
  "embeddings_dir": null,
  "enabled_mcp_tools": [
    "codebase-retrieval",
    "file-retrieval"
  ],
  "custom_extensions": [],
  "index_ignore_filenames": [
    "CLAUDE.md",
    "AGENTS.md"
  ],
  "repo_generations": {}
})";

// Holds required keys alone, with values equal to the defaults. The text is parsed anew on every
// call, so a test may change its copy freely.
Json minimal() {
  return Json::parse(R"({"version": 8, "repos": [],
    "embedding": {"provider": "voyage", "model": "voyage-4-lite", "api_keys": []},
    "llm": {"provider": "google", "rerank_model": "gemini-3.1-flash-lite", "api_keys": []}})");
}

TEST(Settings, DefaultRecordPrettyForm) {
  auto text = serialize_settings_map(default_settings(), JsonForm::kPretty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultPretty);
  auto compact = serialize_settings_map(default_settings(), JsonForm::kCompact);
  ASSERT_TRUE(compact);
  // No default value contains a space or a newline, so finding one would mean that formatting
  // leaked into the compact form.
  EXPECT_EQ(compact->find_first_of(" \n"), std::string::npos);
  // A reverse search from position 0 can match at index 0 alone, which makes this a starts-with
  // test.
  EXPECT_EQ(compact->rfind("{\"version\":8,\"repos\":[],", 0), 0u);
}

TEST(Settings, RequiredKeysOnlyReadsAsDefaults) {
  auto s = deserialize_settings(minimal());
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(*s, default_settings());
}

TEST(Settings, MissingRequiredKeyNamesFirstInTableOrder) {
  // The third row removes llm before embedding, yet the message must name embedding: the record's
  // field order decides, not the order of removal.
  struct Case {
    std::vector<const char*> remove;
    const char* named;
  } cases[] = {
      {{"version"}, "missing field `version`"},
      {{"repos"}, "missing field `repos`"},
      {{"llm", "embedding"}, "missing field `embedding`"},
      {{"llm"}, "missing field `llm`"},
  };
  for (const auto& c : cases) {
    Json j = minimal();
    // A valid optional key must not change which missing field is reported.
    j["mcp_index_wait_secs"] = 3;
    for (const char* k : c.remove) j.erase(k);
    auto s = deserialize_settings(j);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), c.named);
  }
  // Inside a nested record the message gives the bare field name, without the name of the record
  // around it.
  Json j = minimal();
  j["embedding"].erase("api_keys");
  EXPECT_EQ(deserialize_settings(j).error().full(), "missing field `api_keys`");
}

TEST(Settings, ValueKindsTable) {
  // The numeric rows sit on the limits: 18446744073709551615 is 2^64-1 and fits u64, while one
  // more is reported as floating point. 4294967296 is 2^32, one past u32. A number written with a
  // fraction, such as 50.0, is refused even though its value is whole. Null is accepted for
  // data_dir but not for a list or an integer, where it does not stand for the default.
  struct Case {
    const char* key;
    const char* json;
    bool ok;
    const char* message_part;
  } cases[] = {
      {"enabled_mcp_tools", "null", false, "invalid type: null, expected a sequence"},
      {"enabled_mcp_tools", "[]", true, ""},
      {"enabled_mcp_tools", "[\"a\", 1]", false, "expected a string"},
      {"data_dir", "null", true, ""},
      {"data_dir", "\"\"", true, ""},
      {"data_dir", "3", false, "expected a path string"},
      {"mcp_index_wait_secs", "null", false, "invalid type: null, expected u64"},
      {"mcp_index_wait_secs", "50.0", false, "floating point `50.0`, expected u64"},
      {"mcp_index_wait_secs", "-1", false, "invalid value: integer `-1`, expected u64"},
      {"mcp_index_wait_secs", "18446744073709551615", true, ""},
      {"mcp_index_wait_secs", "18446744073709551616", false, "floating point"},
      {"version", "4294967296", false, "invalid value: integer `4294967296`, expected u32"},
      {"version", "0", true, ""},
      {"version", "8.0", false, "floating point `8.0`, expected u32"},
      {"repo_generations", "{\"a\": -1}", false, "expected u32"},
      {"repo_generations", "{\"a\": 1.5}", false, "expected u32"},
      {"repo_generations", "{\"a\": 4294967296}", false, "expected u32"},
      {"repo_generations", "{\"/A\": 1, \"/a\": 2}", true, ""},
      {"repo_generations", "[]", false, "expected a map"},
      {"custom_extensions", "\"rs\"", false, "invalid type: a string, expected a sequence"},
  };
  for (const auto& c : cases) {
    Json j = minimal();
    j[c.key] = Json::parse(c.json);
    auto s = deserialize_settings(j);
    EXPECT_EQ(s.has_value(), c.ok) << c.key << "=" << c.json;
    // Testing !s as well keeps error() from being called on a success when a bad value is wrongly
    // accepted. The check above has then already recorded the failure, and the loop goes on to the
    // next row.
    if (!c.ok && !s) {
      EXPECT_NE(s.error().full().find(c.message_part), std::string::npos) << s.error().full();
    }
  }
}

TEST(Settings, BooleansAreOnlyJsonLiterals) {
  // Nothing is converted to a boolean, and null is an error instead of a request for the default.
  for (const char* v : {"1", "\"true\"", "null"}) {
    Json j = minimal();
    j["llm"]["agentic_rag"] = Json::parse(v);
    auto s = deserialize_settings(j);
    ASSERT_FALSE(s) << v;
    EXPECT_NE(s.error().full().find("expected a boolean"), std::string::npos);
  }
}

TEST(Settings, MessagesNeverQuoteStringValues) {
  Json j = minimal();
  // Messages echo a wrong integer or boolean, as in `-1`, but for a string they may give its kind
  // alone, since the text could be a key put in the wrong field.
  j["llm"]["rerank_min_prune_lines"] = "sk-very-secret";
  auto s = deserialize_settings(j);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full().find("sk-very-secret"), std::string::npos);
}

TEST(Settings, UnknownAndMiscasedKeysAreSkipped) {
  Json j = minimal();
  j["extra"] = {{"deep", 1}};
  // A number would be a type error for the real model key, so a successful read shows that names
  // are matched with case and this one was passed over.
  j["embedding"]["Model"] = 5;
  j["llm"]["future"] = nullptr;
  auto s = deserialize_settings(j);
  ASSERT_TRUE(s);
  // Skipped keys are not carried along: reading and then writing a record drops them.
  auto text = serialize_settings_map(*s, JsonForm::kCompact);
  EXPECT_EQ(text->find("extra"), std::string::npos);
  EXPECT_EQ(text->find("future"), std::string::npos);

  // A miscased name does not stand in for the required key either.
  Json m = minimal();
  m.erase("repos");
  m["Repos"] = Json::array();
  EXPECT_EQ(deserialize_settings(m).error().full(), "missing field `repos`");
}

TEST(Settings, ArrayForm) {
  // In array form the position picks the field: version, repos, embedding, llm. The nine fields
  // after these may be left off and take their defaults.
  Json four = Json::array({8, Json::array({"/r"}), minimal()["embedding"], minimal()["llm"]});
  auto s = deserialize_settings(four);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->repos, std::vector<std::string>{"/r"});
  EXPECT_EQ(s->enabled_mcp_tools, default_enabled_mcp_tools());

  // Ending before the required third element is an error that reports the length supplied, here 2.
  auto two = deserialize_settings(Json::array({8, Json::array()}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().full(), "invalid length 2, expected struct Settings with 13 elements");

  Json many = four;
  // Pads four elements to 13 with nulls. The slots that refuse null are then overwritten: integers
  // at 4 to 6, lists at 9 to 11 and a map at 12. The two directories at 7 and 8 may stay null.
  for (int i = 0; i < 9; ++i) many.push_back(nullptr);
  many[7] = nullptr;  // data_dir
  many[8] = nullptr;
  many[4] = 1, many[5] = 2, many[6] = 3;
  many[9] = Json::array(), many[10] = Json::array(), many[11] = Json::array(), many[12] = Json::object();
  ASSERT_EQ(many.size(), 13u);
  EXPECT_TRUE(deserialize_settings(many));
  many.push_back(1);
  auto fourteen = deserialize_settings(many);
  ASSERT_FALSE(fourteen);
  EXPECT_EQ(fourteen.error().full(), "invalid length 14, expected fewer elements in array");

  EXPECT_EQ(deserialize_embedding_config(Json::array({"v"})).error().full(),
            "invalid length 1, expected struct EmbeddingConfig with 5 elements");
}

TEST(Settings, WrongKindForRecord) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"\"x\"", "invalid type: a string, expected struct Settings"},
      {"3", "invalid type: integer `3`, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_settings(Json::parse(c.json)).error().full(), c.message);
  // A wrong kind inside the record names the nested struct, not the key that held it.
  Json j = minimal();
  j["llm"] = true;
  EXPECT_EQ(deserialize_settings(j).error().full(), "invalid type: boolean `true`, expected struct LlmConfig");
}

TEST(Settings, RepoGenerationUsesTheKey) {
  Settings s = default_settings();
  EXPECT_EQ(s.repo_generation("/work/repo"), 0u);
  // Stored under the normalized form of the path. The lookups below reach it with a trailing slash
  // and with backslashes, because the argument is normalized before the search; a path without an
  // entry gives 0.
  s.repo_generations["/work/repo"] = 3;
  EXPECT_EQ(s.repo_generation("/work/repo/"), 3u);
  EXPECT_EQ(s.repo_generation("\\work\\repo"), 3u);
  EXPECT_EQ(s.repo_generation("/work/other"), 0u);
}

TEST(Settings, DirectoryPathThatIsNotUtf8CannotBeWritten) {
  Settings s = default_settings();
  // The byte 0xFF occurs in no valid UTF-8 text, so this path has no JSON string form and the
  // writer must fail instead of altering it.
  s.data_dir = std::filesystem::path("/tmp/\xFF");
  EXPECT_FALSE(serialize_settings_map(s, JsonForm::kPretty));
}

}  // namespace
}  // namespace orvane::config
