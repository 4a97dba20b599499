// Index rows and batch writers: the symbol row of a parsed symbol, the chunk record of a chunk and
// its vector, the raw-edge record of a call edge, and the three writers stage 3 sends them with.
//
// Writers cut symbols and raw edges into pieces of at most 4096 rows, one store write per piece,
// stop at the first failed piece (earlier pieces stay stored) and label their errors
// "flush_chunk_batch", "flush_symbol_batch_native: INSERT INTO symbol" (the write failed),
// "flush_symbol_batch_native: INSERT statement error" (a row was refused) and
// "flush_raw_edge_batch_native".
//
// Thread safety: pure conversions; the writers may run concurrently on one handle.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/base.h"
#include "parsing/parsing.h"
#include "platform/platform.h"
#include "store/store.h"

namespace orvane::indexing {

using store::ChunkRecord;
using store::RawEdgeRecord;

inline constexpr std::size_t WRITER_PIECE_ROWS = 4096;

store::SymbolRow symbol_row_object(const parsing::Symbol& symbol);
// "symbol:⟨fqn⟩".
std::string symbol_ref_of(std::string_view fqn);
// A call edge as a raw-edge record; nullopt for an edge that is not a call.
std::optional<RawEdgeRecord> raw_edge_record(const parsing::RawEdge& edge);

// The store writes of stage 3, made on the blocking pool. The default forms call the store; tests
// wrap them to observe or fail calls.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status chunks(const store::DbHandle& db, std::vector<ChunkRecord> rows);
  virtual Status symbols(const store::DbHandle& db, std::vector<store::SymbolRow> rows);
  virtual Status raw_edges(const store::DbHandle& db, std::vector<RawEdgeRecord> rows);
  // The `file_meta` rows of files whose other rows are all stored, in one write.
  virtual Status file_metas(const store::DbHandle& db, std::vector<store::FileMeta> rows);
};
RowSink& default_row_sink();

// Blocking forms, for the blocking pool.
namespace sync {
Status flush_chunk_batch(const store::DbHandle& db, std::vector<ChunkRecord> batch,
                         RowSink& sink = default_row_sink());
Status flush_symbol_batch_native(const store::DbHandle& db, std::span<const parsing::Symbol> symbols,
                                 RowSink& sink = default_row_sink());
Status flush_raw_edge_batch_native(const store::DbHandle& db, std::span<const RawEdgeRecord> edges,
                                   RowSink& sink = default_row_sink());
}  // namespace sync

// The same on the runtime: the work runs on the blocking pool.
platform::Task<Status> flush_chunk_batch(store::DbHandle db, std::vector<ChunkRecord> batch);
platform::Task<Status> flush_symbol_batch_native(store::DbHandle db, std::vector<parsing::Symbol> symbols);
platform::Task<Status> flush_raw_edge_batch_native(store::DbHandle db, std::vector<RawEdgeRecord> edges);

}  // namespace orvane::indexing
