// The real watcher and the real index worker over a repository's life: renames, files turned into
// links, FIFOs or directories, directories moved in, out and away, ignore-file edits, settings
// changes of what is indexed, and the root replaced as a re-clone does. After each step the index
// must come to hold exactly what a walk of the tree lists, with the sizes on disk, and no row of
// any table may name a file it does not hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/base.h"
#include "indexing/walker.h"
#include "indexing/watcher.h"
#include "indexing/worker.h"
#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::indexing {
namespace {

namespace fs = std::filesystem;
using platform::Task;
using namespace std::chrono_literals;

// Makes missing parent directories first, so one call can build a whole path: the steps below use
// it to turn lib/d.py into a directory and to bring back a deleted root. The temporary stream
// closes at the end of the statement, so the content is written out before the next line runs.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Makes the file longer, which matters because the index and the tree are compared by path and
// size, not by content.
void append(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::app) << content;
}

// path -> size.
using Files = std::map<std::string, std::int64_t>;

class WatcherRunTest : public platform::testing::RuntimeTest {
 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("orvaned=warn"), false);
    write(root_ / ".git" / "HEAD", "ref: refs/heads/main\n");
    write(root_ / ".gitignore", "gen/\n");
    write(root_ / "src" / "a.py", "def helper():\n    return 1\n");
    write(root_ / "src" / "b.py", "from a import helper\n\ndef main():\n    return helper()\n");
    write(root_ / "src" / "c.py", "def c_fn():\n    return helper()\n");
    write(root_ / "lib" / "d.py", "def d_fn():\n    return 4\n");
    write(root_ / "lib" / "e.py", "def e_fn():\n    return helper()\n");
    write(root_ / "gen" / "g.py", "def gen_fn():\n    return helper()\n");
    write(root_ / "widget.vue2", "<template>widget</template>\n");
    // Lies beside the root, not below it, so the watcher sees nothing here until a step renames
    // the directory into the repository.
    write(outside_ / "pkg" / "m.py", "def moved_in():\n    return helper()\n");
    settings_ = config::default_settings();
    settings_.repos = {key_};
    settings_.embedding.api_keys = {"key-1"};
    // Embedding requests go to the in-process fake, so the test needs no network.
    settings_.embedding.voyage_base_url = fake_.base_url() + "/v1/";
    settings_.embedding.embed_concurrency = 1;
  }
  void TearDown() override {
    // The migration for this key is stopped before the map lets go of its database handles.
    run([key = key_]() -> Task<void> { co_await store::stop_schema_migration(key); }());
    dbs_->try_write().value()->clear();
  }

  // What a walk of the tree lists, with the sizes on disk.
  Files truth() const {
    Files out;
    // Walks with the test's own settings_, so a settings step changes the expected files as soon
    // as it has edited that copy. A failed walk yields an empty map.
    auto walked = walk_repo(key_, settings_.custom_extensions, index_ignore_filenames(settings_), {});
    if (!walked) return out;
    for (const auto& p : *walked) {
      struct stat st {};
      // A file that disappears between the walk and this call is left out.
      if (::stat(p.c_str(), &st) == 0) out[p] = st.st_size;
    }
    return out;
  }

  // The index's files, and the files that rows of the other tables name but the index lacks.
  struct Indexed {
    Files files;
    std::set<std::string> dangling;
  };
  Indexed indexed() {
    Indexed out;
    if (!db_) return out;
    // The file rows and the other tables are read by separate calls, so a run writing in between
    // can show a passing mismatch; settle() tries again.
    auto rows = store::blocking::get_all_file_meta(*db_, key_);
    if (!rows) return out;
    for (const auto& r : *rows) out.files[r.path] = r.size;
    const std::pair<const char*, std::vector<const char*>> tables[] = {
        {"symbol", {"file"}}, {"chunk", {"file"}}, {"calls", {"in_file", "out_file"}}};
    for (const auto& [table, fields] : tables) {
      auto st = (*db_).scan(table, [&](store::engine::Record&& r) {
        for (const auto& [name, value] : r.fields) {
          for (const char* f : fields) {
            if (name != f) continue;
            const std::string* file = value.get_if<std::string>();
            // A field that is present but holds no string counts as dangling too. One calls row
            // can add two entries, as both of its file fields are checked.
            if (file == nullptr || !out.files.contains(*file)) {
              out.dangling.insert(std::string(table) + "." + name + " " + value.render());
            }
          }
        }
        return true;
      });
      EXPECT_TRUE(st) << st.error().full();
    }
    return out;
  }

  // Waits (generously) until the index equals the walk of the tree; returns the last difference.
  std::string settle() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string diff;
    for (;;) {
      const Files want = truth();
      const Indexed got = indexed();
      // After a.py is renamed to renamed.py, an index that has not caught up gives one "stale"
      // line for the old path and one "missing" line for the new.
      if (got.files == want && got.dangling.empty()) return "";
      diff.clear();
      for (const auto& [p, s] : got.files) {
        auto it = want.find(p);
        if (it == want.end())
          diff += "  stale:   " + p + "\n";
        else if (it->second != s)
          diff += "  old size: " + p + "\n";
      }
      for (const auto& [p, s] : want) {
        if (!got.files.contains(p)) diff += "  missing: " + p + "\n";
      }
      for (const auto& d : got.dangling) diff += "  dangling: " + d + "\n";
      // Checked after the comparison, so at least one full comparison is made however slow the
      // reads are.
      if (std::chrono::steady_clock::now() > deadline) return diff;
      // Blocks the test's own thread outside run(), so the engine's tasks have to make progress on
      // other threads.
      std::this_thread::sleep_for(50ms);
    }
  }

  // What the settings handler does after a change of what is indexed.
  void change_settings(const std::function<void(config::Settings&)>& edit) {
    // Comes first because truth() reads this copy, and the block below publishes the same value to
    // the engine.
    edit(settings_);
    run([&]() -> Task<void> {
      {
        // The inner scope ends the write access before the calls below are awaited.
        auto live = co_await engine_->settings->write();
        *live = settings_;
      }
      // Filters are rebuilt before the step ends; otherwise the next step's edit of widget.vue2
      // could still be judged by the old extension list and dropped.
      auto refiltering = engine_->refilter_watchers(settings_);
      co_await std::move(refiltering);
      // A settings change touches no file in the tree, so the watcher has nothing to report and
      // the run must be asked for.
      auto sending = engine_->trigger_index(key_);
      EXPECT_TRUE(co_await std::move(sending));
    }());
  }

  // Declared first: the paths below are built from it, and it is destroyed last, after the engine
  // and the database handle are released.
  store::testing::TempDir dir_;
  fs::path root_ = dir_.path() / "repo";
  fs::path outside_ = dir_.path() / "outside";
  std::string key_ = repo_key::normalize_repo_path(root_.string());
  // Kept outside the root, so the index's own writes raise no events in the watched tree.
  fs::path data_dir_ = dir_.path() / "data";
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
  fakes::FakeVoyage fake_;
  config::Settings settings_;
  std::shared_ptr<IndexEngine> engine_;
  store::DbHandle db_;
};

TEST_F(WatcherRunTest, EveryStepLeavesTheIndexEqualToTheTree) {
  WatchTiming timing;
  // With these values a batch leaves on the first tick at least 200 ms after the last event, or
  // once the oldest change has waited 4 x 200 = 800 ms in a tree that stays busy.
  timing.debounce = 200ms;
  timing.tick = 50ms;
  run([&]() -> Task<void> {
    auto creating = IndexEngine::create(data_dir_, dir_.path() / "cache", settings_, dbs_,
                                        std::make_shared<SharedSettings>(settings_));
    engine_ = co_await std::move(creating);
    start_engine_tasks(engine_, settings_, ex(), timing);
    co_await platform::sleep_for(200ms);  // the watcher is set up
    auto sending = engine_->trigger_index(key_);
    EXPECT_TRUE(co_await std::move(sending));
    // Waits at most about 600 x 50 ms = 30 s and does not fail by itself; settle() below decides
    // whether the first run was right.
    for (int i = 0; i < 600; ++i) {
      auto reading = engine_->repo_status(key_);
      auto st = co_await std::move(reading);
      if (st && st->last_indexed_at) break;
      co_await platform::sleep_for(50ms);
    }
    // Goes through the same handle map the engine was given.
    auto opening = store::get_or_open_db(dbs_, data_dir_, key_, 0);
    auto db = co_await std::move(opening);
    CO_ASSERT_TRUE(db.has_value());
    db_ = *db;
  }());
  // A failed check inside the coroutine ends only the coroutine, so the test itself stops here
  // when db_ was not set.
  ASSERT_TRUE(db_);
  ASSERT_EQ(settle(), "") << "first run";
  // The five are a.py, b.py, c.py, d.py and e.py; gen/ is ignored and vue2 is not yet an indexed
  // extension. Without this count, two empty maps would also pass as equal.
  ASSERT_EQ(indexed().files.size(), 5u);

  struct Step {
    std::string name;
    std::function<void()> act;
  };
  const fs::path r = root_;
  // Order matters, as each step starts from the tree and settings the one before left: lib becomes
  // pkg2, which is later deleted. By the time the custom extension is removed again, src/ and g.py
  // are excluded as well, so the index must become empty.
  const std::vector<Step> steps = {
      {"rename a file", [&] { fs::rename(r / "src/a.py", r / "src/renamed.py"); }},
      {"rename onto an existing file", [&] { fs::rename(r / "src/renamed.py", r / "src/c.py"); }},
      {"a file replaced by a link",
       [&] {
         fs::remove(r / "src/b.py");
         // When both actions fall in one window, b.py was not created first and still exists, so
         // it settles as Modify, not Remove; the index must drop it all the same.
         fs::create_symlink("c.py", r / "src/b.py");
       }},
      {"a file replaced by a FIFO",
       [&] {
         fs::remove(r / "lib/e.py");
         // A plain open of a FIFO for reading blocks until a writer comes, so indexing must not
         // try to read this path.
         ASSERT_EQ(::mkfifo((r / "lib/e.py").c_str(), 0644), 0);
       }},
      {"a file replaced by a directory",
       [&] {
         fs::remove(r / "lib/d.py");
         write(r / "lib/d.py/inner.py", "def inner():\n    return 9\n");
       }},
      {"a directory renamed", [&] { fs::rename(r / "lib", r / "pkg2"); }},
      {"a directory moved in from outside the root", [&] { fs::rename(outside_ / "pkg", r / "pkg"); }},
      {"a directory moved out of the root", [&] { fs::rename(r / "pkg", outside_ / "back"); }},
      {"a directory deleted", [&] { fs::remove_all(r / "pkg2"); }},
      {"a rule removed from the root's .gitignore", [&] { write(r / ".gitignore", "# nothing\n"); }},
      {"an edit of a file the old rule rejected",
       [&] { append(r / "gen/g.py", "\ndef more():\n    return 2\n"); }},
      {"a rule added to the root's .gitignore", [&] { write(r / ".gitignore", "src/\n"); }},
      {"a custom extension added through the settings",
       [&] { change_settings([](config::Settings& s) { s.custom_extensions.push_back("vue2"); }); }},
      {"an edit of a file the new extension allows",
       [&] { append(r / "widget.vue2", "<script>more</script>\n"); }},
      {"a never-indexed file name added through the settings",
       [&] { change_settings([](config::Settings& s) { s.index_ignore_filenames.push_back("g.py"); }); }},
      {"the custom extension removed again",
       [&] { change_settings([](config::Settings& s) { s.custom_extensions.clear(); }); }},
      {"the root replaced, as a re-clone does",
       [&] {
         // The old .gitignore goes with the tree and its src/ rule with it, while the settings
         // stay. Re-arming records no existing files as created, so files written before it are
         // found only by the walk of the plain trigger.
         fs::remove_all(r);
         write(r / ".git" / "HEAD", "ref: refs/heads/main\n");
         write(r / "fresh" / "x.py", "def fresh_x():\n    return fresh_y()\n");
         write(r / "fresh" / "y.py", "def fresh_y():\n    return 1\n");
       }},
      {"an edit after the re-clone", [&] { append(r / "fresh/x.py", "\ndef later():\n    return 3\n"); }},
      {"a file added after the re-clone", [&] { write(r / "fresh/z.py", "def fresh_z():\n    return 0\n"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Files before = truth();
    step.act();
    // An unchanged walk would let settle() return at once and prove nothing. Sizes count too:
    // renaming onto c.py keeps that path but takes it from 32 to 27 bytes.
    ASSERT_NE(truth(), before) << "the step changes what the walk lists";
    const std::string diff = settle();
    // Does not stop the test, so the later steps still run after a difference.
    EXPECT_EQ(diff, "") << "the index differs from the tree after: " << step.name;
  }
}

}  // namespace
}  // namespace orvane::indexing
