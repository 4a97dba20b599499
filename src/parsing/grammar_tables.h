// The per-grammar tables of an extractor (its kind sets and field ids), looked up by the grammar a
// tree came from.
//
// Thread safety: the tables of a built-in grammar are built once, in a function-local static, and
// shared by every thread; the tables of any other grammar are cached per thread.
#pragma once

#include <tree_sitter/api.h>

#include <optional>

namespace orvane::parsing {

// The entry point of a built-in grammar (tree_sitter_go and the others in grammars.h).
using GrammarFn = const TSLanguage* (*)();

namespace grammar_tables_detail {

template <class T, GrammarFn Builtin>
const T& builtin_tables() {
  static const T tables(Builtin());
  return tables;
}

}  // namespace grammar_tables_detail

// The tables T (constructible from a const TSLanguage*) built from grammar `g`. For one of the
// built-in grammars `Builtin...` (tried in order) they are built once per process; for any other
// grammar (tests hand extractors trees of other grammars) one is cached per thread and rebuilt
// when the grammar changes.
//
//   const GoGrammar& go_grammar(const TSLanguage* g) { return grammar_tables<GoGrammar, tree_sitter_go>(g); }
template <class T, GrammarFn... Builtin>
const T& grammar_tables(const TSLanguage* g) {
  const T* builtin = nullptr;  // the first built-in grammar equal to g, if any
  ((g == Builtin() && (builtin = &grammar_tables_detail::builtin_tables<T, Builtin>(), true)) || ...);
  if (builtin != nullptr) return *builtin;
  thread_local const TSLanguage* other_language = nullptr;
  thread_local std::optional<T> other;
  if (other_language != g) {
    other.emplace(g);
    other_language = g;
  }
  return *other;
}

}  // namespace orvane::parsing
