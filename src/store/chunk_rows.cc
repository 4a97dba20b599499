/*
 * Streams decoded chunk rows out of a raw table scan, either one at a time to a callback or
 * collected into a vector. The collecting form is built on the streaming one, so both skip and
 * fail on the same rows.
 */
#include "store/chunk_rows.h"

#include "store/engine/database.h"

namespace orvane::store::blocking {

Status visit_chunk_embeddings(const engine::Database& db,
                              const std::function<bool(ChunkEmbeddingRow&&)>& visit) {
  // The scan callback can only answer go on or stop, so a decoding error leaves through this
  // variable and is examined once the scan has ended.
  std::optional<Error> bad_row;
  const auto visit_row = [&](std::string_view, std::string_view bytes) {
    auto v = engine::decode_value(bytes);
    if (!v) {
      bad_row = v.error();
      return false;
    }
    const auto* fields = v->get_if<engine::Object>();
    if (fields == nullptr) {
      bad_row = invalid_type(*v, "struct Row");
      return false;
    }
    // Tested before the full decode, so a chunk without an embedding is passed over even when its
    // other fields are malformed.
    const engine::Value* e = engine::find_field(*fields, "embedding");
    if (e == nullptr || e->is_none()) return true;  // WHERE embedding IS NOT NONE
    auto row = ChunkEmbeddingRow::decode(*fields);
    if (!row) {
      bad_row = row.error();
      return false;
    }
    return visit(std::move(*row));
  };
  auto st = db.scan_raw("chunk", visit_row, engine::CacheFill::kPass);
  if (!st) return std::unexpected(Error::labelled("load embeddings from chunk table", st.error()));
  if (bad_row) return std::unexpected(*bad_row);
  return ok();
}

Result<std::vector<ChunkEmbeddingRow>> load_chunk_embeddings(const engine::Database& db) {
  std::vector<ChunkEmbeddingRow> rows;
  auto st = visit_chunk_embeddings(db, [&](ChunkEmbeddingRow&& r) {
    rows.push_back(std::move(r));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

}  // namespace orvane::store::blocking
