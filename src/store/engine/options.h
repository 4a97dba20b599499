// The RocksDB options every database of the engine opens with (shared block cache, filter, memtable
// budget, open-file bound): for benchmarks that compare the engine with plain RocksDB.
//
// Thread safety: may be called from any thread.
#pragma once

#include <rocksdb/options.h>

#include <cstdint>

namespace orvane::store::engine {

// Values at least this long are kept in blob files rather than in table blocks.
inline constexpr std::uint64_t BLOB_MIN_SIZE = 2048;

rocksdb::Options engine_rocksdb_options();

enum class CacheFill;  // database.h
// The read options of a read that fills the block cache or passes it by.
rocksdb::ReadOptions read_options(CacheFill fill);

}  // namespace orvane::store::engine
