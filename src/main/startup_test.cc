#include "main/startup.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/engine/tuning.h"

namespace orvane::app {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(SeedRocksdbEnv, SetsOnlyAbsentVariables) {
  namespace e = store::engine;
  unsetenv(e::ROCKSDB_BLOCK_CACHE_SIZE_ENV);
  setenv(e::ROCKSDB_WRITE_BUFFER_SIZE_ENV, "", 1);  // present but empty: kept
  setenv(e::ROCKSDB_MAX_WRITE_BUFFERS_ENV, "5", 1);
  seed_rocksdb_env();
  EXPECT_EQ(env(e::ROCKSDB_BLOCK_CACHE_SIZE_ENV), "134217728");
  EXPECT_EQ(env(e::ROCKSDB_WRITE_BUFFER_SIZE_ENV), "");
  EXPECT_EQ(env(e::ROCKSDB_MAX_WRITE_BUFFERS_ENV), "5");

  unsetenv(e::ROCKSDB_WRITE_BUFFER_SIZE_ENV);
  unsetenv(e::ROCKSDB_MAX_WRITE_BUFFERS_ENV);
  seed_rocksdb_env();
  EXPECT_EQ(env(e::ROCKSDB_WRITE_BUFFER_SIZE_ENV), "33554432");
  EXPECT_EQ(env(e::ROCKSDB_MAX_WRITE_BUFFERS_ENV), "2");
  EXPECT_EQ(env(e::ROCKSDB_BLOCK_CACHE_SIZE_ENV), "134217728");
}

}  // namespace
}  // namespace orvane::app
