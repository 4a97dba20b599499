/*
 * Checks filter parsing and matching, the layout of a formatted line, and the path from the level
 * helpers through the filter into the capture buffer. The capture test changes the process-wide
 * logger, so it switches capture off again before its assertions.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace orvane::log {
namespace {

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool enabled;
  } cases[] = {
      {"orvaned=info,warn", "orvaned", Level::kInfo, true},
      {"orvaned=info,warn", "orvaned::store", Level::kInfo, true},
      {"orvaned=info,warn", "orvaned::store", Level::kDebug, false},
      {"orvaned=info,warn", "orvanedx", Level::kInfo, false},  // prefix must end at ::
      {"orvaned=info,warn", "rocksdb", Level::kInfo, false},
      {"orvaned=info,warn", "rocksdb", Level::kWarn, true},
      {"orvaned=info,orvaned::store=debug", "orvaned::store::ops", Level::kDebug, true},
      {"orvaned=info,orvaned::store=debug", "orvaned::vector", Level::kDebug, false},
      {"debug", "anything", Level::kDebug, true},
      {"orvaned=off", "orvaned", Level::kError, false},
      {"orvaned=trace", "other", Level::kWarn, false},  // no bare level: errors only
      {"orvaned=trace", "other", Level::kError, true},
  };
  // Each row parses its filter afresh, so no row depends on another.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.target, c.level), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, InvalidTextIsRefused) {
  // "" and ",," hold no directive, "loud" is no level, "=info" has an empty target and "orv aned"
  // contains a space.
  for (const char* bad : {"", "loud", "orvaned=loud", "=info", "orv aned=info", ",,"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogLine, FieldsAsNameValuePairs) {
  EXPECT_EQ(format_line(Level::kInfo, "orvaned", "data_dir resolved", {{"data_dir", "/tmp/x"}}, false),
            " INFO orvaned: data_dir resolved data_dir=/tmp/x");
  // Only the value with a space is quoted; the number 3 is formatted to text when its field is
  // built.
  EXPECT_EQ(format_line(Level::kWarn, "orvaned::store", "m", {{"path", "a b"}, {"n", 3}}, false),
            " WARN orvaned::store: m path=\"a b\" n=3");
  // The reset code follows the level name directly, so colour never reaches the target or message.
  EXPECT_EQ(format_line(Level::kError, "t", "m", {}, true), "\x1b[31mERROR\x1b[0m t: m");
}

TEST(LogCapture, EmitsOnlyEnabledEvents) {
  install(*Filter::parse("orvaned=info,warn"), false);
  capture_for_tests(true);
  info("orvaned", "kept");
  info("other", "dropped");
  // Passes through the bare `warn` default, since no directive names `other`.
  warn("other", "kept too");
  const std::string out = take_captured();
  capture_for_tests(false);
  EXPECT_NE(out.find("INFO orvaned: kept"), std::string::npos);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("WARN other: kept too"), std::string::npos);
}

}  // namespace
}  // namespace orvane::log
