/*
 * Pins down how header names match and which Content-Type values count as JSON.
 */
#include "platform/http_headers.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(FindHeader, FirstFieldOfTheNameWhateverItsAsciiCase) {
  const HeaderFields fields = {
      {"Content-Type", "text/plain"}, {"X-Twice", "1"}, {"x-twice", "2"}, {"ÄB", "u"}};
  EXPECT_EQ(find_header(fields, "content-type"), "text/plain");
  EXPECT_EQ(find_header(fields, "CONTENT-TYPE"), "text/plain");
  // Both spellings match, so the earlier field in order wins.
  EXPECT_EQ(find_header(fields, "X-TWICE"), "1");
  EXPECT_EQ(find_header(fields, "Content-Typ"), std::nullopt);
  EXPECT_EQ(find_header(fields, "äb"), std::nullopt);  // only ASCII letters fold
  EXPECT_EQ(find_header(fields, "ÄB"), "u");
  EXPECT_EQ(find_header({}, "a"), std::nullopt);
}

// " application/json \t;q" passes because parameters are cut off first and the blanks then left at
// both ends are trimmed. "application/json-patch" fails since it neither equals application/json
// nor ends in "+json", and "text/json" lacks the application/ prefix.
TEST(JsonMediaType, Table) {
  struct Case {
    std::string_view value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json \t;q", true},
      {"application/vnd.api+json", true},
      {"application/json-patch", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"", false},
      {";application/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace orvane::platform
