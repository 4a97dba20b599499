/*
 * Maps each language to the functions that read it, through a constant table indexed by the value
 * of `Language`. A row names an extractor or a whole-file parser but not both, and `Svelte` and
 * `Other` name neither. Related languages share a function, as C and C++ do with `parse_c_cpp`.
 */
#include "parsing/dispatch.h"

#include <array>

namespace orvane::parsing {

namespace {

// One row per Language, in enumeration order (checked by dispatch_test.cc).
constexpr std::array<LanguageSupport, kLanguageCount> kSupport = {{
    {Language::Python, &extract_python, nullptr},
    {Language::JavaScript, &extract_js_ts, nullptr},
    {Language::TypeScript, &extract_js_ts, nullptr},
    {Language::Tsx, &extract_js_ts, nullptr},
    {Language::Rust, &extract_rust, nullptr},
    {Language::Go, &extract_go, nullptr},
    {Language::Java, &extract_java, nullptr},
    {Language::C, nullptr, &parse_c_cpp},
    {Language::Cpp, nullptr, &parse_c_cpp},
    {Language::CSharp, &extract_csharp, nullptr},
    {Language::Php, &extract_php, nullptr},
    {Language::Ruby, &extract_ruby, nullptr},
    {Language::ObjectiveC, &extract_objc, nullptr},
    {Language::Swift, &extract_swift, nullptr},
    {Language::Kotlin, &extract_kotlin, nullptr},
    {Language::Dart, &extract_dart, nullptr},
    {Language::Lua, &extract_lua, nullptr},
    {Language::Luau, &extract_luau, nullptr},
    {Language::Svelte, nullptr, nullptr},  // parse_svelte + extract_js_ts per script block
    {Language::Pascal, &extract_pascal, nullptr},
    {Language::Liquid, &extract_liquid, nullptr},  // no grammar: line chunks
    {Language::Other, nullptr, nullptr},
}};

}  // namespace

// The value is used as an index without a bounds check, so it must be below `kLanguageCount`. The
// returned reference stays valid for the whole run.
const LanguageSupport& language_support(Language language) {
  return kSupport[static_cast<std::size_t>(language)];
}

}  // namespace orvane::parsing
