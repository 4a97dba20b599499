/*
 * Turns parsed symbols and call edges into store rows and writes them in batches. The `sync`
 * functions do the work on the calling thread: they hand rows to a `RowSink`, whose methods here
 * pass them to the blocking store calls, and label an error with the step that failed. The task
 * versions move their batch into a job for `spawn_blocking`, which keeps the store write off the
 * awaiting task.
 */
#include "indexing/pipeline/rows.h"

#include <algorithm>

#include "store/store.h"

namespace orvane::indexing {

store::SymbolRow symbol_row_object(const parsing::Symbol& s) {
  store::SymbolRow row;
  row.fqn = parsing::symbol_fqn(s);
  row.name = s.name;
  row.kind = std::string(parsing::symbol_kind_text(s.kind));
  row.file = s.file;
  row.line_start = s.line_start;
  row.line_end = s.line_end;
  row.signature = s.signature;
  // The parent is stored as a record reference, unlike `fqn`, which stays plain text; a symbol
  // without a parent leaves the field unset.
  if (s.parent) row.parent = symbol_ref_of(*s.parent);
  return row;
}

// Wraps the fqn in the angle brackets U+27E8 and U+27E9, so `x` becomes `symbol:⟨x⟩`.
std::string symbol_ref_of(std::string_view fqn) {
  std::string out = "symbol:\u27E8";
  out += fqn;
  out += "\u27E9";
  return out;
}

std::optional<RawEdgeRecord> raw_edge_record(const parsing::RawEdge& e) {
  // Other edge kinds give no record, so callers must expect nullopt and skip it.
  if (e.kind != parsing::EdgeKind::Call) return std::nullopt;
  RawEdgeRecord r;
  r.from_file = e.from.file;
  r.from_name = e.from.name;
  r.from_fqn = parsing::symbol_fqn(e.from);
  r.to_name = e.to_name;
  r.kind = "calls";
  r.line = e.line;
  r.import_path = e.import_path;
  return r;
}

Status RowSink::chunks(const store::DbHandle& db, std::vector<ChunkRecord> rows) {
  return store::blocking::insert_chunk_rows(*db, std::move(rows));
}

Status RowSink::symbols(const store::DbHandle& db, std::vector<store::SymbolRow> rows) {
  return store::blocking::upsert_symbol_rows(*db, rows);
}

Status RowSink::raw_edges(const store::DbHandle& db, std::vector<RawEdgeRecord> rows) {
  return store::blocking::insert_raw_edge_rows(*db, rows);
}

Status RowSink::file_metas(const store::DbHandle& db, std::vector<store::FileMeta> rows) {
  return store::blocking::upsert_file_metas(*db, rows);
}

RowSink& default_row_sink() {
  // Built on first use and shared by all later callers; the language makes that initialisation
  // thread-safe.
  static RowSink sink;
  return sink;
}

namespace sync {

Status flush_chunk_batch(const store::DbHandle& db, std::vector<ChunkRecord> batch, RowSink& sink) {
  if (batch.empty()) return ok();
  auto st = sink.chunks(db, std::move(batch));
  if (!st) return std::unexpected(Error::labelled("flush_chunk_batch", std::move(st.error())));
  return ok();
}

Status flush_symbol_batch_native(const store::DbHandle& db, std::span<const parsing::Symbol> symbols,
                                 RowSink& sink) {
  // Each piece is its own sink call: 2 * WRITER_PIECE_ROWS + 1 symbols make three, the last with
  // one row. The first failure stops the loop, and nothing here undoes earlier pieces. Empty input
  // never reaches the sink.
  for (std::size_t at = 0; at < symbols.size(); at += WRITER_PIECE_ROWS) {
    const std::size_t n = std::min(WRITER_PIECE_ROWS, symbols.size() - at);
    std::vector<store::SymbolRow> rows;
    rows.reserve(n);
    for (std::size_t i = at; i < at + n; ++i) rows.push_back(symbol_row_object(symbols[i]));
    auto st = sink.symbols(db, std::move(rows));
    if (!st) {
      // A refused row is the statement's own error; anything else is the write itself failing.
      const char* l = st.error().kind() == ErrorKind::kInvalidArgument
                          ? "flush_symbol_batch_native: INSERT statement error"
                          : "flush_symbol_batch_native: INSERT INTO symbol";
      return std::unexpected(Error::labelled(l, std::move(st.error())));
    }
  }
  return ok();
}

Status flush_raw_edge_batch_native(const store::DbHandle& db, std::span<const RawEdgeRecord> edges,
                                   RowSink& sink) {
  for (std::size_t at = 0; at < edges.size(); at += WRITER_PIECE_ROWS) {
    const std::size_t n = std::min(WRITER_PIECE_ROWS, edges.size() - at);
    // The sink takes its rows by value while the span only views the caller's, so each piece is
    // copied.
    std::vector<RawEdgeRecord> piece(edges.begin() + at, edges.begin() + at + n);
    auto st = sink.raw_edges(db, std::move(piece));
    if (!st) return std::unexpected(Error::labelled("flush_raw_edge_batch_native", std::move(st.error())));
  }
  return ok();
}

}  // namespace sync

platform::Task<Status> flush_chunk_batch(store::DbHandle db, std::vector<ChunkRecord> batch) {
  // `mutable` lets the job move the batch out of its own capture instead of copying it.
  auto job = [db, batch = std::move(batch)]() mutable {
    return sync::flush_chunk_batch(db, std::move(batch));
  };
  co_return co_await platform::spawn_blocking(std::move(job));
}

platform::Task<Status> flush_symbol_batch_native(store::DbHandle db, std::vector<parsing::Symbol> symbols) {
  // The job owns the vector because the sync function only views it through a span.
  auto job = [db, symbols = std::move(symbols)] { return sync::flush_symbol_batch_native(db, symbols); };
  co_return co_await platform::spawn_blocking(std::move(job));
}

platform::Task<Status> flush_raw_edge_batch_native(store::DbHandle db, std::vector<RawEdgeRecord> edges) {
  auto job = [db, edges = std::move(edges)] { return sync::flush_raw_edge_batch_native(db, edges); };
  co_return co_await platform::spawn_blocking(std::move(job));
}

}  // namespace orvane::indexing
