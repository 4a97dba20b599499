/*
 * Checks the text helpers against literal byte strings and code points, mostly as tables whose
 * rows pair an input with the expected result. The encoder's output feeds the decoder, so both
 * directions are compared with fixed bytes and not just with each other. White space is tested
 * twice, first per code point and then through trimming, where malformed bytes must survive.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string input;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
}

TEST(Utf8, RoundTripAndRepair) {
  std::string s;
  // One code point for each UTF-8 length, from one byte to four.
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(s, cp);
  EXPECT_EQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The decoder moves `pos` itself, so the loop ends once all ten bytes are consumed.
  std::size_t pos = 0;
  std::u32string back;
  while (pos < s.size()) back += *decode_utf8(s, pos);
  EXPECT_EQ(back, U"a\u00e9\u20ac\U0001F600");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Byte 0 is "a", bytes 1 and 2 are the e-acute, so the next boundary after its second byte is 3.
  EXPECT_EQ(next_char_boundary(s, 2), 3u);  // inside the two-byte e-acute
}

TEST(Text, UnicodeWhitespaceTable) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                      U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(cp)) << static_cast<unsigned>(cp);
  }
  // Several of these sit right beside a white-space range: U+0008 before TAB, U+200B after U+200A.
  for (char32_t cp : {U'a', U'\u0008', U'\u001f', U'\u200b', U'\u180e', U'\ufeff', U'_'}) {
    EXPECT_FALSE(is_unicode_whitespace(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(Text, TrimUnicodeTable) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0 a b\u2009\u0085", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},                     // a malformed byte stops the trim from either side
      {"\xe3\x80", "\xe3\x80"},               // a truncated U+3000 is not trimmed
      {"x\u2028", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

TEST(Text, TrimSplitJoin) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  auto parts = split("a,,b", ',');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(join({"x", "y", "z"}, "::"), "x::y::z");
  // The two bytes of the capital e-acute lie outside ASCII and stay as they are.
  EXPECT_EQ(to_lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
}

}  // namespace
}  // namespace orvane::text
