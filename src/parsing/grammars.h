// The tree-sitter grammars built into the program (third_party/CMakeLists.txt) and their lookup by
// language.
//
// Thread safety: grammars are immutable static data; every function here may be called from any
// thread.
#pragma once

#include <tree_sitter/api.h>

#include <span>
#include <string_view>

#include "parsing/language.h"

extern "C" {
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_luau(void);
const TSLanguage* tree_sitter_objc(void);
const TSLanguage* tree_sitter_pascal(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_svelte(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_typescript(void);
}

namespace orvane::parsing {

// One built grammar: its short name (as in third_party/CMakeLists.txt) and its entry point.
struct GrammarInfo {
  std::string_view name;
  const TSLanguage* (*entry)(void);
};

// Every built grammar, once each.
std::span<const GrammarInfo> all_grammars();

// The grammar that parses files of `language`, or nullptr where there is none (Liquid, Other).
// Tsx files use the JavaScript grammar; Svelte files the Svelte grammar (script blocks then use
// JavaScript or TypeScript).
const TSLanguage* grammar_for(Language language);

}  // namespace orvane::parsing
