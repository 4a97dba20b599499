// Text helpers: UTF-8 validation and decoding, trimming, joining. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes one code point at `pos`, advancing it. Returns nullopt (and advances by one byte) on a
// malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// The byte offset of the first code-point boundary at or after `pos` (s.size() at the end).
std::size_t next_char_boundary(std::string_view s, std::size_t pos);

// Replaces malformed sequences by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The Unicode White_Space property (TAB..CR, space, NEL, NBSP, OGHAM SPACE MARK, U+2000..U+200A,
// LINE and PARAGRAPH SEPARATOR, NNBSP, MMSP, IDEOGRAPHIC SPACE).
bool is_unicode_whitespace(char32_t cp);

// `s` without Unicode white space at either end. A malformed sequence is not white space, so it
// stops the trim.
std::string_view trim_unicode(std::string_view s);

std::string_view trim(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string to_lower_ascii(std::string_view s);

}  // namespace orvane::text
