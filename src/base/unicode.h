// Unicode character properties and case mapping (ICU). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

// True for a letter or digit in Unicode's sense: the Alphabetic property, or general category Nd,
// Nl or No.
bool is_letter_or_digit(char32_t cp);

// Full default lower-casing in the root locale (one character may become several, as "İ" becomes
// "i̇"). Each ill-formed UTF-8 sequence becomes U+FFFD; ASCII text takes no detour through ICU.
std::string to_lower_unicode(std::string_view s);

}  // namespace orvane::text
