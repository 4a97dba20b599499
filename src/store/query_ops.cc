#include "store/query_ops.h"

#include <tbb/parallel_for.h>

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <utility>
#include <variant>

#include "store/engine/database.h"
#include "store/rows.h"

namespace orvane::store {

using engine::Array;
using engine::Object;
using engine::RecordId;
using engine::Value;

namespace qrow {
namespace {

// One declared field of a row: where its value goes and how it is read.
struct Field {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, std::optional<std::string>*> target;
  bool required = true;
  bool seen = false;
};

Error duplicate_field(std::string_view name) {
  return Error("duplicate field `" + std::string(name) + "`", ErrorKind::kCorrupt);
}
Error missing_field(std::string_view name) {
  return Error("missing field `" + std::string(name) + "`", ErrorKind::kCorrupt);
}

Status read_into(Field& f, const Value& v) {
  if (auto** s = std::get_if<std::string*>(&f.target)) {
    auto r = read_text(v);
    if (!r) return std::unexpected(r.error());
    **s = std::move(*r);
  } else if (auto** i = std::get_if<std::int64_t*>(&f.target)) {
    auto r = read_i64(v);
    if (!r) return std::unexpected(r.error());
    **i = *r;
  } else {
    auto r = read_opt_text(v);
    if (!r) return std::unexpected(r.error());
    **std::get_if<std::optional<std::string>*>(&f.target) = std::move(*r);
  }
  return ok();
}

// Reads `o` into the declared fields: unknown keys passed over, a repeated one refused, then the
// first missing required field (declared order) refused.
Status read_fields(const Object& o, std::initializer_list<Field> declared) {
  std::vector<Field> fields(declared);
  for (const auto& [key, value] : o) {
    Field* f = nullptr;
    for (auto& candidate : fields) {
      if (candidate.name == key) f = &candidate;
    }
    if (f == nullptr) continue;
    if (f->seen) return std::unexpected(duplicate_field(f->name));
    f->seen = true;
    if (auto st = read_into(*f, value); !st) return st;
  }
  for (const auto& f : fields) {
    if (f.required && !f.seen) return std::unexpected(missing_field(f.name));
  }
  return ok();
}

}  // namespace

Error list_type_error(const Value& v) { return invalid_type(v, "a sequence of row objects"); }

Result<std::string> read_text(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}
Result<std::int64_t> read_i64(const Value& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  return std::unexpected(invalid_type(v, "i64"));
}
Result<std::optional<std::string>> read_opt_text(const Value& v) {
  if (v.is_none() || v.is_null()) return std::optional<std::string>();
  if (const auto* s = v.get_if<std::string>()) return std::optional<std::string>(*s);
  return std::unexpected(invalid_type(v, "option"));
}
Result<std::optional<std::int64_t>> read_opt_i64(const Value& v) {
  if (v.is_none() || v.is_null()) return std::optional<std::int64_t>();
  if (const auto* i = v.get_if<std::int64_t>()) return std::optional<std::int64_t>(*i);
  return std::unexpected(invalid_type(v, "option"));
}

Result<SymbolRow> SymbolRow::read(const Object& o) {
  SymbolRow r;
  auto st = read_fields(o, {{"fqn", &r.fqn, false},
                            {"file", &r.file},
                            {"name", &r.name},
                            {"line_start", &r.line_start},
                            {"line_end", &r.line_end},
                            {"kind", &r.kind, false}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<ChunkRow> ChunkRow::read(const Object& o) {
  ChunkRow r;
  auto st = read_fields(
      o,
      {{"file", &r.file}, {"line_start", &r.line_start}, {"line_end", &r.line_end}, {"content", &r.content}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<ChunkContentRow> ChunkContentRow::read(const Object& o) {
  ChunkContentRow r;
  auto st = read_fields(o, {{"content", &r.content}, {"symbol_ref", &r.symbol_ref, false}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<KindRow> KindRow::read(const Object& o) {
  KindRow r;
  auto st = read_fields(o, {{"kind", &r.kind, false}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<CallerRow> CallerRow::read(const Object& o) {
  CallerRow r;
  auto st = read_fields(o, {{"in_file", &r.in_file}, {"in_name", &r.in_name, false}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<CalleeRow> CalleeRow::read(const Object& o) {
  CalleeRow r;
  auto st = read_fields(o, {{"out_file", &r.out_file}, {"out_name", &r.out_name, false}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<NameRow> NameRow::read_in_name(const Object& o) {
  NameRow r;
  auto st = read_fields(o, {{"in_name", &r.name}});
  if (!st) return std::unexpected(st.error());
  return r;
}
Result<NameRow> NameRow::read_out_name(const Object& o) {
  NameRow r;
  auto st = read_fields(o, {{"out_name", &r.name}});
  if (!st) return std::unexpected(st.error());
  return r;
}

}  // namespace qrow

namespace {

std::atomic<std::uint64_t> g_lookups{0};

void count_lookup() { g_lookups.fetch_add(1, std::memory_order_relaxed); }

// The listed fields of a record, in the listed order; fields the record lacks are left out.
Object project(const Object& fields, std::initializer_list<std::string_view> names) {
  Object out;
  for (auto name : names) {
    if (const Value* v = engine::find_field(fields, name)) out.emplace_back(std::string(name), *v);
  }
  return out;
}

const std::int64_t* int_field(const Object& fields, std::string_view name) {
  const Value* v = engine::find_field(fields, name);
  return v == nullptr ? nullptr : v->get_if<std::int64_t>();
}

// A record read as some of its fields (see `engine::decode_record_fields`), with its key.
struct FieldsOf {
  std::string key;
  Object fields;
};

// The records whose `field` equals `v`, in the engine's order, each as the fields `names`: the
// others (a chunk's embedding) are never decoded.
// Through `cursor` when given (a stage's kept iterator), else through an iterator of its own.
Result<std::vector<FieldsOf>> select_fields(const engine::Database& db, engine::Database::IndexCursor* cursor,
                                            std::string_view table, std::string_view field, const Value& v,
                                            std::span<const std::string_view> wanted,
                                            std::size_t limit = engine::kNoLimit) {
  std::vector<FieldsOf> out;
  std::optional<Error> bad;
  auto take = [&](std::string_view key, std::string_view bytes) {
    auto fields = engine::decode_record_fields(bytes, wanted);
    if (!fields) {
      bad = fields.error();
      return false;
    }
    out.push_back(FieldsOf{std::string(key), std::move(*fields)});
    return true;
  };
  Status st = ok();
  if (cursor != nullptr) {
    st = db.select_eq_raw_many(
        *cursor, table, field, std::span(&v, 1),
        [&](std::size_t, std::string_view key, std::string_view bytes) { return take(key, bytes); }, limit);
  } else {
    st = db.select_eq_raw(table, field, v, take, limit);
  }
  if (!st) return std::unexpected(st.error());
  if (bad) return std::unexpected(*bad);
  return out;
}
Result<std::vector<FieldsOf>> select_fields(const engine::Database& db, engine::Database::IndexCursor* cursor,
                                            std::string_view table, std::string_view field, const Value& v,
                                            std::initializer_list<std::string_view> names,
                                            std::size_t limit = engine::kNoLimit) {
  return select_fields(db, cursor, table, field, v, std::span(names.begin(), names.size()), limit);
}
Result<std::vector<FieldsOf>> select_fields(const engine::Database& db, std::string_view table,
                                            std::string_view field, const Value& v,
                                            std::initializer_list<std::string_view> names,
                                            std::size_t limit = engine::kNoLimit) {
  return select_fields(db, nullptr, table, field, v, std::span(names.begin(), names.size()), limit);
}

// For each of `values`, `select_fields` of it: the index entries of all of them through `cursor`,
// their records in batches. A row that cannot be read fails its own value's lookup; a read error
// fails every lookup.
std::vector<Result<std::vector<FieldsOf>>> select_fields_many(const engine::Database& db,
                                                              engine::Database::IndexCursor& cursor,
                                                              std::string_view table, std::string_view field,
                                                              std::span<const Value> values,
                                                              std::initializer_list<std::string_view> names) {
  const std::span<const std::string_view> wanted(names.begin(), names.size());
  std::vector<Result<std::vector<FieldsOf>>> out(values.size());
  for (auto& r : out) r = std::vector<FieldsOf>();
  auto st = db.select_eq_raw_many(cursor, table, field, values,
                                  [&](std::size_t i, std::string_view key, std::string_view bytes) {
                                    if (!out[i]) return false;
                                    auto fields = engine::decode_record_fields(bytes, wanted);
                                    if (!fields) {
                                      out[i] = std::unexpected(fields.error());
                                      return false;
                                    }
                                    out[i]->push_back(FieldsOf{std::string(key), std::move(*fields)});
                                    return true;
                                  });
  if (!st) {
    for (auto& r : out) r = std::unexpected(st.error());
  }
  return out;
}

// Entry i of `out` for each of `keys` (record keys of `table`): its fields `names`, none when it
// does not exist, an error of its own when it cannot be decoded. Returns the read's status; entries
// after a read error are left as they were.
Status fields_into(const engine::Database& db, std::string_view table, std::span<const std::string> keys,
                   std::span<const std::string_view> names, std::span<Result<std::optional<Object>>> out) {
  return db.get_raw_many(table, keys, [&](std::size_t i, std::optional<std::string_view> bytes) {
    if (!bytes) {
      out[i] = std::optional<Object>();
      return;
    }
    auto fields = engine::decode_record_fields(*bytes, names);
    if (!fields) {
      out[i] = std::unexpected(fields.error());
      return;
    }
    out[i] = std::optional<Object>(std::move(*fields));
  });
}

// For each of `keys` (record keys of `table`), its fields `names`, none when it does not exist; a
// record that cannot be read fails its own entry, a read error every entry.
std::vector<Result<std::optional<Object>>> get_fields_many(const engine::Database& db, std::string_view table,
                                                           std::span<const std::string> keys,
                                                           std::span<const std::string_view> names) {
  std::vector<Result<std::optional<Object>>> out(keys.size());
  auto st = fields_into(db, table, keys, names, out);
  if (!st) {
    for (auto& r : out) r = std::unexpected(st.error());
  }
  return out;
}
std::vector<Result<std::optional<Object>>> get_fields_many(const engine::Database& db, std::string_view table,
                                                           std::span<const std::string> keys,
                                                           std::initializer_list<std::string_view> names) {
  return get_fields_many(db, table, keys, std::span(names.begin(), names.size()));
}

// The record `id` as the fields `names`; none when it does not exist.
Result<std::optional<Object>> get_fields(const engine::Database& db, const RecordId& id,
                                         std::span<const std::string_view> names) {
  std::string bytes;
  auto found = db.get_raw(id, bytes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Object>();
  auto fields = engine::decode_record_fields(bytes, names);
  if (!fields) return std::unexpected(fields.error());
  return std::optional<Object>(std::move(*fields));
}
Result<std::optional<Object>> get_fields(const engine::Database& db, const RecordId& id,
                                         std::initializer_list<std::string_view> names) {
  return get_fields(db, id, std::span(names.begin(), names.size()));
}

// Records read by one thread in `record_fields`: whole MultiGet batches of the engine, enough that a
// piece outweighs its hand-off to another thread.
constexpr std::size_t kRecordPiece = 128;

// `blocking::record_fields`, a read error apart: the records' entries, or the error of the first
// piece of keys whose read met one (the one a read of all the keys in a row stops at).
Result<std::vector<Result<std::optional<Object>>>> record_fields_side_by_side(
    const engine::Database& db, std::string_view table, std::span<const std::string> keys,
    std::span<const std::string_view> names) {
  std::vector<Result<std::optional<Object>>> out(keys.size());
  const std::size_t pieces = (keys.size() + kRecordPiece - 1) / kRecordPiece;
  std::vector<Status> read(pieces, ok());
  auto one = [&](std::size_t p) {
    const std::size_t from = p * kRecordPiece;
    const std::size_t n = std::min(kRecordPiece, keys.size() - from);
    read[p] = fields_into(db, table, keys.subspan(from, n), names, std::span(out).subspan(from, n));
  };
  if (pieces <= 1) {
    for (std::size_t p = 0; p < pieces; ++p) one(p);
  } else {
    tbb::parallel_for(std::size_t{0}, pieces, one);
  }
  for (const auto& st : read) {
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

// `select_fields_many` of `values`, its records read side by side: through the index on `field`,
// the entries of every value through `cursor`, then the records of all of them in one read of
// pieces on several threads. A table without that index, or a NONE value, is read as
// `select_fields_many` reads it.
std::vector<Result<std::vector<FieldsOf>>> select_fields_side_by_side(
    const engine::Database& db, engine::Database::IndexCursor& cursor, std::string_view table,
    std::string_view field, std::span<const Value> values, std::initializer_list<std::string_view> names) {
  const auto cat = db.catalogue();
  const engine::TableState* t = cat->table(table);
  const engine::IndexDef* idx = t ? t->index_on(field) : nullptr;
  if (idx == nullptr ||
      std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_none(); })) {
    return select_fields_many(db, cursor, table, field, values, names);
  }
  std::vector<Result<std::vector<FieldsOf>>> out(values.size());
  for (auto& r : out) r = std::vector<FieldsOf>();
  auto fail_all = [&](const Error& e) {
    for (auto& r : out) r = std::unexpected(e);
    return std::move(out);
  };
  std::vector<std::string> keys;
  std::vector<std::size_t> owner;  // the value of each key
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto st = db.scan_index(cursor, table, idx->name, values.subspan(i, 1),
                            [&](std::string_view, std::string_view key) {
                              keys.emplace_back(key);
                              owner.push_back(i);
                              return true;
                            });
    if (!st) return fail_all(st.error());
  }
  auto records = record_fields_side_by_side(db, table, keys, std::span(names.begin(), names.size()));
  if (!records) return fail_all(records.error());
  for (std::size_t j = 0; j < keys.size(); ++j) {
    auto& o = out[owner[j]];
    if (!o) continue;  // passed over after a record it could not read
    auto& rec = (*records)[j];
    if (!rec) {
      o = std::unexpected(rec.error());
    } else if (*rec) {  // none: the record was deleted since its entry was read
      o->push_back(FieldsOf{std::move(keys[j]), std::move(**rec)});
    }
  }
  return out;
}

// The fields the symbol rows read.
constexpr std::array<std::string_view, 5> kSymbolFields = {"file", "name", "line_start", "line_end", "kind"};

// The record's fields with `fqn` (the record key) first, as the symbol rows are read.
Object symbol_projection(std::string_view key, Object fields) {
  Object o;
  o.reserve(fields.size() + 1);
  o.emplace_back("fqn", std::string(key));
  for (auto& kv : fields) o.push_back(std::move(kv));
  return o;
}

bool overlaps(const Object& fields, std::int64_t start, std::int64_t end) {
  const auto* ls = int_field(fields, "line_start");
  const auto* le = int_field(fields, "line_end");
  return ls != nullptr && le != nullptr && *ls <= end && *le >= start;
}

template <class Row, class Reader>
Result<std::vector<Row>> read_projected(Array rows, Reader read) {
  return qrow::read_list<Row>(Value(std::move(rows)), read);
}

// One record's fields read as a row, as `read_projected` reads each row of a list.
template <class Row, class Reader>
Result<std::optional<Row>> read_one(Object fields, Reader read) {
  Array rows;
  rows.emplace_back(std::move(fields));
  auto out = read_projected<Row>(std::move(rows), read);
  if (!out) return std::unexpected(out.error());
  return std::optional<Row>(std::move(out->front()));
}

// The key of the record a link field points at, when it is a link.
std::optional<std::string> link_key(const Object& fields, std::string_view name) {
  const Value* v = engine::find_field(fields, name);
  if (v == nullptr) return std::nullopt;
  if (const auto* id = v->get_if<RecordId>()) return id->key;
  return std::nullopt;
}

// Below version 2: the edges whose `end` link ("in" or "out") points at `target`, found through
// the file index of that end. `file` is the target symbol's file.
// Each edge holds its links and files.
Result<std::vector<FieldsOf>> edges_linked_to(const engine::Database& db, std::string_view end,
                                              const std::string& target, const std::string& file) {
  count_lookup();
  const std::string file_field = std::string(end) + "_file";
  auto rows = select_fields(db, "calls", file_field, Value(file), {"in", "out", "in_file", "out_file"});
  if (!rows) return std::unexpected(rows.error());
  std::vector<FieldsOf> out;
  for (auto& r : *rows) {
    if (link_key(r.fields, end) == target) out.push_back(std::move(r));
  }
  return out;
}

// Below version 2: the record keys at the far end of edges whose near end is a symbol named
// `name` (callers: near end `out`, far end `in`).
Result<std::vector<std::string>> keys_by_short_name(const engine::Database& db, std::string_view name,
                                                    bool callers, std::size_t limit) {
  count_lookup();
  auto symbols = select_fields(db, "symbol", "name", Value(name), {"file"});
  if (!symbols) return std::unexpected(symbols.error());
  std::vector<std::string> keys;
  const std::string_view near = callers ? "out" : "in";
  const std::string_view far = callers ? "in" : "out";
  for (const auto& s : *symbols) {
    const Value* file = engine::find_field(s.fields, "file");
    const auto* f = file == nullptr ? nullptr : file->get_if<std::string>();
    if (f == nullptr) continue;
    auto edges = edges_linked_to(db, near, s.key, *f);
    if (!edges) return std::unexpected(edges.error());
    for (const auto& e : *edges) {
      if (keys.size() >= limit) return keys;
      if (auto k = link_key(e.fields, far)) keys.push_back(std::move(*k));
    }
  }
  return keys;
}

// Every edge at `fqn`'s `near` end as {file, name} objects of the far end; by full name through
// `cursor` when given.
Result<Array> neighbour_rows(const engine::Database& db, engine::Database::IndexCursor* cursor,
                             std::string_view fqn, bool callers, std::uint32_t schema_version) {
  const char* file_key = callers ? "in_file" : "out_file";
  const char* name_key = callers ? "in_name" : "out_name";
  Array out;
  if (uses_full_names(schema_version)) {
    count_lookup();
    auto rows = select_fields(db, cursor, "calls", callers ? "out_name" : "in_name", Value(fqn),
                              {file_key, name_key});
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) out.emplace_back(std::move(r.fields));
    return out;
  }
  count_lookup();
  auto sym = get_fields(db, RecordId{"symbol", std::string(fqn)}, {"file"});
  if (!sym) return std::unexpected(sym.error());
  if (!*sym) return out;
  const Value* file = engine::find_field(**sym, "file");
  const auto* f = file == nullptr ? nullptr : file->get_if<std::string>();
  if (f == nullptr) return out;
  auto edges = edges_linked_to(db, callers ? "out" : "in", std::string(fqn), *f);
  if (!edges) return std::unexpected(edges.error());
  for (const auto& e : *edges) {
    Object o = project(e.fields, {file_key});
    if (auto k = link_key(e.fields, callers ? "in" : "out")) o.emplace_back(name_key, std::move(*k));
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

namespace {

using Cursor = engine::Database::IndexCursor;

// The chunks of `file` through the `chunk.file` index, in index order, each with the fields the
// chunk lookups read (the embedding left behind).
Result<std::vector<Object>> chunks_of_file(const engine::Database& db, std::string_view file) {
  auto rows = select_fields(db, "chunk", "file", Value(file),
                            {"file", "line_start", "line_end", "content", "symbol_ref"});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Object> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.fields));
  return out;
}

// The first chunk with exactly this range, as {content, symbol_ref}.
Result<std::optional<qrow::ChunkContentRow>> chunk_content_in(const std::vector<Object>& chunks,
                                                              std::int64_t line_start,
                                                              std::int64_t line_end) {
  for (const auto& c : chunks) {
    const auto* ls = int_field(c, "line_start");
    const auto* le = int_field(c, "line_end");
    if (ls != nullptr && le != nullptr && *ls == line_start && *le == line_end) {
      return read_one<qrow::ChunkContentRow>(project(c, {"content", "symbol_ref"}),
                                             qrow::ChunkContentRow::read);
    }
  }
  return std::optional<qrow::ChunkContentRow>();
}

// The chunk with the lowest `line_start` (the first of equals) among those overlapping the range.
Result<std::optional<qrow::ChunkRow>> first_chunk_covering_in(const std::vector<Object>& chunks,
                                                              std::int64_t start, std::int64_t end) {
  const Object* best = nullptr;
  for (const auto& c : chunks) {
    if (!overlaps(c, start, end)) continue;
    if (best == nullptr || *int_field(c, "line_start") < *int_field(*best, "line_start")) best = &c;
  }
  if (best == nullptr) return std::optional<qrow::ChunkRow>();
  return read_one<qrow::ChunkRow>(project(*best, {"file", "line_start", "line_end", "content"}),
                                  qrow::ChunkRow::read);
}

constexpr std::string_view kChunkLinesIndex = "idx_chunk_file_lines";
constexpr std::array<std::string_view, 2> kChunkContentFields = {"content", "symbol_ref"};
constexpr std::array<std::string_view, 4> kChunkRowFields = {"file", "line_start", "line_end", "content"};

// Whether `db` has the chunk index by file and line range (every database the schema was applied
// to; one that lacks it is answered from the file's chunks).
bool has_chunk_lines_index(const engine::Database& db) {
  const auto cat = db.catalogue();
  const engine::TableState* t = cat->table("chunk");
  return t != nullptr && t->index(kChunkLinesIndex) != nullptr;
}

// `scan_index` of the chunk index by file and line range, through `cursor` when given.
Status scan_chunk_lines(const engine::Database& db, Cursor* cursor, std::span<const Value> leading,
                        const std::function<bool(std::string_view rest, std::string_view key)>& visit) {
  if (cursor != nullptr) return db.scan_index(*cursor, "chunk", kChunkLinesIndex, leading, visit);
  return db.scan_index("chunk", kChunkLinesIndex, leading, visit);
}

// The record keys of the chunks of `file` with exactly this range, in record key order (the order
// of the index's entries of that range).
Result<std::vector<std::string>> chunk_keys_at(const engine::Database& db, Cursor* cursor,
                                               std::string_view file, std::int64_t line_start,
                                               std::int64_t line_end) {
  const std::array<Value, 3> leading = {Value(file), Value(line_start), Value(line_end)};
  std::vector<std::string> keys;
  auto st = scan_chunk_lines(db, cursor, leading, [&](std::string_view, std::string_view key) {
    keys.emplace_back(key);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return keys;
}

// The first chunk (in record order) of `file` with exactly this range, through the chunk index
// by file and line range: its entries of that range are in record key order.
Result<std::optional<qrow::ChunkContentRow>> chunk_content_by_lines(const engine::Database& db,
                                                                    std::string_view file,
                                                                    std::int64_t line_start,
                                                                    std::int64_t line_end) {
  auto keys = chunk_keys_at(db, nullptr, file, line_start, line_end);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& key : *keys) {
    auto rec = get_fields(db, RecordId{"chunk", key}, kChunkContentFields);
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) continue;  // deleted since its entry was read
    return read_one<qrow::ChunkContentRow>(std::move(**rec), qrow::ChunkContentRow::read);
  }
  return std::optional<qrow::ChunkContentRow>();
}

// The record key of the overlapping chunk of `file` with the lowest `line_start`, the lowest record
// key among equals (the first in the file index's record order), through the chunk index by file
// and line range: its entries run by line_start, then line_end, then record key, so the walk ends at
// the first line_start past the best one. None when no chunk overlaps.
Result<std::optional<std::string>> first_chunk_key(const engine::Database& db, Cursor* cursor,
                                                   std::string_view file, std::int64_t start,
                                                   std::int64_t end) {
  const std::array<Value, 1> leading = {Value(file)};
  std::optional<std::int64_t> best_start;
  std::optional<std::string> best_key;
  bool malformed = false;
  auto st = scan_chunk_lines(db, cursor, leading, [&](std::string_view rest, std::string_view key) {
    std::string_view ls_enc, le_enc;
    if (!engine::next_index_value(rest, ls_enc) || !engine::next_index_value(rest, le_enc)) {
      malformed = true;
      return false;
    }
    std::int64_t ls = 0, le = 0;
    if (!engine::index_int(ls_enc, ls) || !engine::index_int(le_enc, le)) return true;
    if (ls > end || (best_start && ls > *best_start)) return false;
    if (le >= start && (!best_key || key < *best_key)) {
      best_start = ls;
      best_key = std::string(key);
    }
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (malformed) return make_error("malformed index entry", ErrorKind::kCorrupt);
  return best_key;
}

// The chunk picked by `first_chunk_key`, read. None when its record is gone by the time it is read;
// the caller then asks the file's chunks.
Result<std::optional<std::optional<qrow::ChunkRow>>> first_chunk_by_lines(const engine::Database& db,
                                                                          std::string_view file,
                                                                          std::int64_t start,
                                                                          std::int64_t end) {
  auto best_key = first_chunk_key(db, nullptr, file, start, end);
  if (!best_key) return std::unexpected(best_key.error());
  if (!*best_key) return std::optional<std::optional<qrow::ChunkRow>>(std::optional<qrow::ChunkRow>());
  auto rec = get_fields(db, RecordId{"chunk", **best_key}, kChunkRowFields);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return std::optional<std::optional<qrow::ChunkRow>>();
  auto read = read_one<qrow::ChunkRow>(std::move(**rec), qrow::ChunkRow::read);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::optional<qrow::ChunkRow>>(std::move(*read));
}

Result<std::vector<qrow::SymbolRow>> symbols_overlapping_via(const engine::Database& db, Cursor* cursor,
                                                             std::string_view file, std::int64_t start,
                                                             std::int64_t end) {
  count_lookup();
  auto rows = select_fields(db, cursor, "symbol", "file", Value(file), kSymbolFields);
  if (!rows) return std::unexpected(rows.error());
  Array picked;
  for (auto& r : *rows) {
    if (overlaps(r.fields, start, end)) picked.emplace_back(symbol_projection(r.key, std::move(r.fields)));
  }
  return read_projected<qrow::SymbolRow>(std::move(picked), qrow::SymbolRow::read);
}

// Caller names (`in_name` of the edges into `fqn`) or callee names (`out_name` of the edges out of it).
Result<std::vector<qrow::NameRow>> names_via(const engine::Database& db, Cursor* cursor, std::string_view fqn,
                                             bool callers, std::size_t limit) {
  count_lookup();
  auto rows = select_fields(db, cursor, "calls", callers ? "out_name" : "in_name", Value(fqn),
                            {callers ? "in_name" : "out_name"}, limit);
  if (!rows) return std::unexpected(rows.error());
  Array picked;
  for (auto& r : *rows) picked.emplace_back(std::move(r.fields));
  return read_projected<qrow::NameRow>(std::move(picked),
                                       callers ? qrow::NameRow::read_in_name : qrow::NameRow::read_out_name);
}

Result<std::vector<std::string>> neighbour_names_now(const engine::Database& db, Cursor* cursor,
                                                     std::string_view name, bool callers,
                                                     std::uint32_t schema_version, std::size_t limit) {
  if (!uses_full_names(schema_version)) {
    return callers ? blocking::caller_keys_by_short_name(db, name, limit)
                   : blocking::callee_keys_by_short_name(db, name, limit);
  }
  auto rows = names_via(db, cursor, name, callers, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (auto& r : *rows) names.push_back(std::move(r.name));
  return names;
}

}  // namespace

std::uint64_t query_lookups_sent() { return g_lookups.load(std::memory_order_relaxed); }

namespace blocking {

Result<std::optional<qrow::ChunkContentRow>> chunk_content_at(const engine::Database& db,
                                                              std::string_view file, std::int64_t line_start,
                                                              std::int64_t line_end) {
  count_lookup();
  if (has_chunk_lines_index(db)) return chunk_content_by_lines(db, file, line_start, line_end);
  auto chunks = chunks_of_file(db, file);
  if (!chunks) return std::unexpected(chunks.error());
  return chunk_content_in(*chunks, line_start, line_end);
}

Result<std::optional<qrow::KindRow>> symbol_kind(const engine::Database& db, std::string_view fqn) {
  count_lookup();
  auto rec = get_fields(db, RecordId{"symbol", std::string(fqn)}, {"kind"});
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return std::optional<qrow::KindRow>();
  return read_one<qrow::KindRow>(std::move(**rec), qrow::KindRow::read);
}

Result<std::vector<qrow::SymbolRow>> symbols_overlapping(const engine::Database& db, std::string_view file,
                                                         std::int64_t start, std::int64_t end) {
  return symbols_overlapping_via(db, nullptr, file, start, end);
}

Result<std::optional<qrow::SymbolRow>> symbol_by_fqn(const engine::Database& db, std::string_view fqn) {
  count_lookup();
  auto rec = get_fields(db, RecordId{"symbol", std::string(fqn)}, kSymbolFields);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return std::optional<qrow::SymbolRow>();
  return read_one<qrow::SymbolRow>(symbol_projection(fqn, std::move(**rec)), qrow::SymbolRow::read);
}

Result<std::optional<qrow::ChunkRow>> first_chunk_covering(const engine::Database& db, std::string_view file,
                                                           std::int64_t start, std::int64_t end) {
  count_lookup();
  if (has_chunk_lines_index(db)) {
    auto found = first_chunk_by_lines(db, file, start, end);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  auto chunks = chunks_of_file(db, file);
  if (!chunks) return std::unexpected(chunks.error());
  return first_chunk_covering_in(*chunks, start, end);
}

Result<std::vector<qrow::NameRow>> caller_names(const engine::Database& db, std::string_view fqn,
                                                std::size_t limit) {
  return names_via(db, nullptr, fqn, true, limit);
}

Result<std::vector<qrow::NameRow>> callee_names(const engine::Database& db, std::string_view fqn,
                                                std::size_t limit) {
  return names_via(db, nullptr, fqn, false, limit);
}

Result<std::vector<std::string>> caller_keys_by_short_name(const engine::Database& db, std::string_view name,
                                                           std::size_t limit) {
  return keys_by_short_name(db, name, true, limit);
}
Result<std::vector<std::string>> callee_keys_by_short_name(const engine::Database& db, std::string_view name,
                                                           std::size_t limit) {
  return keys_by_short_name(db, name, false, limit);
}

Result<std::vector<qrow::CallerRow>> callers_of(const engine::Database& db, std::string_view fqn,
                                                std::uint32_t schema_version) {
  auto rows = neighbour_rows(db, nullptr, fqn, true, schema_version);
  if (!rows) return std::unexpected(rows.error());
  return read_projected<qrow::CallerRow>(std::move(*rows), qrow::CallerRow::read);
}
Result<std::vector<qrow::CalleeRow>> callees_of(const engine::Database& db, std::string_view fqn,
                                                std::uint32_t schema_version) {
  auto rows = neighbour_rows(db, nullptr, fqn, false, schema_version);
  if (!rows) return std::unexpected(rows.error());
  return read_projected<qrow::CalleeRow>(std::move(*rows), qrow::CalleeRow::read);
}

std::vector<Result<std::optional<engine::Object>>> record_fields(const engine::Database& db,
                                                                 std::string_view table,
                                                                 std::span<const std::string> keys,
                                                                 std::span<const std::string_view> names) {
  auto read = record_fields_side_by_side(db, table, keys, names);
  if (read) return std::move(*read);
  return std::vector<Result<std::optional<Object>>>(keys.size(), std::unexpected(read.error()));
}

}  // namespace blocking

// One kept iterator per database the stage reads, each dropped before its handle.
struct QueryReads::Cursors {
  struct Kept {
    DbHandle db;
    Cursor cursor;
  };
  std::vector<Kept> kept;

  Cursor& of(const DbHandle& db) {
    for (auto& k : kept) {
      if (k.db == db) return k.cursor;
    }
    kept.push_back(Kept{db, (*db).index_cursor()});
    return kept.back().cursor;
  }
};

QueryReads::QueryReads() : cursors_(std::make_unique<Cursors>()) {}
QueryReads::~QueryReads() = default;

Result<std::optional<qrow::ChunkContentRow>> QueryReads::chunk_content_at(const DbHandle& db,
                                                                          std::string_view file,
                                                                          std::int64_t line_start,
                                                                          std::int64_t line_end) {
  const Lines one[] = {Lines{std::string(file), line_start, line_end}};
  return std::move(chunk_contents_at(db, one).front());
}
Result<std::optional<qrow::KindRow>> QueryReads::symbol_kind(const DbHandle& db, std::string_view fqn) {
  const std::string one[] = {std::string(fqn)};
  return std::move(symbol_kinds(db, one).front());
}
Result<std::vector<qrow::SymbolRow>> QueryReads::symbols_overlapping(const DbHandle& db,
                                                                     std::string_view file,
                                                                     std::int64_t start, std::int64_t end) {
  return symbols_overlapping_via(*db, &cursors_->of(db), file, start, end);
}
Result<std::optional<qrow::SymbolRow>> QueryReads::symbol_by_fqn(const DbHandle& db, std::string_view fqn) {
  const std::string one[] = {std::string(fqn)};
  return std::move(symbols_by_fqn(db, one).front());
}
Result<std::optional<qrow::ChunkRow>> QueryReads::first_chunk_covering(const DbHandle& db,
                                                                       std::string_view file,
                                                                       std::int64_t start, std::int64_t end) {
  const Lines one[] = {Lines{std::string(file), start, end}};
  return std::move(first_chunks_covering(db, one).front());
}
Result<std::vector<std::string>> QueryReads::neighbour_names(const DbHandle& db, std::string_view name,
                                                             bool callers, std::uint32_t schema_version,
                                                             std::size_t limit) {
  return neighbour_names_now(*db, &cursors_->of(db), name, callers, schema_version, limit);
}
Result<std::vector<qrow::CallerRow>> QueryReads::callers_of(const DbHandle& db, std::string_view fqn,
                                                            std::uint32_t schema_version) {
  auto rows = neighbour_rows(*db, &cursors_->of(db), fqn, true, schema_version);
  if (!rows) return std::unexpected(rows.error());
  return read_projected<qrow::CallerRow>(std::move(*rows), qrow::CallerRow::read);
}
Result<std::vector<qrow::CalleeRow>> QueryReads::callees_of(const DbHandle& db, std::string_view fqn,
                                                            std::uint32_t schema_version) {
  auto rows = neighbour_rows(*db, &cursors_->of(db), fqn, false, schema_version);
  if (!rows) return std::unexpected(rows.error());
  return read_projected<qrow::CalleeRow>(std::move(*rows), qrow::CalleeRow::read);
}

std::vector<Result<std::optional<qrow::ChunkContentRow>>> QueryReads::chunk_contents_at(
    const DbHandle& db, std::span<const Lines> ranges) {
  const engine::Database& d = *db;
  std::vector<Result<std::optional<qrow::ChunkContentRow>>> out(ranges.size());
  if (!has_chunk_lines_index(d)) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      out[i] = blocking::chunk_content_at(d, ranges[i].file, ranges[i].line_start, ranges[i].line_end);
    }
    return out;
  }
  // The entries of every range through the stage's iterator, then the records of all of them in
  // batches: each range takes its first record that still exists.
  Cursor& cursor = cursors_->of(db);
  std::vector<std::string> keys;
  std::vector<std::size_t> owner;  // the range of each key
  std::vector<bool> failed(ranges.size(), false);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    count_lookup();
    out[i] = std::optional<qrow::ChunkContentRow>();
    auto found = chunk_keys_at(d, &cursor, ranges[i].file, ranges[i].line_start, ranges[i].line_end);
    if (!found) {
      out[i] = std::unexpected(found.error());
      failed[i] = true;
      continue;
    }
    for (auto& k : *found) {
      keys.push_back(std::move(k));
      owner.push_back(i);
    }
  }
  auto records = get_fields_many(d, "chunk", keys, kChunkContentFields);
  std::vector<bool> decided(failed);
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const std::size_t i = owner[j];
    if (decided[i]) continue;
    if (!records[j]) {
      out[i] = std::unexpected(records[j].error());
      decided[i] = true;
      continue;
    }
    if (!*records[j]) continue;  // deleted since its entry was read
    out[i] = read_one<qrow::ChunkContentRow>(std::move(**records[j]), qrow::ChunkContentRow::read);
    decided[i] = true;
  }
  return out;
}

std::vector<Result<std::optional<qrow::KindRow>>> QueryReads::symbol_kinds(
    const DbHandle& db, std::span<const std::string> fqns) {
  std::vector<Result<std::optional<qrow::KindRow>>> out;
  out.reserve(fqns.size());
  for (auto& rec : get_fields_many(*db, "symbol", fqns, {"kind"})) {
    count_lookup();
    if (!rec) {
      out.push_back(std::unexpected(rec.error()));
    } else if (!*rec) {
      out.push_back(std::optional<qrow::KindRow>());
    } else {
      out.push_back(read_one<qrow::KindRow>(std::move(**rec), qrow::KindRow::read));
    }
  }
  return out;
}

std::vector<Result<std::optional<qrow::SymbolRow>>> QueryReads::symbols_by_fqn(
    const DbHandle& db, std::span<const std::string> fqns) {
  std::vector<Result<std::optional<qrow::SymbolRow>>> out;
  out.reserve(fqns.size());
  auto records = get_fields_many(*db, "symbol", fqns, kSymbolFields);
  for (std::size_t i = 0; i < fqns.size(); ++i) {
    count_lookup();
    auto& rec = records[i];
    if (!rec) {
      out.push_back(std::unexpected(rec.error()));
    } else if (!*rec) {
      out.push_back(std::optional<qrow::SymbolRow>());
    } else {
      out.push_back(
          read_one<qrow::SymbolRow>(symbol_projection(fqns[i], std::move(**rec)), qrow::SymbolRow::read));
    }
  }
  return out;
}

std::vector<Result<std::optional<qrow::ChunkRow>>> QueryReads::first_chunks_covering(
    const DbHandle& db, std::span<const Lines> ranges) {
  const engine::Database& d = *db;
  std::vector<Result<std::optional<qrow::ChunkRow>>> out(ranges.size());
  if (!has_chunk_lines_index(d)) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      out[i] = blocking::first_chunk_covering(d, ranges[i].file, ranges[i].line_start, ranges[i].line_end);
    }
    return out;
  }
  // The best entry of every range through the stage's iterator, then their records in batches.
  Cursor& cursor = cursors_->of(db);
  std::vector<std::string> keys;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    count_lookup();
    auto best = first_chunk_key(d, &cursor, ranges[i].file, ranges[i].line_start, ranges[i].line_end);
    if (!best) {
      out[i] = std::unexpected(best.error());
    } else if (!*best) {
      out[i] = std::optional<qrow::ChunkRow>();
    } else {
      keys.push_back(std::move(**best));
      owner.push_back(i);
    }
  }
  auto records = get_fields_many(d, "chunk", keys, kChunkRowFields);
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const std::size_t i = owner[j];
    if (!records[j]) {
      out[i] = std::unexpected(records[j].error());
    } else if (*records[j]) {
      out[i] = read_one<qrow::ChunkRow>(std::move(**records[j]), qrow::ChunkRow::read);
    } else {
      // The picked record is gone since its entry was read: the file's chunks as they are now.
      auto chunks = chunks_of_file(d, ranges[i].file);
      out[i] = chunks ? first_chunk_covering_in(*chunks, ranges[i].line_start, ranges[i].line_end)
                      : Result<std::optional<qrow::ChunkRow>>(std::unexpected(chunks.error()));
    }
  }
  return out;
}

std::vector<QueryReads::Neighbours> QueryReads::neighbours_of(const DbHandle& db,
                                                              std::span<const std::string> fqns,
                                                              std::uint32_t schema_version) {
  const engine::Database& d = *db;
  std::vector<Neighbours> out;
  out.reserve(fqns.size());
  if (!uses_full_names(schema_version)) {
    for (const auto& fqn : fqns) {
      out.push_back(Neighbours{blocking::callers_of(d, fqn, schema_version),
                               blocking::callees_of(d, fqn, schema_version)});
    }
    return out;
  }
  // Every edge into and out of every fqn: the entries of the name indexes through the stage's
  // iterator, the edges' records in pieces read side by side (a widely called name has thousands).
  Cursor& cursor = cursors_->of(db);
  std::vector<Value> values;
  values.reserve(fqns.size());
  for (const auto& fqn : fqns) values.emplace_back(fqn);
  for (std::size_t i = 0; i < 2 * fqns.size(); ++i) count_lookup();
  auto in = select_fields_side_by_side(d, cursor, "calls", "out_name", values, {"in_file", "in_name"});
  auto outs = select_fields_side_by_side(d, cursor, "calls", "in_name", values, {"out_file", "out_name"});
  for (std::size_t i = 0; i < fqns.size(); ++i) {
    Neighbours n{std::vector<qrow::CallerRow>(), std::vector<qrow::CalleeRow>()};
    auto project_rows = [](std::vector<FieldsOf>& rows) {
      Array a;
      a.reserve(rows.size());
      for (auto& r : rows) a.emplace_back(std::move(r.fields));
      return a;
    };
    if (!in[i]) {
      n.callers = std::unexpected(in[i].error());
    } else {
      n.callers = read_projected<qrow::CallerRow>(project_rows(*in[i]), qrow::CallerRow::read);
    }
    if (!outs[i]) {
      n.callees = std::unexpected(outs[i].error());
    } else {
      n.callees = read_projected<qrow::CalleeRow>(project_rows(*outs[i]), qrow::CalleeRow::read);
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace orvane::store
