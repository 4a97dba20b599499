/*
 * Checks where index directories are placed, which of them may be deleted, what the sweep leaves
 * alone and how removal retries. Layout, delay and table tests work on made-up paths and numbers,
 * while sweep and link tests build real trees with `touch` and look at what survives. Removal
 * tests run the coroutine on a runtime through a fixture whose hooks record each delay and count
 * each delete, so the real schedule is never waited for. Tests that read the log turn capture on
 * before the call under test and take the text before turning it off.
 */
#include "store/index_dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base.h"
#include "platform/runtime_test_util.h"
#include "store/db.h"
#include "store/engine/database.h"
#include "store/migrations.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using platform::Task;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void touch(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "CURRENT") << "x";
}

// The drive colon and each backslash become one underscore, so "c:\work\repo" gives
// "c__work_repo", while the leading slash of "/home/me/repo" leaves nothing behind.
TEST(IndexGenerationDir, Layout) {
  EXPECT_EQ(index_generation_dir("/data", "c:\\work\\repo", 0), fs::path("/data/rocksdb/c__work_repo"));
  EXPECT_EQ(index_generation_dir("/data", "c:\\work\\repo", 3), fs::path("/data/rocksdb/3/c__work_repo"));
  EXPECT_EQ(index_generation_dir("/data", "/home/me/repo", 12), fs::path("/data/rocksdb/12/home_me_repo"));
  EXPECT_TRUE(checked_index_dir("/data", "/home/me/repo", 1));
  // The key "/" leaves no name, so its path would be the "rocksdb" folder with every repository in
  // it; "/7" would give "rocksdb/7", the folder of generation 7.
  EXPECT_FALSE(checked_index_dir("/data", "/", 0));
  EXPECT_FALSE(checked_index_dir("/data", "/7", 0));
}

// Attempt 0 gives min(0, 1800) + 200 = 200 and attempt 8 gives 1600 + 200 = 1800; from attempt 9
// on the cap holds at 2000. For attempt 4000000000 the product does not fit in 32 bits, and the
// result must still be the cap.
TEST(RetryDelay, Schedule) {
  const std::chrono::milliseconds want[] = {200ms,  400ms,  600ms,  800ms,  1000ms, 1200ms,
                                            1400ms, 1600ms, 1800ms, 2000ms, 2000ms};
  for (std::uint32_t a = 0; a < std::size(want); ++a) EXPECT_EQ(retry_delay(a), want[a]) << a;
  EXPECT_EQ(retry_delay(19), 2000ms);
  EXPECT_EQ(retry_delay(4000000000u), 2000ms);
}

// Paths are judged after normalising: "x/../repo" counts as "repo", while "repo/.." collapses to
// the "rocksdb" folder. "my-app" fails because a sanitised name has an underscore there, and "0"
// because generation 0 has no folder of its own. The test creates none of these directories, so
// acceptance does not depend on their existence.
TEST(RemovableIndexDir, Table) {
  struct Case {
    const char* dir;
    bool ok;
  } cases[] = {
      {"/d/rocksdb/home_me_repo", true},
      {"/d/rocksdb/home_me_repo/", true},
      {"/d/rocksdb/3/home_me_repo", true},
      {"/d/rocksdb", false},
      {"/d/rocksdb/3", false},
      {"/d/rocksdb/03/repo", false},
      {"/d/rocksdb/0/repo", false},
      {"/d/other/repo", false},
      {"/d/rocksdb/a/b", false},
      {"/d/rocksdb/repo/..", false},
      {"/d/rocksdb/x/../repo", true},
      {"/d/rocksdb/my-app", false},
      {"/e/rocksdb/home_me_repo", false},
      {"/d/x/rocksdb/home_me_repo", false},
      {"/rocksdb/3/home_me_repo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_removable_index_dir("/d", c.dir), c.ok) << c.dir;
}

TEST(RemovableIndexDir, LinksLeadingOutOfTheDataDirectoryAreRefused) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  touch(elsewhere / "rocksdb" / "repo");
  touch(data / "rocksdb" / "2" / "repo");
  // With generation folder 7 a link, "rocksdb/7/repo" has the right shape but its files lie in the
  // other tree, so deleting it would empty a directory outside the data directory.
  fs::create_directory_symlink(elsewhere / "rocksdb", data / "rocksdb" / "7");
  // Here the parent is genuine and the name valid, so only the check of the last component itself
  // can refuse it.
  fs::create_directory_symlink(elsewhere / "rocksdb" / "repo", data / "rocksdb" / "linked");
  EXPECT_TRUE(is_removable_index_dir(data, data / "rocksdb" / "2" / "repo"));
  EXPECT_FALSE(is_removable_index_dir(data, data / "rocksdb" / "7" / "repo"));
  EXPECT_FALSE(is_removable_index_dir(data, data / "rocksdb" / "linked"));
  // Lexically inside some "rocksdb" folder, but not the data directory's.
  EXPECT_FALSE(is_removable_index_dir(data, elsewhere / "rocksdb" / "repo"));
}

TEST(SweepStaleGenerations, AHugeGenerationNumberCostsOnlyWhatIsOnDisk) {
  testing::TempDir tmp;
  const auto& data = tmp.path();
  const std::string a = "/work/a";
  // 4294967295 is the largest 32-bit generation and serves as the current one; 4294967294 is the
  // last stale one, so an off-by-one at the limit would show.
  for (std::uint32_t g : {0u, 5u, 4294967294u, 4294967295u}) touch(index_generation_dir(data, a, g));
  touch(data / "rocksdb" / "notanumber" / "work_a");
  // Checking each number below the current one would take hours here.
  sweep_stale_generations(data, {a}, {{a, 4294967295u}});
  EXPECT_FALSE(fs::exists(index_generation_dir(data, a, 0)));
  EXPECT_FALSE(fs::exists(index_generation_dir(data, a, 5)));
  EXPECT_FALSE(fs::exists(index_generation_dir(data, a, 4294967294u)));
  EXPECT_TRUE(fs::exists(index_generation_dir(data, a, 4294967295u)));
  EXPECT_TRUE(fs::exists(data / "rocksdb" / "notanumber" / "work_a"));
}

// With `a` at generation 2, generations 0 and 1 go, while 2 is current and 3 is newer. `b` has no
// entry and counts as generation 0, below which there is nothing. `gone` has a directory but is
// not listed. The stale path of "/" would be the whole "rocksdb" folder, which must stay.
TEST(SweepStaleGenerations, DeletesOnlyOlderGenerationsOfListedRepos) {
  testing::TempDir tmp;
  const auto& data = tmp.path();
  const std::string a = "/work/a", b = "/work/b", gone = "/work/gone";
  for (std::uint32_t g : {0u, 1u, 2u, 3u}) touch(index_generation_dir(data, a, g));
  touch(index_generation_dir(data, b, 0));
  touch(index_generation_dir(data, gone, 0));
  log::install(*log::Filter::parse("orvaned=info,warn"), false);
  log::capture_for_tests(true);
  // `a` is listed with a trailing separator: its key is still /work/a.
  sweep_stale_generations(data, {a + "/", b, "/"}, {{a, 2}, {"/", 4}});
  const std::string logs = log::take_captured();
  log::capture_for_tests(false);
  EXPECT_FALSE(fs::exists(index_generation_dir(data, a, 0)));
  EXPECT_FALSE(fs::exists(index_generation_dir(data, a, 1)));
  EXPECT_TRUE(fs::exists(index_generation_dir(data, a, 2)));
  EXPECT_TRUE(fs::exists(index_generation_dir(data, a, 3)));
  EXPECT_TRUE(fs::exists(index_generation_dir(data, b, 0)));
  EXPECT_TRUE(fs::exists(index_generation_dir(data, gone, 0)));
  EXPECT_TRUE(fs::exists(data / "rocksdb"));
  EXPECT_NE(logs.find("swept stale index generation"), std::string::npos);
  EXPECT_NE(logs.find("repo=/work/a"), std::string::npos);
}

// Two keys that give one directory name: a stale generation of one is never the current index
// directory of a configured other, whether the swept key is configured or only remembered by its
// generation.
TEST(SweepStaleGenerations, LeavesTheCurrentDirectoryOfAnotherRepositoryWithTheSameName) {
  const std::string dash = "/x/my-app", under = "/x/my_app";
  ASSERT_EQ(repo_key::sanitize_repo_name(dash), repo_key::sanitize_repo_name(under));
  // In "both moved on", `under` is at 1 and may sweep 0; `dash` is at 2, so 0 and 1 are below it,
  // but 1 is where `under` lives now and is refused. A key without an entry is at 0, which makes
  // generation 0 live in the first two cases.
  struct Case {
    const char* name;
    std::vector<std::string> repos;
    std::map<std::string, std::uint32_t> generations;
    std::vector<std::string> also_swept;
    std::vector<std::uint32_t> kept, swept;  // generations of the shared directory name
    bool refused;
  } cases[] = {
      // my_app was removed from the list; my-app still lives in generation 0.
      {"removed key", {dash}, {{under, 1}}, {under}, {0}, {}, true},
      // Both configured: my_app moved on, my-app's generation 0 is live.
      {"both configured", {dash, under}, {{under, 1}}, {}, {0, 1}, {}, true},
      // my-app's stale generation 1 is my_app's current one; generation 0 is nobody's.
      {"both moved on", {dash, under}, {{dash, 2}, {under, 1}}, {}, {1, 2}, {0}, true},
      // Without the other configured, the stale directory is swept.
      {"no other", {under}, {{under, 1}}, {}, {1}, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto& data = tmp.path();
    for (std::uint32_t g : {0u, 1u, 2u}) touch(index_generation_dir(data, dash, g));
    log::install(*log::Filter::parse("orvaned=info,warn"), false);
    log::capture_for_tests(true);
    sweep_stale_generations(data, c.repos, c.generations, c.also_swept);
    const std::string logs = log::take_captured();
    log::capture_for_tests(false);
    for (auto g : c.kept) EXPECT_TRUE(fs::exists(index_generation_dir(data, dash, g) / "CURRENT")) << g;
    for (auto g : c.swept) EXPECT_FALSE(fs::exists(index_generation_dir(data, dash, g))) << g;
    const bool refused =
        logs.find("stale index generation not swept: it is the index directory of another repository") !=
        std::string::npos;
    EXPECT_EQ(refused, c.refused) << logs;
  }
}

// `under` is at generation 3 and `dash`, having no entry, at 0, so generation 1 belongs to
// neither. The key asked for is not reported as the other owner even when the directory is its own
// current one.
TEST(OtherRepoOfIndexDir, OnlyAnotherConfiguredKeysCurrentDirectory) {
  const fs::path data = "/d";
  const std::string dash = "/x/my-app", under = "/x/my_app";
  const std::map<std::string, std::uint32_t> gens = {{under, 3}};
  struct Case {
    fs::path dir;
    std::string key;
    std::vector<std::string> repos;
    std::optional<std::string> want;
  } cases[] = {
      {index_generation_dir(data, dash, 0), under, {dash, under}, dash},
      {index_generation_dir(data, dash, 0), under, {dash + "/"}, dash},          // listed as typed
      {index_generation_dir(data, dash, 0), dash, {dash, under}, std::nullopt},  // its own
      {index_generation_dir(data, dash, 3), dash, {dash, under}, under},
      {index_generation_dir(data, dash, 1), dash, {dash, under}, std::nullopt},
      {index_generation_dir(data, dash, 0), under, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other_repo_of_index_dir(data, c.dir, c.key, c.repos, gens), c.want) << c.dir << " " << c.key;
  }
}

// A missing "rocksdb" folder is no error, and the sweep must not create it either.
TEST(SweepStaleGenerations, NoRocksdbFolderDoesNothing) {
  testing::TempDir tmp;
  sweep_stale_generations(tmp.path(), {"/work/a"}, {{"/work/a", 3}});
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

class RemoveIndexDirTest : public testing::RuntimeFixture {
 protected:
  // The first `failures` deletions report a busy device and leave the directory untouched; the
  // next one really deletes it. The hooks write to the fixture's members, so they must not outlive
  // the test.
  RemoveHooks hooks(int failures) {
    RemoveHooks h;
    h.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      delays_.push_back(d);
      co_return;
    };
    h.remove = [this, failures](const fs::path& p) -> std::error_code {
      if (++calls_ <= failures) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      fs::remove_all(p, ec);
      return ec;
    };
    return h;
  }
  bool remove(const fs::path& dir, RemoveHooks h, const std::string& key = "/work/a") {
    bool gone = false;
    run([&]() -> Task<void> { gone = co_await remove_index_dir(tmp_.path(), dir, key, std::move(h)); });
    return gone;
  }
  testing::TempDir tmp_;
  std::vector<std::chrono::milliseconds> delays_;
  int calls_ = 0;
};

// Calls 1 to 3 fail and the fourth deletes, so there are three waits, after attempts 0, 1 and 2.
TEST_F(RemoveIndexDirTest, RetriesUntilRemoved) {
  const auto dir = index_generation_dir(tmp_.path(), "/work/a", 2);
  touch(dir);
  EXPECT_TRUE(remove(dir, hooks(3)));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(calls_, 4);
  EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms}));
}

TEST_F(RemoveIndexDirTest, GivesUpAfterTwentyAttempts) {
  const auto dir = index_generation_dir(tmp_.path(), "/work/a", 0);
  touch(dir);
  log::install(*log::Filter::parse("orvaned=info,warn"), false);
  log::capture_for_tests(true);
  EXPECT_FALSE(remove(dir, hooks(1000)));
  const std::string logs = log::take_captured();
  log::capture_for_tests(false);
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_EQ(calls_, 20);
  // A wait follows each failed attempt, the twentieth included, so there are 20 and not 19.
  ASSERT_EQ(delays_.size(), 20u);
  EXPECT_NE(logs.find("index directory still present after removal retries"), std::string::npos);
}

TEST_F(RemoveIndexDirTest, MissingDirectoryIsGone) {
  EXPECT_TRUE(remove(tmp_.path() / "rocksdb" / "nothing", hooks(0)));
  EXPECT_EQ(calls_, 0);
}

TEST_F(RemoveIndexDirTest, RefusesWhatIsNotAnIndexDirectory) {
  touch(tmp_.path() / "rocksdb" / "5" / "repo");
  // Each of these exists and the hook would delete it at the first call, so the refusal has to
  // come before any attempt.
  for (const fs::path& dir : {tmp_.path() / "rocksdb", tmp_.path() / "rocksdb" / "5", tmp_.path()}) {
    SCOPED_TRACE(dir.string());
    EXPECT_FALSE(remove(dir, hooks(0)));
    EXPECT_TRUE(fs::exists(dir));
  }
  EXPECT_EQ(calls_, 0);
}

// A directory held open is never deleted under its handle: the repository's own handle (still
// closing) is waited for, attempt after attempt; one held for another repository key is left alone
// at once.
TEST_F(RemoveIndexDirTest, WaitsForTheLastHandleOfItsOwnRepository) {
  auto handles = std::make_shared<DbHandleMap>();
  const std::string key = "/work/a";
  const auto dir = index_generation_dir(tmp_.path(), key, 2);
  DbHandle db;
  run([&]() -> Task<void> {
    auto opened = co_await get_or_open_db(handles, tmp_.path(), key, 2);
    CO_ASSERT_TRUE(opened.has_value());
    db = *opened;
    co_await stop_schema_migration(key);  // the fresh database's migration holds it too
  });
  // Takes the map's copy away and leaves `db` as the last owner; otherwise resetting `db` below
  // would not release the directory.
  handles->try_write().value()->clear();
  int removals_while_open = 0;
  RemoveHooks h;
  h.sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    delays_.push_back(d);
    // Attempts 0, 1 and 2 find the handle alive and each is followed by a wait. Resetting it
    // during the third wait lets attempt 3 through, so the deleter runs once although three delays
    // are recorded.
    if (delays_.size() == 3) db.reset();  // the last copy goes
    co_return;
  };
  h.remove = [&](const fs::path& p) -> std::error_code {
    if (db) ++removals_while_open;
    ++calls_;
    std::error_code ec;
    fs::remove_all(p, ec);
    return ec;
  };
  EXPECT_TRUE(remove(dir, std::move(h), key));
  EXPECT_EQ(removals_while_open, 0);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms}));
  EXPECT_FALSE(fs::exists(dir));
}

// Both keys give one directory, opened here under `dash` while its removal is asked for `under`.
// No delay may be recorded, because this refusal ends the removal and is not a failed attempt to
// repeat.
TEST_F(RemoveIndexDirTest, LeavesADirectoryOpenForAnotherRepository) {
  auto handles = std::make_shared<DbHandleMap>();
  const std::string dash = "/work/my-app", under = "/work/my_app";
  const auto dir = index_generation_dir(tmp_.path(), under, 0);
  ASSERT_EQ(dir, index_generation_dir(tmp_.path(), dash, 0));
  log::install(*log::Filter::parse("orvaned=info,warn"), false);
  log::capture_for_tests(true);
  // Starts as true so that the false expected below can only come from the removal.
  bool gone = true;
  run([&]() -> Task<void> {
    auto opened = co_await get_or_open_db(handles, tmp_.path(), dash, 0);
    CO_ASSERT_TRUE(opened.has_value());
    gone = co_await remove_index_dir(tmp_.path(), dir, under, hooks(0));
  });
  const std::string logs = log::take_captured();
  log::capture_for_tests(false);
  EXPECT_FALSE(gone);
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(delays_.empty());
  EXPECT_TRUE(fs::exists(dir / "CURRENT"));
  EXPECT_NE(logs.find("index directory not removed: it is open for another repository"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("owner=/work/my-app"), std::string::npos) << logs;
  handles->try_write().value()->clear();
}

}  // namespace
}  // namespace orvane::store
