// Index rows of a repository database and the operations that write, delete and look them up:
// chunk rows with their packed vectors, symbol rows keyed by fqn, raw (unresolved) call edges,
// resolved `calls` relations, the per-file and whole-database deletes, the name lookup of
// call-edge resolution.
//
// Every operation reports the database's refusal or I/O failure as an error; nothing is treated
// as written when the database did not take it. Deletes by path go through the tables' secondary
// indexes (one index lookup per path and field), never a table scan.
//
// `blocking::` functions block on the database (run them on a blocking pool or in tests); the
// functions of the same names in `orvane::store` run the same work on the runtime's blocking pool.
//
// Thread safety: every operation may be called from any task or thread, concurrently, on one
// handle; each single write is atomic, a multi-step operation (a bulk delete) is not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/db_handle.h"
#include "store/engine/value.h"

namespace orvane::store {

// One chunk ready to be stored.
struct ChunkRecord {
  std::string file;
  std::uint64_t line_start = 0;
  std::uint64_t line_end = 0;
  std::string content;
  std::string embedding;                  // packed little-endian f32 (`pack_embedding`)
  std::optional<std::string> symbol_ref;  // "symbol:⟨fqn⟩"
  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// One call found in a file, not yet resolved to a target symbol.
struct RawEdgeRecord {
  std::string from_file;
  std::string from_name;
  std::string from_fqn;
  std::string to_name;
  std::string kind = "calls";
  std::uint32_t line = 0;
  std::optional<std::string> import_path;
  friend bool operator==(const RawEdgeRecord&, const RawEdgeRecord&) = default;
};

// A symbol row: `fqn` is the record key (the stored id is `symbol:⟨fqn⟩`); `parent` is the plain
// text "symbol:⟨parent fqn⟩", not a record link.
struct SymbolRow {
  std::string fqn;
  std::string name;
  std::string kind;
  std::string file;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::optional<std::string> signature;
  std::optional<std::string> parent;
};

// A resolved call from the symbol `in_fqn` to the symbol `out_fqn`; neither record needs to exist.
struct CallRow {
  std::string in_fqn;
  std::string out_fqn;
  std::int64_t line = 0;
  std::string in_file;
  std::string out_file;
  std::optional<std::string> in_name;
  std::optional<std::string> out_name;
};

// A symbol's key and position, as call-edge resolution reads them.
struct SymbolPosRow {
  std::string fqn;
  std::string file;
  std::string name;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  friend bool operator==(const SymbolPosRow&, const SymbolPosRow&) = default;
};

// The text without one enclosing pair of "⟨" and "⟩" when it is at least 6 bytes long and begins
// and ends with them; any other text unchanged.
std::string strip_id_brackets(std::string_view text);
std::string_view id_without_brackets(std::string_view text);  // the same, viewing `text`

// The stored form of a row, in the key order of the row types above (fields without a value are
// left out, so a symbol without signature stores no `signature`).
engine::Object chunk_row_object(const ChunkRecord& record);
engine::Object symbol_row_fields(const SymbolRow& row);
engine::Object raw_edge_row_object(const RawEdgeRecord& record);

namespace blocking {

// One atomic insert of every row (records get generated keys). Unlabelled database error.
Status insert_chunk_rows(engine::Database& db, std::vector<ChunkRecord> rows);
Status insert_raw_edge_rows(engine::Database& db, const std::vector<RawEdgeRecord>& rows);
// The `calls` rows, counted into the degree summary (call_degrees.h) when it is current.
Status insert_call_rows(engine::Database& db, const std::vector<CallRow>& rows);
// Inserts new fqns in one atomic write and updates the stored rows of known ones in place (their
// id kept, every field replaced, a field without value removed). Two rows with one fqn leave the
// later one's fields. Errors: a rejected row has kind kInvalidArgument; I/O failures kIo.
Status upsert_symbol_rows(engine::Database& db, const std::vector<SymbolRow>& rows);

// What a bulk delete does with the `calls` rows into the listed files from files outside them.
enum class CallsIntoFiles {
  kDelete,
  // Kept for the incremental run that indexes the files again: a symbol stored again under its fqn
  // keeps its record id, so such a row still names it, and the run's call resolution deletes the
  // rows into every file whose symbols changed with its callers' other rows. A file whose symbols
  // did not change (a touch, a header edited below its definitions) then costs none of its callers.
  kKeep,
};

// Deletes every row of the listed files from calls, uses, imports, contains, implements (either
// end in a listed file; for `calls` only the caller's end with CallsIntoFiles::kKeep), symbol,
// chunk, raw_edge and file_meta, in that order. An empty list touches nothing. The first failing
// table ends it, labelled "bulk delete calls", "bulk delete uses", "bulk delete imports", "bulk
// delete contains", "bulk delete implements", "bulk delete symbols", "bulk delete chunks", "bulk
// delete raw_edge" or "bulk delete file_meta". The `calls` rows are counted out of a current degree
// summary.
Status delete_files_data_bulk(engine::Database& db, const std::vector<std::string>& paths,
                              CallsIntoFiles into = CallsIntoFiles::kDelete);
// Empties the nine tables above (`index_meta` is kept), labelled "delete all calls", "delete all
// uses", "delete all imports", "delete all contains", "delete all implements", "delete all
// raw_edge", "delete all symbols", "delete all chunks", "delete all file_meta"; the degree summary
// of `calls` is then the empty one.
Status delete_all_data(engine::Database& db);
// The rows of those nine tables and of the degree summary of `calls`, written by a full rebuild
// while its marker stands, skip the write-ahead log (see `Database::begin_unlogged_writes`): a kill
// loses only rows the rebuild that the marker makes follow writes again. `end_rebuild_writes`
// flushes them to the store's files and must come before the marker goes; a rebuild that fails
// calls `stop_rebuild_writes`.
void begin_rebuild_writes(engine::Database& db);
Status end_rebuild_writes(engine::Database& db);
void stop_rebuild_writes(engine::Database& db);
// Symbols whose name is one of `names` (each name once), grouped by name in list order. Errors are
// labelled "find_symbols_by_names_with_pos".
Result<std::vector<SymbolPosRow>> find_symbols_by_names_with_pos(const engine::Database& db,
                                                                 const std::vector<std::string>& names);
// Every `raw_edge` row of the database, and the rows of one file (through its index).
Result<std::vector<RawEdgeRecord>> get_all_raw_edges(const engine::Database& db);
Result<std::vector<RawEdgeRecord>> get_raw_edges_from_file(const engine::Database& db, std::string_view file);

}  // namespace blocking

platform::Task<Status> insert_chunk_rows(DbHandle db, std::vector<ChunkRecord> rows);
platform::Task<Status> insert_raw_edge_rows(DbHandle db, std::vector<RawEdgeRecord> rows);
platform::Task<Status> insert_call_rows(DbHandle db, std::vector<CallRow> rows);
platform::Task<Status> upsert_symbol_rows(DbHandle db, std::vector<SymbolRow> rows);
platform::Task<Status> delete_files_data_bulk(DbHandle db, std::vector<std::string> paths,
                                             blocking::CallsIntoFiles into = blocking::CallsIntoFiles::kDelete);
platform::Task<Status> delete_all_data(DbHandle db);
platform::Task<Result<std::vector<SymbolPosRow>>> find_symbols_by_names_with_pos(
    DbHandle db, std::vector<std::string> names);

}  // namespace orvane::store
