/*
 * Turns engine objects into typed rows by way of small field tables. A row's decode passes a table
 * of names and kinds to read_row, which fills one slot per entry through read_value; take then
 * moves the slots out by position into the struct. Embeddings follow the same path through
 * deserialize_embedding, which hands packed bytes to decode_embedding_bytes. Failures come back as
 * Result errors. The remaining functions narrow rows for the vector shard and pick names out of
 * symbol references. No state is kept between calls.
 */
#include "store/rows.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "store/engine/database.h"

namespace orvane::store {

namespace {

using engine::Array;
using engine::Bytes;
using engine::Object;
using engine::Value;

constexpr std::string_view kEmbeddingExpectation =
    "an array<float> or a packed little-endian f32 byte blob";

std::string describe_found(const Value& v) {
  struct V {
    std::string operator()(engine::None) const { return "none"; }
    std::string operator()(engine::Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return fmt::format("string \"{}\"", s); }
    std::string operator()(const Bytes&) const { return "byte array"; }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
    std::string operator()(const engine::RecordId& r) const {
      return fmt::format("record id `{}`", r.to_string());
    }
  };
  return std::visit(V{}, v.storage());
}

// kOptEmbedding: an absent key reads as the empty vector, as a none value does.
enum class Kind { kText, kInt, kOptText, kOptInt, kEmbedding, kOptEmbedding };

// The position in a table matters twice: it is the slot index that decode reads back, and it
// decides which of several missing fields is reported.
struct Spec {
  std::string_view name;
  Kind kind;
};

using Slot = std::variant<std::monostate, std::string, std::int64_t, std::optional<std::string>,
                          std::vector<float>>;

bool is_absent(const Value& v) { return v.is_none() || v.is_null(); }

// Converts one present value to the slot type of its kind. Matching is by exact stored type, so
// the double 3.0 is refused for kInt and not turned into 3.
Result<Slot> read_value(const Spec& spec, const Value& v) {
  switch (spec.kind) {
    case Kind::kText:
      if (const auto* s = v.get_if<std::string>()) return Slot(*s);
      return std::unexpected(invalid_type(v, "a string"));
    case Kind::kInt:
      if (const auto* i = v.get_if<std::int64_t>()) return Slot(*i);
      return std::unexpected(invalid_type(v, "i64"));
    case Kind::kOptText:
      // The slot holds an empty optional here, not monostate, so read_row counts the field as seen
      // and a second copy of the key is still a duplicate.
      if (is_absent(v)) return Slot(std::optional<std::string>());
      if (const auto* s = v.get_if<std::string>()) return Slot(std::optional<std::string>(*s));
      return std::unexpected(invalid_type(v, "option"));
    case Kind::kOptInt:
      if (is_absent(v)) return Slot(std::int64_t{0});
      if (const auto* i = v.get_if<std::int64_t>()) return Slot(*i);
      return std::unexpected(invalid_type(v, "option"));
    case Kind::kEmbedding:
    case Kind::kOptEmbedding: {
      // Both kinds accept none and null as an empty vector; they differ only in read_row, when the
      // key itself is absent.
      auto e = deserialize_embedding(v);
      if (!e) return std::unexpected(e.error());
      return Slot(std::move(*e));
    }
  }
  return std::unexpected(Error("unknown field kind"));
}

// Rules of one row: unknown keys skipped, duplicates and missing required fields refused.
template <std::size_t N>
Result<std::array<Slot, N>> read_row(const Object& o, const std::array<Spec, N>& specs) {
  // Slots start as monostate, which means not yet seen. No successful read stores monostate, so it
  // serves for both the duplicate and the missing check.
  std::array<Slot, N> slots;
  for (const auto& [key, value] : o) {
    for (std::size_t i = 0; i < N; ++i) {
      // Keys that match no spec fall through the loop without their value being looked at, so even
      // repeated unknown keys pass.
      if (specs[i].name != key) continue;
      if (!std::holds_alternative<std::monostate>(slots[i])) {
        return make_error("duplicate field `" + key + "`");
      }
      auto slot = read_value(specs[i], value);
      if (!slot) return std::unexpected(slot.error());
      slots[i] = std::move(*slot);
      break;
    }
  }
  // Runs after the whole object is read, so a bad or duplicate value is reported ahead of a
  // missing field. The defaults must have the same type that read_value gives for the kind, or
  // take would throw.
  for (std::size_t i = 0; i < N; ++i) {
    if (!std::holds_alternative<std::monostate>(slots[i])) continue;
    switch (specs[i].kind) {
      case Kind::kOptText:
        slots[i] = std::optional<std::string>();
        break;
      case Kind::kOptInt:
        slots[i] = std::int64_t{0};
        break;
      case Kind::kOptEmbedding:
        slots[i] = std::vector<float>();
        break;
      default:
        return make_error("missing field `" + std::string(specs[i].name) + "`");
    }
  }
  return slots;
}

// Moves the value out, so a slot is good for one take. std::get throws std::bad_variant_access if
// T is not the type that the spec's kind produces, so the two must be changed together.
template <class T>
T take(Slot& slot) {
  return std::move(std::get<T>(slot));
}

}  // namespace

Error invalid_type(const Value& found, std::string_view expected) {
  return Error("invalid type: " + describe_found(found) + ", expected " + std::string(expected),
               ErrorKind::kCorrupt);
}

// Shifts fix the byte order whatever the host's own order is. For example 1.0f has the bits
// 0x3F800000 and is written as 00 00 80 3F.
std::string pack_embedding(const std::vector<float>& values) {
  std::string out;
  out.resize(values.size() * 4);
  char* p = out.data();
  for (float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    p[0] = static_cast<char>(bits & 0xFF);
    p[1] = static_cast<char>((bits >> 8) & 0xFF);
    p[2] = static_cast<char>((bits >> 16) & 0xFF);
    p[3] = static_cast<char>((bits >> 24) & 0xFF);
    p += 4;
  }
  return out;
}

std::vector<float> decode_embedding_bytes(std::string_view bytes) {
  const std::size_t n = bytes.size() / 4;
  std::vector<float> out(n);
  // Read as unsigned char because a signed byte such as 0x80 would be sign-extended when widened
  // and set the upper bits of the result.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) |
                               (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) |
                               (static_cast<std::uint32_t>(p[3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

Result<std::vector<float>> deserialize_embedding(const Value& v) {
  if (const auto* b = v.get_if<Bytes>()) return decode_embedding_bytes(b->data);
  if (is_absent(v)) return std::vector<float>();
  const auto* a = v.get_if<Array>();
  if (a == nullptr) return std::unexpected(invalid_type(v, kEmbeddingExpectation));
  std::vector<float> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    if (const auto* d = e.get_if<double>()) {
      // The negated test also refuses NaN, for which the comparison is false, as well as infinity.
      // So the array form cannot carry these values, though the packed form can. It also keeps the
      // cast below within the float range.
      if (!(std::fabs(*d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        return std::unexpected(invalid_type(e, "f32"));
      }
      out.push_back(static_cast<float>(*d));
    } else if (const auto* i = e.get_if<std::int64_t>()) {
      // The range covers signed and unsigned 16-bit integers, and float holds each of them
      // exactly.
      if (*i < -32768 || *i > 65535) return std::unexpected(invalid_type(e, "f32"));
      out.push_back(static_cast<float>(*i));
    } else {
      return std::unexpected(invalid_type(e, "f32"));
    }
  }
  return out;
}

Result<FileMeta> FileMeta::decode(const Object& o) {
  static constexpr std::array<Spec, 6> kSpecs{{{"path", Kind::kText},
                                               {"mtime", Kind::kOptInt},
                                               {"size", Kind::kOptInt},
                                               {"repo", Kind::kText},
                                               {"chunk_count", Kind::kOptInt},
                                               {"chunker_version", Kind::kOptInt}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  auto& v = *s;
  // The indexes follow kSpecs and the argument order follows the struct, so a new field has to be
  // placed in step in both. v[1] and v[4] share a type, and swapping them would still compile.
  return FileMeta{take<std::string>(v[0]),  take<std::int64_t>(v[1]), take<std::int64_t>(v[2]),
                  take<std::string>(v[3]),  take<std::int64_t>(v[4]), take<std::int64_t>(v[5])};
}

Result<IndexMeta> IndexMeta::decode(const Object& o) {
  static constexpr std::array<Spec, 2> kSpecs{{{"key", Kind::kText}, {"value", Kind::kText}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  return IndexMeta{take<std::string>((*s)[0]), take<std::string>((*s)[1])};
}

Result<CountRow> CountRow::decode(const Object& o) {
  static constexpr std::array<Spec, 1> kSpecs{{{"count", Kind::kInt}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  return CountRow{take<std::int64_t>((*s)[0])};
}

// The embedding key must be present, but a none or null value passes as an empty vector, so
// callers can meet rows without floats.
Result<ChunkEmbeddingRow> ChunkEmbeddingRow::decode(const Object& o) {
  static constexpr std::array<Spec, 4> kSpecs{{{"file", Kind::kText},
                                               {"line_start", Kind::kInt},
                                               {"line_end", Kind::kInt},
                                               {"embedding", Kind::kEmbedding}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  auto& v = *s;
  return ChunkEmbeddingRow{take<std::string>(v[0]), take<std::int64_t>(v[1]),
                           take<std::int64_t>(v[2]), take<std::vector<float>>(v[3])};
}

std::vector<ShardTuple> to_shard_tuples(std::vector<ChunkEmbeddingRow>&& rows) {
  std::vector<ShardTuple> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.emplace_back(std::move(r.file), static_cast<std::uint32_t>(r.line_start),
                     static_cast<std::uint32_t>(r.line_end), std::move(r.embedding));
  }
  // The elements are moved-from by now; clearing leaves the caller's vector in a known, empty
  // state.
  rows.clear();
  return out;
}

Result<EmbRow> EmbRow::decode(const Object& o) {
  static constexpr std::array<Spec, 1> kSpecs{{{"embedding", Kind::kEmbedding}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  return EmbRow{take<std::vector<float>>((*s)[0])};
}

std::optional<std::string_view> fqn_from_ref(std::string_view ref) {
  constexpr std::string_view kHead = "symbol:\u27E8";
  constexpr std::string_view kTail = "\u27E9";
  // The length test keeps the subtraction below from wrapping. A reference with nothing between
  // the brackets gives an empty view, not nullopt. The view points into ref and is valid only as
  // long as that text.
  if (ref.size() < kHead.size() + kTail.size() || !ref.starts_with(kHead) || !ref.ends_with(kTail)) {
    return std::nullopt;
  }
  return ref.substr(kHead.size(), ref.size() - kHead.size() - kTail.size());
}

// `a::b::c` gives `c`, and a name ending in `::` gives an empty view. The result shares the
// storage of fqn.
std::string_view short_name(std::string_view fqn) {
  const auto p = fqn.rfind("::");
  return p == std::string_view::npos ? fqn : fqn.substr(p + 2);
}

std::optional<std::string> symbol_name_from_ref(std::string_view ref) {
  auto fqn = fqn_from_ref(ref);
  if (!fqn) return std::nullopt;
  return std::string(short_name(*fqn));
}

namespace migration {

Result<EdgeRow> EdgeRow::decode(const Object& o) {
  static constexpr std::array<Spec, 3> kSpecs{{{"id_str", Kind::kText},
                                               {"in_name_link", Kind::kOptText},
                                               {"out_name_link", Kind::kOptText}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  auto& v = *s;
  return EdgeRow{take<std::string>(v[0]), take<std::optional<std::string>>(v[1]),
                 take<std::optional<std::string>>(v[2])};
}

Result<FileMetaRow> FileMetaRow::decode(const Object& o) {
  static constexpr std::array<Spec, 1> kSpecs{{{"path", Kind::kText}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  return FileMetaRow{take<std::string>((*s)[0])};
}

Result<ProbeRow> ProbeRow::decode(const Object& o) {
  static constexpr std::array<Spec, 1> kSpecs{{{"embedding", Kind::kEmbedding}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  return ProbeRow{take<std::vector<float>>((*s)[0])};
}

// An absent embedding key passes as an empty vector here, while ProbeRow refuses it.
Result<ChunkRow> ChunkRow::decode(const Object& o) {
  static constexpr std::array<Spec, 2> kSpecs{{{"id_str", Kind::kText},
                                               {"embedding", Kind::kOptEmbedding}}};
  auto s = read_row(o, kSpecs);
  if (!s) return std::unexpected(s.error());
  return ChunkRow{take<std::string>((*s)[0]), take<std::vector<float>>((*s)[1])};
}

}  // namespace migration

}  // namespace orvane::store
