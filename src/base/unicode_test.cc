#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::text {
namespace {

TEST(ToLowerUnicode, FullDefaultLowerCasingInTheRootLocale) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Makefile.RS", "makefile.rs"},
      {"ÀÉÎ Ünïcode", "àéî ünïcode"},
      {"\xC4\xB0", "i\xCC\x87"},            // İ lengthens to i + combining dot above
      {"\xE1\xBA\x9E", "\xC3\x9F"},         // capital sharp s
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"C:\\Users\\ÅSA", "c:\\users\\åsa"},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},   // an ill-formed byte becomes U+FFFD
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.want) << c.in;
}

TEST(IsLetterOrDigit, UnicodeLettersAndNumbers) {
  for (char32_t cp : {U'a', U'Z', U'7', U'é', U'ж', U'中', U'٣', U'Ⅻ', U'½'}) EXPECT_TRUE(is_letter_or_digit(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : {U'_', U' ', U'-', U'.', U'€', U'\u0301'}) EXPECT_FALSE(is_letter_or_digit(cp)) << static_cast<unsigned>(cp);
}

}  // namespace
}  // namespace orvane::text
