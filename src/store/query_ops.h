// The query engine's reads of a repository database: the rows it reads (each read by name from
// the record's fields, the first bad row failing the whole list) and the typed lookups that give
// them. Every lookup goes through a secondary index (`chunk.file`, `symbol.file`, `symbol.name`,
// the `calls` name and file indexes) or a record key; none scans a table. Bound values are plain
// values compared in memory, never spliced into any text.
//
// Reading rules: a result that is not a list fails; every element must be an object; a key that
// names no field is passed over; a key met twice fails with "duplicate field `x`"; the first
// absent required field (declared order) fails with "missing field `x`"; a value of the wrong
// kind fails with "invalid type: <found>, expected <what>".
//
// `blocking::` functions block on the database; `run_query_reads` runs a stage's lookups on the
// runtime's blocking pool. Thread safety: any task or thread, concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/engine/value.h"

namespace orvane::store::qrow {

struct SymbolRow {
  std::string fqn;  // the empty text when the key is absent
  std::string file;
  std::string name;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::optional<std::string> kind;
  friend bool operator==(const SymbolRow&, const SymbolRow&) = default;
  static Result<SymbolRow> read(const engine::Object& o);
};

struct ChunkRow {
  std::string file;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::string content;
  friend bool operator==(const ChunkRow&, const ChunkRow&) = default;
  static Result<ChunkRow> read(const engine::Object& o);
};

struct ChunkContentRow {
  std::string content;
  std::optional<std::string> symbol_ref;
  friend bool operator==(const ChunkContentRow&, const ChunkContentRow&) = default;
  static Result<ChunkContentRow> read(const engine::Object& o);
};

struct KindRow {
  std::optional<std::string> kind;
  static Result<KindRow> read(const engine::Object& o);
};

struct CallerRow {
  std::string in_file;
  std::optional<std::string> in_name;
  friend bool operator==(const CallerRow&, const CallerRow&) = default;
  static Result<CallerRow> read(const engine::Object& o);
};

struct CalleeRow {
  std::string out_file;
  std::optional<std::string> out_name;
  friend bool operator==(const CalleeRow&, const CalleeRow&) = default;
  static Result<CalleeRow> read(const engine::Object& o);
};

// The name of a neighbour (a caller's `in_name`, a callee's `out_name`).
struct NameRow {
  std::string name;
  static Result<NameRow> read_in_name(const engine::Object& o);
  static Result<NameRow> read_out_name(const engine::Object& o);
};

// The field readers.
Result<std::string> read_text(const engine::Value& v);
Result<std::int64_t> read_i64(const engine::Value& v);
Result<std::optional<std::string>> read_opt_text(const engine::Value& v);
Result<std::optional<std::int64_t>> read_opt_i64(const engine::Value& v);

// A list of rows read by `read` (one of the readers above).
template <class Row, class Reader>
Result<std::vector<Row>> read_list(const engine::Value& value, Reader read);

}  // namespace orvane::store::qrow

namespace orvane::store {

// Whether a lookup binds full names (schema version 2 and above) or short names (below).
inline bool uses_full_names(std::uint32_t schema_version) { return schema_version >= 2; }

namespace blocking {

// The first chunk of `file` with exactly this line range (in record order), as {content,
// symbol_ref}; none when there is none.
Result<std::optional<qrow::ChunkContentRow>> chunk_content_at(const engine::Database& db,
                                                              std::string_view file, std::int64_t line_start,
                                                              std::int64_t line_end);
// The kind of the symbol record keyed by `fqn`; none when the record does not exist.
Result<std::optional<qrow::KindRow>> symbol_kind(const engine::Database& db, std::string_view fqn);
// The symbols of `file` whose line range overlaps [start, end].
Result<std::vector<qrow::SymbolRow>> symbols_overlapping(const engine::Database& db, std::string_view file,
                                                         std::int64_t start, std::int64_t end);
// The symbol record keyed by `fqn`.
Result<std::optional<qrow::SymbolRow>> symbol_by_fqn(const engine::Database& db, std::string_view fqn);
// The chunk of `file` with the lowest `line_start` among those overlapping [start, end].
Result<std::optional<qrow::ChunkRow>> first_chunk_covering(const engine::Database& db, std::string_view file,
                                                           std::int64_t start, std::int64_t end);
// Up to `limit` caller names (`in_name`) of the edges into `fqn`, and callee names (`out_name`) of
// the edges out of it, through the name indexes (schema version 2 and above).
Result<std::vector<qrow::NameRow>> caller_names(const engine::Database& db, std::string_view fqn,
                                                std::size_t limit);
Result<std::vector<qrow::NameRow>> callee_names(const engine::Database& db, std::string_view fqn,
                                                std::size_t limit);
// Below schema version 2: up to `limit` record keys of the symbols that call (or are called by) a
// symbol whose short name is `name`, followed through the edges' `in` and `out` links (the
// symbols of that name by their name index, their edges by the file index).
Result<std::vector<std::string>> caller_keys_by_short_name(const engine::Database& db, std::string_view name,
                                                           std::size_t limit);
Result<std::vector<std::string>> callee_keys_by_short_name(const engine::Database& db, std::string_view name,
                                                           std::size_t limit);
// Every edge into (callers) and out of (callees) the symbol `fqn`, as {file, name} rows. With
// full names through the name indexes; below version 2 through the links of the symbol's edges,
// the linked record's key standing in for the name.
Result<std::vector<qrow::CallerRow>> callers_of(const engine::Database& db, std::string_view fqn,
                                                std::uint32_t schema_version);
Result<std::vector<qrow::CalleeRow>> callees_of(const engine::Database& db, std::string_view fqn,
                                                std::uint32_t schema_version);

// The records `keys` of `table` (record keys), each as its fields `names` (the first of each name,
// the others left undecoded), none for a key that names no record: what one batched read of them
// gives, read in pieces on several threads at once (records keyed by generated keys lie apart, so
// each costs a block of its own). A record that cannot be decoded fails its own entry; a read
// error fails every entry.
std::vector<Result<std::optional<engine::Object>>> record_fields(const engine::Database& db,
                                                                 std::string_view table,
                                                                 std::span<const std::string> keys,
                                                                 std::span<const std::string_view> names);

}  // namespace blocking

// Statements sent by this process's query lookups since start (a figure for benchmarks).
std::uint64_t query_lookups_sent();

// The lookups of one query stage, sent one after another inside a single job on the blocking pool:
// a stage costs one hand-off between threads however many statements it sends, and the order of
// its statements stays the order of the calls. Each method is the `blocking::` lookup of the same name
// on the database of `db`. Every index lookup of the stage goes through one iterator per database,
// kept for the stage (the entries as they were when the stage first read that database); the batched
// forms read the records of many lookups at once (one MultiGet per batch of keys) and give, for each
// lookup, what the one-at-a-time form gives. Belongs to the one job that `run_query_reads` made it for.
class QueryReads {
 public:
  QueryReads();
  ~QueryReads();
  QueryReads(const QueryReads&) = delete;
  QueryReads& operator=(const QueryReads&) = delete;

  Result<std::optional<qrow::ChunkContentRow>> chunk_content_at(const DbHandle& db, std::string_view file,
                                                                std::int64_t line_start,
                                                                std::int64_t line_end);
  Result<std::optional<qrow::KindRow>> symbol_kind(const DbHandle& db, std::string_view fqn);
  Result<std::vector<qrow::SymbolRow>> symbols_overlapping(const DbHandle& db, std::string_view file,
                                                           std::int64_t start, std::int64_t end);
  Result<std::optional<qrow::SymbolRow>> symbol_by_fqn(const DbHandle& db, std::string_view fqn);
  Result<std::optional<qrow::ChunkRow>> first_chunk_covering(const DbHandle& db, std::string_view file,
                                                             std::int64_t start, std::int64_t end);
  // Neighbour names of one graph step: full names from the name indexes at version 2 and above;
  // below, the record keys of the neighbours linked to the symbols of the short name `name`.
  Result<std::vector<std::string>> neighbour_names(const DbHandle& db, std::string_view name, bool callers,
                                                   std::uint32_t schema_version, std::size_t limit);
  Result<std::vector<qrow::CallerRow>> callers_of(const DbHandle& db, std::string_view fqn,
                                                  std::uint32_t schema_version);
  Result<std::vector<qrow::CalleeRow>> callees_of(const DbHandle& db, std::string_view fqn,
                                                  std::uint32_t schema_version);

  // ---- batched forms: entry i answers lookup i.

  // A file and a line range.
  struct Lines {
    std::string file;
    std::int64_t line_start = 0;
    std::int64_t line_end = 0;
  };
  std::vector<Result<std::optional<qrow::ChunkContentRow>>> chunk_contents_at(const DbHandle& db,
                                                                              std::span<const Lines> ranges);
  std::vector<Result<std::optional<qrow::KindRow>>> symbol_kinds(const DbHandle& db,
                                                                 std::span<const std::string> fqns);
  std::vector<Result<std::optional<qrow::SymbolRow>>> symbols_by_fqn(const DbHandle& db,
                                                                     std::span<const std::string> fqns);
  // `first_chunk_covering` of each range (a symbol's file and lines).
  std::vector<Result<std::optional<qrow::ChunkRow>>> first_chunks_covering(const DbHandle& db,
                                                                           std::span<const Lines> ranges);
  // `callers_of` and `callees_of` of each fqn.
  struct Neighbours {
    Result<std::vector<qrow::CallerRow>> callers;
    Result<std::vector<qrow::CalleeRow>> callees;
  };
  std::vector<Neighbours> neighbours_of(const DbHandle& db, std::span<const std::string> fqns,
                                        std::uint32_t schema_version);

 private:
  struct Cursors;
  std::unique_ptr<Cursors> cursors_;
};

// Runs `reads` (called with a fresh `QueryReads`) as one job on the blocking pool. `reads` must own
// everything it touches: a cancelled caller resumes at once while the job runs on to its end.
template <class F>
platform::Task<std::invoke_result_t<F&, QueryReads&>> run_query_reads(F reads) {
  auto job = platform::spawn_blocking([reads = std::move(reads)]() mutable {
    QueryReads session;
    return reads(session);
  });
  co_return co_await std::move(job);
}

}  // namespace orvane::store

// ---- template definition

namespace orvane::store::qrow {
Error list_type_error(const engine::Value& v);
template <class Row, class Reader>
Result<std::vector<Row>> read_list(const engine::Value& value, Reader read) {
  const auto* list = value.get_if<engine::Array>();
  if (list == nullptr) return std::unexpected(list_type_error(value));
  std::vector<Row> rows;
  rows.reserve(list->size());
  for (const auto& element : *list) {
    const auto* obj = element.get_if<engine::Object>();
    if (obj == nullptr) return std::unexpected(list_type_error(element));
    auto row = read(*obj);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}
}  // namespace orvane::store::qrow
