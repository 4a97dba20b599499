/*
 * Reads and writes the `symbol`, `raw_edge`, `calls` and `file_meta` tables for call-edge
 * resolution. Records are decoded either from a parsed Object, through text_of and int_of, or
 * straight from stored bytes with a FieldReader that picks out the wanted fields. Scan callbacks
 * can only answer continue or stop, so a decode error goes into a local Status, checked after the
 * scan's own result. Writes to `calls` must keep the degree summary in step: a bulk load runs
 * drop_calls_indexes, its writes, then define_calls_indexes, while delete_calls_from_files adjusts
 * the summary alongside its delete.
 */
#include "store/call_graph.h"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>
#include <unordered_set>

#include "store/call_degrees.h"
#include "store/engine/database.h"

namespace orvane::store::blocking {

namespace {

using engine::Object;
using engine::Record;
using engine::Value;

// Null both for an absent field and for one of another type, so callers report a mistyped text as
// missing. The result is a pointer, not a copy: the object must outlive its use.
const std::string* text_of(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  return v ? v->get_if<std::string>() : nullptr;
}

// Absent and mistyped both read as 0; a caller that must tell an absent field from a zero looks it
// up first, as decode_edge does for `line`.
std::int64_t int_of(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
  return i ? *i : 0;
}

Error missing(std::string_view field) {
  return Error("missing field `" + std::string(field) + "`", ErrorKind::kCorrupt);
}

// Counterpart of decode_raw_edge_bytes for a parsed record: raw_edge_scan_page uses this one and
// raw_edge_page the other, so a change to what counts as a valid edge belongs in both.
Result<RawEdgeRecord> decode_edge(const Object& o) {
  RawEdgeRecord r;
  for (auto [name, out] :
       {std::pair{"from_file", &r.from_file}, std::pair{"from_name", &r.from_name},
        std::pair{"from_fqn", &r.from_fqn}, std::pair{"to_name", &r.to_name}, std::pair{"kind", &r.kind}}) {
    const std::string* s = text_of(o, name);
    if (s == nullptr) return std::unexpected(missing(name));
    *out = *s;
  }
  // Only presence is checked here: a `line` of another type passes and int_of turns it into 0.
  if (engine::find_field(o, "line") == nullptr) return std::unexpected(missing("line"));
  r.line = static_cast<std::uint32_t>(int_of(o, "line"));
  if (const std::string* s = text_of(o, "import_path")) r.import_path = *s;
  return r;
}

}  // namespace

// Walks the stored fields once, in whatever order they come, and ignores unknown names. Absence
// can only be told after the walk, which is what `seen` is for.
Result<RawEdgeRecord> decode_raw_edge_bytes(std::string_view bytes) {
  RawEdgeRecord r;
  static constexpr const char* kTexts[] = {"from_file", "from_name", "from_fqn", "to_name", "kind"};
  // Paired with kTexts by position: the same index picks the name, the output and the `seen` flag,
  // so a reordering has to be made in both lists.
  std::string* const outs[] = {&r.from_file, &r.from_name, &r.from_fqn, &r.to_name, &r.kind};
  bool seen[6] = {};  // the five texts, then `line`
  bool import_seen = false;
  engine::FieldReader fields(bytes);
  std::string_view key, value;
  while (fields.next(key, value)) {
    for (std::size_t i = 0; i < 5; ++i) {
      // The first occurrence of a field wins; a repeat is passed over without being decoded.
      if (key != kTexts[i] || seen[i]) continue;
      seen[i] = true;
      if (!engine::read_text(value, *outs[i])) return std::unexpected(missing(kTexts[i]));
    }
    if (key == "line" && !seen[5]) {
      seen[5] = true;
      std::int64_t line = 0;
      r.line = engine::read_int(value, line) ? static_cast<std::uint32_t>(line) : 0;
    } else if (key == "import_path" && !import_seen) {
      import_seen = true;
      std::string text;
      if (engine::read_text(value, text)) r.import_path = std::move(text);
    }
  }
  // Checked before the absent fields: a walk cut short by damage leaves later fields unseen, and
  // they would otherwise be reported as missing.
  if (fields.failed()) return std::unexpected(Error("malformed stored record", ErrorKind::kCorrupt));
  for (std::size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return std::unexpected(missing(kTexts[i]));
  }
  if (!seen[5]) return std::unexpected(missing("line"));
  return r;
}

namespace {

// The call can fail as a whole or per statement; the first failing statement in list order gives
// the error. That error does not tell whether the other statements took effect.
Status run_ddl(engine::Database& db, std::vector<engine::ddl::Statement> statements) {
  auto results = db.apply_each(statements);
  if (!results) return std::unexpected(results.error());
  for (auto& st : *results) {
    if (!st) return st;
  }
  return ok();
}

}  // namespace

// `file` and `name` turn true only once their text was read, whereas `start` and `end` turn true
// on sight, because a line that is not an int is accepted as 0. A line field that is absent keeps
// the view's default of 0.
Result<SymbolPosView> decode_symbol_pos_view(std::string_view key, std::string_view bytes) {
  SymbolPosView row;
  row.fqn = id_without_brackets(key);
  bool file = false, name = false, start = false, end = false;
  engine::FieldReader fields(bytes);
  std::string_view field, value;
  while (fields.next(field, value)) {
    if (field == "file" && !file) {
      file = engine::read_text_view(value, row.file);
      if (!file) return std::unexpected(missing("file"));
    } else if (field == "name" && !name) {
      name = engine::read_text_view(value, row.name);
      if (!name) return std::unexpected(missing(file ? "name" : "file"));
    } else if (field == "line_start" && !start) {
      start = true;
      if (!engine::read_int(value, row.line_start)) row.line_start = 0;
    } else if (field == "line_end" && !end) {
      end = true;
      if (!engine::read_int(value, row.line_end)) row.line_end = 0;
    }
  }
  if (fields.failed()) return std::unexpected(Error("malformed stored record", ErrorKind::kCorrupt));
  if (!file || !name) return std::unexpected(missing(file ? "name" : "file"));
  return row;
}

// Copies the texts so that the row can outlive `key` and `bytes`; the rules for the fields are
// those of the view decoder.
Result<SymbolPosRow> decode_symbol_pos(std::string_view key, std::string_view bytes) {
  auto v = decode_symbol_pos_view(key, bytes);
  if (!v) return std::unexpected(v.error());
  return SymbolPosRow{std::string(v->fqn), std::string(v->file), std::string(v->name), v->line_start,
                      v->line_end};
}

Status visit_symbol_positions(const engine::Database& db,
                              const std::function<void(const SymbolPosView&)>& visit) {
  // Holds the error of a row that does not decode. The callback then returns false to end the
  // scan, so the scan's own status cannot be relied on to carry that error.
  Status bad = ok();
  const auto visit_row = [&](std::string_view key, std::string_view bytes) {
    auto row = decode_symbol_pos_view(key, bytes);
    if (!row) {
      bad = std::unexpected(row.error());
      return false;
    }
    visit(*row);
    return true;
  };
  auto st = db.scan_raw("symbol", visit_row, engine::CacheFill::kPass);
  if (!st) return std::unexpected(Error::labelled("load_all_symbols", std::move(st.error())));
  return bad;
}

// The texts are copied inside the visitor because its views end when it returns. On an error the
// rows collected so far are dropped.
Result<std::vector<SymbolPosRow>> load_all_symbols(const engine::Database& db) {
  std::vector<SymbolPosRow> out;
  auto st = visit_symbol_positions(db, [&](const SymbolPosView& v) {
    out.push_back(
        SymbolPosRow{std::string(v.fqn), std::string(v.file), std::string(v.name), v.line_start, v.line_end});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The summary is invalidated before any index goes: if the removal fails part way, the summary is
// already marked as not current, and define_calls_indexes counts it again.
Status drop_calls_indexes(engine::Database& db) {
  // The writes that follow are a bulk load: the summary is counted again once the indexes are.
  if (auto st = invalidate_call_degrees(db); !st) return st;
  std::vector<engine::ddl::Statement> s;
  for (auto [name, field] : CALLS_INDEXES) {
    (void)field;
    s.push_back(engine::ddl::RemoveIndex{"calls", name, true});
  }
  return run_ddl(db, std::move(s));
}

// Takes one of two paths. With a counting thread, the index build and the count run side by side
// and the counts are written last. Without one, the indexes are built first and
// ensure_call_degrees settles the summary after them.
Status define_calls_indexes(engine::Database& db) {
  std::vector<engine::ddl::Statement> s;
  for (auto [name, field] : CALLS_INDEXES) {
    s.push_back(engine::ddl::DefineIndex{"calls", engine::IndexDef{name, field, false},
                                         engine::DefineMode::kIfNotExists});
  }
  // A summary to count again is counted from the records on a thread of its own while the indexes
  // are built (read back from the two name indexes afterwards, it took as long as their build's
  // sort). The caller is the one writer of `calls`: the rows stay as they are until it returns.
  auto current = call_degrees_current(db);
  if (!current) return std::unexpected(current.error());
  std::future<Result<std::vector<NameDegrees>>> counting;
  if (!*current) {
    try {
      // The async policy matters: a deferred task would not start until get(), after the build
      // instead of beside it. The task holds `db` by reference, so it must end before the caller
      // lets go of the database; should run_ddl throw, the future's destructor still waits for it.
      counting = std::async(std::launch::async, [&db] { return count_call_degree_records(db); });
    } catch (const std::system_error&) {  // no thread to be had: counted from the indexes below
    }
  }
  auto built = run_ddl(db, std::move(s));
  // No valid future means either that the summary was already current or that no thread could be
  // started.
  if (!counting.valid()) {
    if (!built) return built;
    return ensure_call_degrees(db);
  }
  // Waits for the thread before looking at `built`, so that nothing still reads the database when
  // a failed build returns. The counts are written only if both succeeded; otherwise the summary
  // stays not current for a later call.
  auto counts = counting.get();
  if (!built) return built;
  if (!counts) return std::unexpected(counts.error());
  return write_call_degrees(db, *counts);
}

Result<std::uint64_t> count_raw_edges(const engine::Database& db) { return db.count("raw_edge"); }

// The caller passes `last_key` back as `after_key`. An empty page has an empty `last_key`, which
// would start again from the beginning, so paging must end there.
Result<RawEdgeScanPage> raw_edge_scan_page(const engine::Database& db, std::string_view after_key,
                                           std::size_t limit) {
  RawEdgeScanPage page;
  // The callback adds an edge before it compares the size with the limit, so without this return a
  // limit of 0 would still yield one edge.
  if (limit == 0) return page;
  // Caps the up-front allocation at 65536 edges however large the limit; the vector grows past
  // that as needed.
  page.edges.reserve(std::min<std::size_t>(limit, 1 << 16));
  Status bad = ok();
  auto st = db.scan(
      "raw_edge",
      [&](Record&& r) {
        auto e = decode_edge(r.fields);
        if (!e) {
          bad = std::unexpected(e.error());
          return false;
        }
        page.edges.push_back(std::move(*e));
        page.last_key = std::move(r.id.key);
        // With a limit of 3, the third edge makes 3 < 3 false and the scan stops, with `last_key`
        // already set to that edge.
        return page.edges.size() < limit;
      },
      after_key, engine::CacheFill::kPass);
  if (!st) return std::unexpected(st.error());
  if (!bad) return std::unexpected(bad.error());
  return page;
}

// The caller passes `next_file` back as `from` until it equals the list's size. With a limit of
// 100 and files of 60, 70 and 10 edges, the first page holds 130 edges with `next_file` 2, the
// second 10 edges with `next_file` 3. Files without edges are passed over, so an empty page means
// the list has ended.
Result<RawEdgePage> raw_edge_page(const engine::Database& db, const std::vector<std::string>& files,
                                  std::size_t from, std::size_t limit) {
  RawEdgePage page;
  // A `from` past the end gives an empty page that reports the list as finished, not an index out
  // of range.
  page.next_file = std::min(from, files.size());
  const std::size_t want = std::max<std::size_t>(limit, 1);  // a page holds at least one file
  while (page.next_file < files.size() && page.edges.size() < want) {
    Status bad = ok();
    auto st = db.select_eq_raw("raw_edge", "from_file", Value(files[page.next_file]),
                               [&](std::string_view key, std::string_view bytes) {
                                 auto e = decode_raw_edge_bytes(bytes);
                                 if (!e) {
                                   bad = std::unexpected(e.error());
                                   return false;
                                 }
                                 page.edges.push_back(KeyedRawEdge{std::string(key), std::move(*e)});
                                 return true;
                               });
    if (!st) return std::unexpected(st.error());
    if (!bad) return std::unexpected(bad.error());
    ++page.next_file;
  }
  return page;
}

// Looks up edges by called file and leaves out those whose caller is also listed. For files a and
// b, an edge from a to b is skipped, while one from c to b is kept and makes c a caller.
Result<CallsInto> calls_into(const engine::Database& db, const std::vector<std::string>& files) {
  const std::unordered_set<std::string> inside(files.begin(), files.end());
  std::set<std::string> callers;
  CallsInto out;
  // Views into `files`, which outlives the set. A file listed twice would otherwise contribute its
  // edges twice.
  std::unordered_set<std::string_view> seen;
  for (const auto& f : files) {
    if (!seen.insert(f).second) continue;
    auto rows = db.select_eq("calls", "out_file", Value(f));
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) {
      const std::string* in = text_of(r.fields, "in_file");
      if (in == nullptr) return std::unexpected(missing("in_file"));
      if (inside.contains(*in)) continue;
      const std::string* out_file = text_of(r.fields, "out_file");
      const Value* from = engine::find_field(r.fields, "in");
      const Value* to = engine::find_field(r.fields, "out");
      const auto* from_id = from ? from->get_if<engine::RecordId>() : nullptr;
      const auto* to_id = to ? to->get_if<engine::RecordId>() : nullptr;
      if (out_file == nullptr) return std::unexpected(missing("out_file"));
      // When both ends are unusable, `in` is the one reported.
      if (from_id == nullptr || to_id == nullptr) return std::unexpected(missing(from_id ? "out" : "in"));
      CallRow c{from_id->key, to_id->key,  int_of(r.fields, "line"), *in, *out_file,
                std::nullopt, std::nullopt};
      // The two names are optional: an absent or mistyped one stays empty in the row and is no
      // error.
      if (const std::string* n = text_of(r.fields, "in_name")) c.in_name = *n;
      if (const std::string* n = text_of(r.fields, "out_name")) c.out_name = *n;
      callers.insert(*in);
      out.edges.push_back(std::move(c));
    }
  }
  out.callers.assign(callers.begin(), callers.end());
  return out;
}

// Repeated files are not merged: the result at each position belongs to the file at that position,
// so callers can compare two results index by index.
Result<std::vector<ResolutionInputs>> resolution_inputs_of(const engine::Database& db,
                                                           const std::vector<std::string>& files) {
  std::vector<ResolutionInputs> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    ResolutionInputs in;
    auto symbols = db.select_eq("symbol", "file", Value(f));
    if (!symbols) return std::unexpected(symbols.error());
    for (auto& r : *symbols) {
      const std::string* name = text_of(r.fields, "name");
      if (name == nullptr) return std::unexpected(missing("name"));
      in.names.push_back(*name);
      // The NUL between the parts keeps their borders apart: without it, "ab" and "c" would render
      // the same as "a" and "bc".
      const std::string row = r.id.key + '\0' + *name + '\0' +
                              std::to_string(int_of(r.fields, "line_start")) + '\0' +
                              std::to_string(int_of(r.fields, "line_end"));
      in.symbols.push_back(std::move(row));
    }
    Status bad = ok();
    auto st =
        db.select_eq_raw("raw_edge", "from_file", Value(f), [&](std::string_view, std::string_view bytes) {
          auto e = decode_raw_edge_bytes(bytes);
          if (!e) {
            bad = std::unexpected(e.error());
            return false;
          }
          // The record key is left out, so edges stored again under other keys still compare
          // equal.
          std::string row = e->from_name + '\0' + e->from_fqn + '\0' + e->to_name + '\0' + e->kind + '\0' +
                            std::to_string(e->line);
          if (e->import_path) row += '\1' + *e->import_path;
          in.raw_edges.push_back(std::move(row));
          return true;
        });
    if (!st) return std::unexpected(st.error());
    if (!bad) return std::unexpected(bad.error());
    // Sorting makes equality independent of the order in which rows were read, and std::unique
    // needs it, as it drops only neighbouring repeats. Only the names lose their repeats; equal
    // raw edge texts are kept, so their number counts in a comparison.
    std::sort(in.names.begin(), in.names.end());
    in.names.erase(std::unique(in.names.begin(), in.names.end()), in.names.end());
    std::sort(in.symbols.begin(), in.symbols.end());
    std::sort(in.raw_edges.begin(), in.raw_edges.end());
    out.push_back(std::move(in));
  }
  return out;
}

// The ordered set merges names shared between files and gives the sorted result.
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

// The index path works in two steps: the scan gathers one sample record key per distinct caller
// file, then those records are read for the file's plain text, since the index entry holds it
// encoded. The fallback collects the file texts directly.
Result<std::vector<std::string>> raw_edge_files_calling(const engine::Database& db,
                                                        const std::vector<std::string>& names) {
  if (const auto* t = db.catalogue()->table("raw_edge");
      t != nullptr && t->index(RAW_EDGE_TO_NAME_INDEX) != nullptr) {
    // Per name, the entries run ordered by caller file: one record read names each new file.
    std::set<std::string, std::less<>> encoded_seen;
    std::vector<std::string> sample_keys;
    std::set<std::string_view> names_seen;
    for (const auto& name : names) {
      if (!names_seen.insert(name).second) continue;
      const Value leading[] = {Value(name)};
      std::string_view last;
      auto st = db.scan_index("raw_edge", RAW_EDGE_TO_NAME_INDEX, leading,
                              [&](std::string_view rest, std::string_view key) {
                                // Entries of one caller file follow each other, so this comparison
                                // skips the rest of its run without a set lookup.
                                if (rest == last) return true;
                                auto [it, fresh] = encoded_seen.emplace(rest);
                                // Points at the set's own copy, not at `rest`, which need not
                                // outlast the callback. Set nodes stay put on insertion, so the
                                // view holds.
                                last = *it;
                                // If `f` is called three times from a and once from b, and `g`
                                // once from a, the five entries leave two sample keys and so two
                                // record reads.
                                if (fresh) sample_keys.emplace_back(key);
                                return true;
                              });
      if (!st) return std::unexpected(st.error());
    }
    std::set<std::string> files;
    std::string bytes;
    for (const auto& key : sample_keys) {
      auto found = db.get_raw(engine::RecordId{"raw_edge", key}, bytes);
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;  // gone since the index was read: no writer runs beside a resolution
      auto e = decode_raw_edge_bytes(bytes);
      if (!e) return std::unexpected(e.error());
      files.insert(std::move(e->from_file));
    }
    return std::vector<std::string>(files.begin(), files.end());
  }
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
      // After a failed walk, the full decoder is run for its more specific error; the general
      // message is used only if it accepts the bytes.
      auto decoded = engine::decode_value(bytes);
      bad =
          std::unexpected(decoded ? Error("malformed stored record", ErrorKind::kCorrupt) : decoded.error());
      return false;
    }
    if (!has_to || !has_from) {
      bad = std::unexpected(missing(has_to ? "from_file" : "to_name"));
      return false;
    }
    // Both lookups work on views, so a string is built only for a caller file not yet collected.
    if (wanted.contains(to) && !files.contains(from)) files.emplace(from);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (!bad) return std::unexpected(bad.error());
  return std::vector<std::string>(files.begin(), files.end());
}

// Counts index entries without reading a record. A file listed twice is counted twice.
Result<std::uint64_t> raw_edge_count_of_files(const engine::Database& db,
                                              const std::vector<std::string>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) {
    const Value leading[] = {Value(f)};
    auto st =
        db.scan_index("raw_edge", "idx_raw_edge_from_file", leading, [&](std::string_view, std::string_view) {
          ++n;
          return true;
        });
    if (!st) return std::unexpected(Error::labelled("raw_edge_count_of_files", std::move(st.error())));
  }
  return n;
}

// The order is fixed: the rows must be counted while they still exist, and the summary is
// committed only after the delete succeeded.
Status delete_calls_from_files(engine::Database& db, const std::vector<std::string>& files) {
  std::vector<Value> values;
  values.reserve(files.size());
  for (const auto& f : files) values.emplace_back(f);
  auto degrees = CallDegreeUpdate::begin(db);
  if (!degrees) return std::unexpected(degrees.error());
  if (auto st = degrees->count_removed(db, "in_file", values); !st) return st;
  auto n = db.delete_in("calls", "in_file", values);
  if (!n) return std::unexpected(n.error());
  return degrees->commit(db);
}

// Invalidating first means that a failure in the delete leaves a summary marked as not current,
// never one taken for current that no longer matches the rows.
Status delete_all_calls(engine::Database& db) {
  if (auto st = invalidate_call_degrees(db); !st) return st;
  auto n = db.delete_all("calls");
  if (!n) return std::unexpected(n.error());
  return reset_call_degrees(db);
}

// The number of deleted rows is dropped, so a path without a row counts as success.
Status delete_file_meta_of(engine::Database& db, std::string_view path) {
  auto n = db.delete_eq("file_meta", "path", Value(path));
  if (!n) return std::unexpected(n.error());
  return ok();
}

}  // namespace orvane::store::blocking
