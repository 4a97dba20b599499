// The real orvaned over HTTP: the deletions of index directories (an index removal, the start-up
// sweep of stale generations) leave alone a directory that belongs to another repository, which
// happens when two repository paths give one directory name ("/x/my-app" and "/x/my_app"); an index
// removal refuses an id that names no repository root.
#include <fstream>

#include "store/index_dirs.h"
#include "tests/e2e/api_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPending =
    R"({"status":"pending","message":"old index directory not fully removed yet; it will be reclaimed on next restart"})";

class IndexDirOwnershipTest : public ApiTest {
 protected:
  void SetUp() override {
    dash_ = (repos_.path() / "my-app").string();
    under_ = (repos_.path() / "my_app").string();
    fs::create_directories(dash_);
    fs::create_directories(under_);
    ASSERT_EQ(shared_dir(), store::index_generation_dir(data_dir(), under_, 0));
  }
  // Generation 0 of both keys.
  fs::path shared_dir() const { return store::index_generation_dir(data_dir(), dash_, 0); }
  // A fresh service state: no index directories, these settings.
  void reset(const json& repos, const json& generations) {
    proc_.reset();
    fs::remove_all(data_dir() / "rocksdb");
    json s = base_settings();
    s["repos"] = repos;
    s["repo_generations"] = generations;
    write_settings(s);
  }
  void make_shared_dir() {
    fs::create_directories(shared_dir());
    std::ofstream(shared_dir() / "marker") << "the index of my-app";
  }
  TempDir repos_;
  std::string dash_;
  std::string under_;
};

TEST_F(IndexDirOwnershipTest, RemovalLeavesTheDirectoryOfAnotherRepository) {
  struct Case {
    const char* name;
    std::vector<std::string> repos;
    bool open_dash;  // my-app's database is open (read through the index statistics)
    std::string body;
    const char* log;  // the line that says why, or nullptr
  } cases[] = {
      {"configured owner",
       {dash_, under_},
       false,
       kPending,
       "index directory not removed: it is the index directory of another repository"},
      {"configured and open",
       {dash_, under_},
       true,
       kPending,
       "index directory not removed: it is the index directory of another repository"},
      // A directory open for a key the settings do not hold cannot be reached through the binary
      // (no view opens an unconfigured repository's database); the store's own test covers it.
      {"nobody else's", {under_}, false, R"({"status":"ok"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.repos.empty() ? json::array() : json(c.repos), json::object());
    make_shared_dir();
    start();
    // The status seed opens the configured repository that holds the directory (and migrates its
    // new database); the removal comes after it, as a user's would.
    if (!c.repos.empty()) {
      ASSERT_TRUE(proc_->wait_for_stdout("migration v4\u2192v5 complete")) << proc_->out();
    }
    if (c.open_dash) {
      auto stats = api("GET", "/api/repos/" + repo_id_of(dash_) + "/index-stats");
      ASSERT_EQ(stats.status, 200) << stats.body;
    }
    auto r = api("DELETE", "/api/repos/" + repo_id_of(under_) + "/index");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    // my_app moves on to a directory of its own either way.
    EXPECT_EQ(read_settings()["repo_generations"], json({{under_, 1}}));
    const std::string out = proc_->out();
    if (c.log) {
      EXPECT_TRUE(fs::exists(shared_dir() / "marker"));
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_NE(out.find("owner=" + dash_), std::string::npos) << out;
      // my-app's index still answers.
      auto stats = api("GET", "/api/repos/" + repo_id_of(dash_) + "/index-stats");
      EXPECT_EQ(stats.status, 200) << stats.body;
    } else {
      EXPECT_FALSE(fs::exists(shared_dir()));
    }
  }
}

TEST_F(IndexDirOwnershipTest, StartUpSweepLeavesTheDirectoryOfAnotherRepository) {
  struct Case {
    const char* name;
    json repos;
    json generations;
    bool kept;
  } cases[] = {
      // my_app was removed from the list after an index removal; my-app lives in generation 0.
      {"removed key", {dash_}, {{under_, 1}}, true},
      {"both configured", {dash_, under_}, {{under_, 1}}, true},
      {"my-app moved on too", {dash_, under_}, {{dash_, 1}, {under_, 1}}, false},
      {"no other", {under_}, {{under_, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.repos, c.generations);
    make_shared_dir();
    start();
    const std::string out = proc_->out();
    EXPECT_EQ(fs::exists(shared_dir() / "marker"), c.kept);
    const bool refused =
        out.find("stale index generation not swept: it is the index directory of another repository") !=
        std::string::npos;
    EXPECT_EQ(refused, c.kept) << out;
    EXPECT_EQ(out.find("swept stale index generation") != std::string::npos, !c.kept) << out;
  }
}

// "Lw" is the id of "/", whose key is the empty text; others are relative or name no directory.
TEST_F(IndexDirOwnershipTest, RemovalRefusesAKeyThatIsNoRepositoryRoot) {
  reset(json::array({dash_}), json::object());
  start();
  const std::string before = read_settings_text();
  for (const std::string& id : {std::string("Lw"), repo_id_of("\\"), repo_id_of("//"), repo_id_of("app"),
                                repo_id_of("../x/app"), repo_id_of("/-"), repo_id_of("/7")}) {
    auto r = api("DELETE", "/api/repos/" + id + "/index");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, R"({"error":"invalid repo_id encoding"})") << id;
  }
  EXPECT_EQ(read_settings_text(), before) << "nothing recorded";
  // The repository's own removal still works.
  auto ok = api("DELETE", "/api/repos/" + repo_id_of(dash_) + "/index");
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  EXPECT_EQ(read_settings()["repo_generations"], json({{dash_, 1}}));
}

}  // namespace
}  // namespace orvane::testing
