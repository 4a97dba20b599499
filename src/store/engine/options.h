// The RocksDB options every database of the engine opens with (shared block cache, filter, memtable
// budget, open-file bound): for benchmarks that compare the engine with plain RocksDB.
//
// Thread safety: may be called from any thread.
#pragma once

#include <rocksdb/options.h>

namespace orvane::store::engine {

rocksdb::Options engine_rocksdb_options();

}  // namespace orvane::store::engine
