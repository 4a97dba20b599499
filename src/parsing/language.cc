/*
 * Turns a path into a language and a language into its two names. Detection cuts the extension
 * from the last path component and scans a table for it, falling back to Other, while names are
 * read from a table indexed by the enumerator's value. That table and kAllLanguages repeat the
 * order of the enumeration, so a new language has to go in at the same position in each.
 */
#include "parsing/language.h"

#include "base/base.h"

namespace orvane::parsing {

// A forgotten entry still compiles: the last element would then be value 0, which is Python.
const std::array<Language, kLanguageCount> kAllLanguages = {
    Language::Python, Language::JavaScript, Language::TypeScript, Language::Tsx,    Language::Rust,
    Language::Go,     Language::Java,       Language::C,          Language::Cpp,    Language::CSharp,
    Language::Php,    Language::Ruby,       Language::ObjectiveC, Language::Swift,  Language::Kotlin,
    Language::Dart,   Language::Lua,        Language::Luau,       Language::Svelte, Language::Pascal,
    Language::Liquid, Language::Other,
};

namespace {

struct Names {
  std::string_view display;
  std::string_view filter;
};

// Row n holds the names of the enumerator with value n; CSharp, for example, has value 9 and reads
// the tenth row.
constexpr Names kNames[kLanguageCount] = {
    {"Python", "python"},
    {"JavaScript", "javascript"},
    {"TypeScript", "typescript"},
    {"Tsx", "tsx"},
    {"Rust", "rust"},
    {"Go", "go"},
    {"Java", "java"},
    {"C", "c"},
    {"Cpp", "cpp"},
    {"CSharp", "csharp"},
    {"Php", "php"},
    {"Ruby", "ruby"},
    {"ObjectiveC", "objectivec"},
    {"Swift", "swift"},
    {"Kotlin", "kotlin"},
    {"Dart", "dart"},
    {"Lua", "lua"},
    {"Luau", "luau"},
    {"Svelte", "svelte"},
    {"Pascal", "pascal"},
    {"Liquid", "liquid"},
    {"Other", "other"},
};

struct ExtensionEntry {
  std::string_view extension;
  Language language;
};

// Extensions are stored without the dot and compared exactly. None appears twice, so the order of
// rows does not affect the result. A plain "h" counts as C++, even in a C project.
constexpr ExtensionEntry kExtensions[] = {
    {"py", Language::Python},
    {"js", Language::JavaScript},
    {"jsx", Language::JavaScript},
    {"mjs", Language::JavaScript},
    {"cjs", Language::JavaScript},
    {"ts", Language::TypeScript},
    {"tsx", Language::Tsx},
    {"rs", Language::Rust},
    {"go", Language::Go},
    {"java", Language::Java},
    {"c", Language::C},
    {"cc", Language::Cpp},
    {"hh", Language::Cpp},
    {"cpp", Language::Cpp},
    {"cxx", Language::Cpp},
    {"hpp", Language::Cpp},
    {"hxx", Language::Cpp},
    {"h", Language::Cpp},
    {"cs", Language::CSharp},
    {"php", Language::Php},
    {"rb", Language::Ruby},
    {"m", Language::ObjectiveC},
    {"mm", Language::ObjectiveC},
    {"swift", Language::Swift},
    {"kt", Language::Kotlin},
    {"kts", Language::Kotlin},
    {"dart", Language::Dart},
    {"lua", Language::Lua},
    {"luau", Language::Luau},
    {"svelte", Language::Svelte},
    {"pp", Language::Pascal},
    {"pas", Language::Pascal},
    {"dpr", Language::Pascal},
    {"lpr", Language::Pascal},
    {"dpk", Language::Pascal},
    {"liquid", Language::Liquid},
};

}  // namespace

std::string_view language_display(Language language) {
  // The index is not range-checked, so the argument must be a real enumerator.
  return kNames[static_cast<std::size_t>(language)].display;
}

std::string_view language_filter_name(Language language) {
  return kNames[static_cast<std::size_t>(language)].filter;
}

std::string_view path_extension(std::string_view path) {
  // Cutting off the directories first keeps their dots out of the search: "dir.py/Makefile" leaves
  // "Makefile", which has no extension.
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // The result points into the caller's path. For "notes." the dot is at 5 and substr(6) starts
  // exactly at the end, which is allowed and gives an empty view.
  return name.substr(dot + 1);
}

Language detect_language(std::string_view path) {
  const std::string_view ext = path_extension(path);
  if (ext.empty() || !text::is_valid_utf8(ext)) return Language::Other;
  for (const ExtensionEntry& e : kExtensions) {
    if (e.extension == ext) return e.language;
  }
  return Language::Other;
}

}  // namespace orvane::parsing
