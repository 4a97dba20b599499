/*
 * Loads the stored chunks of one file as typed rows. The task version hands the work to the
 * blocking pool, where the blocking version selects the records, converts them one by one and
 * sorts the result. A failed select or a bad record ends the read with an error, so a caller gets
 * all the chunks or none.
 */
#include "store/file_chunks.h"

#include <algorithm>
#include <limits>

#include "store/engine/database.h"
#include "store/rows.h"

namespace orvane::store {
namespace {

using engine::Object;
using engine::Record;
using engine::Value;

// The one value of `name` in `o`: missing and repeated fields fail.
Result<const Value*> exactly_once(const Object& o, std::string_view name) {
  // The result points into `o`, so `o` must outlive it. The scan goes on after a match, since only
  // a full pass can rule out a second occurrence.
  const Value* found = nullptr;
  for (const auto& [key, value] : o) {
    if (key != name) continue;
    if (found != nullptr) return std::unexpected(Error("duplicate field `" + std::string(name) + "`"));
    found = &value;
  }
  if (found == nullptr) return std::unexpected(Error("missing field `" + std::string(name) + "`"));
  return found;
}

Result<std::uint32_t> line_number(const Object& o, std::string_view name) {
  auto v = exactly_once(o, name);
  if (!v) return std::unexpected(v.error());
  const auto* i = (*v)->get_if<std::int64_t>();
  if (i == nullptr) return std::unexpected(invalid_type(**v, "u32"));
  if (*i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error("invalid value: integer `" + std::to_string(*i) + "`, expected u32"));
  }
  return static_cast<std::uint32_t>(*i);
}

Result<FileChunkRow> read_row(const Object& o) {
  FileChunkRow row;
  // Fields are checked in a fixed order, so a record with several bad fields reports the first one
  // in this sequence.
  auto ls = line_number(o, "line_start");
  if (!ls) return std::unexpected(ls.error());
  auto le = line_number(o, "line_end");
  if (!le) return std::unexpected(le.error());
  auto content = exactly_once(o, "content");
  if (!content) return std::unexpected(content.error());
  const auto* text = (*content)->get_if<std::string>();
  if (text == nullptr) return std::unexpected(invalid_type(**content, "a string"));
  auto emb = exactly_once(o, "embedding");
  if (!emb) return std::unexpected(emb.error());
  auto values = deserialize_embedding(**emb);
  if (!values) return std::unexpected(values.error());
  row.line_start = *ls;
  row.line_end = *le;
  row.content = *text;
  row.embedding = std::move(*values);
  return row;
}

}  // namespace

namespace blocking {

Result<std::vector<FileChunkRow>> file_chunks(const engine::Database& db, const std::string& file) {
  auto records = db.select_eq("chunk", "file", Value(file));
  if (!records) return std::unexpected(Error::labelled("file chunks", std::move(records.error())));
  std::vector<FileChunkRow> out;
  out.reserve(records->size());
  for (const Record& r : *records) {
    auto row = read_row(r.fields);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FileChunkRow& a, const FileChunkRow& b) { return a.line_start < b.line_start; });
  return out;
}

}  // namespace blocking

platform::Task<Result<std::vector<FileChunkRow>>> file_chunks(DbHandle db, std::string file) {
  // The job owns its copies of the handle and the path, so neither depends on the caller's
  // variables while it runs.
  auto job = platform::spawn_blocking([db, file = std::move(file)] { return blocking::file_chunks(*db, file); });
  co_return co_await std::move(job);
}

}  // namespace orvane::store
