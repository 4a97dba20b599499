/*
 * Turns chunks, symbols and call edges into database records, writes and deletes them in bulk, and
 * reads symbols and raw edges back. The `blocking` functions do the work on the calling thread;
 * the coroutines at the end move their arguments into a job on the blocking pool and await it.
 * Changes to `calls` also keep a degree summary in step: an update is begun and counted before the
 * rows change and committed after. Symbols are keyed by fqn and `calls` rows link to those keys,
 * so storing a symbol again leaves the links to it intact.
 */
#include "store/index_ops.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/base.h"
#include "store/call_degrees.h"
#include "store/call_graph.h"
#include "store/engine/database.h"
#include "store/index_dirs.h"

namespace orvane::store {

namespace {

using engine::Object;
using engine::Record;
using engine::RecordId;
using engine::Value;

Error label(std::string_view l, Error cause) { return Error::labelled(std::string(l), std::move(cause)); }

// An absent value leaves the key out altogether instead of storing a null, so readers have to
// expect the field to be missing.
void put_opt(Object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace_back(std::string(key), *v);
}

}  // namespace

// Each bracket takes 3 bytes in UTF-8, so 6 bytes is the bare pair, which gives an empty view.
// "⟨a::b⟩" has 10 bytes and gives "a::b"; a text with only one of the brackets comes back whole.
// The result points into `text` and is valid only as long as its characters are.
std::string_view id_without_brackets(std::string_view text) {
  static constexpr std::string_view kOpen = "\u27E8";
  static constexpr std::string_view kClose = "\u27E9";
  if (text.size() >= 6 && text.starts_with(kOpen) && text.ends_with(kClose)) {
    text.remove_prefix(kOpen.size());
    text.remove_suffix(kClose.size());
  }
  return text;
}

// Copies the characters, so the result may outlive the argument.
std::string strip_id_brackets(std::string_view text) { return std::string(id_without_brackets(text)); }

// `blocking::insert_chunk_rows` builds the same fields in the same order by moving instead of
// calling this, so a change to the row's layout has to be made in both places.
Object chunk_row_object(const ChunkRecord& r) {
  Object o;
  o.reserve(6);
  o.emplace_back("file", r.file);
  o.emplace_back("line_start", static_cast<std::int64_t>(r.line_start));
  o.emplace_back("line_end", static_cast<std::int64_t>(r.line_end));
  o.emplace_back("content", r.content);
  o.emplace_back("embedding", engine::Bytes{r.embedding});
  put_opt(o, "symbol_ref", r.symbol_ref);
  return o;
}

// `fqn` is not among the fields: it is the record key, which `upsert_symbol_rows` adds.
Object symbol_row_fields(const SymbolRow& s) {
  Object o;
  o.reserve(7);
  o.emplace_back("name", s.name);
  o.emplace_back("kind", s.kind);
  o.emplace_back("file", s.file);
  o.emplace_back("line_start", s.line_start);
  o.emplace_back("line_end", s.line_end);
  put_opt(o, "signature", s.signature);
  put_opt(o, "parent", s.parent);
  return o;
}

Object raw_edge_row_object(const RawEdgeRecord& r) {
  Object o;
  o.reserve(7);
  o.emplace_back("from_file", r.from_file);
  o.emplace_back("from_name", r.from_name);
  o.emplace_back("from_fqn", r.from_fqn);
  o.emplace_back("to_name", r.to_name);
  o.emplace_back("kind", r.kind);
  o.emplace_back("line", static_cast<std::int64_t>(r.line));
  put_opt(o, "import_path", r.import_path);
  return o;
}

namespace blocking {

// Takes the rows by value so that content and embedding, the bulky parts, are moved into the
// records and not copied. An empty list returns before the database is touched.
Status insert_chunk_rows(engine::Database& db, std::vector<ChunkRecord> rows) {
  if (rows.empty()) return ok();
  std::vector<Record> records;
  records.reserve(rows.size());
  for (auto& r : rows) {
    Object o;
    o.reserve(6);
    o.emplace_back("file", std::move(r.file));
    o.emplace_back("line_start", static_cast<std::int64_t>(r.line_start));
    o.emplace_back("line_end", static_cast<std::int64_t>(r.line_end));
    o.emplace_back("content", std::move(r.content));
    o.emplace_back("embedding", engine::Bytes{std::move(r.embedding)});
    if (r.symbol_ref) o.emplace_back("symbol_ref", std::move(*r.symbol_ref));
    // The empty key asks the insert to generate one. Nothing here looks for an equal row already
    // stored.
    records.push_back(Record{RecordId{"chunk", {}}, std::move(o)});
  }
  return db.insert("chunk", std::move(records));
}

Status insert_raw_edge_rows(engine::Database& db, const std::vector<RawEdgeRecord>& rows) {
  if (rows.empty()) return ok();
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& r : rows) records.push_back(Record{RecordId{"raw_edge", {}}, raw_edge_row_object(r)});
  return db.insert("raw_edge", std::move(records));
}

// The summary update is begun and counted before the insert and committed only after the insert
// was accepted. A refused insert returns early, so the counts of rows that were not stored are not
// committed.
Status insert_call_rows(engine::Database& db, const std::vector<CallRow>& rows) {
  if (rows.empty()) return ok();
  auto degrees = blocking::CallDegreeUpdate::begin(db);
  if (!degrees) return std::unexpected(degrees.error());
  for (const auto& c : rows) degrees->count(c.in_name, c.out_name, 1);
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& c : rows) {
    Object o;
    // Both ends name a symbol by the key `upsert_symbol_rows` uses, so the row can be written
    // before either symbol exists and links to it once it is stored.
    o.emplace_back("in", RecordId{"symbol", c.in_fqn});
    o.emplace_back("out", RecordId{"symbol", c.out_fqn});
    o.emplace_back("line", c.line);
    o.emplace_back("in_file", c.in_file);
    o.emplace_back("out_file", c.out_file);
    put_opt(o, "in_name", c.in_name);
    put_opt(o, "out_name", c.out_name);
    records.push_back(Record{RecordId{"calls", {}}, std::move(o)});
  }
  if (auto st = db.insert("calls", std::move(records)); !st) return st;
  return degrees->commit(db);
}

Status upsert_symbol_rows(engine::Database& db, const std::vector<SymbolRow>& rows) {
  if (rows.empty()) return ok();
  // One write: a new fqn is inserted, a stored one replaced whole (a field the new row lacks is
  // gone, as in a row written fresh); the last row of an fqn wins.
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(Record{RecordId{"symbol", row.fqn}, symbol_row_fields(row)});
  return db.put("symbol", std::move(records));
}

Status delete_files_data_bulk(engine::Database& db, const std::vector<std::string>& paths,
                              CallsIntoFiles into) {
  if (paths.empty()) return ok();
  struct Step {
    const char* table;
    const char* label;
    std::vector<const char*> fields;
  };
  // The five relation tables carry the file of both ends, so a relation between a listed file and
  // an unlisted one is found from either side. The other tables belong to one file and need one
  // field.
  const Step steps[] = {
      {"calls", "bulk delete calls", {"in_file", "out_file"}},
      {"uses", "bulk delete uses", {"in_file", "out_file"}},
      {"imports", "bulk delete imports", {"in_file", "out_file"}},
      {"contains", "bulk delete contains", {"in_file", "out_file"}},
      {"implements", "bulk delete implements", {"in_file", "out_file"}},
      {"symbol", "bulk delete symbols", {"file"}},
      {"chunk", "bulk delete chunks", {"file"}},
      {"raw_edge", "bulk delete raw_edge", {"from_file"}},
      {"file_meta", "bulk delete file_meta", {"path"}},
  };
  std::vector<Value> values;
  values.reserve(paths.size());
  for (const auto& p : paths) values.emplace_back(p);
  // One write per table and field, however many paths; the rows of `calls` are counted out of its
  // degree summary before they go.
  for (Step step : steps) {
    const bool calls = std::string_view(step.table) == "calls";
    // For a call from a.cc into b.h with only b.h listed, kDelete finds the row through `out_file`
    // and removes it; kKeep searches `in_file` alone and leaves it. Changing `fields` here is why
    // the loop takes each step by copy. The counting below uses the same shortened list, so kept
    // rows stay in the summary.
    if (calls && into == CallsIntoFiles::kKeep) step.fields = {"in_file"};
    std::optional<blocking::CallDegreeUpdate> degrees;
    if (calls) {
      auto begun = blocking::CallDegreeUpdate::begin(db);
      if (!begun) return std::unexpected(label(step.label, begun.error()));
      degrees = std::move(*begun);
      // Counting runs over all fields before the first delete, because it needs the rows that the
      // deletes take away.
      for (const char* field : step.fields) {
        if (auto st = degrees->count_removed(db, field, values); !st)
          return std::unexpected(label(step.label, st.error()));
      }
    }
    for (const char* field : step.fields) {
      // Only failure matters here; a path without rows is no error. A failing table ends the call
      // with the tables before it already cleared of these paths.
      auto n = db.delete_in(step.table, field, values);
      if (!n) return std::unexpected(label(step.label, n.error()));
    }
    if (degrees) {
      if (auto st = degrees->commit(db); !st) return std::unexpected(label(step.label, st.error()));
    }
  }
  return ok();
}

// These are the nine tables `delete_all_data` empties plus the degree summary. `index_meta` is not
// listed, so this call does not ask for its writes to skip the log.
void begin_rebuild_writes(engine::Database& db) {
  db.begin_unlogged_writes({"calls", "uses", "imports", "contains", "implements", "raw_edge", "symbol", "chunk",
                            "file_meta", std::string(CALL_DEGREE_TABLE)});
}

Status end_rebuild_writes(engine::Database& db) { return db.end_unlogged_writes(); }

void stop_rebuild_writes(engine::Database& db) { db.stop_unlogged_writes(); }

Status delete_all_data(engine::Database& db) {
  // `calls` does not go through the loop below, since its degree summary has to be reset along
  // with its rows.
  if (auto st = blocking::delete_all_calls(db); !st) return std::unexpected(label("delete all calls", st.error()));
  static constexpr std::pair<const char*, const char*> kSteps[] = {
      {"uses", "delete all uses"},
      {"imports", "delete all imports"},       {"contains", "delete all contains"},
      {"implements", "delete all implements"}, {"raw_edge", "delete all raw_edge"},
      {"symbol", "delete all symbols"},        {"chunk", "delete all chunks"},
      {"file_meta", "delete all file_meta"},
  };
  for (const auto& [table, l] : kSteps) {
    auto n = db.delete_all(table);
    if (!n) return std::unexpected(label(l, n.error()));
  }
  return ok();
}

Result<std::vector<SymbolPosRow>> find_symbols_by_names_with_pos(const engine::Database& db,
                                                                 const std::vector<std::string>& names) {
  // Per name one index seek, its records read in batches and only the fields of a position decoded.
  std::vector<SymbolPosRow> out;
  // The views point into `names`, which stays unchanged during the loop. For {"f", "g", "f"} the
  // second "f" is skipped, so its symbols are not returned twice.
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) continue;
    // The callback can only answer whether to go on, so a decoding error is carried out through
    // `bad` while false stops the reading. Both have to be checked afterwards: `st` tells of the
    // database's failure, `bad` of a row that could not be decoded.
    Status bad = ok();
    auto st = db.select_eq_raw("symbol", "name", Value(name), [&](std::string_view key, std::string_view bytes) {
      auto row = blocking::decode_symbol_pos(key, bytes);
      if (!row) {
        bad = std::unexpected(row.error());
        return false;
      }
      out.push_back(std::move(*row));
      return true;
    });
    if (!st) return std::unexpected(label("find_symbols_by_names_with_pos", st.error()));
    if (!bad) return std::unexpected(label("find_symbols_by_names_with_pos", bad.error()));
  }
  return out;
}

Result<std::vector<RawEdgeRecord>> get_all_raw_edges(const engine::Database& db) {
  // One ordered pass over the table, decoding only the fields of an edge.
  std::vector<RawEdgeRecord> out;
  // The count only sizes the vector. If it fails the error is dropped and the scan goes ahead,
  // reporting its own failure.
  auto n = db.count("raw_edge");
  if (n) out.reserve(static_cast<std::size_t>(*n));
  Status bad = ok();
  const auto visit_row = [&](std::string_view, std::string_view bytes) {
    auto e = blocking::decode_raw_edge_bytes(bytes);
    if (!e) {
      bad = std::unexpected(e.error());
      return false;
    }
    out.push_back(std::move(*e));
    return true;
  };
  auto st = db.scan_raw("raw_edge", visit_row, engine::CacheFill::kPass);
  if (!st) return std::unexpected(label("get all raw_edge", st.error()));
  // A decoding error goes out without a label, unlike a failed scan.
  if (!bad) return std::unexpected(bad.error());
  return out;
}

// A file without raw edges gives an empty list, not an error.
Result<std::vector<RawEdgeRecord>> get_raw_edges_from_file(const engine::Database& db,
                                                           std::string_view file) {
  std::vector<RawEdgeRecord> out;
  Status bad = ok();
  auto st = db.select_eq_raw("raw_edge", "from_file", Value(file), [&](std::string_view, std::string_view bytes) {
    auto e = blocking::decode_raw_edge_bytes(bytes);
    if (!e) {
      bad = std::unexpected(e.error());
      return false;
    }
    out.push_back(std::move(*e));
    return true;
  });
  if (!st) return std::unexpected(label("get raw_edge of file", st.error()));
  if (!bad) return std::unexpected(bad.error());
  return out;
}

}  // namespace blocking

// Parameters are taken by value because the coroutine may be suspended after the caller's own
// variables are gone. The job holds its own copy of the handle, which keeps the database open
// while it runs. The lambda is `mutable` so that the captured rows can be moved on; the wrappers
// below pass theirs by const reference and do not need it.
platform::Task<Status> insert_chunk_rows(DbHandle db, std::vector<ChunkRecord> rows) {
  auto job = platform::spawn_blocking(
      [db, rows = std::move(rows)]() mutable { return blocking::insert_chunk_rows(*db, std::move(rows)); });
  co_return co_await std::move(job);
}

platform::Task<Status> insert_raw_edge_rows(DbHandle db, std::vector<RawEdgeRecord> rows) {
  auto job = platform::spawn_blocking(
      [db, rows = std::move(rows)] { return blocking::insert_raw_edge_rows(*db, rows); });
  co_return co_await std::move(job);
}

platform::Task<Status> insert_call_rows(DbHandle db, std::vector<CallRow> rows) {
  auto job = platform::spawn_blocking(
      [db, rows = std::move(rows)] { return blocking::insert_call_rows(*db, rows); });
  co_return co_await std::move(job);
}

platform::Task<Status> upsert_symbol_rows(DbHandle db, std::vector<SymbolRow> rows) {
  auto job = platform::spawn_blocking(
      [db, rows = std::move(rows)] { return blocking::upsert_symbol_rows(*db, rows); });
  co_return co_await std::move(job);
}

platform::Task<Status> delete_files_data_bulk(DbHandle db, std::vector<std::string> paths,
                                             blocking::CallsIntoFiles into) {
  // Answers an empty list without a trip to the blocking pool.
  if (paths.empty()) co_return ok();
  auto job = platform::spawn_blocking(
      [db, paths = std::move(paths), into] { return blocking::delete_files_data_bulk(*db, paths, into); });
  co_return co_await std::move(job);
}

platform::Task<Status> delete_all_data(DbHandle db) {
  auto job = platform::spawn_blocking([db] { return blocking::delete_all_data(*db); });
  co_return co_await std::move(job);
}

// The returned rows own their strings, so they stay valid after the job and the names it captured
// are gone.
platform::Task<Result<std::vector<SymbolPosRow>>> find_symbols_by_names_with_pos(
    DbHandle db, std::vector<std::string> names) {
  auto job = platform::spawn_blocking(
      [db, names = std::move(names)] { return blocking::find_symbols_by_names_with_pos(*db, names); });
  co_return co_await std::move(job);
}

}  // namespace orvane::store
