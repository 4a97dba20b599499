// UTC times with nanosecond precision and their RFC 3339 texts.
//
// Formatting writes "YYYY-MM-DDTHH:MM:SS", then a fraction only when the nanoseconds are not zero,
// with 3, 6 or 9 digits (the fewest that are exact), then "Z" or the numeric offset "+00:00".
// Parsing accepts any RFC 3339 date-time ("T", "t" or a space between date and time, a fraction of
// any length, "Z", "z" or a numeric offset) and returns the moment in UTC; digits of a fraction
// beyond the ninth are dropped.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::time {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the zone of a formatted UTC time is written.
enum class UtcSuffix {
  kZ,              // "2025-01-02T03:04:05Z"
  kNumericOffset,  // "2025-01-02T03:04:05+00:00"
};

// The current time of the system clock, in nanoseconds.
UtcTime utc_now();

std::string format_rfc3339(UtcTime t, UtcSuffix suffix = UtcSuffix::kZ);

// The moment `text` names, or an error "invalid RFC 3339 timestamp" with the text in its cause.
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace orvane::time
