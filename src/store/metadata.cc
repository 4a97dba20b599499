/*
 * Stores and reads the per-file rows and the key/value settings of an index database. Reads of
 * file rows all go through one scan, visit_file_metas, which tries a direct read of the stored
 * bytes and falls back to full decoding; listing and counting are thin callers of it. The schema
 * version and the ignored paths are text values kept in index_meta, so their functions sit on
 * get_index_meta and set_index_meta and add only parsing or serializing.
 */
#include "store/metadata.h"

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>

#include "store/engine/database.h"

namespace orvane::store {

namespace {

using engine::Value;

Error label(std::string_view l, Error cause) { return Error::labelled(std::string(l), std::move(cause)); }

}  // namespace

std::uint32_t parse_schema_version(std::optional<std::string_view> stored) {
  if (!stored) return 1;
  std::string_view s = *stored;
  // from_chars does not accept a leading plus, so one is removed by hand. "+7" gives 7, while
  // "++7" still has a plus left and fails the digit check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 1;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
  }
  std::uint32_t v = 0;
  // The text is all digits by now, so what can still fail is the range: 4294967295 is accepted,
  // 4294967296 does not fit 32 bits and gives 1.
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 1;
  return v;
}

Value project_rows(const std::vector<engine::Record>& records,
                   std::initializer_list<std::string_view> fields) {
  engine::Array rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    engine::Object o;
    for (auto f : fields) {
      // A field the record lacks is left out instead of being filled with an empty value, so the
      // row decoder can tell absent from present.
      if (const Value* v = engine::find_field(r.fields, f)) o.emplace_back(std::string(f), *v);
    }
    rows.emplace_back(std::move(o));
  }
  return Value(std::move(rows));
}

namespace blocking {

namespace {
// Shared by the single and the batch upsert, so both store the same set of fields.
engine::Object file_meta_fields(const FileMeta& m) {
  return engine::Object{{"path", m.path},
                        {"mtime", m.mtime},
                        {"size", m.size},
                        {"repo", m.repo},
                        {"chunk_count", m.chunk_count},
                        {"chunker_version", m.chunker_version}};
}
}  // namespace

Status upsert_file_meta(engine::Database& db, const FileMeta& m) {
  // The path is both the value matched on and a stored field, so a second write for the same path
  // replaces that row's values instead of adding a row.
  auto r = db.upsert_eq("file_meta", "path", Value(m.path), file_meta_fields(m));
  if (!r) return std::unexpected(label("upsert file_meta", r.error()));
  return ok();
}

Status upsert_file_metas(engine::Database& db, const std::vector<FileMeta>& metas) {
  std::vector<std::pair<Value, engine::Object>> items;
  items.reserve(metas.size());
  for (const auto& m : metas) items.emplace_back(Value(m.path), file_meta_fields(m));
  if (auto st = db.upsert_eq_many("file_meta", "path", std::move(items)); !st) {
    return std::unexpected(label("upsert file_meta", st.error()));
  }
  return ok();
}

namespace {

// kTaken is a row of the wanted repository, read completely; kOther is a readable row of another
// repository.
enum class FastRead { kTaken, kOther, kFallback };

// Reads one stored `file_meta` record straight from its bytes into `m` when it holds its fields in
// their usual kinds, each once, and says whether the row belongs to `repo`. kFallback sends the
// record through the general decoding, which gives its exact result or error. `m.path` views
// `bytes`.
FastRead read_file_meta_fast(std::string_view bytes, std::string_view repo, FileMetaView& m) {
  engine::FieldReader fields(bytes);
  // One bit per known field. After path and mtime it is 1 | 4 = 5; a second mtime then finds bit 4
  // set and the record goes to the fallback.
  unsigned seen = 0;
  bool other = false;
  std::string_view key, value;
  while (fields.next(key, value)) {
    unsigned bit = 0;
    bool ok = false;
    if (key == "path") {
      bit = 1, ok = engine::read_text_view(value, m.path);
    } else if (key == "repo") {
      std::string_view r;
      bit = 2, ok = engine::read_text_view(value, r);
      // Only noted, not returned at once: the rest of the record is still checked, so a malformed
      // row takes the fallback whichever repository it names.
      other = r != repo;
    } else if (key == "mtime") {
      bit = 4, ok = engine::read_int(value, m.mtime);
    } else if (key == "size") {
      bit = 8, ok = engine::read_int(value, m.size);
    } else if (key == "chunk_count") {
      bit = 16, ok = engine::read_int(value, m.chunk_count);
    } else if (key == "chunker_version") {
      bit = 32, ok = engine::read_int(value, m.chunker_version);
    } else {
      // Unknown fields are passed over without a bit, so extra fields do not force the slow path.
      continue;
    }
    if (!ok || (seen & bit) != 0) return FastRead::kFallback;
    seen |= bit;
  }
  // The loop also ends when the bytes cannot be read further, hence the failed() check. The mask 3
  // requires path and repo; path, repo and size give 1 | 2 | 8 = 11, and 11 & 3 is 3, so that row
  // is accepted with its other numbers left at 0.
  if (fields.failed() || (seen & 3) != 3) return FastRead::kFallback;
  return other ? FastRead::kOther : FastRead::kTaken;
}

}  // namespace

Status visit_file_metas(const engine::Database& db, std::string_view repo,
                        const std::function<void(const FileMetaView&)>& visit) {
  // Every row of one repository's database usually matches: one pass over the stored bytes beats
  // an index lookup per row, and a row in its usual shape is read without being built.
  std::optional<Error> read_error;  // a record that does not decode: the read fails
  std::optional<Error> row_error;   // a row of the wrong shape: the row's own error
  // The callback returns true to go on and false to stop the scan. Stopping is not an error to the
  // scan itself, so the reason is left in read_error or row_error and examined afterwards.
  auto st = db.scan_raw("file_meta", [&](std::string_view key, std::string_view bytes) {
    // A new view for each record, so values from a partly read one cannot carry over to the next.
    FileMetaView m;
    const FastRead fast = read_file_meta_fast(bytes, repo, m);
    if (fast == FastRead::kTaken) {
      visit(m);
      return true;
    }
    if (fast == FastRead::kOther) return true;
    auto decoded = engine::decode_value(bytes);
    if (!decoded || !decoded->is<engine::Object>()) {
      read_error = decoded ? Error("malformed stored record", ErrorKind::kCorrupt) : decoded.error();
      return false;
    }
    std::vector<engine::Record> one;
    one.push_back(engine::Record{engine::RecordId{"file_meta", std::string(key)},
                                 std::move(*decoded->get_if<engine::Object>())});
    const Value* r = engine::find_field(one.front().fields, "repo");
    // The repository is checked before the row is decoded, so a row of the wrong shape that
    // belongs to another repository is skipped and does not fail this read.
    if (r == nullptr || !(*r == Value(repo))) return true;
    auto rows = decode_rows<FileMeta>(
        project_rows(one, {"path", "mtime", "size", "repo", "chunk_count", "chunker_version"}));
    if (!rows) {
      row_error = rows.error();
      return false;
    }
    const FileMeta& f = rows->front();
    // The view's path points into rows, which stays alive until visit returns; a visitor that
    // keeps the path must copy it.
    visit(FileMetaView{f.path, f.mtime, f.size, f.chunk_count, f.chunker_version});
    return true;
  });
  // Scan failures and undecodable records get the step label, while a row of the wrong shape
  // passes on its own error unchanged.
  if (!st) return std::unexpected(label("get all file_meta", st.error()));
  if (read_error) return std::unexpected(label("get all file_meta", *read_error));
  if (row_error) return std::unexpected(*row_error);
  return ok();
}

Result<std::vector<FileMeta>> get_all_file_meta(const engine::Database& db, std::string_view repo) {
  std::vector<FileMeta> out;
  // The count covers all repositories and serves only as a size hint. If it fails, or reaches 2^24
  // = 16777216, the vector simply grows as needed.
  if (auto n = db.count("file_meta"); n && *n < (1u << 24)) out.reserve(*n);
  auto st = visit_file_metas(db, repo, [&](const FileMetaView& m) {
    // The path is copied because the view ends with the call. The view carries no repo, but only
    // matching rows are visited, so the argument supplies it.
    out.push_back(
        FileMeta{std::string(m.path), m.mtime, m.size, std::string(repo), m.chunk_count, m.chunker_version});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::uint64_t> count_file_metas(const engine::Database& db, std::string_view repo) {
  std::uint64_t n = 0;
  // Counts by visiting, since a plain table count would include other repositories' rows and would
  // not report rows that fail to decode.
  auto st = visit_file_metas(db, repo, [&](const FileMetaView&) { ++n; });
  if (!st) return std::unexpected(st.error());
  return n;
}

Result<std::optional<std::string>> get_index_meta(const engine::Database& db, std::string_view key) {
  auto rows = db.select_eq("index_meta", "key", Value(key));
  if (!rows) return std::unexpected(label("get index_meta", rows.error()));
  auto metas = decode_rows<IndexMeta>(project_rows(*rows, {"key", "value"}));
  if (!metas) return std::unexpected(metas.error());
  // An absent key is a success holding an empty optional, so callers must check the result and
  // then the optional.
  if (metas->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(metas->front().value));
}

Status set_index_meta(engine::Database& db, std::string_view key, std::string_view value) {
  auto r = db.upsert_eq("index_meta", "key", Value(key),
                        engine::Object{{"key", std::string(key)}, {"value", std::string(value)}});
  if (!r) return std::unexpected(label("set index_meta", r.error()));
  return ok();
}

Status delete_index_meta(engine::Database& db, std::string_view key) {
  auto r = db.delete_eq("index_meta", "key", Value(key));
  if (!r) return std::unexpected(label("delete index_meta", r.error()));
  return ok();
}

std::uint32_t read_db_schema_version(const engine::Database& db) {
  auto v = get_index_meta(db, META_DB_SCHEMA_VERSION);
  // A failed read and a missing key both give 1, so callers cannot tell them apart here.
  if (!v || !*v) return 1;
  return parse_schema_version(**v);
}

Result<std::int64_t> count_chunks(const engine::Database& db) {
  auto n = db.count("chunk");
  if (!n) return std::unexpected(label("count chunks", n.error()));
  return static_cast<std::int64_t>(*n);
}

Result<std::vector<std::string>> get_ignored_paths(const engine::Database& db) {
  auto v = get_index_meta(db, META_IGNORED_PATHS);
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> out;
  if (!*v) return out;
  // With exceptions off, invalid JSON comes back as a discarded value, which is not an array, so
  // it yields an empty list like any other non-array.
  const auto j = nlohmann::json::parse(**v, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    // One entry of another type drops the whole list: ["a", 3] gives an empty result, not just
    // "a".
    if (!e.is_string()) return std::vector<std::string>();
    out.push_back(e.get<std::string>());
  }
  return out;
}

Status set_ignored_paths(engine::Database& db, const std::vector<std::string>& paths) {
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8, which a file path can be. The exception
    // becomes a labelled error and nothing is written.
    text = nlohmann::json(paths).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(label("serialize ignored_paths", Error(e.what())));
  }
  return set_index_meta(db, META_IGNORED_PATHS, text);
}

}  // namespace blocking

}  // namespace orvane::store
