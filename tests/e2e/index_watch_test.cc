// The real orvaned keeping its index equal to the tree while a user renames files, re-clones the
// repository, changes what the settings index, and loses access to the root: the file list and
// the call graph read through the API after each change.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "tests/e2e/run_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

class IndexWatchTest : public RunTest {
 protected:
  std::string base(const std::string& repo) const { return "/api/repos/" + repo_id_of(repo); }

  // The indexed files, relative to the root.
  std::set<std::string> files(const std::string& repo) {
    std::set<std::string> out;
    auto r = api("GET", base(repo) + "/files");
    if (r.status != 200) return out;
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& f : j["files"])
      out.insert(fs::path(f["path"].get<std::string>()).lexically_relative(repo));
    return out;
  }
  // The files the call graph's nodes lie in, relative to the root.
  std::set<std::string> graph_files(const std::string& repo) {
    std::set<std::string> out;
    auto r = api("GET", base(repo) + "/graph");
    if (r.status != 200) return out;
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& n : j["nodes"])
      out.insert(fs::path(n["file"].get<std::string>()).lexically_relative(repo));
    return out;
  }
  // Polls the file list until it equals `want` (generous bound); returns the last list read.
  std::set<std::string> wait_files(const std::string& repo, const std::set<std::string>& want) {
    const auto deadline = Clock::now() + seconds(60);
    std::set<std::string> got;
    for (;;) {
      got = files(repo);
      if (got == want || Clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool wait_embedded(const std::string& needle) {
    const auto deadline = Clock::now() + seconds(60);
    while (Clock::now() < deadline) {
      if (embedded_texts_with(needle) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void put_settings(const std::function<void(json&)>& edit) {
    json cfg = json::parse(api("GET", "/api/config").body);
    edit(cfg);
    const auto put = api("PUT", "/api/config", cfg.dump());
    ASSERT_EQ(put.status, 200) << put.body;
  }
  void index_first(const std::string& repo) {
    ASSERT_EQ(api("POST", base(repo) + "/index").status, 202);
    json st = wait_status(repo, [](const json& s) { return idle_with(s, kFixtureFiles); });
    ASSERT_TRUE(idle_with(st, kFixtureFiles)) << st.dump() << proc_->out();
  }
};

using Files = std::set<std::string>;

TEST_F(IndexWatchTest, RenamesAndAReplacedRootReachTheIndex) {
  const std::string repo = make_repo("app");
  write_settings(run_settings({repo}));
  start();
  index_first(repo);
  const fs::path root = repo;
  ASSERT_TRUE(graph_files(repo).contains("src/util.py")) << api("GET", base(repo) + "/graph").body;

  // A rename: the old path leaves the file list and the call graph.
  fs::rename(root / "src" / "util.py", root / "src" / "helpers.py");
  EXPECT_EQ(wait_files(repo, {"src/app.py", "src/helpers.py", "lib/calc.rs"}),
            (Files{"src/app.py", "src/helpers.py", "lib/calc.rs"}));
  EXPECT_FALSE(graph_files(repo).contains("src/util.py"));

  // A directory renamed.
  fs::rename(root / "lib", root / "core");
  EXPECT_EQ(wait_files(repo, {"src/app.py", "src/helpers.py", "core/calc.rs"}),
            (Files{"src/app.py", "src/helpers.py", "core/calc.rs"}));

  // The root deleted and cloned again: the new tree is indexed and watched.
  fs::remove_all(root);
  fs::create_directories(root / ".git");
  std::ofstream(root / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root / "main.py") << "def cloned_entry():\n    return 1\n";
  EXPECT_EQ(wait_files(repo, {"main.py"}), (Files{"main.py"})) << proc_->out();
  std::ofstream(root / "main.py", std::ios::app) << "\ndef after_reclone():\n    return 2\n";
  EXPECT_TRUE(wait_embedded("after_reclone")) << "an edit after the re-clone is seen\n" << proc_->out();
  std::ofstream(root / "extra.py") << "def extra_after_reclone():\n    return 3\n";
  EXPECT_EQ(wait_files(repo, {"main.py", "extra.py"}), (Files{"main.py", "extra.py"}));
}

TEST_F(IndexWatchTest, SettingsChangesOfWhatIsIndexedReachTheWatcherAndTheIndex) {
  const std::string repo = make_repo("app");
  const fs::path root = repo;
  std::ofstream(root / "src" / "widget.vue2") << "<template>widget</template>\n";
  write_settings(run_settings({repo}));
  start();
  index_first(repo);
  const Files fixture{"src/app.py", "src/util.py", "lib/calc.rs"};
  ASSERT_EQ(files(repo), fixture);

  // A custom extension: the file it allows enters at once, and its edits are watched.
  put_settings([](json& cfg) { cfg["custom_extensions"] = json::array({"vue2"}); });
  Files with_widget = fixture;
  with_widget.insert("src/widget.vue2");
  EXPECT_EQ(wait_files(repo, with_widget), with_widget) << proc_->out();
  std::ofstream(root / "src" / "widget.vue2", std::ios::app) << "<p>edited_widget</p>\n";
  EXPECT_TRUE(wait_embedded("edited_widget")) << proc_->out();

  // A never-indexed name: the file leaves, and its edits start nothing.
  put_settings([](json& cfg) { cfg["index_ignore_filenames"].push_back("util.py"); });
  Files without_util = with_widget;
  without_util.erase("src/util.py");
  EXPECT_EQ(wait_files(repo, without_util), without_util) << proc_->out();

  // The extension removed again: the file leaves.
  put_settings([](json& cfg) { cfg["custom_extensions"] = json::array(); });
  Files back = without_util;
  back.erase("src/widget.vue2");
  EXPECT_EQ(wait_files(repo, back), back) << proc_->out();
}

// A root that exists but cannot be opened fails the run as a missing one does, and keeps the
// index. Root passes every permission check, so as root the service runs in a user namespace of
// its own, where a directory of mode 000 cannot be opened.
TEST_F(IndexWatchTest, RootThatCannotBeOpenedFailsTheRun) {
  std::string wrapper;
  if (::geteuid() == 0) {
    if (std::system("unshare -U true > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "running as root without user namespaces: no way to make a directory unreadable";
    }
    // "unshare -U" then runs the binary (the fixture appends "exec '<binary>' args").
    wrapper = "exec unshare -U sh -c 'shift; exec \"$@\"' sh";
  }
  const std::string repo = make_repo("app");
  write_settings(run_settings({repo}));
  start({}, {}, wrapper);
  index_first(repo);
  const json before = status_of(repo);

  fs::permissions(repo, fs::perms::none);
  ASSERT_EQ(api("POST", base(repo) + "/index").status, 202);
  json st = wait_status(repo, [](const json& s) { return s["state"] == "error"; });
  fs::permissions(repo, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(st["state"], "error") << st.dump() << proc_->out();
  ASSERT_TRUE(st["error"].is_string()) << st.dump();
  EXPECT_NE(st["error"].get<std::string>().find("repository root not accessible"), std::string::npos)
      << st.dump();
  EXPECT_EQ(st["last_indexed_at"], before["last_indexed_at"]);
  EXPECT_EQ(files(repo), (Files{"src/app.py", "src/util.py", "lib/calc.rs"})) << "nothing was deleted";

  // Readable again: the next run succeeds with the whole tree.
  ASSERT_EQ(api("POST", base(repo) + "/index").status, 202);
  st = wait_status(repo, [](const json& s) { return idle_with(s, kFixtureFiles); });
  EXPECT_TRUE(idle_with(st, kFixtureFiles)) << st.dump();
}

}  // namespace
}  // namespace orvane::testing
