// The stored chunks of one file with their embeddings, for ranking a file's chunks against a
// request: every chunk whose `file` is exactly the given path, ordered by `line_start` (equal
// starts in record order), through the `chunk.file` index.
//
// Reading rules: each row must hold `line_start`, `line_end`, `content` and `embedding` exactly
// once; the first bad row fails the whole read ("missing field `x`", "duplicate field `x`", or
// the decoder's type error). An embedding may be empty.
//
// `blocking::file_chunks` blocks on the database; `file_chunks` runs it on the blocking pool. Thread
// safety: any task or thread, concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/db_handle.h"

namespace orvane::store {

struct FileChunkRow {
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::string content;
  std::vector<float> embedding;
  friend bool operator==(const FileChunkRow&, const FileChunkRow&) = default;
};

namespace blocking {
Result<std::vector<FileChunkRow>> file_chunks(const engine::Database& db, const std::string& file);
}  // namespace blocking

platform::Task<Result<std::vector<FileChunkRow>>> file_chunks(DbHandle db, std::string file);

}  // namespace orvane::store
