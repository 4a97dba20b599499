// Reading every chunk's file, line range and embedding of a repository database: the read under a
// repository's vector shard. Chunks without an embedding are left out; every embedding is decoded
// with `deserialize_embedding`, so packed and array forms may be mixed (as during the v4→v5
// migration).
//
// Thread safety: any number of reads may run beside writes on one database.
#pragma once

#include <functional>
#include <vector>

#include "base/base.h"
#include "store/db_handle.h"
#include "store/rows.h"

namespace orvane::store::blocking {

// Hands each chunk row to `visit`, in the database's order, until `visit` returns false. A row
// that does not decode stops the read with its error (unlabelled); a failed read is labelled
// "load embeddings from chunk table".
Status visit_chunk_embeddings(const engine::Database& db,
                              const std::function<bool(ChunkEmbeddingRow&&)>& visit);

// Every chunk row at once; one bad row fails the whole read and returns none of the rows.
Result<std::vector<ChunkEmbeddingRow>> load_chunk_embeddings(const engine::Database& db);

}  // namespace orvane::store::blocking
