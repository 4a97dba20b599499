#include "indexing/seeding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base.h"
#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/temp_dir.h"

namespace orvane::indexing {
namespace {

using platform::Task;
using namespace std::chrono;

class SeedingTest : public platform::testing::RuntimeTest {
 protected:
  std::string repo_dir(const std::string& name) {
    auto p = dir_.path() / "repos" / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  // An index of `files` file_meta rows and, when given, a "last_indexed_at" value.
  Task<void> make_index(std::string key, int files, std::optional<std::string> last, std::uint32_t gen = 0) {
    auto opening = store::get_or_open_db(dbs_, data_dir(), key, gen);
    auto db = co_await std::move(opening);
    CO_ASSERT_TRUE(db.has_value());
    for (int i = 0; i < files; ++i) {
      store::FileMeta meta{key + "/f" + std::to_string(i) + ".go", 1, 2, key, 1, 1};
      auto up = store::upsert_file_meta(*db, std::move(meta));
      CO_ASSERT_TRUE((co_await std::move(up)).has_value());
    }
    if (last) {
      auto set = store::set_index_meta(*db, store::META_LAST_INDEXED_AT, *last);
      CO_ASSERT_TRUE((co_await std::move(set)).has_value());
    }
  }
  std::filesystem::path data_dir() { return dir_.path() / "data"; }

  store::testing::TempDir dir_;
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
};

TEST_F(SeedingTest, SeedsCountsAndTimesOfExistingIndexes) {
  const time::UtcTime t = sys_days{2025y / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    const char* name;
    int files;
    std::optional<std::string> last;
    std::optional<IndexState> running;  // a status a run has set before the task reaches it
    RepoStatus expected;
  } cases[] = {
      {"numeric offset", 120, "2025-01-02T03:04:05+00:00", {}, {IndexState::Idle, 120, 0, t, {}}},
      {"letter Z", 2, "2025-01-02T03:04:05Z", {}, {IndexState::Idle, 2, 0, t, {}}},
      {"bad time", 1, "yesterday", {}, {IndexState::Idle, 1, 0, {}, {}}},
      {"no time", 4, std::nullopt, {}, {IndexState::Idle, 4, 0, {}, {}}},
      {"no files", 0, "2025-01-02T03:04:05Z", {}, RepoStatus{}},
      {"already indexing",
       5,
       "2025-01-02T03:04:05Z",
       IndexState::Indexing,
       {IndexState::Indexing, 0, 0, {}, {}}},
  };
  std::vector<std::string> repos;
  // The first repository's database cannot be opened: a file stands where its directory goes.
  const std::string broken = repo_dir("broken");
  std::filesystem::create_directories(data_dir());
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::uint32_t> gens;
  std::shared_ptr<IndexEngine> engine;
  run([&]() -> Task<void> {
    int i = 0;
    for (const auto& c : cases) {
      const std::string key = repo_dir("r" + std::to_string(i));
      // Odd repositories live in generation 3: the task must open that one.
      const std::uint32_t gen = i % 2 ? 3 : 0;
      if (gen) gens[key] = gen;
      co_await make_index(key, c.files, c.last, gen);
      keys.push_back(key);
      ++i;
    }
    // The generations are read from the live settings; the list of repositories is the task's.
    config::Settings settings = config::default_settings();
    settings.repo_generations = gens;
    auto creating = IndexEngine::create(data_dir(), dir_.path() / "cache", settings, dbs_,
                                        std::make_shared<SharedSettings>(settings));
    engine = co_await std::move(creating);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!cases[k].running) continue;
      auto table = co_await engine->statuses->write();
      (*table)[keys[k]].state = *cases[k].running;
    }
  }());
  // Handles are dropped so the task opens the databases again, as after a restart.
  run([&]() -> Task<void> {
    auto handles = co_await dbs_->write();
    handles->clear();
  }());
  {
    // A file where the broken repository's index directory goes.
    const auto d = store::index_generation_dir(data_dir(), broken, 0);
    std::filesystem::create_directories(d.parent_path());
    std::ofstream(d) << "not a database";
  }
  repos.push_back(broken);
  for (const auto& k : keys) repos.push_back(k + "/");  // the task normalises the paths
  log::ScopedCapture capture;
  run(seed_repo_statuses(engine, repos));
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("failed to open DB for status seed; skipping repo"), std::string::npos) << logged;
  run([&]() -> Task<void> {
    auto table = co_await engine->statuses->read();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto it = table->find(keys[i]);
      if (cases[i].files == 0 && !cases[i].running) {
        EXPECT_TRUE(it == table->end() || it->second == RepoStatus{});
        continue;
      }
      CO_ASSERT_TRUE(it != table->end());
      EXPECT_EQ(it->second, cases[i].expected);
    }
    EXPECT_FALSE(table->contains(broken));
  }());
}

}  // namespace
}  // namespace orvane::indexing
