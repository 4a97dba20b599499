/*
 * Checks the tuning from text to opened database. The parsing tests feed `parse_tuning` from a map
 * or from constants and leave the environment alone. The environment test changes real variables
 * and opens a database, so it runs in a child process where the tuning has not been fixed yet. The
 * last test covers the bounds of the open-file limit.
 */
#include "store/tuning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "store/engine/database.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

TEST(ParseTuning, ValuesAndFallbacks) {
  // A rejected text must leave the default of that one field. "-1" and " 3" fail because
  // `from_chars` takes neither a minus sign for an unsigned type nor leading spaces; the long row
  // of nines overflows; "0" and "65" parse but lie just outside what is allowed for their
  // variables.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Tuning want;
  } cases[] = {
      {"unset", {}, Tuning{134217728, 33554432, 2}},
      {"all set",
       {{ROCKSDB_BLOCK_CACHE_SIZE_ENV, "268435456"},
        {ROCKSDB_WRITE_BUFFER_SIZE_ENV, "16777216"},
        {ROCKSDB_MAX_WRITE_BUFFERS_ENV, "4"}},
       Tuning{268435456, 16777216, 4}},
      {"empty values",
       {{ROCKSDB_BLOCK_CACHE_SIZE_ENV, ""},
        {ROCKSDB_WRITE_BUFFER_SIZE_ENV, ""},
        {ROCKSDB_MAX_WRITE_BUFFERS_ENV, ""}},
       Tuning{134217728, 33554432, 2}},
      {"not numbers",
       {{ROCKSDB_BLOCK_CACHE_SIZE_ENV, "128MB"},
        {ROCKSDB_WRITE_BUFFER_SIZE_ENV, "-1"},
        {ROCKSDB_MAX_WRITE_BUFFERS_ENV, " 3"}},
       Tuning{134217728, 33554432, 2}},
      {"out of range",
       {{ROCKSDB_BLOCK_CACHE_SIZE_ENV, "0"},
        {ROCKSDB_WRITE_BUFFER_SIZE_ENV, "99999999999999999999999"},
        {ROCKSDB_MAX_WRITE_BUFFERS_ENV, "65"}},
       Tuning{134217728, 33554432, 2}},
      {"one valid among invalid",
       {{ROCKSDB_MAX_WRITE_BUFFERS_ENV, "1"}, {ROCKSDB_WRITE_BUFFER_SIZE_ENV, "x"}},
       Tuning{134217728, 33554432, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A name missing from the map stands for an unset variable.
    const Tuning got = parse_tuning([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

// The defaults exist twice, as texts for the environment and as member initialisers of `Tuning`.
// This fails when one is changed without the other.
TEST(ParseTuning, DefaultsMatchTheDefaultTexts) {
  const Tuning t = parse_tuning([](std::string_view name) -> std::optional<std::string> {
    if (name == ROCKSDB_BLOCK_CACHE_SIZE_ENV) return ROCKSDB_BLOCK_CACHE_SIZE_DEFAULT;
    if (name == ROCKSDB_WRITE_BUFFER_SIZE_ENV) return ROCKSDB_WRITE_BUFFER_SIZE_DEFAULT;
    return ROCKSDB_MAX_WRITE_BUFFERS_DEFAULT;
  });
  EXPECT_EQ(t, Tuning{});
}

// Start-up fills the unset variables; the first database of the process then opens with what
// they say. Runs in a fresh process: the tuning is fixed by the first open of a process.
std::string fill_open_and_compare() {
  // Gathers one line per failed check instead of using gtest assertions, since the caller turns
  // the result into an exit code; an empty string means success.
  std::string diffs;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) diffs += what + "\n";
  };
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  ::unsetenv(ROCKSDB_BLOCK_CACHE_SIZE_ENV);
  ::setenv(ROCKSDB_MAX_WRITE_BUFFERS_ENV, "3", 1);
  ::setenv(ROCKSDB_WRITE_BUFFER_SIZE_ENV, "", 1);  // present but empty: kept
  // Three starting states are covered at once: unset, set to a value, and present but empty. The
  // reading that follows goes through `tuning_from_env`, which reads anew on each call and so does
  // not fix the tuning of the process.
  set_default_tuning_env();
  expect(env(ROCKSDB_BLOCK_CACHE_SIZE_ENV) == ROCKSDB_BLOCK_CACHE_SIZE_DEFAULT, "block cache default set");
  expect(env(ROCKSDB_MAX_WRITE_BUFFERS_ENV) == "3", "max write buffers kept");
  expect(env(ROCKSDB_WRITE_BUFFER_SIZE_ENV) == "", "empty write buffer size kept");
  // An empty value that start-up kept still falls back to the default when read.
  expect(tuning_from_env() == Tuning{134217728, 33554432, 3}, "tuning read from the environment");

  ::unsetenv(ROCKSDB_WRITE_BUFFER_SIZE_ENV);
  ::unsetenv(ROCKSDB_MAX_WRITE_BUFFERS_ENV);
  ::setenv(ROCKSDB_BLOCK_CACHE_SIZE_ENV, "268435456", 1);
  // The second round swaps the roles: the block cache size is now the one set beforehand, and the
  // other two are filled in.
  set_default_tuning_env();
  expect(env(ROCKSDB_WRITE_BUFFER_SIZE_ENV) == ROCKSDB_WRITE_BUFFER_SIZE_DEFAULT, "write buffer default set");
  expect(env(ROCKSDB_MAX_WRITE_BUFFERS_ENV) == ROCKSDB_MAX_WRITE_BUFFERS_DEFAULT,
         "max write buffers default set");
  expect(env(ROCKSDB_BLOCK_CACHE_SIZE_ENV) == "268435456", "block cache kept");
  ::setenv(ROCKSDB_WRITE_BUFFER_SIZE_ENV, "16777216", 1);

  // Declared before `db`, so the database handle is destroyed first and the directory is removed
  // after it. `testing` here is the namespace inside `orvane::store`; gtest's own is written
  // `::testing`.
  testing::TempDir dir;
  auto db = engine::Database::open(dir.path() / "db");
  if (!db) return "open failed: " + db.error().full();
  const auto o = (*db)->engine_options();
  expect(o.block_cache_capacity == 268435456,
         "block cache capacity " + std::to_string(o.block_cache_capacity));
  expect(o.write_buffer_size == 16777216, "write buffer size " + std::to_string(o.write_buffer_size));
  expect(o.max_write_buffers == 2, "max write buffers " + std::to_string(o.max_write_buffers));
  // Two memtables of 16777216 bytes, so 33554432.
  expect(o.write_buffer_budget == 2 * 16777216u,
         "write buffer budget " + std::to_string(o.write_buffer_budget));
  return diffs;
}

TEST(SetDefaultTuningEnv, FillsOnlyUnsetVariablesAndTheValuesReachAnOpenedDatabase) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe style starts the test program afresh for the child, so no earlier test can have
  // opened a database there. The differences go to stderr, where gtest shows them if the exit code
  // is not 0.
  EXPECT_EXIT(
      {
        const std::string diffs = fill_open_and_compare();
        std::fputs(diffs.c_str(), stderr);
        std::_Exit(diffs.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MaxOpenFiles, FollowsTheDescriptorLimitWithinBounds) {
  // 256 / 32 = 8 is raised to 16, 1024 / 32 = 32 is taken as it is, 8192 / 32 = 256 just meets the
  // upper bound, and 1048576 / 32 = 32768 is cut to it.
  const std::pair<std::uint64_t, int> cases[] = {{0, 16},     {256, 16},   {1024, 32},
                                                 {4096, 128}, {8192, 256}, {1048576, 256}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(max_open_files_for(limit), want) << limit;
}

}  // namespace
}  // namespace orvane::store
