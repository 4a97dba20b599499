// Reads and writes of call-edge resolution on a repository database: every symbol with its
// position, the `calls` secondary indexes (dropped before a bulk load, defined again afterwards,
// which builds them with one scan of the table), keyset pages of `raw_edge` by caller file, pages of
// the raw edges of a list of files, and the scoped `calls` queries and deletes of an incremental run.
//
// All functions block on the database; run them on a blocking pool (owning their arguments) or in
// tests. Errors are the database's own, under the label given with each function.
//
// Thread safety: as the database (any thread); the index drop and definition are catalogue writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "store/db_handle.h"
#include "store/engine/database.h"
#include "store/index_ops.h"

namespace orvane::store::blocking {

// The four secondary indexes of `calls`, in definition order, with their fields.
inline constexpr std::pair<const char*, const char*> CALLS_INDEXES[] = {
    {"idx_calls_in_file", "in_file"},
    {"idx_calls_out_file", "out_file"},
    {"idx_calls_in_name", "in_name"},
    {"idx_calls_out_name", "out_name"},
};

// A stored raw edge with its record key (keys are unique and ordered as strings).
struct KeyedRawEdge {
  std::string key;
  RawEdgeRecord edge;
};

// One stored raw edge from its bytes, decoding only the fields of an edge: a missing or mistyped
// text field fails (kCorrupt), a `line` of another type reads as 0, an `import_path` that is not a
// text is absent.
Result<RawEdgeRecord> decode_raw_edge_bytes(std::string_view bytes);
// One stored symbol record as resolution reads it (fqn from the key, brackets stripped; file and
// name texts, which must be present; the lines, 0 when not ints), decoding only those fields.
Result<SymbolPosRow> decode_symbol_pos(std::string_view key, std::string_view bytes);

// The same without a copy: the texts view `key` and `bytes`.
struct SymbolPosView {
  std::string_view fqn;
  std::string_view file;
  std::string_view name;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
};
Result<SymbolPosView> decode_symbol_pos_view(std::string_view key, std::string_view bytes);

// Every symbol: fqn (the record key, brackets stripped), file, name, lines; in key order. The
// visitor's views last until it returns. The first row that does not decode ends the read with
// its error (the rows before it were visited). Label "load_all_symbols" on a failed read.
Status visit_symbol_positions(const engine::Database& db,
                              const std::function<void(const SymbolPosView&)>& visit);
// The same rows, collected.
Result<std::vector<SymbolPosRow>> load_all_symbols(const engine::Database& db);

// Removes the four `calls` indexes (those present): writes stop maintaining them. The degree
// summary (call_degrees.h) stops being current too: the writes of a bulk load do not keep it.
Status drop_calls_indexes(engine::Database& db);
// Defines the four `calls` indexes when absent, each built over the stored relations, then counts
// the degree summary again from them unless it is current.
Status define_calls_indexes(engine::Database& db);

Result<std::uint64_t> count_raw_edges(const engine::Database& db);

// One page of the `raw_edge` table in record-key order: the raw edges after `after_key` (empty:
// from the start), at most `limit` of them, read with one iterator. Paging through the table reads
// each record once, in the order of its keys on disk.
struct RawEdgeScanPage {
  std::vector<RawEdgeRecord> edges;
  std::string last_key;  // the key of the page's last edge, where the next page starts
};
Result<RawEdgeScanPage> raw_edge_scan_page(const engine::Database& db, std::string_view after_key,
                                           std::size_t limit);
// One page of raw edges of a list of files: whole files, read in list order.
struct RawEdgePage {
  std::vector<KeyedRawEdge> edges;  // file by file; each file's edges by key
  std::size_t next_file = 0;        // where the next page starts; the list's size after the last
};
// The raw edges of `files[from]`, `files[from + 1]`, ... (the list names each file once), whole
// files until the page holds at least `limit` edges or the list ends. A page reads only the files
// it holds (one index seek each, the records read in batches and only the fields of an edge decoded),
// so paging through a list costs its edges once in all.
Result<RawEdgePage> raw_edge_page(const engine::Database& db, const std::vector<std::string>& files,
                                  std::size_t from, std::size_t limit);

// How many raw edges `files` (each named once) hold, counted from the `from_file` index alone.
Result<std::uint64_t> raw_edge_count_of_files(const engine::Database& db,
                                              const std::vector<std::string>& files);

// The `calls` edges into `files` from outside them, and their distinct caller files (`in_file`),
// ascending.
struct CallsInto {
  std::vector<std::string> callers;
  std::vector<CallRow> edges;
};
Result<CallsInto> calls_into(const engine::Database& db, const std::vector<std::string>& files);

// What call-edge resolution reads of one file: its symbols (fqn, name, lines) and its raw edges, each
// rendered as one text and sorted. Two equal inputs give every raw edge of the repository the same
// target, whichever other files changed.
struct ResolutionInputs {
  std::vector<std::string> names;  // the symbols' names, distinct, sorted
  std::vector<std::string> symbols;
  std::vector<std::string> raw_edges;
  friend bool operator==(const ResolutionInputs&, const ResolutionInputs&) = default;
};
// The resolution inputs of each of `files` (a file without rows has empty lists), in list order.
Result<std::vector<ResolutionInputs>> resolution_inputs_of(const engine::Database& db,
                                                           const std::vector<std::string>& files);
// Distinct names of the symbols of `files`, sorted.
Result<std::vector<std::string>> symbol_names_in_files(const engine::Database& db,
                                                       const std::vector<std::string>& files);
// The raw edges' index on the called name and the caller file: the files calling a name are one
// run of entries.
inline constexpr const char* RAW_EDGE_TO_NAME_INDEX = "idx_raw_edge_to_name";
// Distinct caller files of raw edges whose `to_name` is one of `names`, ascending: read from the
// called-name index (one seek per name, one record read per caller file), or with one scan of the
// table when a database has no such index.
Result<std::vector<std::string>> raw_edge_files_calling(const engine::Database& db,
                                                        const std::vector<std::string>& names);
// Deletes the `calls` edges whose caller file is one of `files`, in one write, keeping the degree
// summary.
Status delete_calls_from_files(engine::Database& db, const std::vector<std::string>& files);
// Deletes every `calls` edge; the degree summary is then the empty one.
Status delete_all_calls(engine::Database& db);
// Deletes the `file_meta` row of exactly `path`.
Status delete_file_meta_of(engine::Database& db, std::string_view path);

}  // namespace orvane::store::blocking
