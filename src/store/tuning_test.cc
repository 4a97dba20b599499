#include "store/tuning.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::store {
namespace {

TEST(ParseTuning, ValuesAndFallbacks) {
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
    const Tuning got = parse_tuning([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseTuning, DefaultsMatchTheDefaultTexts) {
  const Tuning t = parse_tuning([](std::string_view name) -> std::optional<std::string> {
    if (name == ROCKSDB_BLOCK_CACHE_SIZE_ENV) return ROCKSDB_BLOCK_CACHE_SIZE_DEFAULT;
    if (name == ROCKSDB_WRITE_BUFFER_SIZE_ENV) return ROCKSDB_WRITE_BUFFER_SIZE_DEFAULT;
    return ROCKSDB_MAX_WRITE_BUFFERS_DEFAULT;
  });
  EXPECT_EQ(t, Tuning{});
}

TEST(SetDefaultTuningEnv, FillsOnlyUnsetVariables) {
  ::unsetenv(ROCKSDB_BLOCK_CACHE_SIZE_ENV);
  ::setenv(ROCKSDB_MAX_WRITE_BUFFERS_ENV, "3", 1);
  ::setenv(ROCKSDB_WRITE_BUFFER_SIZE_ENV, "", 1);
  set_default_tuning_env();
  EXPECT_STREQ(std::getenv(ROCKSDB_BLOCK_CACHE_SIZE_ENV), ROCKSDB_BLOCK_CACHE_SIZE_DEFAULT);
  EXPECT_STREQ(std::getenv(ROCKSDB_MAX_WRITE_BUFFERS_ENV), "3");
  EXPECT_STREQ(std::getenv(ROCKSDB_WRITE_BUFFER_SIZE_ENV), "");
  // An empty value that start-up kept still falls back to the default when read.
  EXPECT_EQ(tuning_from_env(), (Tuning{134217728, 33554432, 3}));
}

TEST(MaxOpenFiles, FollowsTheDescriptorLimitWithinBounds) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 16},     {256, 16},   {1024, 32},
                                                 {4096, 128}, {8192, 256}, {1048576, 256}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(max_open_files_for(limit), want) << limit;
}

}  // namespace
}  // namespace orvane::store
