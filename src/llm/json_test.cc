/*
 * Pins the exact bytes and error texts of the JSON formatter, writer, reader and bounded parser,
 * so a change in wording, column counting or number form shows up as a failing case. Most tests
 * run a table of inputs through one call and print the input or case name on failure. The reader
 * tests build a reader over a text, make one read, then call `finish` where leftover text matters.
 * An error text is looked at after a failed read, because `error()` dereferences an optional that
 * is empty until something fails.
 */
#include "llm/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/base.h"

namespace orvane::llm {
namespace {

using ::testing::HasSubstr;

// Comparing texts rather than floats lets the NaN row be checked and keeps `-0.0` apart from
// `0.0`, which compare equal as numbers. Whole values keep a `.0` in plain form, but the exponent
// form has none: `100.0` against `1e20`.
TEST(FormatF32, ShortestRoundTripForms) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.2f, "0.2"},
      {1.0f, "1.0"},
      {0.7f, "0.7"},
      {-1.5f, "-1.5"},
      {100.0f, "100.0"},
      {1e-7f, "1e-7"},
      {0.001f, "0.001"},
      {1.5e-7f, "1.5e-7"},
      {1e20f, "1e20"},
      {123456.79f, "123456.79"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f32(c.v), c.want) << c.want;
  // Every form reads back as the same 32-bit value.
  for (float v : {0.1f, 0.3f, 2.5e-5f, 7.0e12f, 1.17549435e-38f}) {
    // `strtof` rounds straight to 32 bits; reading through a double would round twice and could
    // hide or invent a mismatch.
    EXPECT_EQ(std::strtof(format_f32(v).c_str(), nullptr), v) << format_f32(v);
  }
}

TEST(JsonWriter, CompactWithHeldOrderAndEscapes) {
  JsonWriter w;
  w.begin_object();
  w.key("z");
  w.string("quote\" back\\ nl\n tab\t ctl\x01 del\x7f é /");
  w.key("a");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.f32(0.2f);
  // The largest 64-bit value, 2^64 - 1, has more digits than a double holds exactly, so a detour
  // through floating point would change the text.
  w.u64(18446744073709551615ull);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("v");
  // `b` is inserted before `a`, so a sorted object type would fail the comparison below.
  Json held = Json::object();
  held["b"] = 1;
  held["a"] = Json::array({-2, 1.5, "x", nullptr});
  w.value(held);
  w.key("bad");
  // The ill-formed byte 0xff turns into the three bytes ef bf bd, and the valid `ok` behind it
  // must survive.
  w.string(
      "\xff"
      "ok");
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"z\":\"quote\\\" back\\\\ nl\\n tab\\t ctl\\u0001 del\x7f é /\","
            "\"a\":[true,null,0.2,18446744073709551615,{}],"
            "\"v\":{\"b\":1,\"a\":[-2,1.5,\"x\",null]},\"bad\":\"\xef\xbf\xbdok\"}");
}

// Wraps `inner` in `depth` pairs: `nested(2, "[", "]")` gives `[[1]]`. The number inside adds no
// level, so `depth` is the nesting the reader counts.
std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, ValueDepthLimit) {
  // The outermost value counts as level one: 127 levels read, 128 refused.
  const std::string at_limit = nested(127, "[", "]");
  const std::string past_limit = nested(128, "[", "]");
  {
    JsonReader r(at_limit);
    Json v;
    EXPECT_TRUE(r.value(v) && r.finish()) << r.error();
  }
  {
    JsonReader r(past_limit);
    Json v;
    EXPECT_FALSE(r.value(v));
    // The text opens with brackets alone, so the 128th one, the first past the limit, sits in
    // column 128.
    EXPECT_THAT(r.error(), HasSubstr("recursion limit exceeded at line 1 column 128"));
  }
}

// The member `k` stands after the deep value, so reading it proves that `skip` stopped exactly at
// the end of that value.
TEST(JsonReader, SkippedValuesHaveNoDepthLimit) {
  const std::string deep = "{\"unknown\":" + nested(200000, "[", "]") + ",\"k\":\"v\"}";
  JsonReader r(deep);
  std::string k;
  ASSERT_TRUE(r.object("struct T", [&](std::string_view key) {
    if (key == "k") return r.string(k);
    return r.skip();
  })) << r.error();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(k, "v");
}

// The form of a number is judged before its range: `1.0` and `1e2` are refused as floating point
// although whole, and `-0` counts as floating point too, shown as `-0.0`. An integer outside 0 to
// 4294967295 is an invalid value, not an invalid type.
TEST(JsonReader, U32Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
    const char* error;
  } cases[] = {
      {"0", 0u, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected u32"},
      {"1e2", std::nullopt, "invalid type: floating point `100.0`, expected u32"},
      {"-0", std::nullopt, "invalid type: floating point `-0.0`, expected u32"},
      {"\"7\"", std::nullopt, "invalid type: string \"7\", expected u32"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u32"},
      {"null", std::nullopt, "invalid type: null, expected u32"},
      {"[1]", std::nullopt, "invalid type: sequence, expected u32"},
      {"01", std::nullopt, "invalid number"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    std::uint32_t v = 0;
    const bool ok = r.u32(v);
    if (c.value) {
      EXPECT_TRUE(ok) << c.text << ": " << (ok ? "" : r.error());
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      // Has to stop the test here, since `error()` below must not be called after a successful
      // read.
      ASSERT_FALSE(ok) << c.text;
      EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.text;
    }
  }
}

// Columns start at 1 and restart after a newline; empty input reports column 0. In `{"a":tru}` the
// ninth character, `}`, stands where the `e` should be, hence column 9.
TEST(JsonReader, SyntaxErrorsWithLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"{\n\"a\":1,\n}", "trailing comma at line 3 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":\"x", "EOF while parsing a string at line 1 column 7"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"a\":\"\\udc00\"}", "lone leading surrogate in hex escape"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    Json v;
    // `{"a":1} x` passes `value`, so the trailing-character rows depend on `finish`. The `&&`
    // keeps `finish` from running after a failed read.
    const bool ok = r.value(v) && r.finish();
    ASSERT_FALSE(ok) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.text;
  }
}

TEST(JsonReader, GenericValueKeepsOrderEscapesAndNumbers) {
  JsonReader r(" {\"b\":[1,-2,2.5,18446744073709551615,1e400x],\"a\":\"\\u00e9\\ud83d\\ude00\"} ");
  Json v;
  EXPECT_FALSE(r.value(v));  // 1e400 is out of range
  EXPECT_THAT(r.error(), HasSubstr("number out of range"));

  JsonReader ok(" {\"b\":[1,-2,2.5,18446744073709551615],\"a\":\"\\u00e9\\ud83d\\ude00\"}  \r\n");
  ASSERT_TRUE(ok.value(v) && ok.finish()) << ok.error();
  EXPECT_EQ(write_json(v), "{\"b\":[1,-2,2.5,18446744073709551615],\"a\":\"é😀\"}");
}

// Whole texts are compared, so the position is fixed too: a scalar is reported at its last
// character (`null` at column 4), an array at its opening bracket (column 1).
TEST(JsonReader, ObjectRefusesOtherTypesNamingTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct Choice at line 1 column 3"},
      {"[]", "invalid type: sequence, expected struct Choice at line 1 column 1"},
      {"null", "invalid type: null, expected struct Choice at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct Choice at line 1 column 2"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    // The member callback is not reached, because a value that isn't an object is refused before
    // the first member is read.
    EXPECT_FALSE(r.object("struct Choice", [&](std::string_view) { return r.skip(); }));
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace orvane::llm

namespace orvane::llm {
namespace {

// Unlike `nested`, the default has nothing inside: `nest(2)` gives `[[]]`, two levels. An object
// passed as `inner` adds its own levels to `depth`.
std::string nest(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Objects and arrays share one depth count: 126 arrays around `{"k":1}` make 127 levels and pass,
// while 127 arrays around `{"k":{}}` make 129 and fail.
TEST(ParseBoundedJson, AcceptsAndRefusesTable) {
  struct Case {
    const char* name;
    // A `std::string` carries its length, so the NUL rows, built with explicit sizes 10 and 5,
    // keep the bytes behind the NUL. In both the NUL is the third byte, counted from 1.
    std::string text;
    bool ok;
    const char* error_part;  // a piece of the error text when refused
  };
  const std::vector<Case> cases = {
      {"object", R"({"a":[1,2.5,"x",null,true],"b":{}})", true, ""},
      {"depth at the limit", nest(MAX_JSON_DEPTH), true, ""},
      {"objects at the limit", nest(MAX_JSON_DEPTH - 1, R"({"k":1})"), true, ""},
      {"one past the limit", nest(MAX_JSON_DEPTH + 1), false, "recursion limit exceeded"},
      {"objects past the limit", nest(MAX_JSON_DEPTH, R"({"k":{}})"), false, "recursion limit exceeded"},
      {"150000 deep", nest(150000), false, "recursion limit exceeded"},
      {"150000 deep, unclosed", std::string(150000, '['), false, "recursion limit exceeded"},
      {"largest double", "1.7976931348623157e308", true, ""},
      {"largest unsigned", "18446744073709551615", true, ""},
      {"smallest signed", "-9223372036854775808", true, ""},
      {"tiny double", "4.9e-324", true, ""},
      {"1e400", R"({"a":1e400})", false, "1e400"},
      {"1.8e308", "[1.8e308]", false, "1.8e308"},
      {"negative overflow", "-1e309", false, "-1e309"},
      {"4000-digit integer", "{\"id\":" + std::string(4000, '7') + "}", false, "number overflow"},
      {"NUL after the value", std::string("{}\0garbage", 10), false, "NUL byte at byte 3"},
      {"NUL inside a string", std::string("\"a\0b\"", 5), false, "NUL byte at byte 3"},
      {"trailing text", "{} x", false, "syntax error"},
      {"empty", "", false, "syntax error"},
      {"ill-formed UTF-8 in a string", "{\"a\":\"\xff\xfe\"}", false, "invalid string"},
      {"ill-formed UTF-8 outside strings", "{\xc3\x28:1}", false, "syntax error"},
      {"well-formed UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_bounded_json<nlohmann::json>(c.text);
    // Both instantiations must agree on accepting or refusing; the value and the error text are
    // checked on the first.
    auto ordered = parse_bounded_json<Json>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error());
    EXPECT_EQ(ordered.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, nlohmann::json::parse(c.text)) << c.name;
      // An accepted row has no error to inspect, and calling `error()` on a result that holds a
      // value is undefined.
      continue;
    }
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.name << ": " << got.error();
    EXPECT_TRUE(text::is_valid_utf8(got.error())) << c.name;
    // The library's exception texts begin with this tag, which must not reach the caller.
    EXPECT_EQ(got.error().find("[json.exception"), std::string::npos) << c.name;
  }
}

// The outer object is level one, so the 127th of the million brackets is already level 128 and is
// refused.
TEST(ParseBoundedJson, RefusedDeepValuesCostNoStack) {
  // Deep arrays inside an object member, the shape of a hostile request body: refused, and the
  // partial value it held is released without recursing.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nest(1'000'000) + "}";
  auto got = parse_bounded_json<Json>(body);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("recursion limit exceeded"), std::string::npos);
}

// The keys `b`, `c` and `d` lie deeper and are not reported, while the repeated `a` is reported
// twice, which lets a caller detect duplicates.
TEST(ParseBoundedJson, ReportsTopLevelKeysOnly) {
  std::vector<std::string> keys;
  auto got = parse_bounded_json<Json>(R"({"a":{"b":1,"c":[{"d":2}]},"e":3,"a":4})",
                                      [&](const std::string& k) { keys.push_back(k); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "e", "a"}));
  // Emptied so that the last check sees just the second parse, whose outermost value is an array:
  // `x` belongs to an inner object and must not be reported.
  keys.clear();
  ASSERT_TRUE(parse_bounded_json<Json>(R"([{"x":1}])", [&](const std::string& k) { keys.push_back(k); }));
  EXPECT_TRUE(keys.empty());
}

}  // namespace
}  // namespace orvane::llm
