// Index and file metadata operations: `file_meta` rows (one per indexed file) and `index_meta`
// keys (markers, cursors and settings of one repository), plus the chunk count.
//
// `blocking::` functions block on the database (run them on a blocking pool or in tests); the
// functions of the same names in `orvane::store` (store.h) are their asynchronous forms, which
// take a database handle and run the work on the runtime's blocking pool.
//
// Errors: a request the database refuses or cannot run (a rejected write included) is an error
// labelled with the operation's step ("upsert file_meta", "get all file_meta", "get index_meta",
// "set index_meta", "delete index_meta", "count chunks", "serialize ignored_paths"); a row that
// does not decode passes its own error on without a label.
//
// Thread safety: any operation may run concurrently with any other on one database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "store/db_handle.h"
#include "store/rows.h"

namespace orvane::store {

namespace engine {
struct Record;
}

// `index_meta` keys of the system.
inline constexpr const char* META_DB_SCHEMA_VERSION = "db_schema_version";
inline constexpr const char* META_NEEDS_REBUILD = "needs_rebuild";
inline constexpr const char* META_EDGES_RESOLVED = "edges_resolved";
inline constexpr const char* META_LAST_INDEXED_AT = "last_indexed_at";
inline constexpr const char* META_IGNORED_PATHS = "ignored_paths";
inline constexpr const char* META_MIGRATION_V2_CALLS_CURSOR = "migration_v2_calls_cursor";
inline constexpr const char* META_MIGRATION_V2_FILEMETA_CURSOR = "migration_v2_filemeta_cursor";
inline constexpr const char* META_MIGRATION_V5_CHUNK_CURSOR = "migration_v5_chunk_cursor";

// The stored schema version text as a version: an optional `+`, then ASCII digits only, within
// the unsigned 32-bit range; anything else (or nothing) is 1.
std::uint32_t parse_schema_version(std::optional<std::string_view> stored);

// Projections of records into statement result rows: each object holds the listed fields that
// the record has, in the listed order.
engine::Value project_rows(const std::vector<engine::Record>& records,
                           std::initializer_list<std::string_view> fields);

// One `file_meta` row as `visit_file_metas` hands it over; `path` lives only for the call.
struct FileMetaView {
  std::string_view path;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  std::int64_t chunk_count = 0;
  std::int64_t chunker_version = 0;
};

namespace blocking {

Status upsert_file_meta(engine::Database& db, const FileMeta& meta);
// `upsert_file_meta` of every row in one atomic write (a path given twice keeps the later row).
Status upsert_file_metas(engine::Database& db, const std::vector<FileMeta>& metas);
Result<std::vector<FileMeta>> get_all_file_meta(const engine::Database& db, std::string_view repo);
// The rows of `get_all_file_meta`, in its order and with its errors (a failed read may have
// visited some rows first), each handed to `visit` without being built.
Status visit_file_metas(const engine::Database& db, std::string_view repo,
                        const std::function<void(const FileMetaView&)>& visit);
// The number of rows `get_all_file_meta` gives, with its errors.
Result<std::uint64_t> count_file_metas(const engine::Database& db, std::string_view repo);
Result<std::optional<std::string>> get_index_meta(const engine::Database& db, std::string_view key);
Status set_index_meta(engine::Database& db, std::string_view key, std::string_view value);
// Deletes the key's row; deleting an absent key succeeds.
Status delete_index_meta(engine::Database& db, std::string_view key);
std::uint32_t read_db_schema_version(const engine::Database& db);
Result<std::int64_t> count_chunks(const engine::Database& db);
Result<std::vector<std::string>> get_ignored_paths(const engine::Database& db);
Status set_ignored_paths(engine::Database& db, const std::vector<std::string>& paths);

}  // namespace blocking

}  // namespace orvane::store
