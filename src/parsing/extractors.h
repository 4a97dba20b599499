// The language extractors: each walks one file's syntax tree and appends the symbols it defines and
// the calls made inside them (see walk.h for the shared walk, symbols.h for the records).
//
// Every extractor has the same arguments and no result: the file path, the whole source text, the
// node to visit (parse_file passes the root), the scope (names of the enclosing definitions,
// outermost first; empty at the root), the parent (fqn of the innermost enclosing definition;
// absent at the root), and the two lists to append to. Extractors never fail and never log.
//
// Thread safety: pure over their arguments; many files are extracted at once on the parsing pool.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/parse_result.h"
#include "parsing/symbols.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {

using ExtractFn = void (*)(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                           const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges);

// A language that owns its whole file (C and C++: includes and their own warnings). `deadline`
// bounds its parse (ts_handles.h); past it the file gets line chunks only and one warning
// (warn_over_budget).
using ParseWholeFn = ParseResult (*)(std::string_view path, std::string_view source,
                                     const TSLanguage* grammar, ParseDeadline deadline);

#define ORVANE_DECLARE_EXTRACTOR(fn)                                                       \
  void fn(std::string_view file, std::string_view source, TSNode node, const Scope& scope, \
          const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges)

ORVANE_DECLARE_EXTRACTOR(extract_python);  // extract_python.cc
ORVANE_DECLARE_EXTRACTOR(extract_js_ts);   // extract_js_ts.cc (JavaScript, TypeScript, Tsx, Svelte)
ORVANE_DECLARE_EXTRACTOR(extract_rust);    // extract_rust.cc
ORVANE_DECLARE_EXTRACTOR(extract_go);      // extract_go.cc
ORVANE_DECLARE_EXTRACTOR(extract_java);    // extract_java.cc
ORVANE_DECLARE_EXTRACTOR(extract_csharp);  // extract_csharp.cc
ORVANE_DECLARE_EXTRACTOR(extract_objc);    // extract_objc.cc
ORVANE_DECLARE_EXTRACTOR(extract_php);     // extract_php.cc
ORVANE_DECLARE_EXTRACTOR(extract_ruby);    // extract_ruby.cc
ORVANE_DECLARE_EXTRACTOR(extract_swift);   // extract_swift.cc
ORVANE_DECLARE_EXTRACTOR(extract_kotlin);  // extract_kotlin.cc
ORVANE_DECLARE_EXTRACTOR(extract_dart);    // extract_dart.cc
ORVANE_DECLARE_EXTRACTOR(extract_pascal);  // extract_pascal.cc
ORVANE_DECLARE_EXTRACTOR(extract_lua);     // extract_lua.cc
ORVANE_DECLARE_EXTRACTOR(extract_luau);    // extract_luau.cc
ORVANE_DECLARE_EXTRACTOR(extract_liquid);  // extract_liquid.cc

// C and C++ (extract_c_cpp.cc): the whole-file path with the include map.
ParseResult parse_c_cpp(std::string_view path, std::string_view source, const TSLanguage* grammar,
                        ParseDeadline deadline = std::nullopt);

}  // namespace orvane::parsing
