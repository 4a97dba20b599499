/*
 * Exercises loading, migrating and saving through real files under a temporary home directory.
 * Most tests place exact text with the fixture's helpers, call `load_settings`, and then check
 * both the returned value or error and the bytes left on disk. The second check matters as much as
 * the first, because a failed or read-only load must leave the user's file as it was. Migration
 * steps and path helpers are also called directly, without a file.
 */
#include "config/settings_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace orvane::config {
namespace {
namespace fs = std::filesystem;

// Gives each test its own home folder, named after the process id and the test, so that parallel
// test processes do not share files.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvane-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path path() const { return settings_path(home_); }
  // Goes around `save_settings`, so a test can store text that a save would not produce: old
  // versions, broken JSON or stray bytes.
  void write(const std::string& text) {
    fs::create_directories(path().parent_path());
    std::ofstream(path(), std::ios::binary) << text;
  }
  // Yields an empty string when the file cannot be opened, so a comparison with expected text then
  // fails.
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string body(const std::string& repos, std::uint64_t version = 8, const std::string& extra = "") {
    return R"({"version": )" + std::to_string(version) + R"(, "repos": )" + repos +
           R"(, "embedding": {"provider": "voyage", "model": "m", "api_keys": ["k1"]},
               "llm": {"provider": "google", "rerank_model": "r", "api_keys": []})" +
           extra + "}";
  }

  fs::path home_;
};

TEST_F(SettingsFileTest, Paths) {
  EXPECT_EQ(settings_path("/h"), fs::path("/h/.tamsolk/orvane/settings.json"));
  EXPECT_EQ(default_data_dir("/h"), fs::path("/h/.tamsolk/orvane"));
  EXPECT_EQ(default_embeddings_dir("/h"), fs::path("/h/.tamsolk/orvane/embeddings"));
  EXPECT_TRUE(is_settings_file_path(settings_path("/h").string()));
  // The refused paths each miss in one way: a longer file name, a missing folder, an extra folder,
  // or a folder name that merely ends in ".tamsolk".
  struct Case {
    std::string_view path;
    bool settings;
  } cases[] = {
      {"/other/home/.tamsolk/orvane/settings.json", true},
      {"/h/.tamsolk/orvane/settings.json.tmp", false},
      {"/h/.tamsolk/settings.json", false},
      {"/h/orvane/settings.json", false},
      {"/h/.tamsolk/orvane/sub/settings.json", false},
      {"/h/x.tamsolk/orvane/settings.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_settings_file_path(c.path), c.settings) << c.path;
}

TEST_F(SettingsFileTest, FirstStartWritesDefaultsPrivately) {
  auto s = load_settings(home_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, default_settings());
  // The load has already read the file back, so this compares the stored bytes with the
  // serializer's own output.
  EXPECT_EQ(read(), *serialize_settings_map(default_settings(), JsonForm::kPretty));
  EXPECT_EQ(read().back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The file holds API keys, so group and others must have no access bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(path().parent_path())) {
    // `rfind` with position 0 can match only at the start, which makes this a test for the prefix
    // ".tmp".
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << "left a temporary file";
  }
}

// The last case is 2^32, whose low 32 bits are 0: cut down, it would fail as version 0 with status
// 500 instead of 409.
TEST_F(SettingsFileTest, VersionErrorsLeaveTheFileAlone) {
  struct Case {
    std::uint64_t version;
    const char* message;
    unsigned status;
  } cases[] = {
      {0, "migration from v0 to v1 failed: version 0 is not a valid schema version", 500},
      {9,
       "settings.json was written by a newer version of orvane (version 9); upgrade the binary or restore an older "
       "settings.json",
       409},
      // Beyond 32 bits: not cut down to its low bits (which would read as version 8).
      {4294967304u,
       "settings.json was written by a newer version of orvane (version 4294967304); upgrade the binary or restore "
       "an older settings.json",
       409},
      {4294967296u,
       "settings.json was written by a newer version of orvane (version 4294967296); upgrade the binary or restore "
       "an older settings.json",
       409},
  };
  for (const auto& c : cases) {
    const std::string text = body("[]", c.version);
    write(text);
    auto s = load_settings(home_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    auto resp = settings_error_response(s.error());
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.content_type, "application/json");
    EXPECT_EQ(resp.body, Json({{"error", c.message}}).dump());
    // The comparison is byte for byte, so even a rewrite with equal content in another layout
    // would be noticed.
    EXPECT_EQ(read(), text);
  }
}

TEST_F(SettingsFileTest, MigratesVersion3KeepingPresentMembers) {
  // Version 3 enters at the step that adds `enabled_mcp_tools`. The list is present but empty, and
  // filling it would turn tools back on that the file had turned off.
  write(body("[]", 3, R"(, "enabled_mcp_tools": [])"));
  auto s = load_settings(home_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->version, 8u);
  EXPECT_TRUE(s->enabled_mcp_tools.empty());
  EXPECT_EQ(s->index_ignore_filenames, default_index_ignore_filenames());
  auto stored = Json::parse(read());
  EXPECT_EQ(stored["version"], 8);
  // The number of members in `Settings`: a save writes defaulted ones too. Adding a member to the
  // record changes this count.
  EXPECT_EQ(stored.size(), 13u);
  EXPECT_TRUE(stored["enabled_mcp_tools"].empty());
  EXPECT_TRUE(stored["repo_generations"].is_object());
  EXPECT_TRUE(stored["embedding"].contains("voyage_base_url"));
}

TEST_F(SettingsFileTest, MigrationStepsAddOnlyMissingMembers) {
  Json doc = Json::parse(R"({"data_dir": 5, "embedding": {"voyage_base_url": "x"}})");
  // Runs the whole chain in table order, as a version 1 file would go through it.
  for (auto step : SETTINGS_MIGRATIONS) doc = *step(std::move(doc));
  // A value of the wrong type survives, since the steps look at presence; refusing it is left to
  // deserialization.
  EXPECT_EQ(doc["data_dir"], 5);
  EXPECT_EQ(doc["embedding"]["voyage_base_url"], "x");
  EXPECT_TRUE(doc["embeddings_dir"].is_null());
  EXPECT_EQ(doc["custom_extensions"], Json::array());
  // Setting the new number is the job of `load_settings`, not of the steps.
  EXPECT_FALSE(doc.contains("version"));
  // An array root has no keys to add and must come out of each step unchanged.
  Json arr = Json::array({1, 2});
  for (auto step : SETTINGS_MIGRATIONS) arr = *step(std::move(arr));
  EXPECT_EQ(arr, Json::array({1, 2}));
}

TEST_F(SettingsFileTest, Version6WithoutEmbeddingIsCorruptAndNotWritten) {
  // The v6 to v7 step finds no `embedding` to extend and passes the document on. The error then
  // comes from deserialization, which runs before the migrated record is saved.
  const std::string text = R"({"version": 6, "repos": [], "llm": {"provider": "g", "rerank_model": "r", "api_keys": []}})";
  write(text);
  auto s = load_settings(home_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), SettingsError::Kind::Corrupt);
  EXPECT_EQ(s.error().message(), "settings.json is corrupt: missing field `embedding`; fix or delete the file");
  EXPECT_EQ(read(), text);
}

TEST_F(SettingsFileTest, RepositoryListIsCleanedAndSaved) {
  // After JSON unescaping the second entry is `\Work\Repo\`, which normalizes to the same key as
  // the first and is dropped. "/other/" stays but loses its final slash.
  write(body(R"(["/Work/Repo", "\\Work\\Repo\\", "/other/"])"));
  auto s = load_settings(home_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->repos, (std::vector<std::string>{"/Work/Repo", "/other"}));
  EXPECT_EQ(Json::parse(read())["repos"], Json::array({"/Work/Repo", "/other"}));
}

// A load that may write nothing (a GET's) reads what a writing load would return, and leaves the
// folder as it found it: no file created, no migration or cleaning saved.
TEST_F(SettingsFileTest, ReadOnlyLoadWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"older version", body("[]", 3, R"(, "enabled_mcp_tools": [])")},
      {"repositories to clean", body(R"(["/Work/Repo", "/Work/Repo/"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the folder is emptied before each of them.
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (c.text) write(*c.text);
    // Must run before the writing load, which would migrate or clean the file and leave nothing to
    // tell apart.
    auto quiet = load_settings(home_, SettingsWrites::kNone);
    ASSERT_TRUE(quiet) << quiet.error().message();
    if (c.text) {
      EXPECT_EQ(read(), *c.text);
    } else {
      // Not even the folder may appear, because creating it is a write as well.
      EXPECT_FALSE(fs::exists(path().parent_path()));
    }
    auto written = load_settings(home_);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(settings_to_value(*quiet).value(), settings_to_value(*written).value());
    EXPECT_TRUE(fs::exists(path()));
  }
}

TEST_F(SettingsFileTest, CleanFileIsNotRewritten) {
  // The helper's layout differs from the pretty form and lacks the defaulted members, so any save
  // would change the text.
  const std::string text = body(R"(["/a", "/b"])");
  write(text);
  auto s = load_settings(home_);
  ASSERT_TRUE(s);
  EXPECT_EQ(read(), text);
}

TEST_F(SettingsFileTest, ReadFailuresTable) {
  // Not UTF-8.
  write(std::string("{\"version\": 8, \"repos\": [\"\xFF\"]}"));
  // The byte 0xFF does not occur in UTF-8, so the load ends before the parser and reports a read
  // failure.
  auto bad_utf8 = load_settings(home_);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message().rfind("failed to read settings: ", 0), 0u);

  // Broken JSON: line, column and kind, never the text itself.
  write("{\n  \"version\": 8,\n  \"embedding\": sk-secret-key\n}");
  auto broken = load_settings(home_);
  ASSERT_FALSE(broken);
  const std::string m = broken.error().message();
  EXPECT_EQ(m.find("sk-secret"), std::string::npos) << m;
  // The bare word stands on the third line of the text, where the parser stops.
  EXPECT_NE(m.find("line 3 column"), std::string::npos) << m;
  EXPECT_EQ(m.rfind("settings.json is corrupt: ", 0), 0u);
}

TEST_F(SettingsFileTest, ContentAfterANulByteIsRefused) {
  // The NUL hides what follows from a reader that stops there; the whole text counts.
  struct Case {
    const char* name;
    // The explicit lengths count the NUL: 14 bytes of object, the NUL and the x make 16. Without a
    // length the constructor would end the string at the NUL and the case would test nothing.
    std::string text;
    const char* position;
  } cases[] = {
      {"after a whole file", body("[]") + std::string("\0{\"version\": 9}", 15), "line 2 column"},
      {"right after the value", std::string("{\"version\": 8}\0x", 16), "line 1 column 15"},
      {"after a newline", std::string("{}\n\0", 4), "line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto s = load_settings(home_);
    ASSERT_FALSE(s);
    const std::string m = s.error().message();
    EXPECT_EQ(m.rfind("settings.json is corrupt: syntax error", 0), 0u) << m;
    EXPECT_NE(m.find(c.position), std::string::npos) << m;
    EXPECT_EQ(read(), c.text);
  }
}

TEST_F(SettingsFileTest, DirectoryInPlaceOfTheFileIsAReadFailure) {
  // A directory passes the stat, and opening it for reading succeeds too; the failure comes from
  // the first read.
  fs::create_directories(path());
  auto s = load_settings(home_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), SettingsError::Kind::Io);
  EXPECT_EQ(s.error().message(), std::string("failed to read settings: ") + std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(SettingsFileTest, UnreadableFileIsAnErrorNotReplaced) {
  fs::create_directories(path().parent_path());
  fs::create_symlink(path(), path());  // a loop: stat fails with ELOOP, not ENOENT
  auto s = load_settings(home_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to read settings: ", 0), 0u) << s.error().message();
  // The link is still there, so no file of defaults was put in its place.
  EXPECT_TRUE(fs::is_symlink(path()));
}

TEST_F(SettingsFileTest, SaveReplacesWholeAndKeepsOldOnFailure) {
  Settings s = default_settings();
  s.repos = {"/x"};
  ASSERT_TRUE(save_settings(path(), s));
  auto back = load_settings(home_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->repos, s.repos);

  const std::string before = read();
  Settings bad = s;
  // 0xFE is not valid UTF-8, so serialization fails before a temporary file is created and the
  // earlier content must survive.
  bad.embeddings_dir = fs::path("/tmp/\xFE");
  auto r = save_settings(path(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SettingsError::Kind::Corrupt);
  EXPECT_EQ(read(), before);
  for (const auto& e : fs::directory_iterator(path().parent_path())) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u);
  }
}

TEST_F(SettingsFileTest, FolderThatCannotBeCreated) {
  // A plain file stands where the first folder of the path should be, so the load fails before it
  // looks for the settings file.
  std::ofstream(home_ / ".tamsolk") << "a file";
  auto s = load_settings(home_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to create directory for settings: ", 0), 0u);
}

TEST_F(SettingsFileTest, DuplicateKeyLastValueCounts) {
  // 2 differs from the first value and from the default of 50, so the check can pass only if the
  // last one was taken.
  write(body("[]", 8, R"(, "mcp_index_wait_secs": 1, "mcp_index_wait_secs": 2)"));
  auto s = load_settings(home_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mcp_index_wait_secs, 2u);
}

}  // namespace
}  // namespace orvane::config
