/*
 * Turns typed values into bytes and back, in two forms that share their tag bytes. The compact
 * form (encode_value, decode_value) uses varints and lengths; FieldReader walks a compact object
 * and hands out undecoded slices for read_int, read_text or decode_field_value. The index form
 * (encode_index_value) makes plain byte comparison follow the order of scalars of one type, and
 * next_index_value cuts a run of such values apart again. Int and float payloads differ between
 * the forms, so a reader of one must not be given bytes of the other. The byte readers take their
 * input from the front and report malformed data to the caller.
 */
#include "store/engine/value.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace orvane::store::engine {

namespace {

// Bounds the recursion of decode_at, skip_value and nesting_fits. The outermost value is at depth
// 0, so a scalar inside 64 nested arrays still passes and one inside 65 does not.
constexpr int kMaxDepth = 64;

// These numbers are written into stored values and index entries, so changing one makes existing
// data read as another type. In index entries they also order the types: NONE sorts before the
// rest, and an int before a float, so 5 comes before 1.5. A bool has no payload because its tag
// carries it.
enum Tag : std::uint8_t {
  kTagNone = 0,
  kTagNull = 1,
  kTagFalse = 2,
  kTagTrue = 3,
  kTagInt = 4,
  kTagFloat = 5,
  kTagString = 6,
  kTagBytes = 7,
  kTagArray = 8,
  kTagObject = 9,
  kTagRecord = 10,
};

// Decides whether a key can be written without brackets. Empty keys and keys made of digits alone
// are refused, so `a12` is plain while `12` is not. RecordId::to_string and RecordId::parse both
// rely on this test and must keep agreeing.
bool is_plain_key(std::string_view key) {
  if (key.empty()) return false;
  bool all_digits = true;
  for (char c : key) {
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!digit && !alpha) return false;
    all_digits = all_digits && digit;
  }
  return !all_digits;
}

constexpr std::string_view kOpen = "\xE2\x9F\xA8";   // ⟨
constexpr std::string_view kClose = "\xE2\x9F\xA9";  // ⟩

void put_string(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

bool get_string(std::string_view& in, std::string& s) {
  std::uint64_t len = 0;
  // The length is checked before slicing because remove_prefix beyond the end is undefined. On
  // failure the varint may already be consumed, so callers give up on the input.
  if (!get_varint(in, len) || len > in.size()) return false;
  s.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

// `budget` is the number of elements every array and object of the value may still reserve
// between them: each element takes at least one input byte, so an honest value never needs more
// than the input's size, and a crafted length cannot make the nested levels reserve more.
template <class C>
void reserve_within(C& c, std::uint64_t n, std::size_t& budget) {
  // Clamping limits the reservation alone; push_back can still grow the container past it. With 10
  // left in the budget, an array of 8 elements reserves 8, and one nested in it can then reserve
  // at most 2.
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, budget));
  budget -= k;
  c.reserve(k);
}

// Reads one value from the front of `in` and leaves `in` just after it, which lets the array and
// object cases call it once per element. The budget is passed by reference through the whole
// recursion, so sibling and nested containers draw on the same amount.
Result<Value> decode_at(std::string_view& in, int depth, std::size_t& budget) {
  auto corrupt = [] { return make_error("malformed stored value", ErrorKind::kCorrupt); };
  if (depth > kMaxDepth) return make_error("stored value nested too deeply", ErrorKind::kCorrupt);
  if (in.empty()) return corrupt();
  const auto tag = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  switch (tag) {
    case kTagNone:
      return Value(None{});
    case kTagNull:
      return Value(Null{});
    case kTagFalse:
      return Value(false);
    case kTagTrue:
      return Value(true);
    case kTagInt: {
      std::uint64_t z = 0;
      if (!get_varint(in, z)) return corrupt();
      // Undoes the zigzag step of encode_value: the low bit is the sign, and ~(z & 1) + 1 is
      // either 0 or all ones. For z = 3 this gives 1 ^ -1 = -2.
      return Value(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)));
    }
    case kTagFloat: {
      if (in.size() < 8) return corrupt();
      std::uint64_t bits = 0;
      // The lowest byte is stored first, so the loop runs from the last byte down to rebuild the
      // bit pattern whatever the host's byte order.
      for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(in[i]);
      in.remove_prefix(8);
      return Value(std::bit_cast<double>(bits));
    }
    case kTagString: {
      std::string s;
      if (!get_string(in, s)) return corrupt();
      return Value(std::move(s));
    }
    case kTagBytes: {
      Bytes b;
      if (!get_string(in, b.data)) return corrupt();
      return Value(std::move(b));
    }
    case kTagArray: {
      std::uint64_t n = 0;
      if (!get_varint(in, n) || n > in.size()) return corrupt();
      Array a;
      reserve_within(a, n, budget);
      for (std::uint64_t i = 0; i < n; ++i) {
        auto v = decode_at(in, depth + 1, budget);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case kTagObject: {
      std::uint64_t n = 0;
      // Each field takes at least two bytes: its key's length and its value's tag.
      if (!get_varint(in, n) || n > in.size() / 2) return corrupt();
      Object o;
      reserve_within(o, n, budget);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string k;
        if (!get_string(in, k)) return corrupt();
        auto v = decode_at(in, depth + 1, budget);
        if (!v) return v;
        o.emplace_back(std::move(k), std::move(*v));
      }
      return Value(std::move(o));
    }
    case kTagRecord: {
      RecordId id;
      if (!get_string(in, id.table) || !get_string(in, id.key)) return corrupt();
      return Value(std::move(id));
    }
    default:
      return corrupt();
  }
}

// Counts depth the way decode_at does, so that a value which passes here is not refused for its
// nesting when it is read back.
bool nesting_fits(const Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (const auto* a = v.get_if<Array>()) {
    for (const auto& e : *a) {
      if (!nesting_fits(e, depth + 1)) return false;
    }
  } else if (const auto* o = v.get_if<Object>()) {
    for (const auto& [k, e] : *o) {
      if (!nesting_fits(e, depth + 1)) return false;
    }
  }
  return true;
}

// Escapes 0x00 as 00 FF and terminates with 00 00, so that byte order is kept and no encoding is
// a prefix of another.
void put_escaped(std::string& out, std::string_view s) {
  // The bytes `a`, 0, `b` become 61 00 FF 62 00 00. The end mark 00 00 sorts below the escape 00
  // FF, so `a` comes before `a` followed by a zero byte.
  for (char c : s) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  out.push_back('\0');
  out.push_back('\0');
}

// Writes the highest byte first, so that comparing bytes from the left compares the numbers as
// unsigned.
void put_be64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Puts the key in angle brackets unless it is plain, so key `12` of table `t` becomes `t:⟨12⟩`.
// Inside the brackets a backslash or a closing bracket gets a backslash in front, which parse
// removes again.
std::string RecordId::to_string() const {
  if (is_plain_key(key)) return table + ":" + key;
  std::string out = table + ":";
  out.append(kOpen);
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\\') {
      out += "\\\\";
    } else if (key.compare(i, kClose.size(), kClose) == 0) {
      out += "\\";
      out.append(kClose);
      // The bracket is several bytes long; the loop's own increment accounts for the last of them.
      i += kClose.size() - 1;
    } else {
      out.push_back(key[i]);
    }
  }
  out.append(kClose);
  return out;
}

// Splits at the first colon, so a table name cannot hold one while a bracketed key can. An empty
// table, a missing closing bracket or an unbracketed key that is not plain gives nullopt; empty
// brackets give an empty key.
std::optional<RecordId> RecordId::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  RecordId id{std::string(text.substr(0, colon)), {}};
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with(kOpen)) {
    rest.remove_prefix(kOpen.size());
    if (!rest.ends_with(kClose)) return std::nullopt;
    rest.remove_suffix(kClose.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // What follows a backslash is taken literally: a doubled backslash yields one, and an
      // escaped closing bracket is copied as a whole.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        ++i;
        if (rest.compare(i, kClose.size(), kClose) == 0) {
          id.key.append(kClose);
          i += kClose.size() - 1;
          continue;
        }
      }
      id.key.push_back(rest[i]);
    }
    return id;
  }
  if (!is_plain_key(rest)) return std::nullopt;
  id.key = std::string(rest);
  return id;
}

std::string Value::describe() const {
  struct V {
    std::string operator()(None) const { return "NONE"; }
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(bool) const { return "a bool"; }
    std::string operator()(std::int64_t) const { return "an int"; }
    std::string operator()(double) const { return "a float"; }
    std::string operator()(const std::string&) const { return "a string"; }
    std::string operator()(const Bytes&) const { return "bytes"; }
    std::string operator()(const Array&) const { return "an array"; }
    std::string operator()(const Object&) const { return "an object"; }
    std::string operator()(const RecordId&) const { return "a record"; }
  };
  return std::visit(V{}, v_);
}

std::string Value::render() const {
  struct V {
    std::string operator()(None) const { return "NONE"; }
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}f", d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const Bytes& b) const { return fmt::format("<{} bytes>", b.data.size()); }
    std::string operator()(const Array& a) const {
      std::string out = "[";
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + a[i].render();
      return out + "]";
    }
    std::string operator()(const Object& o) const {
      std::string out = "{ ";
      for (std::size_t i = 0; i < o.size(); ++i) {
        out += (i ? ", " : "") + o[i].first + ": " + o[i].second.render();
      }
      return out + " }";
    }
    std::string operator()(const RecordId& r) const { return r.to_string(); }
  };
  return std::visit(V{}, v_);
}

// Searches linearly and returns a pointer into `obj`, which can go stale once the object is
// changed. Null means the field is absent, which differs from a field that is present with the
// value NONE.
const Value* find_field(const Object& obj, std::string_view name) {
  for (const auto& [k, v] : obj) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Replaces in place so that the field keeps its position; a new name goes to the end. Position
// matters because encode_value writes fields in this order, so the same fields in another order
// give different bytes.
void set_field(Object& obj, std::string_view name, Value v) {
  for (auto& [k, old] : obj) {
    if (k == name) {
      old = std::move(v);
      return;
    }
  }
  obj.emplace_back(std::string(name), std::move(v));
}

// Removes every field of that name, where set_field stops at the first match, and returns false if
// there was none.
bool erase_field(Object& obj, std::string_view name) {
  const auto before = obj.size();
  std::erase_if(obj, [&](const auto& kv) { return kv.first == name; });
  return obj.size() != before;
}

// Writes seven bits per byte, lowest group first, with the high bit set on all bytes but the last:
// 300 becomes AC 02. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads at most ten bytes and fails if the input ends early or the tenth byte still has its high
// bit set. On failure `in` may have advanced and `v` may hold a partial number, so neither should
// be used.
bool get_varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Appends to `out` without clearing it, so nested values go into the same buffer. A value nested
// deeper than kMaxDepth is written too, yet decode_value refuses it, so fits_stored_nesting has to
// be asked first.
void encode_value(const Value& v, std::string& out) {
  struct V {
    std::string& out;
    void operator()(None) const { out.push_back(kTagNone); }
    void operator()(Null) const { out.push_back(kTagNull); }
    void operator()(bool b) const { out.push_back(b ? kTagTrue : kTagFalse); }
    void operator()(std::int64_t i) const {
      out.push_back(kTagInt);
      const auto u = static_cast<std::uint64_t>(i);
      // Zigzag keeps small negative numbers short: -2 becomes 3 and takes one byte, where its
      // plain 64-bit pattern would take ten.
      put_varint(out, (u << 1) ^ (i < 0 ? ~std::uint64_t{0} : 0));
    }
    void operator()(double d) const {
      out.push_back(kTagFloat);
      const auto bits = std::bit_cast<std::uint64_t>(d);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    void operator()(const std::string& s) const {
      out.push_back(kTagString);
      put_string(out, s);
    }
    void operator()(const Bytes& b) const {
      out.push_back(kTagBytes);
      put_string(out, b.data);
    }
    void operator()(const Array& a) const {
      out.push_back(kTagArray);
      put_varint(out, a.size());
      for (const auto& e : a) encode_value(e, out);
    }
    void operator()(const Object& o) const {
      out.push_back(kTagObject);
      // The count comes first because the compact form has no end mark; readers know where the
      // object stops by counting fields.
      put_varint(out, o.size());
      for (const auto& [k, e] : o) {
        put_string(out, k);
        encode_value(e, out);
      }
    }
    void operator()(const RecordId& r) const {
      out.push_back(kTagRecord);
      put_string(out, r.table);
      put_string(out, r.key);
    }
  };
  std::visit(V{out}, v.storage());
}

std::string encode_value(const Value& v) {
  std::string out;
  encode_value(v, out);
  return out;
}

bool fits_stored_nesting(const Value& v) { return nesting_fits(v, 0); }

// A field's value sits one level inside its record's object, hence the start at 1.
// decode_field_value and FieldReader::next count from 1 as well, so they agree on the limit.
bool fits_stored_nesting_as_field(const Value& v) { return nesting_fits(v, 1); }

namespace {

// Moves past one encoded value without building it.
bool skip_value(std::string_view& in, int depth) {
  // The layout and limits here must stay in step with decode_at, since FieldReader uses this walk
  // to cut slices that are decoded later. A change to a tag's payload has to be made in both.
  if (depth > kMaxDepth || in.empty()) return false;
  const auto tag = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  std::uint64_t n = 0;
  switch (tag) {
    case kTagNone:
    case kTagNull:
    case kTagFalse:
    case kTagTrue:
      return true;
    case kTagInt:
      return get_varint(in, n);
    case kTagFloat:
      if (in.size() < 8) return false;
      in.remove_prefix(8);
      return true;
    case kTagString:
    case kTagBytes:
      if (!get_varint(in, n) || n > in.size()) return false;
      in.remove_prefix(n);
      return true;
    case kTagArray:
      if (!get_varint(in, n) || n > in.size()) return false;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!skip_value(in, depth + 1)) return false;
      }
      return true;
    case kTagObject:
      if (!get_varint(in, n) || n > in.size() / 2) return false;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t len = 0;
        if (!get_varint(in, len) || len > in.size()) return false;
        in.remove_prefix(len);
        if (!skip_value(in, depth + 1)) return false;
      }
      return true;
    case kTagRecord:
      for (int part = 0; part < 2; ++part) {
        if (!get_varint(in, n) || n > in.size()) return false;
        in.remove_prefix(n);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

// Reads the object's tag and field count, leaving `in_` at the first field and `left_` at the
// number of fields to come. Input that is not an object sets `failed_`, after which next returns
// false.
FieldReader::FieldReader(std::string_view encoded) : in_(encoded) {
  if (in_.empty() || static_cast<std::uint8_t>(in_.front()) != kTagObject) {
    failed_ = true;
    return;
  }
  in_.remove_prefix(1);
  if (!get_varint(in_, left_) || left_ > in_.size() / 2) failed_ = true;
}

// Returns the next field as views into the bytes given to the constructor, which must outlive
// them. `value` keeps its tag, as read_int, read_text and decode_field_value expect. False means
// either the end or bad input, and `failed_` tells the two apart.
bool FieldReader::next(std::string_view& key, std::string_view& value) {
  if (failed_) return false;
  if (left_ == 0) {
    // Bytes left after the last counted field mean that count and data disagree, so the walk ends
    // as failed rather than complete.
    if (!in_.empty()) failed_ = true;
    return false;
  }
  std::uint64_t len = 0;
  if (!get_varint(in_, len) || len > in_.size()) {
    failed_ = true;
    return false;
  }
  key = in_.substr(0, len);
  in_.remove_prefix(len);
  // Kept so that the value's length can be found by subtraction once `in_` has moved on: the text
  // `hi` is stored as 06 02 68 69, and `in_` shrinks by 4.
  const std::string_view start = in_;
  // Texts and ints, the common kinds, without the general walk.
  if (!in_.empty() && (static_cast<std::uint8_t>(in_.front()) == kTagString ||
                       static_cast<std::uint8_t>(in_.front()) == kTagInt)) {
    const bool text = static_cast<std::uint8_t>(in_.front()) == kTagString;
    in_.remove_prefix(1);
    std::uint64_t n = 0;
    // For an int, `n` is the zigzag number itself and not a length, so the bound applies to texts
    // alone.
    if (!get_varint(in_, n) || (text && n > in_.size())) {
      failed_ = true;
      return false;
    }
    if (text) in_.remove_prefix(n);
    value = start.substr(0, start.size() - in_.size());
    --left_;
    return true;
  }
  if (!skip_value(in_, 1)) {
    failed_ = true;
    return false;
  }
  value = start.substr(0, start.size() - in_.size());
  --left_;
  return true;
}

// Decodes an int without building a Value. `encoded` must be exactly one value, since leftover
// bytes are refused, and `out` is written only on success.
bool read_int(std::string_view encoded, std::int64_t& out) {
  if (encoded.empty() || static_cast<std::uint8_t>(encoded.front()) != kTagInt) return false;
  encoded.remove_prefix(1);
  std::uint64_t z = 0;
  if (!get_varint(encoded, z) || !encoded.empty()) return false;
  out = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  return true;
}

// The result points into `encoded` and is valid only as long as that buffer; read_text makes the
// same checks but copies.
bool read_text_view(std::string_view encoded, std::string_view& out) {
  if (encoded.empty() || static_cast<std::uint8_t>(encoded.front()) != kTagString) return false;
  encoded.remove_prefix(1);
  std::uint64_t len = 0;
  if (!get_varint(encoded, len) || len != encoded.size()) return false;
  out = encoded;
  return true;
}

bool read_text(std::string_view encoded, std::string& out) {
  if (encoded.empty() || static_cast<std::uint8_t>(encoded.front()) != kTagString) return false;
  encoded.remove_prefix(1);
  std::uint64_t len = 0;
  if (!get_varint(encoded, len) || len != encoded.size()) return false;
  out.assign(encoded);
  return true;
}

// decode_at stops after one value, so bytes still left in `in` are reported as corruption here.
Result<Value> decode_value(std::string_view in) {
  std::size_t budget = in.size();
  auto v = decode_at(in, 0, budget);
  if (v && !in.empty()) return make_error("trailing bytes after stored value", ErrorKind::kCorrupt);
  return v;
}

Result<Value> decode_field_value(std::string_view in) {
  std::size_t budget = in.size();
  auto v = decode_at(in, 1, budget);
  if (v && !in.empty()) return make_error("trailing bytes after stored value", ErrorKind::kCorrupt);
  return v;
}

namespace {
// Moves past one escaped run (see `put_escaped`).
bool skip_escaped(std::string_view& in) {
  // A zero byte decides what happens: 00 FF is an escaped zero and is stepped over, 00 00 ends the
  // run, and another pair is malformed. `in` moves only on success.
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != '\0') continue;
    if (in[i + 1] == '\0') {
      in.remove_prefix(i + 2);
      return true;
    }
    if (in[i + 1] != '\xFF') return false;
    ++i;
  }
  return false;
}
}  // namespace

// Cuts the next value, tag included, off a run such as the one index_entry_value builds. It works
// on the copy `rest`, so `in` moves only when the value is whole, and calling again yields the
// following field.
bool next_index_value(std::string_view& in, std::string_view& encoded) {
  if (in.empty()) return false;
  std::string_view rest = in.substr(1);
  switch (static_cast<std::uint8_t>(in.front())) {
    case kTagNone:
    case kTagNull:
    case kTagFalse:
    case kTagTrue:
      break;
    case kTagInt:
    case kTagFloat:
      if (rest.size() < 8) return false;
      rest.remove_prefix(8);
      break;
    case kTagString:
    case kTagBytes:
    case kTagArray:
    case kTagObject:
      if (!skip_escaped(rest)) return false;
      break;
    case kTagRecord:
      // A record was written as two escaped runs, table and then key, and both have to be passed.
      if (!skip_escaped(rest) || !skip_escaped(rest)) return false;
      break;
    default:
      return false;
  }
  encoded = in.substr(0, in.size() - rest.size());
  in = rest;
  return true;
}

// In the index form an int has a fixed size of 9 bytes with its tag. Flipping the top bit back
// undoes encode_index_value: 80 followed by seven zero bytes gives 0.
bool index_int(std::string_view encoded, std::int64_t& out) {
  if (encoded.size() != 9 || static_cast<std::uint8_t>(encoded.front()) != kTagInt) return false;
  std::uint64_t u = 0;
  for (std::size_t i = 1; i < 9; ++i) u = (u << 8) | static_cast<std::uint8_t>(encoded[i]);
  out = static_cast<std::int64_t>(u ^ (std::uint64_t{1} << 63));
  return true;
}

// Reverses put_escaped for the bytes after the tag. `out` may hold part of the text when this
// returns false, so use it only on success.
bool index_text(std::string_view encoded, std::string& out) {
  if (encoded.empty() || static_cast<std::uint8_t>(encoded.front()) != kTagString) return false;
  out.clear();
  for (std::size_t i = 1; i + 1 < encoded.size(); ++i) {
    if (encoded[i] != '\0') {
      out.push_back(encoded[i]);
    } else if (encoded[i + 1] == '\0') {
      // The end mark must be the last two bytes of `encoded`; a slice that runs on into another
      // value is refused.
      return i + 2 == encoded.size();
    } else if (encoded[i + 1] == '\xFF') {
      out.push_back('\0');
      ++i;
    } else {
      return false;
    }
  }
  return false;
}

// Strings, bytes and composites carry their own end mark and numbers have a fixed width, so values
// can be appended one after another and still be told apart.
void encode_index_value(const Value& v, std::string& out) {
  struct V {
    std::string& out;
    void operator()(None) const { out.push_back(kTagNone); }
    void operator()(Null) const { out.push_back(kTagNull); }
    void operator()(bool b) const { out.push_back(b ? kTagTrue : kTagFalse); }
    void operator()(std::int64_t i) const {
      out.push_back(kTagInt);
      // Flipping the sign bit places negatives below the rest in unsigned order: -1 starts with 7F
      // FF and 0 with 80 00.
      put_be64(out, static_cast<std::uint64_t>(i) ^ (std::uint64_t{1} << 63));
    }
    void operator()(double d) const {
      out.push_back(kTagFloat);
      auto bits = std::bit_cast<std::uint64_t>(d);
      // Negative numbers have their bits inverted, since a larger magnitude must sort lower; the
      // others get the top bit set, which places them above. So -2.0 starts with 3F FF, -1.0 with
      // 40 0F and 1.0 with BF F0.
      bits = (bits & (std::uint64_t{1} << 63)) ? ~bits : bits | (std::uint64_t{1} << 63);
      put_be64(out, bits);
    }
    void operator()(const std::string& s) const {
      out.push_back(kTagString);
      put_escaped(out, s);
    }
    void operator()(const Bytes& b) const {
      out.push_back(kTagBytes);
      put_escaped(out, b.data);
    }
    void operator()(const Array&) const { composite(); }
    void operator()(const Object&) const { composite(); }
    void operator()(const RecordId& r) const {
      out.push_back(kTagRecord);
      put_escaped(out, r.table);
      put_escaped(out, r.key);
    }
    // Composite values keep equality (not order): their compact encoding, escaped.
    Value const* self;
    // `self` is needed because the visitor receives the unwrapped array or object while
    // encode_value takes the Value. The compact bytes can contain zeros, such as the count of an
    // empty array, so they are escaped like a string.
    void composite() const {
      out.push_back(static_cast<char>(self->is<Array>() ? kTagArray : kTagObject));
      put_escaped(out, encode_value(*self));
    }
  };
  std::visit(V{out, &v}, v.storage());
}

}  // namespace orvane::store::engine
