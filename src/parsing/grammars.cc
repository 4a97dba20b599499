/*
 * Connects languages to tree-sitter grammars in two separate ways: a constant table pairs each
 * grammar's short name with its entry point, and a switch calls the entry point that belongs to a
 * language. Neither is derived from the other, so a new grammar needs a row in the table and a
 * case in the switch. Nothing here changes at run time.
 */
#include "parsing/grammars.h"

#include <array>

namespace orvane::parsing {

namespace {

// The size must change together with the rows. A row too many fails to compile, but a row too few
// leaves a last element with an empty name and a null entry point.
constexpr std::array<GrammarInfo, 19> kGrammars = {{
    {"c", tree_sitter_c},
    {"cpp", tree_sitter_cpp},
    {"c_sharp", tree_sitter_c_sharp},
    {"dart", tree_sitter_dart},
    {"go", tree_sitter_go},
    {"java", tree_sitter_java},
    {"javascript", tree_sitter_javascript},
    {"kotlin", tree_sitter_kotlin},
    {"lua", tree_sitter_lua},
    {"luau", tree_sitter_luau},
    {"objc", tree_sitter_objc},
    {"pascal", tree_sitter_pascal},
    {"php", tree_sitter_php},
    {"python", tree_sitter_python},
    {"ruby", tree_sitter_ruby},
    {"rust", tree_sitter_rust},
    {"svelte", tree_sitter_svelte},
    {"swift", tree_sitter_swift},
    {"typescript", tree_sitter_typescript},
}};

}  // namespace

// The span views a static array, so callers may keep it.
std::span<const GrammarInfo> all_grammars() { return kGrammars; }

const TSLanguage* grammar_for(Language language) {
  switch (language) {
    case Language::Python:
      return tree_sitter_python();
    case Language::JavaScript:
      return tree_sitter_javascript();
    case Language::TypeScript:
      return tree_sitter_typescript();
    case Language::Tsx:
      return tree_sitter_javascript();
    case Language::Rust:
      return tree_sitter_rust();
    case Language::Go:
      return tree_sitter_go();
    case Language::Java:
      return tree_sitter_java();
    case Language::C:
      return tree_sitter_c();
    case Language::Cpp:
      return tree_sitter_cpp();
    case Language::CSharp:
      return tree_sitter_c_sharp();
    case Language::Php:
      return tree_sitter_php();
    case Language::Ruby:
      return tree_sitter_ruby();
    case Language::ObjectiveC:
      return tree_sitter_objc();
    case Language::Swift:
      return tree_sitter_swift();
    case Language::Kotlin:
      return tree_sitter_kotlin();
    case Language::Dart:
      return tree_sitter_dart();
    case Language::Lua:
      return tree_sitter_lua();
    case Language::Luau:
      return tree_sitter_luau();
    case Language::Svelte:
      return tree_sitter_svelte();
    case Language::Pascal:
      return tree_sitter_pascal();
    case Language::Liquid:
      return nullptr;  // no Liquid grammar is published where we can get one
    case Language::Other:
      return nullptr;
  }
  // Reached only by a value outside the enumeration. Without a default label, compilers can warn
  // when a new enumerator has no case.
  return nullptr;
}

}  // namespace orvane::parsing
