// The store: one embedded database per repository and index generation, with repository keys and
// directories, opening with retry, the schema, chained migrations, metadata operations, row
// decoding, the index rows and call-edge resolution of index runs, the reads of the query engine
// and of the index views, the chunk-embedding read under vector shards and the loading of a shard.
//
// The asynchronous operations below take a database handle first and run their database work on
// the runtime's blocking pool; their `blocking::` forms (metadata.h, chunk_rows.h) do the same work on
// the calling thread.
//
// Public headers of src/store: this one, db_handle.h, db.h, index_dirs.h, tuning.h, schema.h,
// migrations.h, rows.h, metadata.h, chunk_rows.h, index_ops.h, call_graph.h, call_degrees.h, query_ops.h,
// view_ops.h, file_chunks.h and shard_loader.h; other folders include this header only. The
// sub-folder engine/ (the document-and-graph layer on RocksDB) is internal: outside src/store its
// database is an incomplete type, and only the value and catalogue types that the row and schema
// headers carry are reached, through them. db_handle_access.h is internal. testing/ holds test-only
// helpers (temporary directories, the engine behind a handle, a writer of older databases), which
// any test or benchmark may include.
//
// Thread safety: every operation may be called from any task, concurrently, on one handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "store/call_degrees.h"
#include "store/call_graph.h"
#include "store/chunk_rows.h"
#include "store/db.h"
#include "store/db_handle.h"
#include "store/file_chunks.h"
#include "store/index_dirs.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/migrations.h"
#include "store/query_ops.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/shard_loader.h"
#include "store/tuning.h"
#include "store/view_ops.h"

namespace orvane::store {

platform::Task<Status> upsert_file_meta(DbHandle db, FileMeta meta);
platform::Task<Result<std::vector<FileMeta>>> get_all_file_meta(DbHandle db, std::string repo);
platform::Task<Result<std::optional<std::string>>> get_index_meta(DbHandle db, std::string key);
platform::Task<Status> set_index_meta(DbHandle db, std::string key, std::string value);
platform::Task<Status> delete_index_meta(DbHandle db, std::string key);
platform::Task<std::uint32_t> read_db_schema_version(DbHandle db);
platform::Task<Result<std::int64_t>> count_chunks(DbHandle db);
platform::Task<Result<std::vector<std::string>>> get_ignored_paths(DbHandle db);
platform::Task<Status> set_ignored_paths(DbHandle db, std::vector<std::string> paths);
platform::Task<Result<std::vector<ChunkEmbeddingRow>>> load_chunk_embeddings(DbHandle db);

}  // namespace orvane::store
