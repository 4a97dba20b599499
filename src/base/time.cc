/*
 * Converts between nanosecond UTC times and RFC 3339 texts. Formatting splits a time into a
 * calendar day and the time within that day, then prints both parts. Parsing walks the text once
 * from left to right with a shared position that the small readers advance, checks the calendar
 * and clock ranges after the whole text has matched, and applies the zone offset last. Every
 * refusal goes through one helper, so callers see the same outer error with the reason and the
 * text in its cause.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdio>

namespace orvane::time {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // The length is checked before any byte is read. `pos` and `out` change only on success, after
  // all `n` digits have matched.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// `why` and the offending text go into the inner error, which keeps the outer label constant for
// callers that compare it.
std::unexpected<Error> invalid(std::string_view text, std::string_view why) {
  return make_error(Error::labelled(
      "invalid RFC 3339 timestamp",
      Error(std::string(why) + " in \"" + std::string(text) + "\"", ErrorKind::kInvalidArgument)));
}

}  // namespace

// The tick of the system clock differs between platforms, so the value is converted to nanoseconds
// explicitly.
UtcTime utc_now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(UtcTime t, UtcSuffix suffix) {
  // Rounding down, not toward zero, keeps `in_day` non-negative before 1970. One millisecond
  // before the epoch gives 1969-12-31 and 23:59:59.999, not a negative time on 1970-01-01.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = std::chrono::floor<seconds>(in_day);
  const std::int64_t nanos = (in_day - secs).count();
  const std::int64_t s = secs.count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                        static_cast<long long>(s % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // The coarsest unit that divides evenly wins: 120000000 prints as ".120", 5000 as ".000005"
    // and 7 as ".000000007". The zero padding keeps each digit in its decimal place.
    if (nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return invalid(text, "malformed date");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return invalid(text, "missing time");
  }
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return invalid(text, "malformed time");
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // Digits past the ninth are consumed and counted but not added, so `nanos` stays below one
    // second however long the fraction is.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return invalid(text, "empty fraction");
    // Scales a short fraction to nanoseconds: ".1" reads as 1 and is multiplied by ten eight
    // times, giving 100000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return invalid(text, "malformed offset");
    }
    // The sign covers hours and minutes alike: "+02:30" is 150 and "-05:00" is -300.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return invalid(text, "missing offset");
  }
  if (pos != text.size()) return invalid(text, "trailing characters");
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Building the date does not validate it; `ok()` rejects month 13 and February 29 outside leap
  // years.
  if (!ymd.ok()) return invalid(text, "no such date");
  // 60 is a leap second, which the system clock folds into the next minute.
  if (hour > 23 || minute > 59 || second > 60) return invalid(text, "no such time");
  UtcTime t = std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
              seconds{second} + nanoseconds{nanos};
  // The text gives local time, which is UTC plus the offset, so the offset is subtracted:
  // 05:34:05+02:30 becomes 03:04:05.
  t -= std::chrono::minutes{offset_minutes};
  return t;
}

}  // namespace orvane::time
