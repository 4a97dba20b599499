// Storage tuning of the database engine, taken from three environment variables that start-up sets
// when they are absent. They are read once, when the first database of the process opens; an empty
// or invalid value falls back to the default.
//
// Thread safety: `parse_tuning` is pure; `set_default_tuning_env` must run before other threads
// read the environment (start-up); `process_tuning` may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::store {

// Size in bytes of the one block cache shared by every database of the process.
inline constexpr const char* ROCKSDB_BLOCK_CACHE_SIZE_ENV = "ORVANE_ROCKSDB_BLOCK_CACHE_SIZE";
inline constexpr const char* ROCKSDB_BLOCK_CACHE_SIZE_DEFAULT = "134217728";
// Size in bytes of one memtable of each database.
inline constexpr const char* ROCKSDB_WRITE_BUFFER_SIZE_ENV = "ORVANE_ROCKSDB_WRITE_BUFFER_SIZE";
inline constexpr const char* ROCKSDB_WRITE_BUFFER_SIZE_DEFAULT = "33554432";
// Number of memtables each database may hold before writes stall.
inline constexpr const char* ROCKSDB_MAX_WRITE_BUFFERS_ENV = "ORVANE_ROCKSDB_MAX_WRITE_BUFFERS";
inline constexpr const char* ROCKSDB_MAX_WRITE_BUFFERS_DEFAULT = "2";

struct Tuning {
  std::uint64_t block_cache_size = 134217728;  // valid: 1 MiB .. 1 TiB
  std::uint64_t write_buffer_size = 33554432;  // valid: 64 KiB .. 64 GiB
  int max_write_buffers = 2;                   // valid: 1 .. 64
  friend bool operator==(const Tuning&, const Tuning&) = default;
};

// The tuning described by `lookup` (variable name to value, nullopt when unset).
Tuning parse_tuning(const std::function<std::optional<std::string>(std::string_view)>& lookup);
// The tuning described by the process environment now.
Tuning tuning_from_env();
// Sets each of the three variables that is unset to its default (start-up calls this first).
void set_default_tuning_env();
// The memtable budget shared by every database of the process: what one database may hold
// (`write_buffer_size` × `max_write_buffers`).
std::uint64_t shared_write_buffer_budget(const Tuning& t);
// Table files each database keeps open, from the process's soft descriptor limit: a 32nd of it,
// within 16 .. 256, so that many open databases leave descriptors for connections and files.
int max_open_files_for(std::uint64_t descriptor_limit);

// The tuning in effect: fixed by the first database open of the process (read then if needed).
const Tuning& process_tuning();

}  // namespace orvane::store
