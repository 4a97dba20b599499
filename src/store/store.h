// The store: one embedded database per repository and index generation, with repository keys and
// directories, opening with retry, the schema, chained migrations, metadata operations, row
// decoding and the chunk-embedding read under vector shards.
//
// The asynchronous operations below take a database handle first and run their database work on
// the runtime's blocking pool; their `blocking::` forms (metadata.h, chunk_rows.h) do the same work on
// the calling thread.
//
// Thread safety: every operation may be called from any task, concurrently, on one handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/repo_key.h"
#include "base/result.h"
#include "platform/runtime.h"
#include "store/chunk_rows.h"
#include "store/db.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "store/migrations.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/tuning.h"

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
