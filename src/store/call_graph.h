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

// Every symbol: fqn (the record key, brackets stripped), file, name, lines; in key order.
// Label "load_all_symbols".
Result<std::vector<SymbolPosRow>> load_all_symbols(const engine::Database& db);

// Removes the four `calls` indexes (those present): writes stop maintaining them.
Status drop_calls_indexes(engine::Database& db);
// Defines the four `calls` indexes when absent, each built over the stored relations.
Status define_calls_indexes(engine::Database& db);

Result<std::uint64_t> count_raw_edges(const engine::Database& db);

// Up to `limit` distinct caller files of `raw_edge` greater than `after`, ascending.
Result<std::vector<std::string>> raw_edge_files_after(const engine::Database& db, std::string_view after,
                                                      std::size_t limit);
// Every raw edge of the listed files (each file once), file by file in list order.
Result<std::vector<RawEdgeRecord>> raw_edges_of_files(const engine::Database& db,
                                                      const std::vector<std::string>& files);
// One page of raw edges of a list of files: whole files, read in list order.
struct RawEdgePage {
  std::vector<KeyedRawEdge> edges;  // file by file; each file's edges by key
  std::size_t next_file = 0;        // where the next page starts; the list's size after the last
};
// The raw edges of `files[from]`, `files[from + 1]`, ... (the list names each file once), whole
// files until the page holds at least `limit` edges or the list ends. A page reads only the files
// it holds (one index seek each), so paging through a list costs its edges once in all.
Result<RawEdgePage> raw_edge_page(const engine::Database& db, const std::vector<std::string>& files,
                                  std::size_t from, std::size_t limit);

// How many raw edges `files` (each named once) hold, counted from the `from_file` index alone.
Result<std::uint64_t> raw_edge_count_of_files(const engine::Database& db, const std::vector<std::string>& files);

// Distinct caller files (`in_file`) of `calls` edges into `files` from outside them, first seen first.
Result<std::vector<std::string>> callers_into(const engine::Database& db,
                                              const std::vector<std::string>& files);
// Distinct names of the symbols of `files`, sorted.
Result<std::vector<std::string>> symbol_names_in_files(const engine::Database& db,
                                                       const std::vector<std::string>& files);
// Distinct caller files of raw edges whose `to_name` is one of `names`, ascending.
Result<std::vector<std::string>> raw_edge_files_calling(const engine::Database& db,
                                                        const std::vector<std::string>& names);
// Deletes the `calls` edges whose caller file is one of `files`, in one write.
Status delete_calls_from_files(engine::Database& db, const std::vector<std::string>& files);
// Deletes every `calls` edge.
Status delete_all_calls(engine::Database& db);
// Deletes the `file_meta` row of exactly `path`.
Status delete_file_meta_of(engine::Database& db, std::string_view path);

}  // namespace orvane::store::blocking
