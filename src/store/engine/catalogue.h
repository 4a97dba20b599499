// The catalogue of one database: tables with their mode (schemaless or schemaful, optionally a
// relation table with `in` and `out` endpoint tables), typed field definitions with defaults, and
// single-field secondary indexes, plain or unique; and the typed definition statements that change
// it. The catalogue persists in the database beside the records.
//
// Thread safety: plain values. A Database publishes immutable Catalogue snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "store/engine/value.h"

namespace orvane::store::engine {

enum class TypeKind : std::uint8_t {
  kAny = 0,
  kBool,
  kInt,
  kFloat,
  kString,
  kBytes,
  kArray,
  kObject,
  kRecord,
};

// A field type: a kind, optionally wrapped in option<...>; arrays carry their element kind and
// record links their table.
struct FieldType {
  TypeKind kind = TypeKind::kAny;
  bool optional = false;
  TypeKind element = TypeKind::kAny;  // kArray only
  std::string record_table;           // kRecord only; empty means any table

  static FieldType of(TypeKind k) { return FieldType{k, false, TypeKind::kAny, {}}; }
  static FieldType option(TypeKind k) { return FieldType{k, true, TypeKind::kAny, {}}; }
  static FieldType array_of(TypeKind e) { return FieldType{TypeKind::kArray, false, e, {}}; }
  static FieldType record(std::string table, bool optional = false) {
    return FieldType{TypeKind::kRecord, optional, TypeKind::kAny, std::move(table)};
  }

  // "int", "option<string>", "array<float>", "record<symbol>".
  std::string to_string() const;
  // Whether a present (not NONE) value has this type.
  bool accepts(const Value& v) const;
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct FieldDef {
  std::string name;
  FieldType type;
  std::optional<Value> default_value;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

struct IndexDef {
  std::string name;
  std::string field;
  bool unique = false;
  // Fields after `field` in the entries of an index ordered by several fields (none for an index
  // on one field). A record has an entry when `field` is set; a later field it lacks is NONE there.
  std::vector<std::string> then = {};
  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

enum class TableMode : std::uint8_t { kSchemaless = 0, kSchemafull = 1 };

// The table's own definition; fields and indexes are separate catalogue entries that outlive a
// redefinition of the table.
struct TableSpec {
  std::string name;
  TableMode mode = TableMode::kSchemaless;
  bool relation = false;
  std::string in_table;   // relation only; empty means any
  std::string out_table;  // relation only; empty means any
  friend bool operator==(const TableSpec&, const TableSpec&) = default;
};

struct TableState {
  TableSpec spec;
  std::vector<FieldDef> fields;   // in definition order
  std::vector<IndexDef> indexes;  // in definition order

  const FieldDef* field(std::string_view name) const;
  const IndexDef* index(std::string_view name) const;
  // The first index on `field` alone, if any.
  const IndexDef* index_on(std::string_view field) const;
  friend bool operator==(const TableState&, const TableState&) = default;
};

struct Catalogue {
  std::map<std::string, TableState, std::less<>> tables;
  const TableState* table(std::string_view name) const;
  friend bool operator==(const Catalogue&, const Catalogue&) = default;
};

// How a definition meets an existing one of the same name.
enum class DefineMode : std::uint8_t {
  kCreate,       // an existing definition is an error
  kIfNotExists,  // an existing definition is kept unchanged
  kOverwrite,    // an existing definition is replaced
};

namespace ddl {

struct DefineTable {
  TableSpec table;
  DefineMode mode = DefineMode::kCreate;
};
struct DefineField {
  std::string table;
  FieldDef field;
  DefineMode mode = DefineMode::kCreate;
};
struct RemoveField {
  std::string table;
  std::string field;
  bool if_exists = false;
};
struct DefineIndex {
  std::string table;
  IndexDef index;
  DefineMode mode = DefineMode::kCreate;
};
struct RemoveIndex {
  std::string table;
  std::string index;
  bool if_exists = false;
};

using Statement = std::variant<DefineTable, DefineField, RemoveField, DefineIndex, RemoveIndex>;

}  // namespace ddl

// Catalogue entries in their stored form.
std::string encode_table_spec(const TableSpec& t);
Result<TableSpec> decode_table_spec(std::string_view in);
std::string encode_field_def(const FieldDef& f);
Result<FieldDef> decode_field_def(std::string_view in);
std::string encode_index_def(const IndexDef& i);
Result<IndexDef> decode_index_def(std::string_view in);

}  // namespace orvane::store::engine
