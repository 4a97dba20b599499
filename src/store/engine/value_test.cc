/*
 * Checks the value encodings by round trips, cuts and limits: a value is encoded, read back and
 * compared, and damaged bytes must be refused rather than misread. The binary record encoding, its
 * field-by-field reader, the order-preserving index encoding and the record id text are covered in
 * turn. The global allocation operators are replaced for the whole test binary so that one test
 * can measure how much memory the decoder asks for; that test resets the counter, switches
 * counting on around a single decode and off again before it asserts.
 */
#include "store/engine/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

// Counts the bytes this thread allocates while `g_counting` is set (the decoder's reservations).
namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocated = 0;
}  // namespace

// A request for zero bytes asks malloc for one, because malloc(0) may return null, which would be
// taken for exhausted memory here and thrown as bad_alloc.
void* operator new(std::size_t n) {
  if (g_counting) g_allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replaced forms of new get their memory from malloc, so it has to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Forwards to the scalar form, which does the counting, so an array's bytes are added once.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) g_allocated += n;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvane::store::engine {
namespace {

// Arrays nested `depth` deep around one scalar.
Value nested_arrays(int depth) {
  // Each pass wraps the value so far in a one-element array: depth 0 gives 1 and depth 2 gives
  // [[1]], so the scalar lies exactly `depth` levels below the outermost value.
  Value v(std::int64_t{1});
  for (int i = 0; i < depth; ++i) v = Value(Array{std::move(v)});
  return v;
}

TEST(ValueEncoding, RoundTripsEveryKind) {
  // The strings with zero bytes are built with explicit lengths; from the bare literal the text
  // would end after its first 10 characters instead of holding all 15.
  const Value values[] = {
      Value(None{}),
      Value(Null{}),
      Value(true),
      Value(false),
      Value(std::int64_t{0}),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(std::int64_t{-1}),
      Value(-2.5),
      Value(std::string("text with \0 nul", 15)),
      Value(Bytes{std::string("\x00\x01\xFF", 3)}),
      Value(Array{Value(1), Value("a"), Value(Array{})}),
      Value(Object{{"b", Value(1)}, {"a", Value(Object{{"x", Value(Null{})}})}}),
      Value(RecordId{"symbol", "src/a.rs::f"}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.render());
    auto back = decode_value(encode_value(v));
    ASSERT_TRUE(back) << back.error().full();
    // Equality covers the kind as well as the content, so bytes that came back as a text, or an
    // int as a double, would fail here.
    EXPECT_EQ(*back, v);
  }
}

TEST(ValueEncoding, RefusesMalformedInput) {
  const std::string full = encode_value(Value(Object{{"k", Value("value")}}));
  // Covers each proper prefix, the empty one included; the full length is left out because it
  // decodes.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = decode_value(std::string_view(full).substr(0, n));
    ASSERT_FALSE(r) << "prefix " << n;
    EXPECT_EQ(r.error().kind(), ErrorKind::kCorrupt);
  }
  // The decoder has to use up its input: one byte after a complete value is an error too.
  EXPECT_FALSE(decode_value(full + "x"));
  EXPECT_FALSE(decode_value("\x63"));
  // Nesting deeper than the limit is refused instead of recursing without bound.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\x08\x01";  // array of one element
  deep += "\x00";
  EXPECT_FALSE(decode_value(deep));
}

TEST(ValueEncoding, StoredNestingLimitMatchesTheDecoder) {
  // Whatever `fits_stored_nesting` accepts decodes back, and whatever it refuses does not.
  for (int depth : {0, 1, 63, 64, 65, 70}) {
    SCOPED_TRACE(depth);
    for (bool in_object : {false, true}) {
      const Value v = in_object ? Value(Object{{"f", nested_arrays(depth)}}) : nested_arrays(depth);
      const bool fits = fits_stored_nesting(v);
      // The object adds one level above the arrays. Under 63 arrays in a field the scalar lies at
      // level 1 + 63 = 64 and fits; under 64 arrays it lies at level 65 and does not.
      EXPECT_EQ(fits, in_object ? depth < 64 : depth <= 64);
      EXPECT_EQ(static_cast<bool>(decode_value(encode_value(v))), fits);
    }
    // The value of a record's field sits one level below the record.
    EXPECT_EQ(fits_stored_nesting_as_field(nested_arrays(depth)),
              fits_stored_nesting(Value(Object{{"f", nested_arrays(depth)}})));
  }
}

TEST(ValueEncoding, CraftedLengthsDoNotReserveBeyondTheInput) {
  // Every level claims as many elements as there are bytes left, then the value ends early.
  std::string crafted;
  const std::size_t size = 64 * 1024;
  for (int level = 0; level < 64; ++level) {
    crafted += '\x08';
    // The count is kept within the bytes that follow, so it looks plausible: the first level
    // claims 65536 - 1 - 4 = 65531 elements, the 4 leaving room for the count itself. Comparing
    // each count with the input left is therefore not enough to keep the reservations small.
    put_varint(crafted, size - crafted.size() - 4);
  }
  crafted.resize(size, '\x00');
  crafted[crafted.size() - 1] = '\x08';  // an array whose length is missing: malformed
  g_allocated = 0;
  // Counting spans the decode alone, so building the input and whatever the assertions allocate
  // stay out of the sum.
  g_counting = true;
  auto r = decode_value(crafted);
  g_counting = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCorrupt);
  // Reservations across all levels stay within one element per input byte; the elements really
  // decoded (growing their array) add at most twice as much. Reserving what each level claims
  // would take 64 times the first term.
  EXPECT_LE(g_allocated, 4 * size * sizeof(Value));
}

TEST(FieldReader, VisitsEveryFieldWithItsEncodedValue) {
  const Object o{{"path", Value("a.rs")},
                 {"n", Value(std::int64_t{-42})},
                 {"nested", Value(Array{Value(Object{{"x", Value(1.5)}}), Value(Bytes{"\x01"})})},
                 {"rec", Value(RecordId{"symbol", "k"})},
                 {"none", Value(None{})}};
  const std::string encoded = encode_value(Value(o));
  // The reader works on views, so `encoded` is a named string that lives through the loop, not a
  // temporary.
  FieldReader reader(encoded);
  std::string_view key, value;
  std::size_t i = 0;
  while (reader.next(key, value)) {
    // Checked before `o` is indexed, so a reader that yields too many fields fails here instead of
    // reading past the end of `o`.
    ASSERT_LT(i, o.size());
    EXPECT_EQ(key, o[i].first);
    // A value handed out is a complete encoding by itself, nested ones included, so it decodes
    // without the object around it.
    auto back = decode_value(value);
    ASSERT_TRUE(back) << key;
    EXPECT_EQ(*back, o[i].second);
    ++i;
  }
  // `next` returns false both at the end and on damage; only `failed` tells the two apart.
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(i, o.size());
  std::int64_t n = 0;
  std::string text;
  EXPECT_TRUE(read_int(encode_value(Value(std::int64_t{-42})), n));
  EXPECT_EQ(n, -42);
  // The typed readers go by kind and do not convert: the text "7" is not an int, and bytes with
  // the same characters are not a text.
  EXPECT_FALSE(read_int(encode_value(Value("7")), n));
  EXPECT_TRUE(read_text(encode_value(Value("a.rs")), text));
  EXPECT_EQ(text, "a.rs");
  EXPECT_FALSE(read_text(encode_value(Value(Bytes{"a.rs"})), text));
  // Every cut of the bytes is noticed, never read past.
  const std::string& full = encoded;
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    FieldReader part(std::string_view(full).substr(0, cut));
    // Drains whatever fields come before the cut. The failure must show afterwards even for cut 0,
    // where there is no input at all.
    while (part.next(key, value)) {
    }
    EXPECT_TRUE(part.failed()) << cut;
  }
  const std::string array = encode_value(Value(Array{}));
  // The constructor alone has to notice that the value is not an object; `next` is not called
  // here.
  EXPECT_TRUE(FieldReader(array).failed());
}

TEST(IndexEncoding, KeepsOrderOfTextsAndIntegers) {
  auto enc = [](const Value& v) {
    std::string s;
    encode_index_value(v, s);
    return s;
  };
  using namespace std::string_literals;
  // Listed in ascending byte order, so comparing neighbours settles the whole order. The zero
  // bytes test that "a" sorts before "a\0", and that before "a\x01".
  const std::string texts[] = {""s, "a"s, "a\0"s, "a\0\0"s, "a\x01"s, "ab"s, "b"s, "\xC3\xA4"s};
  for (std::size_t i = 0; i + 1 < std::size(texts); ++i) {
    const std::string& a = texts[i];
    const std::string& b = texts[i + 1];
    EXPECT_LT(enc(Value(a)), enc(Value(b))) << i;
    // The opposite direction needs no check: if the encoding of `a` began with that of `b`, it
    // could not sort before it.
    EXPECT_FALSE(enc(Value(b)).starts_with(enc(Value(a))));
  }
  // The list crosses zero because the raw two's-complement bits of a negative number, compared as
  // unsigned bytes, would sort after the positive ones.
  const std::int64_t ints[] = {std::numeric_limits<std::int64_t>::min(), -5, -1, 0, 1, 70000};
  for (std::size_t i = 0; i + 1 < std::size(ints); ++i) {
    EXPECT_LT(enc(Value(ints[i])), enc(Value(ints[i + 1])));
  }
  // The kind is part of the key, so a text and an int that print alike do not meet in an index.
  EXPECT_NE(enc(Value("1")), enc(Value(std::int64_t{1})));
}

TEST(IndexEncoding, TextsAndIntegersReadBack) {
  using namespace std::string_literals;
  for (const std::string& t : {""s, "a\0"s, "\0\0b\xFF"s, "\xC3\xA4 x"s}) {
    std::string e;
    encode_index_value(Value(t), e);
    std::string text;
    ASSERT_TRUE(index_text(e, text));
    EXPECT_EQ(text, t);
    std::int64_t n = 0;
    EXPECT_FALSE(index_int(e, n));
    // A cut or lengthened encoding is not a text.
    EXPECT_FALSE(index_text(e.substr(0, e.size() - 1), text));
    EXPECT_FALSE(index_text(e + "x", text));
  }
  std::string e;
  encode_index_value(Value(std::int64_t{-42}), e);
  std::int64_t n = 0;
  ASSERT_TRUE(index_int(e, n));
  EXPECT_EQ(n, -42);
  std::string text;
  EXPECT_FALSE(index_text(e, text));
}

TEST(RecordIdText, FormsAndParsesBack) {
  // Each case is checked in both directions. The key 123 needs brackets because it is only digits,
  // the empty key because it has no plain character. In the last case the C++ escapes hide the
  // real text: the key a⟩b\c is written a\⟩b\\c.
  struct Case {
    RecordId id;
    const char* text;
  } cases[] = {
      {{"calls", "abc123"}, "calls:abc123"},
      {{"symbol", "src/a.rs::f"}, "symbol:⟨src/a.rs::f⟩"},
      {{"chunk", "123"}, "chunk:⟨123⟩"},
      {{"chunk", ""}, "chunk:⟨⟩"},
      {{"symbol", "a⟩b\\c"}, "symbol:⟨a\\⟩b\\\\c⟩"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.id.to_string(), c.text);
    auto back = RecordId::parse(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.id);
  }
  // In order: two texts without a colon, an empty table, an unbracketed key with a character
  // outside the plain set, and a bracket that is never closed.
  for (const char* bad : {"", "nocolon", ":x", "t:a-b", "t:⟨open"}) {
    EXPECT_FALSE(RecordId::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::store::engine
