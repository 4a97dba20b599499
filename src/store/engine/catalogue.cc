/*
 * Converts table, field and index definitions to and from their stored bytes, checks values
 * against field types and looks definitions up by name. Each encoder builds an object of named
 * members for `encode_value`; each decoder unpacks it through `decode_object` and reads the
 * members by name, so member order does not matter but the names must match on both sides. Lookups
 * return pointers into the catalogue's own containers, which stay valid only while that catalogue
 * lives unchanged.
 */
#include "store/engine/catalogue.h"

namespace orvane::store::engine {

namespace {

std::string_view kind_name(TypeKind k) {
  switch (k) {
    case TypeKind::kAny:
      return "any";
    case TypeKind::kBool:
      return "bool";
    case TypeKind::kInt:
      return "int";
    case TypeKind::kFloat:
      return "float";
    case TypeKind::kString:
      return "string";
    case TypeKind::kBytes:
      return "bytes";
    case TypeKind::kArray:
      return "array";
    case TypeKind::kObject:
      return "object";
    case TypeKind::kRecord:
      return "record";
  }
  // Reached only by a number outside the enumerators, since the switch returns for each of them.
  return "any";
}

bool kind_accepts(TypeKind k, const Value& v, std::string_view record_table) {
  switch (k) {
    case TypeKind::kAny:
      return true;
    case TypeKind::kBool:
      return v.is<bool>();
    case TypeKind::kInt:
      return v.is<std::int64_t>();
    case TypeKind::kFloat:
      // An integer passes for a float field but is not converted: 3 is accepted and stays an
      // int64.
      return v.is<double>() || v.is<std::int64_t>();
    case TypeKind::kString:
      return v.is<std::string>();
    case TypeKind::kBytes:
      return v.is<Bytes>();
    case TypeKind::kArray:
      return v.is<Array>();
    case TypeKind::kObject:
      return v.is<Object>();
    case TypeKind::kRecord: {
      const auto* r = v.get_if<RecordId>();
      // An empty `record_table` lets a link to any table through; otherwise the table names must
      // be equal.
      return r != nullptr && (record_table.empty() || r->table == record_table);
    }
  }
  return false;
}

// Stored catalogue entries are encoded as objects of values: the value encoding already handles
// framing and corruption checks.
Result<Object> decode_object(std::string_view in) {
  auto v = decode_value(in);
  if (!v) return std::unexpected(v.error());
  auto* o = v->get_if<Object>();
  if (o == nullptr) return make_error("malformed catalogue entry", ErrorKind::kCorrupt);
  return std::move(*o);
}

// A missing member and one of another type both give an empty string, so callers cannot tell them
// from a stored empty text.
std::string get_text(const Object& o, std::string_view name) {
  const Value* v = find_field(o, name);
  const auto* s = v ? v->get_if<std::string>() : nullptr;
  return s ? *s : std::string();
}

// Zero stands for a missing or non-integer member, which the decoders below then read as `kAny` or
// `kSchemaless`.
std::int64_t get_int(const Object& o, std::string_view name) {
  const Value* v = find_field(o, name);
  const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
  return i ? *i : 0;
}

}  // namespace

// The option wrapper goes on last, around any element or table: an optional array of ints gives
// "option<array<int>>", and an array of any kind plain "array".
std::string FieldType::to_string() const {
  std::string inner(kind_name(kind));
  if (kind == TypeKind::kArray && element != TypeKind::kAny) {
    inner += "<" + std::string(kind_name(element)) + ">";
  } else if (kind == TypeKind::kRecord && !record_table.empty()) {
    inner += "<" + record_table + ">";
  }
  return optional ? "option<" + inner + ">" : inner;
}

// `optional` plays no part here; `Database::prepare` deals with NONE before it calls this.
bool FieldType::accepts(const Value& v) const {
  if (!kind_accepts(kind, v, record_table)) return false;
  if (kind == TypeKind::kArray && element != TypeKind::kAny) {
    // The dereference relies on the kind check above having proved that the value is an array. An
    // empty array passes for any element kind.
    for (const auto& e : *v.get_if<Array>()) {
      // No table is passed for elements, so an array of records takes links to any table.
      if (!kind_accepts(element, e, {})) return false;
    }
  }
  return true;
}

const FieldDef* TableState::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const IndexDef* TableState::index(std::string_view name) const {
  for (const auto& i : indexes) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

const IndexDef* TableState::index_on(std::string_view field) const {
  for (const auto& i : indexes) {
    // An index with later fields is skipped even when it starts with `field`: one on "group" then
    // "i" is not returned for "group", and `matching_raw` scans the table if no other index fits.
    if (i.field == field && i.then.empty()) return &i;
  }
  return nullptr;
}

const TableState* Catalogue::table(std::string_view name) const {
  const auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

std::string encode_table_spec(const TableSpec& t) {
  return encode_value(Object{{"name", t.name},
                             {"mode", static_cast<std::int64_t>(t.mode)},
                             {"relation", t.relation},
                             {"in", t.in_table},
                             {"out", t.out_table}});
}

Result<TableSpec> decode_table_spec(std::string_view in) {
  auto o = decode_object(in);
  if (!o) return std::unexpected(o.error());
  TableSpec t;
  t.name = get_text(*o, "name");
  // Any number other than 1 reads as schemaless.
  t.mode = get_int(*o, "mode") == 1 ? TableMode::kSchemafull : TableMode::kSchemaless;
  const Value* rel = find_field(*o, "relation");
  t.relation = rel && rel->is<bool>() && *rel->get_if<bool>();
  t.in_table = get_text(*o, "in");
  t.out_table = get_text(*o, "out");
  return t;
}

std::string encode_field_def(const FieldDef& f) {
  Object o{{"name", f.name},
           {"kind", static_cast<std::int64_t>(f.type.kind)},
           {"optional", f.type.optional},
           {"element", static_cast<std::int64_t>(f.type.element)},
           {"record_table", f.type.record_table}};
  // Written only when set, so that the decoder can tell a field without a default from one that
  // has a default.
  if (f.default_value) o.emplace_back("default", *f.default_value);
  return encode_value(o);
}

Result<FieldDef> decode_field_def(std::string_view in) {
  auto o = decode_object(in);
  if (!o) return std::unexpected(o.error());
  FieldDef f;
  f.name = get_text(*o, "name");
  f.type.kind = static_cast<TypeKind>(get_int(*o, "kind"));
  const Value* opt = find_field(*o, "optional");
  f.type.optional = opt && opt->is<bool>() && *opt->get_if<bool>();
  f.type.element = static_cast<TypeKind>(get_int(*o, "element"));
  f.type.record_table = get_text(*o, "record_table");
  if (const Value* d = find_field(*o, "default")) f.default_value = *d;
  // `kRecord` is the last kind, 8, so a stored 9 is refused. A kind added after it must move this
  // bound, or its definitions would fail to load as corrupt.
  if (static_cast<int>(f.type.kind) > static_cast<int>(TypeKind::kRecord) ||
      static_cast<int>(f.type.element) > static_cast<int>(TypeKind::kRecord)) {
    return make_error("malformed field definition", ErrorKind::kCorrupt);
  }
  return f;
}

std::string encode_index_def(const IndexDef& i) {
  Object o{{"name", i.name}, {"field", i.field}, {"unique", i.unique}};
  // An index on one field stores no "then" member, and decoding leaves the list empty when it is
  // absent. The array keeps the order of the fields, which is their order in the index entries.
  if (!i.then.empty()) {
    Array then;
    for (const auto& f : i.then) then.emplace_back(f);
    o.emplace_back("then", std::move(then));
  }
  return encode_value(o);
}

Result<IndexDef> decode_index_def(std::string_view in) {
  auto o = decode_object(in);
  if (!o) return std::unexpected(o.error());
  IndexDef i;
  i.name = get_text(*o, "name");
  i.field = get_text(*o, "field");
  const Value* u = find_field(*o, "unique");
  i.unique = u && u->is<bool>() && *u->get_if<bool>();
  if (const Value* then = find_field(*o, "then")) {
    const auto* fields = then->get_if<Array>();
    // Unlike a missing name, a "then" of the wrong shape is an error rather than a default.
    if (fields == nullptr) return make_error("malformed index definition", ErrorKind::kCorrupt);
    for (const auto& f : *fields) {
      const auto* name = f.get_if<std::string>();
      if (name == nullptr) return make_error("malformed index definition", ErrorKind::kCorrupt);
      i.then.push_back(*name);
    }
  }
  return i;
}

}  // namespace orvane::store::engine
