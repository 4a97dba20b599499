// Unicode character properties (ICU). Pure functions; thread-safe.
#pragma once

namespace orvane::text {

// True for a letter or digit in Unicode's sense: the Alphabetic property, or general category Nd,
// Nl or No.
bool is_letter_or_digit(char32_t cp);

}  // namespace orvane::text
