#include "store/index_ops.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/base.h"
#include "store/engine/database.h"
#include "store/index_dirs.h"

namespace orvane::store {

namespace {

using engine::Object;
using engine::Record;
using engine::RecordId;
using engine::Value;

Error label(std::string_view l, Error cause) { return Error::labelled(std::string(l), std::move(cause)); }

void put_opt(Object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace_back(std::string(key), *v);
}

const std::string* text_field(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  return v ? v->get_if<std::string>() : nullptr;
}

std::int64_t int_field(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
  return i ? *i : 0;
}

Result<RawEdgeRecord> decode_raw_edge(const Object& o) {
  RawEdgeRecord r;
  for (auto [name, out] :
       {std::pair{"from_file", &r.from_file}, std::pair{"from_name", &r.from_name},
        std::pair{"from_fqn", &r.from_fqn}, std::pair{"to_name", &r.to_name}, std::pair{"kind", &r.kind}}) {
    const std::string* s = text_field(o, name);
    if (s == nullptr) return make_error(std::string("missing field `") + name + "`");
    *out = *s;
  }
  r.line = static_cast<std::uint32_t>(int_field(o, "line"));
  if (const std::string* s = text_field(o, "import_path")) r.import_path = *s;
  return r;
}

}  // namespace

std::string strip_id_brackets(std::string_view text) {
  static constexpr std::string_view kOpen = "\u27E8";
  static constexpr std::string_view kClose = "\u27E9";
  if (text.size() >= 6 && text.starts_with(kOpen) && text.ends_with(kClose)) {
    text.remove_prefix(kOpen.size());
    text.remove_suffix(kClose.size());
  }
  return std::string(text);
}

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

Status insert_call_rows(engine::Database& db, const std::vector<CallRow>& rows) {
  if (rows.empty()) return ok();
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& c : rows) {
    Object o;
    o.emplace_back("in", RecordId{"symbol", c.in_fqn});
    o.emplace_back("out", RecordId{"symbol", c.out_fqn});
    o.emplace_back("line", c.line);
    o.emplace_back("in_file", c.in_file);
    o.emplace_back("out_file", c.out_file);
    put_opt(o, "in_name", c.in_name);
    put_opt(o, "out_name", c.out_name);
    records.push_back(Record{RecordId{"calls", {}}, std::move(o)});
  }
  return db.insert("calls", std::move(records));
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

Status delete_files_data_bulk(engine::Database& db, const std::vector<std::string>& paths) {
  if (paths.empty()) return ok();
  struct Step {
    const char* table;
    const char* label;
    std::vector<const char*> fields;
  };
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
  // One write per table and field, however many paths.
  for (const auto& step : steps) {
    for (const char* field : step.fields) {
      auto n = db.delete_in(step.table, field, values);
      if (!n) return std::unexpected(label(step.label, n.error()));
    }
  }
  return ok();
}

Status delete_all_data(engine::Database& db) {
  static constexpr std::pair<const char*, const char*> kSteps[] = {
      {"calls", "delete all calls"},           {"uses", "delete all uses"},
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
  std::vector<SymbolPosRow> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) continue;
    auto rows = db.select_eq("symbol", "name", Value(name));
    if (!rows) return std::unexpected(label("find_symbols_by_names_with_pos", rows.error()));
    for (auto& r : *rows) {
      const std::string* file = text_field(r.fields, "file");
      const std::string* n = text_field(r.fields, "name");
      if (file == nullptr || n == nullptr) {
        return std::unexpected(
            label("find_symbols_by_names_with_pos",
                  Error("missing field `" + std::string(file ? "name" : "file") + "`", ErrorKind::kCorrupt)));
      }
      out.push_back(SymbolPosRow{strip_id_brackets(r.id.key), *file, *n, int_field(r.fields, "line_start"),
                                 int_field(r.fields, "line_end")});
    }
  }
  return out;
}

Result<std::vector<RawEdgeRecord>> get_all_raw_edges(const engine::Database& db) {
  std::vector<RawEdgeRecord> out;
  Status bad = ok();
  auto st = db.scan("raw_edge", [&](Record&& r) {
    auto e = decode_raw_edge(r.fields);
    if (!e) {
      bad = std::unexpected(e.error());
      return false;
    }
    out.push_back(std::move(*e));
    return true;
  });
  if (!st) return std::unexpected(label("get all raw_edge", st.error()));
  if (!bad) return std::unexpected(bad.error());
  return out;
}

Result<std::vector<RawEdgeRecord>> get_raw_edges_from_file(const engine::Database& db,
                                                           std::string_view file) {
  auto rows = db.select_eq("raw_edge", "from_file", Value(file));
  if (!rows) return std::unexpected(label("get raw_edge of file", rows.error()));
  std::vector<RawEdgeRecord> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto e = decode_raw_edge(r.fields);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace blocking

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

platform::Task<Status> delete_files_data_bulk(DbHandle db, std::vector<std::string> paths) {
  if (paths.empty()) co_return ok();
  auto job = platform::spawn_blocking(
      [db, paths = std::move(paths)] { return blocking::delete_files_data_bulk(*db, paths); });
  co_return co_await std::move(job);
}

platform::Task<Status> delete_all_data(DbHandle db) {
  auto job = platform::spawn_blocking([db] { return blocking::delete_all_data(*db); });
  co_return co_await std::move(job);
}

platform::Task<Result<std::vector<SymbolPosRow>>> find_symbols_by_names_with_pos(
    DbHandle db, std::vector<std::string> names) {
  auto job = platform::spawn_blocking(
      [db, names = std::move(names)] { return blocking::find_symbols_by_names_with_pos(*db, names); });
  co_return co_await std::move(job);
}

}  // namespace orvane::store
