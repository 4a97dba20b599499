// Internal to the engine: the key layout of database.h (record, index, catalogue and count keys),
// the mapping of RocksDB statuses to errors, and the identifier rule of definitions.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "store/engine/catalogue.h"
#include "store/engine/value.h"

namespace rocksdb {
class Status;
}

namespace orvane::store::engine {

std::string record_prefix(std::string_view table);
std::string record_key(std::string_view table, std::string_view key);
std::string index_prefix(std::string_view table, std::string_view index);
std::string index_value_prefix(std::string_view table, std::string_view index, const Value& v);
// The value part of the record's entry in `idx` (the encoded fields in index order), or none when
// the record has no entry (its first field is absent or NONE).
std::optional<std::string> index_entry_value(const IndexDef& idx, const Object& fields);
// "N" table -> the table's record count (varint), kept in the batch of every write.
std::string count_key(std::string_view table);
std::string table_def_key(std::string_view table);
std::string field_def_key(std::string_view table, std::string_view field);
std::string index_def_key(std::string_view table, std::string_view index);
// The first key after every key that starts with `prefix`.
std::string prefix_end(std::string prefix);

Error db_error(const rocksdb::Status& s);
// ASCII letters, digits and `_`, at least one.
bool is_identifier(std::string_view s);

}  // namespace orvane::store::engine
