// Source languages and their detection from a file name.
//
// `detect_language` looks only at the extension of the path's last component (the text after its
// last '.'), byte for byte and case-sensitively; anything not listed is `Language::Other`.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orvane::parsing {

// The order is part of the contract (it is the order of the display texts below).
enum class Language {
  Python,
  JavaScript,
  TypeScript,
  Tsx,
  Rust,
  Go,
  Java,
  C,
  Cpp,
  CSharp,
  Php,
  Ruby,
  ObjectiveC,
  Swift,
  Kotlin,
  Dart,
  Lua,
  Luau,
  Svelte,
  Pascal,
  Liquid,
  Other,
};

inline constexpr std::size_t kLanguageCount = static_cast<std::size_t>(Language::Other) + 1;

// Every language, in enumeration order.
extern const std::array<Language, kLanguageCount> kAllLanguages;

// "Python", "CSharp", "ObjectiveC", ...: the value's name exactly.
std::string_view language_display(Language language);
// The lower-cased display text ("python", "csharp", ...), which the query language filter matches.
std::string_view language_filter_name(Language language);

// The extension of the last path component ('/' and '\' both separate components), or an empty
// view when the name has none: no '.', only a leading '.' (".bashrc"), or the name "..".
std::string_view path_extension(std::string_view path);

Language detect_language(std::string_view path);

}  // namespace orvane::parsing
