#include "store/schema.h"

#include <string>

#include "store/engine/database.h"

namespace orvane::store {

namespace {

using engine::DefineMode;
using engine::FieldType;
using engine::TableMode;
using engine::TypeKind;
namespace ddl = engine::ddl;

ddl::Statement table(std::string name, TableMode mode, DefineMode how) {
  return ddl::DefineTable{engine::TableSpec{std::move(name), mode, false, {}, {}}, how};
}

ddl::Statement relation(std::string name) {
  return ddl::DefineTable{
      engine::TableSpec{std::move(name), TableMode::kSchemaless, true, "symbol", "symbol"},
      DefineMode::kIfNotExists};
}

ddl::Statement field(std::string t, std::string name, FieldType type,
                     std::optional<engine::Value> def = std::nullopt) {
  return ddl::DefineField{std::move(t), engine::FieldDef{std::move(name), std::move(type), def},
                          DefineMode::kOverwrite};
}

ddl::Statement index(std::string t, std::string name, std::string f, bool unique = false,
                     std::vector<std::string> then = {}) {
  return ddl::DefineIndex{std::move(t),
                          engine::IndexDef{std::move(name), std::move(f), unique, std::move(then)},
                          DefineMode::kIfNotExists};
}

ddl::Statement remove_field(std::string t, std::string name, bool if_exists) {
  return ddl::RemoveField{std::move(t), std::move(name), if_exists};
}

const FieldType kInt = FieldType::of(TypeKind::kInt);
const FieldType kString = FieldType::of(TypeKind::kString);
const FieldType kOptString = FieldType::option(TypeKind::kString);

std::vector<ddl::Statement> build_schema() {
  std::vector<ddl::Statement> s;
  // `symbol` is schemaless and redefined on every open: a schemaful definition of an older
  // database would reject `parent` written as text, and flipping it here, before any writer runs,
  // keeps indexing from racing the v3→v4 migration.
  s.push_back(table("symbol", TableMode::kSchemaless, DefineMode::kOverwrite));
  for (const char* f : {"name", "kind", "file", "line_start", "line_end", "signature", "parent"}) {
    s.push_back(remove_field("symbol", f, true));
  }
  s.push_back(index("symbol", "idx_symbol_file", "file"));
  s.push_back(index("symbol", "idx_symbol_name", "name"));

  // `chunk` is schemaless and has no `embedding` definition, ever: per-element validation is slow
  // and the packed embedding is a byte string.
  s.push_back(table("chunk", TableMode::kSchemaless, DefineMode::kIfNotExists));
  s.push_back(index("chunk", "idx_chunk_file", "file"));
  // The query's chunk lookups by file and line range read one record instead of a file's chunks;
  // defined on every open, it is built for a database written before it existed.
  s.push_back(index("chunk", "idx_chunk_file_lines", "file", false, {"line_start", "line_end"}));

  s.push_back(relation("calls"));
  s.push_back(field("calls", "line", kInt));
  s.push_back(field("calls", "in_file", kString));
  s.push_back(field("calls", "out_file", kString));
  s.push_back(field("calls", "in_name", kOptString));
  s.push_back(field("calls", "out_name", kOptString));
  s.push_back(index("calls", "idx_calls_in_file", "in_file"));
  s.push_back(index("calls", "idx_calls_out_file", "out_file"));
  s.push_back(index("calls", "idx_calls_in_name", "in_name"));
  s.push_back(index("calls", "idx_calls_out_name", "out_name"));

  // The degree summary of `calls` (store/call_degrees.h): one record per name, each count
  // negated so that an index lists the names by count descending.
  s.push_back(table("call_degree", TableMode::kSchemaless, DefineMode::kIfNotExists));
  s.push_back(index("call_degree", "idx_call_degree_callee", "callee"));
  s.push_back(index("call_degree", "idx_call_degree_caller", "caller"));

  for (const char* rel : {"uses", "imports", "contains", "implements"}) {
    const std::string r = rel;
    s.push_back(relation(r));
    s.push_back(field(r, "in_file", kString));
    s.push_back(field(r, "out_file", kString));
    s.push_back(index(r, "idx_" + r + "_in_file", "in_file"));
    s.push_back(index(r, "idx_" + r + "_out_file", "out_file"));
  }

  s.push_back(table("file_meta", TableMode::kSchemafull, DefineMode::kIfNotExists));
  s.push_back(field("file_meta", "path", kString));
  s.push_back(field("file_meta", "mtime", kInt));
  s.push_back(field("file_meta", "size", kInt));
  s.push_back(field("file_meta", "repo", kString));
  s.push_back(field("file_meta", "chunk_count", kInt));
  // Rows written before this field existed read as 0, which never equals a current chunker
  // version, so those files are re-chunked lazily.
  s.push_back(field("file_meta", "chunker_version", kInt, engine::Value(std::int64_t{0})));
  s.push_back(index("file_meta", "idx_filemeta_path", "path", true));

  s.push_back(table("index_meta", TableMode::kSchemafull, DefineMode::kIfNotExists));
  s.push_back(field("index_meta", "key", kString));
  s.push_back(field("index_meta", "value", kString));
  s.push_back(index("index_meta", "idx_meta_key", "key", true));

  s.push_back(table("raw_edge", TableMode::kSchemafull, DefineMode::kIfNotExists));
  s.push_back(field("raw_edge", "from_file", kString));
  s.push_back(field("raw_edge", "from_name", kString));
  s.push_back(field("raw_edge", "from_fqn", kString));
  s.push_back(field("raw_edge", "to_name", kString));
  s.push_back(field("raw_edge", "kind", kString));
  s.push_back(field("raw_edge", "line", kInt));
  s.push_back(field("raw_edge", "import_path", kOptString));
  s.push_back(index("raw_edge", "idx_raw_edge_from_file", "from_file"));
  // An incremental run finds the callers of the names a change defines from this index instead of
  // a scan of every raw edge; each name's entries run ordered by caller file. Defined on every
  // open, it is built for a database written before it existed.
  s.push_back(index("raw_edge", "idx_raw_edge_to_name", "to_name", false, {"from_file"}));
  return s;
}

std::vector<ddl::Statement> build_chunk_flip() {
  std::vector<ddl::Statement> s;
  s.push_back(table("chunk", TableMode::kSchemaless, DefineMode::kOverwrite));
  for (const char* f : {"embedding", "file", "line_start", "line_end", "content", "symbol_ref"}) {
    s.push_back(remove_field("chunk", f, false));
  }
  return s;
}

std::vector<ddl::Statement> build_symbol_flip() {
  std::vector<ddl::Statement> s;
  s.push_back(table("symbol", TableMode::kSchemaless, DefineMode::kOverwrite));
  for (const char* f : {"name", "kind", "file", "line_start", "line_end", "signature", "parent"}) {
    s.push_back(remove_field("symbol", f, true));
  }
  return s;
}

}  // namespace

const std::vector<engine::ddl::Statement> SCHEMA_DDL = build_schema();
const std::vector<engine::ddl::Statement> CHUNK_SCHEMALESS_FLIP = build_chunk_flip();
const std::vector<engine::ddl::Statement> SYMBOL_SCHEMALESS_FLIP = build_symbol_flip();

Status apply_schema(engine::Database& db) {
  auto results = db.apply_each(SCHEMA_DDL);
  if (!results) return std::unexpected(Error::labelled("apply schema DDL", results.error()));
  for (auto& r : *results) {
    if (!r) return std::unexpected(Error::labelled("schema DDL contained errors", r.error()));
  }
  return ok();
}

}  // namespace orvane::store
