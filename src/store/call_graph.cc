#include "store/call_graph.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "store/engine/database.h"

namespace orvane::store::blocking {

namespace {

using engine::Object;
using engine::Record;
using engine::Value;

const std::string* text_of(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  return v ? v->get_if<std::string>() : nullptr;
}

std::int64_t int_of(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
  return i ? *i : 0;
}

Error missing(std::string_view field) {
  return Error("missing field `" + std::string(field) + "`", ErrorKind::kCorrupt);
}

Result<RawEdgeRecord> decode_edge(const Object& o) {
  RawEdgeRecord r;
  for (auto [name, out] :
       {std::pair{"from_file", &r.from_file}, std::pair{"from_name", &r.from_name},
        std::pair{"from_fqn", &r.from_fqn}, std::pair{"to_name", &r.to_name}, std::pair{"kind", &r.kind}}) {
    const std::string* s = text_of(o, name);
    if (s == nullptr) return std::unexpected(missing(name));
    *out = *s;
  }
  if (engine::find_field(o, "line") == nullptr) return std::unexpected(missing("line"));
  r.line = static_cast<std::uint32_t>(int_of(o, "line"));
  if (const std::string* s = text_of(o, "import_path")) r.import_path = *s;
  return r;
}

Status run_ddl(engine::Database& db, std::vector<engine::ddl::Statement> statements) {
  auto results = db.apply_each(statements);
  if (!results) return std::unexpected(results.error());
  for (auto& st : *results) {
    if (!st) return st;
  }
  return ok();
}

}  // namespace

Result<std::vector<SymbolPosRow>> load_all_symbols(const engine::Database& db) {
  std::vector<SymbolPosRow> out;
  Status bad = ok();
  auto st = db.scan("symbol", [&](Record&& r) {
    const std::string* file = text_of(r.fields, "file");
    const std::string* name = text_of(r.fields, "name");
    if (file == nullptr || name == nullptr) {
      bad = std::unexpected(missing(file ? "name" : "file"));
      return false;
    }
    out.push_back(SymbolPosRow{strip_id_brackets(r.id.key), *file, *name, int_of(r.fields, "line_start"),
                               int_of(r.fields, "line_end")});
    return true;
  });
  if (!st) return std::unexpected(Error::labelled("load_all_symbols", std::move(st.error())));
  if (!bad) return std::unexpected(bad.error());
  return out;
}

Status drop_calls_indexes(engine::Database& db) {
  std::vector<engine::ddl::Statement> s;
  for (auto [name, field] : CALLS_INDEXES) {
    (void)field;
    s.push_back(engine::ddl::RemoveIndex{"calls", name, true});
  }
  return run_ddl(db, std::move(s));
}

Status define_calls_indexes(engine::Database& db) {
  std::vector<engine::ddl::Statement> s;
  for (auto [name, field] : CALLS_INDEXES) {
    s.push_back(engine::ddl::DefineIndex{"calls", engine::IndexDef{name, field, false},
                                         engine::DefineMode::kIfNotExists});
  }
  return run_ddl(db, std::move(s));
}

Result<std::uint64_t> count_raw_edges(const engine::Database& db) { return db.count("raw_edge"); }

Result<std::vector<std::string>> raw_edge_files_after(const engine::Database& db, std::string_view after,
                                                      std::size_t limit) {
  std::vector<std::string> out;
  std::string cursor(after);
  while (out.size() < limit) {
    // One index seek per file: the first record past the cursor names the next file.
    auto rows = db.page_by_text_field("raw_edge", "from_file", cursor, 1);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) break;
    const std::string* f = text_of(rows->front().fields, "from_file");
    if (f == nullptr) return std::unexpected(missing("from_file"));
    out.push_back(*f);
    cursor = *f;
  }
  return out;
}

Result<std::vector<RawEdgeRecord>> raw_edges_of_files(const engine::Database& db,
                                                      const std::vector<std::string>& files) {
  std::vector<RawEdgeRecord> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : files) {
    if (!seen.insert(f).second) continue;
    auto rows = db.select_eq("raw_edge", "from_file", Value(f));
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) {
      auto e = decode_edge(r.fields);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
  }
  return out;
}

Result<RawEdgePage> raw_edge_page(const engine::Database& db, const std::vector<std::string>& files,
                                  std::size_t from, std::size_t limit) {
  RawEdgePage page;
  page.next_file = std::min(from, files.size());
  const std::size_t want = std::max<std::size_t>(limit, 1);  // a page holds at least one file
  while (page.next_file < files.size() && page.edges.size() < want) {
    auto rows = db.select_eq("raw_edge", "from_file", Value(files[page.next_file]));
    if (!rows) return std::unexpected(rows.error());
    ++page.next_file;
    for (auto& r : *rows) {
      auto e = decode_edge(r.fields);
      if (!e) return std::unexpected(e.error());
      page.edges.push_back(KeyedRawEdge{std::move(r.id.key), std::move(*e)});
    }
  }
  return page;
}

Result<std::vector<std::string>> callers_into(const engine::Database& db,
                                              const std::vector<std::string>& files) {
  const std::unordered_set<std::string> inside(files.begin(), files.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& f : inside) {
    auto rows = db.select_eq("calls", "out_file", Value(f));
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) {
      const std::string* in = text_of(r.fields, "in_file");
      if (in == nullptr) return std::unexpected(missing("in_file"));
      if (!inside.contains(*in) && seen.insert(*in).second) out.push_back(*in);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> symbol_names_in_files(const engine::Database& db,
                                                       const std::vector<std::string>& files) {
  std::set<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : files) {
    if (!seen.insert(f).second) continue;
    auto rows = db.select_eq("symbol", "file", Value(f));
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) {
      const std::string* n = text_of(r.fields, "name");
      if (n == nullptr) return std::unexpected(missing("name"));
      names.insert(*n);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<std::string>> raw_edge_files_calling(const engine::Database& db,
                                                        const std::vector<std::string>& names) {
  const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  std::set<std::string, std::less<>> files;
  Status bad = ok();
  // One pass that reads two fields of each stored record.
  auto st = db.scan_raw("raw_edge", [&](std::string_view, std::string_view bytes) {
    engine::FieldReader fields(bytes);
    std::string_view key, value, to, from;
    bool has_to = false, has_from = false;
    while (fields.next(key, value)) {
      if (key == "to_name") has_to = engine::read_text_view(value, to);
      if (key == "from_file") has_from = engine::read_text_view(value, from);
    }
    if (fields.failed()) {
      auto decoded = engine::decode_value(bytes);
      bad =
          std::unexpected(decoded ? Error("malformed stored record", ErrorKind::kCorrupt) : decoded.error());
      return false;
    }
    if (!has_to || !has_from) {
      bad = std::unexpected(missing(has_to ? "from_file" : "to_name"));
      return false;
    }
    if (wanted.contains(to) && !files.contains(from)) files.emplace(from);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (!bad) return std::unexpected(bad.error());
  return std::vector<std::string>(files.begin(), files.end());
}

Result<std::uint64_t> raw_edge_count_of_files(const engine::Database& db, const std::vector<std::string>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) {
    const Value leading[] = {Value(f)};
    auto st = db.scan_index("raw_edge", "idx_raw_edge_from_file", leading, [&](std::string_view, std::string_view) {
      ++n;
      return true;
    });
    if (!st) return std::unexpected(Error::labelled("raw_edge_count_of_files", std::move(st.error())));
  }
  return n;
}

Status delete_calls_from_files(engine::Database& db, const std::vector<std::string>& files) {
  std::vector<Value> values;
  values.reserve(files.size());
  for (const auto& f : files) values.emplace_back(f);
  auto n = db.delete_in("calls", "in_file", values);
  if (!n) return std::unexpected(n.error());
  return ok();
}

Status delete_all_calls(engine::Database& db) {
  auto n = db.delete_all("calls");
  if (!n) return std::unexpected(n.error());
  return ok();
}

Status delete_file_meta_of(engine::Database& db, std::string_view path) {
  auto n = db.delete_eq("file_meta", "path", Value(path));
  if (!n) return std::unexpected(n.error());
  return ok();
}

}  // namespace orvane::store::blocking
