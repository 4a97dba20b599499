/*
 * Checks the row decoders through decode_rows and the public embedding functions, on values built
 * by hand with no database opened. The embedding tests cover the packed bytes, the accepted and
 * refused value forms, and a bitwise round trip. The row tests then cover field rules, messages
 * and list handling, and the last one the conversion to shard tuples. Tables give the expected
 * value as an optional, where nullopt stands for a failed decode.
 */
#include "store/rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "store/engine/database.h"

namespace orvane::store {
namespace {

using namespace engine;

// 1.0f is 0x3F800000 and -2.0f is 0xC0000000, lowest byte first. The explicit length 8 is needed
// because the literal starts with a zero byte, which would otherwise end the string at once.
TEST(PackEmbedding, LittleEndianBytes) {
  EXPECT_EQ(pack_embedding({1.0f, -2.0f}), std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
  EXPECT_EQ(pack_embedding({}), "");
}

TEST(DecodeEmbeddingBytes, IgnoresATrailingPartialGroup) {
  const std::string eight("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8);
  // 9 bytes hold two whole groups and the ninth is dropped; the three bytes of abc make no group
  // at all.
  EXPECT_EQ(decode_embedding_bytes(eight + "\x01"), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_TRUE(decode_embedding_bytes("abc").empty());
  EXPECT_TRUE(decode_embedding_bytes("").empty());
}

// 70000 is above the integer limit of 65535, and 1e39 is above the float maximum of about 3.4e38.
// A plain number is refused too: it is not read as a list of one, unlike a lone object in
// decode_rows.
TEST(DeserializeEmbedding, FormsTable) {
  struct Case {
    const char* what;
    Value v;
    std::optional<std::vector<float>> want;  // nullopt: fails
  } cases[] = {
      {"array", Value(Array{Value(0.25), Value(3)}), std::vector<float>{0.25f, 3.0f}},
      {"empty array", Value(Array{}), std::vector<float>{}},
      {"bytes", Value(Bytes{pack_embedding({1.5f, -0.5f})}), std::vector<float>{1.5f, -0.5f}},
      {"none", Value(None{}), std::vector<float>{}},
      {"null", Value(Null{}), std::vector<float>{}},
      {"int limits", Value(Array{Value(-32768), Value(65535)}), std::vector<float>{-32768.0f, 65535.0f}},
      {"int too large", Value(Array{Value(70000)}), std::nullopt},
      {"float too large", Value(Array{Value(1e39)}), std::nullopt},
      {"text element", Value(Array{Value(1.0), Value("x")}), std::nullopt},
      {"null element", Value(Array{Value(Null{})}), std::nullopt},
      {"nested list", Value(Array{Value(Array{})}), std::nullopt},
      {"text", Value("1,2"), std::nullopt},
      {"bool", Value(true), std::nullopt},
      {"number", Value(1.0), std::nullopt},
      {"object", Value(Object{}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = deserialize_embedding(c.v);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    // Only the common prefix is compared, since the rest differs by case. For a bad element the
    // error describes that element, not the list.
    if (r) EXPECT_EQ(*r, *c.want);
    else EXPECT_TRUE(r.error().text().starts_with("invalid type: ")) << r.error().text();
  }
  auto text = deserialize_embedding(Value("abc"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(),
            "invalid type: string \"abc\", expected an array<float> or a packed little-endian f32 "
            "byte blob");
}

TEST(PackEmbedding, RoundTripIsBitIdentical) {
  const std::vector<float> v{0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::bit_cast<float>(0x7FC01234u), std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min(), 3.1415926f};
  auto back = deserialize_embedding(Value(Bytes{pack_embedding(v)}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), v.size());
  // Bits are compared, not floats: NaN is unequal to itself and -0.0f equals 0.0f, so a float
  // comparison would fail on the first and miss a lost sign on the second. 0x7FC01234 is a NaN
  // with extra bits set, which shows that the payload survives.
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

// A null error means that only the failure is checked, not its text. The case with only mtime
// lacks both path and repo, and path is reported because it comes first in the field table.
TEST(DecodeRows, FileMetaRules) {
  struct Case {
    const char* what;
    Object o;
    std::optional<FileMeta> want;
    const char* error;
  } cases[] = {
      {"complete", Object{{"path", "a"}, {"mtime", 1}, {"size", 2}, {"repo", "r"}, {"chunk_count", 3}, {"chunker_version", 4}},
       FileMeta{"a", 1, 2, "r", 3, 4}, nullptr},
      {"any order, extra key", Object{{"x", Value(Array{})}, {"repo", "r"}, {"path", "a"}}, FileMeta{"a", 0, 0, "r", 0, 0}, nullptr},
      {"no chunker_version", Object{{"path", "a"}, {"repo", "r"}, {"chunk_count", 5}}, FileMeta{"a", 0, 0, "r", 5, 0}, nullptr},
      {"none and null read 0", Object{{"path", "a"}, {"repo", "r"}, {"chunk_count", Value(None{})}, {"size", Value(Null{})}},
       FileMeta{"a", 0, 0, "r", 0, 0}, nullptr},
      {"no path", Object{{"repo", "r"}}, std::nullopt, "missing field `path`"},
      {"first missing in declared order", Object{{"mtime", 1}}, std::nullopt, "missing field `path`"},
      {"duplicate", Object{{"path", "a"}, {"path", "b"}, {"repo", "r"}}, std::nullopt, "duplicate field `path`"},
      {"wrong kind", Object{{"path", 5}, {"repo", "r"}}, std::nullopt, "invalid type: integer `5`, expected a string"},
      {"float int", Object{{"path", "a"}, {"repo", "r"}, {"size", 1.5}}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = decode_rows<FileMeta>(Value(Array{Value(c.o)}));
    ASSERT_EQ(rows.has_value(), c.want.has_value());
    if (rows) {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0], *c.want);
    } else if (c.error) {
      EXPECT_EQ(rows.error().text(), c.error);
    }
  }
}

TEST(DecodeRows, OtherRowTypes) {
  auto meta = decode_rows<IndexMeta>(Value(Object{{"key", "k"}, {"value", "v"}, {"extra", 1}}));
  ASSERT_TRUE(meta);  // a single object reads as a list of one
  EXPECT_EQ((*meta)[0].value, "v");
  auto no_value = decode_rows<IndexMeta>(Value(Array{Value(Object{{"key", "k"}})}));
  ASSERT_FALSE(no_value);
  EXPECT_EQ(no_value.error().text(), "missing field `value`");

  auto edge = decode_rows<migration::EdgeRow>(
      Value(Array{Value(Object{{"id_str", "calls:x"}, {"in_name_link", Value(None{})}, {"out_name_link", "g"}})}));
  ASSERT_TRUE(edge);
  EXPECT_FALSE((*edge)[0].in_name_link);
  EXPECT_EQ((*edge)[0].out_name_link, "g");
  auto no_id = decode_rows<migration::EdgeRow>(Value(Array{Value(Object{{"in_name_link", "f"}})}));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), "missing field `id_str`");

  // Both line_start and embedding are absent; line_start comes earlier in the field table, so it
  // is the one named.
  auto shard = decode_rows<ChunkEmbeddingRow>(Value(Array{Value(Object{{"file", "a"}, {"line_end", 2}})}));
  ASSERT_FALSE(shard);
  EXPECT_EQ(shard.error().text(), "missing field `line_start`");

  // The element fails before any field is read, so the message names the row type from kRowType.
  auto not_object = decode_rows<CountRow>(Value(Array{Value(3)}));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text(), "invalid type: integer `3`, expected struct CountRow");

  // One bad row among good ones fails the whole list.
  Array many;
  // Five good rows come first, so the failure arrives after rows have already been collected, and
  // those are dropped.
  for (int i = 0; i < 5; ++i) many.emplace_back(Object{{"count", i}});
  many.emplace_back(Object{{"count", "x"}});
  EXPECT_FALSE(decode_rows<CountRow>(Value(many)));

  // A chunk page row without an embedding reads it as empty.
  auto chunk = decode_rows<migration::ChunkRow>(Value(Array{Value(Object{{"id_str", "chunk:a"}})}));
  ASSERT_TRUE(chunk);
  EXPECT_TRUE((*chunk)[0].embedding.empty());
}

// An empty list decodes to no rows without an error, and first_count turns that into 0.
TEST(DecodeRows, Counts) {
  auto empty = decode_rows<CountRow>(Value(Array{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(first_count(*empty), 0);
  auto one = decode_rows<CountRow>(Value(Array{Value(Object{{"count", 4}})}));
  ASSERT_TRUE(one);
  EXPECT_EQ(first_count(*one), 4);
}

TEST(ShardTuples, NarrowToLow32BitsAndKeepOrder) {
  std::vector<ChunkEmbeddingRow> rows;
  // 2^32 + 1 is 4294967297; its low 32 bits are 1, while 7 fits and stays 7.
  rows.push_back({"a.rs", (std::int64_t{1} << 32) + 1, 7, {1.0f}});
  rows.push_back({"b.rs", 3, 4, {}});
  auto tuples = to_shard_tuples(std::move(rows));
  ASSERT_EQ(tuples.size(), 2u);
  EXPECT_EQ(std::get<0>(tuples[0]), "a.rs");
  EXPECT_EQ(std::get<1>(tuples[0]), 1u);
  EXPECT_EQ(std::get<2>(tuples[0]), 7u);
  EXPECT_EQ(std::get<3>(tuples[0]), std::vector<float>{1.0f});
  EXPECT_EQ(std::get<0>(tuples[1]), "b.rs");
}

}  // namespace
}  // namespace orvane::store
