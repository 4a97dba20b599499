/*
 * Checks RFC 3339 formatting and parsing against times built directly from calendar fields, so the
 * expected values don't depend on the parser under test. Formatted texts are also parsed back,
 * which ties the two directions together. Further tables cover accepted variants and refused
 * texts, and the last test sends the current clock value through both functions.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace orvane::time {
namespace {

using namespace std::chrono;

// Builds the expected UTC moment; `ns` is the part below one second.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Rfc3339, FormatsTheFewestExactFractionDigits) {
  struct Case {
    UtcTime t;
    std::string z;
    std::string offset;
  } cases[] = {
      {at(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05Z", "2025-01-02T03:04:05+00:00"},
      {at(2025, 1, 2, 3, 4, 5, 120'000'000), "2025-01-02T03:04:05.120Z", "2025-01-02T03:04:05.120+00:00"},
      {at(2025, 1, 2, 3, 4, 5, 5'000), "2025-01-02T03:04:05.000005Z", "2025-01-02T03:04:05.000005+00:00"},
      {at(2025, 1, 2, 3, 4, 5, 7), "2025-01-02T03:04:05.000000007Z", "2025-01-02T03:04:05.000000007+00:00"},
      {at(2025, 1, 2, 3, 4, 5, 123'456'789), "2025-01-02T03:04:05.123456789Z",
       "2025-01-02T03:04:05.123456789+00:00"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 999'000'000), "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999+00:00"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59+00:00"},
  };
  // Each time is written with both suffixes, and both texts must parse to the same moment,
  // including those before 1970 and on a leap day.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.z);
    EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::kNumericOffset), c.offset);
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back) << c.z;
    EXPECT_EQ(*back, c.t) << c.z;
    back = parse_rfc3339(c.offset);
    ASSERT_TRUE(back) << c.offset;
    EXPECT_EQ(*back, c.t) << c.offset;
  }
}

// The offset rows name one moment from different local times, even across midnight: 22:04:05-05:00
// on January 1 is 03:04:05 UTC on January 2. The leap-second row lands on the first second of
// 2017.
TEST(Rfc3339, ParsesOffsetsAndVariants) {
  struct Case {
    std::string text;
    UtcTime t;
  } cases[] = {
      {"2025-01-02T05:34:05+02:30", at(2025, 1, 2, 3, 4, 5)},
      {"2025-01-01T22:04:05-05:00", at(2025, 1, 2, 3, 4, 5)},
      {"2025-01-02t03:04:05z", at(2025, 1, 2, 3, 4, 5)},
      {"2025-01-02 03:04:05Z", at(2025, 1, 2, 3, 4, 5)},
      {"2025-01-02T03:04:05.1Z", at(2025, 1, 2, 3, 4, 5, 100'000'000)},
      {"2025-01-02T03:04:05.1234567891Z", at(2025, 1, 2, 3, 4, 5, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // An assertion, not an expectation, because the next check dereferences the result.
    ASSERT_TRUE(t) << c.text << ": " << t.error().full();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotATimestamp) {
  // Most rows depart from a valid text in one detail: 2025 is not a leap year, "+0200" lacks its
  // colon, ".Z" has no fraction digits, and "25-01-02" fails the four-digit year.
  for (std::string_view text :
       {"", "2025-01-02", "2025-01-02T03:04:05", "2025-13-02T03:04:05Z", "2025-02-29T03:04:05Z",
        "2025-01-02T24:00:00Z", "2025-01-02T03:60:00Z", "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05+0200",
        "2025-01-02T03:04:05Zjunk", "25-01-02T03:04:05Z", "2025-01-02X03:04:05Z", "not a time"}) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t) << text;
    // The outer message must be the same for each refusal, while the full text must still contain
    // the input.
    EXPECT_EQ(t.error().text(), "invalid RFC 3339 timestamp") << text;
    EXPECT_NE(t.error().full().find(std::string(text)), std::string::npos) << t.error().full();
  }
}

// The clock can yield any fraction, so this passes only if formatting drops no nanoseconds.
TEST(Rfc3339, NowRoundTrips) {
  const UtcTime now = utc_now();
  auto back = parse_rfc3339(format_rfc3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace orvane::time
