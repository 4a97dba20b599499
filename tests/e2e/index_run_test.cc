// The real orvaned indexing a real repository through the fake embedding service: the first run,
// the watcher turning saves into incremental runs, a repository added while the service runs,
// and the status a restart seeds from the index on disk.
#include <cstdio>

#include "tests/e2e/run_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

double ms_between(RunTest::Clock::time_point a, RunTest::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The `nth` (1-based) event of this type, or null.
json nth_of(const std::vector<json>& events, const std::string& type, std::size_t nth) {
  std::size_t seen = 0;
  for (const auto& e : events) {
    if (e.is_object() && e.value("type", "") == type && ++seen == nth) return e;
  }
  return nullptr;
}

class IndexRunTest : public RunTest {
 protected:
  // One change made on disk and what the run it causes must show.
  struct Step {
    std::string what;
    std::function<void()> act;
    int files_after;       // indexed files once the run is done
    int run_files;         // "total_files" of its "started" event: the changed files only
    std::string new_text;  // a text the run must send for embedding ("" for none)
  };

  // Applies each step and waits for the watcher's run of it: one "started" (not a rebuild, only
  // the changed files) and one "completed" per step, within a generous bound; prints the latency.
  void run_steps(const std::string& repo, const EventStream& stream, const std::vector<Step>& steps) {
    std::string last = status_of(repo)["last_indexed_at"].get<std::string>();
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      const std::size_t started_before = count_type(stream.events(), "started");
      const std::size_t completed_before = count_type(stream.events(), "completed");
      const auto saved = Clock::now();
      step.act();
      const bool ran = stream.wait_for_type("completed", completed_before + 1, std::chrono::seconds(20));
      const auto msgs = stream.messages();
      ASSERT_TRUE(ran) << "no run within 20 s of the change\n" << proc_->out();
      Clock::time_point run_start{};
      std::size_t started_seen = 0;
      for (const auto& m : msgs) {
        if (m.event.value("type", "") == "started" && ++started_seen == started_before + 1) run_start = m.at;
      }
      const auto events = stream.events();
      const json started = nth_of(events, "started", started_before + 1);
      const json completed = nth_of(events, "completed", completed_before + 1);
      ASSERT_TRUE(started.is_object());
      std::printf("[ %s ] save to run start %.0f ms, to run end %.0f ms\n", step.what.c_str(),
                  ms_between(saved, run_start), ms_between(saved, msgs.back().at));
      EXPECT_EQ(started["is_rebuild"], false);
      EXPECT_EQ(started["total_files"], step.run_files) << "an incremental run does only the changed files";
      EXPECT_EQ(completed["indexed_files"], step.files_after);
      EXPECT_EQ(count_type(events, "started"), started_before + 1) << "one run per change";
      if (!step.new_text.empty()) {
        EXPECT_GT(embedded_texts_with(step.new_text), 0u);
      }
      const json st = wait_status(repo, [&](const json& s) { return idle_with(s, step.files_after); });
      EXPECT_TRUE(idle_with(st, step.files_after)) << st.dump();
      EXPECT_NE(st["last_indexed_at"], last) << "each run records its own time";
      last = st["last_indexed_at"].get<std::string>();
    }
  }
};

TEST_F(IndexRunTest, IndexesFollowsSavesAndSeedsTheCountAfterRestart) {
  const std::string repo = make_repo("app");
  write_settings(run_settings({repo}));
  start();
  EventStream stream(port_, repo_id_of(repo));
  ASSERT_TRUE(stream.ok());

  // A registered repository is indexed on request: every source file, nothing under .git, no
  // binary file.
  ASSERT_EQ(api("POST", "/api/repos/" + repo_id_of(repo) + "/index").status, 202);
  json st = wait_status(repo, [](const json& s) { return idle_with(s, kFixtureFiles); });
  ASSERT_TRUE(idle_with(st, kFixtureFiles)) << st.dump() << proc_->out();
  EXPECT_EQ(st["total_files"], kFixtureFiles);
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_GT(embedded_texts_with("def greet"), 0u);
  EXPECT_GT(embedded_texts_with("pub fn mul"), 0u);
  EXPECT_EQ(embedded_texts_with("refs/heads"), 0u);
  ASSERT_TRUE(stream.wait_for_type("completed"));
  EXPECT_EQ(nth_of(stream.events(), "started", 1)["total_files"], kFixtureFiles);

  const fs::path root = repo;
  run_steps(repo, stream,
            {
                {"edit",
                 [&] {
                   std::ofstream(root / "src" / "util.py", std::ios::app)
                       << "\ndef sub_values(a, b):\n    return a - b\n";
                 },
                 3, 1, "sub_values"},
                {"atomic save",
                 [&] {
                   std::ofstream(root / "src" / "app.py.swp")
                       << "def farewell(name):\n    return 'bye ' + name\n";
                   fs::rename(root / "src" / "app.py.swp", root / "src" / "app.py");
                 },
                 3, 1, "def farewell"},
                {"new file",
                 [&] { std::ofstream(root / "src" / "extra.py") << "def extra_helper():\n    return 7\n"; },
                 4, 1, "extra_helper"},
                {"deleted file", [&] { fs::remove(root / "lib" / "calc.rs"); }, 3, 0, ""},
            });
  const json before = status_of(repo);

  // After a restart the status shows the index on disk before any run: the count and the time of
  // the last run, with no run counted yet.
  proc_.reset();
  start();
  const auto listening = Clock::now();
  st = wait_status(repo, [](const json& s) { return s["indexed_files"] == 3; });
  std::printf("[ restart ] seeded status %.0f ms after the listening line\n",
              ms_between(listening, Clock::now()));
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["indexed_files"], 3) << st.dump();
  EXPECT_EQ(st["total_files"], 0);
  EXPECT_EQ(st["last_indexed_at"], before["last_indexed_at"]);
  EXPECT_TRUE(st["error"].is_null());
}

// A repository added through the settings while the service runs is indexed at once and watched
// from then on, like one configured at start-up.
// A repository registered by hand that holds the settings file (here the settings folder's
// parent, with the data directory elsewhere) is indexed without it: its API key is never sent for
// embedding; the file beside it is indexed.
TEST_F(IndexRunTest, RepositoryHoldingTheSettingsFileNeverIndexesIt) {
  const fs::path holder = settings_file().parent_path().parent_path();
  fs::create_directories(holder);
  std::ofstream(holder / "tools.py") << "def tool():\n    return 7\n";
  write_settings(run_settings({holder.string()}));
  start({"--data-dir", (repos_.path() / "data").string()});
  ASSERT_EQ(api("POST", "/api/repos/" + repo_id_of(holder.string()) + "/index").status, 202);
  const json st = wait_status(holder.string(), [](const json& s) { return idle_with(s, 1); });
  ASSERT_TRUE(idle_with(st, 1)) << st.dump() << proc_->out();
  EXPECT_GT(embedded_texts_with("def tool"), 0u);
  EXPECT_EQ(embedded_texts_with("pa-e2e-key"), 0u);
  auto files = api("GET", "/api/repos/" + repo_id_of(holder.string()) + "/files");
  EXPECT_EQ(files.status, 200);
  EXPECT_EQ(files.body.find("settings.json"), std::string::npos) << files.body;
  EXPECT_NE(files.body.find("tools.py"), std::string::npos) << files.body;
}

TEST_F(IndexRunTest, RepositoryAddedWhileRunningIsIndexedAndWatched) {
  write_settings(run_settings({}));
  start();
  const std::string repo = make_repo("late");
  EventStream stream(port_, repo_id_of(repo));
  ASSERT_TRUE(stream.ok());
  json cfg = json::parse(api("GET", "/api/config").body);
  cfg["repos"].push_back(repo);
  const auto put = api("PUT", "/api/config", cfg.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json st = wait_status(repo, [](const json& s) { return idle_with(s, kFixtureFiles); });
  ASSERT_TRUE(idle_with(st, kFixtureFiles)) << st.dump() << proc_->out();
  ASSERT_TRUE(stream.wait_for_type("completed"));

  const fs::path root = repo;
  run_steps(repo, stream,
            {{"edit after adding",
              [&] {
                std::ofstream(root / "lib" / "calc.rs", std::ios::app)
                    << "pub fn twice(a: i64) -> i64 {\n    a * 2\n}\n";
              },
              3, 1, "pub fn twice"}});
}

// Changes the index never holds (under .git, in node_modules, a file type it does not index)
// start no run.
TEST_F(IndexRunTest, ChangesOutsideTheIndexStartNoRun) {
  const std::string repo = make_repo("quiet");
  write_settings(run_settings({repo}));
  start();
  EventStream stream(port_, repo_id_of(repo));
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(api("POST", "/api/repos/" + repo_id_of(repo) + "/index").status, 202);
  ASSERT_TRUE(stream.wait_for_type("completed")) << proc_->out();
  const fs::path root = repo;
  fs::create_directories(root / "node_modules" / "left");
  std::this_thread::sleep_for(milliseconds(200));
  std::ofstream(root / ".git" / "ORIG_HEAD") << "0123456789abcdef\n";
  std::ofstream(root / "node_modules" / "left" / "index.js") << "module.exports = 1;\n";
  std::ofstream(root / "notes.bin", std::ios::app) << std::string("\4\5", 2);
  // Twice the debounce and more: a batch would have arrived by now.
  std::this_thread::sleep_for(milliseconds(8000));
  EXPECT_EQ(count_type(stream.events(), "started"), 1u) << json(stream.events()).dump();
  // A real change after them is still seen, alone.
  std::ofstream(root / "src" / "util.py", std::ios::app) << "\ndef later():\n    return 0\n";
  ASSERT_TRUE(stream.wait_for_type("completed", 2, std::chrono::seconds(20))) << proc_->out();
  EXPECT_EQ(nth_of(stream.events(), "started", 2)["total_files"], 1);
}

// An index run asked for while the watcher still holds back the same changes: the run indexes
// them and stores their stamps, so the watcher's own run of that batch finds nothing new, as a
// walk would. Its "completed" comes without a "started".
TEST_F(IndexRunTest, TheWatchersRunAfterARunOfTheSameChangesIndexesNothingAgain) {
  const std::string repo = make_repo("twice");
  write_settings(run_settings({repo}));
  start();
  EventStream stream(port_, repo_id_of(repo));
  ASSERT_TRUE(stream.ok());
  const std::string index = "/api/repos/" + repo_id_of(repo) + "/index";
  ASSERT_EQ(api("POST", index).status, 202);
  ASSERT_TRUE(stream.wait_for_type("completed")) << proc_->out();
  const fs::path root = repo;
  struct Change {
    std::string what;
    std::function<void()> act;
  };
  const std::vector<Change> changes = {
      {"a touch (a new modification time, the same bytes)",
       [&] {
         const fs::path p = root / "src" / "util.py";
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(100));
       }},
      {"an edit",
       [&] {
         std::ofstream(root / "lib" / "calc.rs", std::ios::app) << "pub fn edited() -> i64 {\n    1\n}\n";
       }},
      {"a touch and an edit",
       [&] {
         const fs::path p = root / "src" / "util.py";
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(100));
         std::ofstream(root / "src" / "app.py", std::ios::app) << "\ndef appended():\n    return 2\n";
       }},
  };
  const std::vector<int> changed = {1, 1, 2};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].what);
    const std::size_t started = count_type(stream.events(), "started");
    const std::size_t completed = count_type(stream.events(), "completed");
    changes[i].act();
    ASSERT_EQ(api("POST", index).status, 202);
    ASSERT_TRUE(stream.wait_for_type("completed", completed + 1)) << proc_->out();
    const json asked = nth_of(stream.events(), "started", started + 1);
    ASSERT_TRUE(asked.is_object()) << json(stream.events()).dump();
    EXPECT_EQ(asked["total_files"], changed[i]);
    // The watcher's batch follows once the debounce has passed.
    ASSERT_TRUE(stream.wait_for_type("completed", completed + 2, std::chrono::seconds(20)))
        << "no watcher run\n"
        << proc_->out();
    EXPECT_EQ(count_type(stream.events(), "started"), started + 1) << json(stream.events()).dump();
    EXPECT_EQ(nth_of(stream.events(), "completed", completed + 2)["indexed_files"], kFixtureFiles);
  }
}

// A file changed again while the run asked for is in its embedding stage, after the run read it:
// the run stores the stamp of what it read, and the watcher's run indexes the later content.
TEST_F(IndexRunTest, AFileChangedDuringARunIsIndexedAgainByTheWatchersRun) {
  const std::string repo = make_repo("during");
  write_settings(run_settings({repo}));
  start();
  EventStream stream(port_, repo_id_of(repo));
  ASSERT_TRUE(stream.ok());
  const std::string index = "/api/repos/" + repo_id_of(repo) + "/index";
  ASSERT_EQ(api("POST", index).status, 202);
  ASSERT_TRUE(stream.wait_for_type("completed")) << proc_->out();
  const fs::path util = fs::path(repo) / "src" / "util.py";
  voyage_.set_delay(milliseconds(2000));
  std::ofstream(util, std::ios::app) << "\ndef first_edit():\n    return 1\n";
  ASSERT_EQ(api("POST", index).status, 202);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (embedded_texts_with("first_edit") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GT(embedded_texts_with("first_edit"), 0u) << proc_->out();
  std::ofstream(util, std::ios::app) << "\ndef second_edit():\n    return 2\n";
  ASSERT_TRUE(stream.wait_for_type("completed", 2)) << proc_->out();
  ASSERT_TRUE(stream.wait_for_type("completed", 3, std::chrono::seconds(30))) << proc_->out();
  const json watched = nth_of(stream.events(), "started", 3);
  ASSERT_TRUE(watched.is_object()) << json(stream.events()).dump();
  EXPECT_EQ(watched["total_files"], 1);
  EXPECT_GT(embedded_texts_with("second_edit"), 0u) << proc_->out();
}

}  // namespace
}  // namespace orvane::testing
