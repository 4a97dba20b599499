// Typed values of the document-and-graph layer: none, null, booleans, 64-bit integers, doubles,
// texts, byte strings, arrays, insertion-ordered objects and record ids; their compact binary
// encoding (records on disk) and their order-preserving encoding (secondary index keys).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base.h"

namespace orvane::store::engine {

// A record id: table and key. Its text form is "table:key" for a plain key (ASCII letters, digits
// and `_`, not only digits) and "table:⟨key⟩" otherwise, with `⟩` and `\` escaped by a `\`.
struct RecordId {
  std::string table;
  std::string key;

  std::string to_string() const;
  static std::optional<RecordId> parse(std::string_view text);
  friend bool operator==(const RecordId&, const RecordId&) = default;
};

struct None {
  friend bool operator==(None, None) { return true; }
};
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
// A byte string, distinct from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value;
using Array = std::vector<Value>;
// Insertion-ordered field list. Records never hold a key twice; decoded statement results may.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  using Storage =
      std::variant<None, Null, bool, std::int64_t, double, std::string, Bytes, Array, Object, RecordId>;

  Value() = default;
  Value(None v) : v_(v) {}
  Value(Null v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}
  Value(RecordId v) : v_(std::move(v)) {}

  bool is_none() const { return std::holds_alternative<None>(v_); }
  bool is_null() const { return std::holds_alternative<Null>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }

  // A short description for messages: "a string", "an int", "NONE", "bytes", ...
  std::string describe() const;
  // A readable rendering for messages: strings quoted, arrays and objects shown whole.
  std::string render() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// Object helpers: the value of `name` (first occurrence), or nullptr.
const Value* find_field(const Object& obj, std::string_view name);
// Sets `name` (replacing its first occurrence, or appending).
void set_field(Object& obj, std::string_view name, Value v);
// Removes every occurrence of `name`; returns whether one was present.
bool erase_field(Object& obj, std::string_view name);

// Compact binary encoding of records.
void encode_value(const Value& v, std::string& out);
std::string encode_value(const Value& v);
// Fails with a kCorrupt error on malformed input or nesting deeper than 64 levels.
Result<Value> decode_value(std::string_view in);
// Whether `decode_value` reads `v` back: no value inside it lies deeper than 64 levels below it.
// Writers refuse a value that does not fit, since the encoder itself has no limit.
bool fits_stored_nesting(const Value& v);
// The same for `v` as the value of a field of a stored record (one level below the record).
bool fits_stored_nesting_as_field(const Value& v);

// Reads the top-level fields of an encoded object one at a time without decoding them: for readers
// that take a few known fields of many records. Field values stay encoded; `read_int` and
// `read_text` take the two common kinds, anything else goes through `decode_value`.
class FieldReader {
 public:
  // `encoded` must outlive the reader.
  explicit FieldReader(std::string_view encoded);
  // The next field; false at the end or on malformed bytes (then `failed` is true).
  bool next(std::string_view& key, std::string_view& value);
  bool failed() const { return failed_; }

 private:
  std::string_view in_;
  std::uint64_t left_ = 0;
  bool failed_ = false;
};
// A field value handed out by `FieldReader::next`, decoded as `decode_value` decodes it inside its
// object (one level down, so the same nesting limit holds).
Result<Value> decode_field_value(std::string_view encoded);
// An encoded int or text; false for any other encoded value.
bool read_int(std::string_view encoded, std::int64_t& out);
bool read_text(std::string_view encoded, std::string& out);
// The same without a copy: `out` views `encoded`.
bool read_text_view(std::string_view encoded, std::string_view& out);

// Order-preserving encoding for index keys: for values of one kind, byte order equals value order,
// and no value's encoding is a prefix of another's.
void encode_index_value(const Value& v, std::string& out);

// Splits the first value off an order-preserving encoding (`in` moves past it); false on malformed
// bytes. With `index_int`, readers of an index on several fields read an entry's later fields.
bool next_index_value(std::string_view& in, std::string_view& encoded);
// The int of one order-preserving encoded value; false for a value of any other kind.
bool index_int(std::string_view encoded, std::int64_t& out);
// The text of one order-preserving encoded value; false for a value of any other kind.
bool index_text(std::string_view encoded, std::string& out);

// Little-endian helpers shared by the encodings.
void put_varint(std::string& out, std::uint64_t v);
bool get_varint(std::string_view& in, std::uint64_t& v);

}  // namespace orvane::store::engine
