// Values read from the database decoded into plain row records by field name, the store's row types, and the
// storage form of a chunk's `embedding` (packed little-endian f32 bytes; older databases hold an
// array of numbers, which the reader still accepts).
//
// Decoding rules, for every row type: a result that is not a list reads as a list of that one
// value; every element must be an object; fields match by name in any order and unknown keys are
// skipped; a key met twice fails with "duplicate field `x`"; the first absent required field (in
// declared order) fails with "missing field `x`"; a value of the wrong kind fails with
// "invalid type: <found>, expected <what>"; one bad row fails the whole list.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/base.h"
#include "store/engine/value.h"

namespace orvane::store {

// ---- the embedding field

// 4 bytes per value, IEEE 754 single precision, little-endian, no header. NaN kept bit for bit.
std::string pack_embedding(const std::vector<float>& values);
// The floats of `bytes`; a trailing group of 1 to 3 bytes is ignored.
std::vector<float> decode_embedding_bytes(std::string_view bytes);
// A byte string (packed form), an array of numbers (older form) or none/null (empty).
Result<std::vector<float>> deserialize_embedding(const engine::Value& v);

// ---- row types

// One `file_meta` row; the four integers read as 0 when absent, none or null.
struct FileMeta {
  std::string path;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  std::string repo;
  std::int64_t chunk_count = 0;
  std::int64_t chunker_version = 0;
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
  static constexpr std::string_view kRowType = "FileMeta";
  static Result<FileMeta> decode(const engine::Object& o);
};

struct IndexMeta {
  std::string key;
  std::string value;
  static constexpr std::string_view kRowType = "IndexMeta";
  static Result<IndexMeta> decode(const engine::Object& o);
};

// The row of a count statement ("count() ... GROUP ALL"), which gives no row for an empty set.
struct CountRow {
  std::int64_t count = 0;
  static constexpr std::string_view kRowType = "CountRow";
  static Result<CountRow> decode(const engine::Object& o);
};

// A chunk row of the shard load: file, line range and embedding.
struct ChunkEmbeddingRow {
  std::string file;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::vector<float> embedding;
  static constexpr std::string_view kRowType = "Row";
  static Result<ChunkEmbeddingRow> decode(const engine::Object& o);
};

// What the vector shard takes: line numbers narrowed to their low 32 bits, texts and vectors moved.
using ShardTuple = std::tuple<std::string, std::uint32_t, std::uint32_t, std::vector<float>>;
std::vector<ShardTuple> to_shard_tuples(std::vector<ChunkEmbeddingRow>&& rows);

// The embedding sample of the index statistics.
struct EmbRow {
  std::vector<float> embedding;
  static constexpr std::string_view kRowType = "EmbRow";
  static Result<EmbRow> decode(const engine::Object& o);
};

// The fqn inside a symbol reference "symbol:⟨fqn⟩" (a chunk's `symbol_ref`, a symbol's
// `parent`), or none when the text is not of that form.
std::optional<std::string_view> fqn_from_ref(std::string_view symbol_ref);
// The text after the last "::" (the whole text without one).
std::string_view short_name(std::string_view fqn);
// `short_name` of the fqn of a symbol reference, or none.
std::optional<std::string> symbol_name_from_ref(std::string_view symbol_ref);

namespace migration {

// A `calls` page row: the record id's text and the names of the two linked symbols.
struct EdgeRow {
  std::string id_str;
  std::optional<std::string> in_name_link;
  std::optional<std::string> out_name_link;
  static constexpr std::string_view kRowType = "EdgeRow";
  static Result<EdgeRow> decode(const engine::Object& o);
};

struct FileMetaRow {
  std::string path;
  static constexpr std::string_view kRowType = "FileMetaRow";
  static Result<FileMetaRow> decode(const engine::Object& o);
};

struct ProbeRow {
  std::vector<float> embedding;
  static constexpr std::string_view kRowType = "ProbeRow";
  static Result<ProbeRow> decode(const engine::Object& o);
};

struct ChunkRow {
  std::string id_str;
  std::vector<float> embedding;
  static constexpr std::string_view kRowType = "ChunkRow";
  static Result<ChunkRow> decode(const engine::Object& o);
};

}  // namespace migration

// ---- decoding

Error invalid_type(const engine::Value& found, std::string_view expected);

template <class Row>
Result<std::vector<Row>> decode_rows(const engine::Value& result) {
  std::vector<Row> rows;
  auto one = [&](const engine::Value& element) -> Status {
    const auto* obj = element.get_if<engine::Object>();
    if (obj == nullptr) {
      return std::unexpected(invalid_type(element, "struct " + std::string(Row::kRowType)));
    }
    auto row = Row::decode(*obj);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
    return ok();
  };
  if (const auto* list = result.get_if<engine::Array>()) {
    rows.reserve(list->size());
    for (const auto& element : *list) {
      if (auto st = one(element); !st) return std::unexpected(st.error());
    }
  } else if (auto st = one(result); !st) {
    return std::unexpected(st.error());
  }
  return rows;
}

// The `count` of the first row, 0 when there is none.
inline std::int64_t first_count(const std::vector<CountRow>& rows) {
  return rows.empty() ? 0 : rows.front().count;
}

}  // namespace orvane::store
