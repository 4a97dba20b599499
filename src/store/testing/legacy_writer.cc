/*
 * Builds databases with the tables and rows of schema versions 1 to 4. The schema function gathers
 * its definitions in one list, applies them in order and then stores the version as a row, which
 * needs the `index_meta` table to be in place. The writers each add one record, taking a few
 * values from the caller and filling the rest with fixed ones; they count on the schema having
 * been defined first, since the version chosen there decides which fields are typed. An engine
 * error goes back to the caller, and nothing here undoes earlier steps.
 */
#include "store/testing/legacy_writer.h"

#include <string_view>

namespace orvane::store::testing {

namespace {

using namespace engine;

// Stops at the first statement that fails and returns its status; this code does not undo the
// statements applied before it. An empty list succeeds.
Status all(engine::Database& db, const std::vector<ddl::Statement>& stmts) {
  for (const auto& s : stmts) {
    if (auto st = db.apply(s); !st) return st;
  }
  return ok();
}

ddl::Statement field(std::string t, std::string name, FieldType type) {
  return ddl::DefineField{std::move(t), FieldDef{std::move(name), std::move(type), {}},
                          DefineMode::kOverwrite};
}

ddl::Statement table(std::string name, TableMode mode) {
  return ddl::DefineTable{TableSpec{std::move(name), mode, false, {}, {}}, DefineMode::kOverwrite};
}

}  // namespace

// The number is not checked: 0 gets the tables of version 1, and a number above 4 gets those of
// version 4 with that number stored.
Status define_legacy_schema(engine::Database& db, std::uint32_t version) {
  const auto S = FieldType::of(TypeKind::kString);
  const auto I = FieldType::of(TypeKind::kInt);
  std::vector<ddl::Statement> s;
  // Version 3 shows the two limits apart: 3 < 4 keeps `symbol` typed, while 3 < 3 is false and
  // leaves `chunk` schemaless without field definitions.
  const bool symbol_schemaful = version < 4;
  const bool chunk_schemaful = version < 3;
  s.push_back(table("symbol", symbol_schemaful ? TableMode::kSchemafull : TableMode::kSchemaless));
  if (symbol_schemaful) {
    s.push_back(field("symbol", "name", S));
    s.push_back(field("symbol", "kind", S));
    s.push_back(field("symbol", "file", S));
    s.push_back(field("symbol", "line_start", I));
    s.push_back(field("symbol", "line_end", I));
    s.push_back(field("symbol", "signature", FieldType::option(TypeKind::kString)));
    s.push_back(field("symbol", "parent", FieldType::record("symbol", true)));
  }
  s.push_back(table("chunk", chunk_schemaful ? TableMode::kSchemafull : TableMode::kSchemaless));
  if (chunk_schemaful) {
    s.push_back(field("chunk", "embedding", FieldType::array_of(TypeKind::kFloat)));
    s.push_back(field("chunk", "file", S));
    s.push_back(field("chunk", "line_start", I));
    s.push_back(field("chunk", "line_end", I));
    s.push_back(field("chunk", "content", S));
    s.push_back(field("chunk", "symbol_ref", FieldType::option(TypeKind::kString)));
  }
  // Spelled out because the `table` helper fixes the third member to false and leaves the two end
  // tables empty, while `calls` links `symbol` to `symbol`.
  s.push_back(ddl::DefineTable{TableSpec{"calls", TableMode::kSchemaless, true, "symbol", "symbol"},
                               DefineMode::kOverwrite});
  // These three fields are typed in every version, although the table itself is schemaless.
  s.push_back(field("calls", "line", I));
  s.push_back(field("calls", "in_file", S));
  s.push_back(field("calls", "out_file", S));
  s.push_back(table("file_meta", TableMode::kSchemafull));
  for (const char* f : {"path", "repo"}) s.push_back(field("file_meta", f, S));
  for (const char* f : {"mtime", "size", "chunk_count"}) s.push_back(field("file_meta", f, I));
  s.push_back(ddl::DefineIndex{"file_meta", IndexDef{"idx_filemeta_path", "path", true},
                               DefineMode::kIfNotExists});
  s.push_back(table("index_meta", TableMode::kSchemafull));
  s.push_back(field("index_meta", "key", S));
  s.push_back(field("index_meta", "value", S));
  s.push_back(ddl::DefineIndex{"index_meta", IndexDef{"idx_meta_key", "key", true},
                               DefineMode::kIfNotExists});
  // Returning here keeps a partly defined database from carrying a version row.
  if (auto st = all(db, s); !st) return st;
  // Version 1 is told by the absence of this row. The number is stored as text, such as "2",
  // because `value` is defined as a string.
  if (version >= 2) {
    auto r = db.upsert_eq("index_meta", "key", Value("db_schema_version"),
                          Object{{"key", "db_schema_version"}, {"value", std::to_string(version)}});
    if (!r) return std::unexpected(r.error());
  }
  return ok();
}

// `fqn` becomes the record key, which is what the links made by `write_legacy_call` refer to.
// `signature`, optional where it is typed, and `parent` are left out.
Status write_symbol(engine::Database& db, const std::string& fqn, const std::string& name,
                    const std::string& file) {
  std::vector<Record> rows;
  rows.push_back(Record{RecordId{"symbol", fqn},
                        Object{{"name", name},
                               {"kind", "function"},
                               {"file", file},
                               {"line_start", 1},
                               {"line_end", 2}}});
  return db.insert("symbol", std::move(rows));
}

Result<std::string> write_legacy_call(engine::Database& db, const std::string& from_fqn,
                                      const std::string& to_fqn, std::int64_t line) {
  // The record ids are built from the names alone, without looking up the symbols. No id is given
  // for the relation, so the one returned by `create` is the caller's way to find it. The two file
  // names are the same for every call, whatever files the symbols were written with.
  auto id = db.create("calls", Object{{"in", RecordId{"symbol", from_fqn}},
                                      {"out", RecordId{"symbol", to_fqn}},
                                      {"line", line},
                                      {"in_file", "a.rs"},
                                      {"out_file", "b.rs"}});
  if (!id) return std::unexpected(id.error());
  return id->to_string();
}

Status write_array_chunk(engine::Database& db, const std::string& key, const std::string& file,
                         std::int64_t line_start, std::int64_t line_end,
                         const std::vector<float>& embedding) {
  Array arr;
  // Widening a float to double is exact, so narrowing it again gives the same number: 0.1f is
  // stored as about 0.10000000149. An empty vector gives an empty array.
  for (float f : embedding) arr.emplace_back(static_cast<double>(f));
  std::vector<Record> rows;
  rows.push_back(Record{RecordId{"chunk", key},
                        Object{{"file", file},
                               {"line_start", line_start},
                               {"line_end", line_end},
                               {"content", "code"},
                               {"embedding", std::move(arr)}}});
  return db.insert("chunk", std::move(rows));
}

Status write_legacy_file_meta(engine::Database& db, const std::string& path,
                              const std::string& repo, std::int64_t chunk_count) {
  // These are the five fields the schema defines for the table; `mtime` and `size` are filler
  // values.
  auto r = db.create("file_meta", Object{{"path", path},
                                         {"mtime", 1},
                                         {"size", 10},
                                         {"repo", repo},
                                         {"chunk_count", chunk_count}});
  if (!r) return std::unexpected(r.error());
  return ok();
}

}  // namespace orvane::store::testing
