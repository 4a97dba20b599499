/*
 * Builds the keys under which records, index entries, definitions and counts are stored, and the
 * end bounds for scanning them. The leading letters keep the kinds of key apart. Where another
 * part follows a table or index name, a zero byte closes the name, so a scan over table `ab` does
 * not run into `abc`. Names that pass is_identifier cannot contain that byte.
 */
#include "store/engine/keys.h"

#include <rocksdb/status.h>

namespace orvane::store::engine {

std::string record_prefix(std::string_view table) {
  std::string k = "R";
  k.append(table);
  k.push_back('\0');
  return k;
}

std::string record_key(std::string_view table, std::string_view key) {
  std::string k = record_prefix(table);
  k.append(key);
  return k;
}

std::string index_prefix(std::string_view table, std::string_view index) {
  std::string k = "X";
  k.append(table);
  k.push_back('\0');
  k.append(index);
  k.push_back('\0');
  return k;
}

std::string index_value_prefix(std::string_view table, std::string_view index, const Value& v) {
  std::string k = index_prefix(table, index);
  encode_index_value(v, k);
  return k;
}

// A missing first field means no entry at all, but a missing later field is written as NONE so
// that the fields after it keep their place.
std::optional<std::string> index_entry_value(const IndexDef& idx, const Object& fields) {
  const Value* v = find_field(fields, idx.field);
  if (v == nullptr || v->is_none()) return std::nullopt;
  std::string out;
  encode_index_value(*v, out);
  for (const auto& f : idx.then) {
    const Value* later = find_field(fields, f);
    encode_index_value(later != nullptr ? *later : Value(None{}), out);
  }
  return out;
}

std::string count_key(std::string_view table) { return "N" + std::string(table); }

std::string table_def_key(std::string_view table) { return "CT" + std::string(table); }
std::string field_def_key(std::string_view table, std::string_view field) {
  std::string k = "CF";
  k.append(table);
  k.push_back('\0');
  k.append(field);
  return k;
}
std::string index_def_key(std::string_view table, std::string_view index) {
  std::string k = "CI";
  k.append(table);
  k.push_back('\0');
  k.append(index);
  return k;
}

// Raises the last byte that is not FF and drops what follows it: 61 FF becomes 62.
std::string prefix_end(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = prefix.back();
    if (static_cast<unsigned char>(last) != 0xFF) {
      last = static_cast<char>(static_cast<unsigned char>(last) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\xFF');
}

// Statuses that match none of the tests, NotFound among them, come out as kIo.
Error db_error(const rocksdb::Status& s) {
  ErrorKind kind = ErrorKind::kIo;
  if (s.IsBusy() || s.IsTimedOut()) kind = ErrorKind::kBusy;
  if (s.IsCorruption()) kind = ErrorKind::kCorrupt;
  return Error(s.ToString(), kind);
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvane::store::engine
