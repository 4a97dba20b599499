/*
 * Runs JavaScript, TypeScript and TSX sources through parse_file and compares symbols and edges as
 * text. The extractor is not called directly: the path of each case decides which grammar parses
 * it, so that choice is tested along with the extraction rules. Many cases expect empty lists,
 * because arrow functions, function expressions and methods are not symbols, and a call outside a
 * recorded definition gives no edge. The closing test checks node kind names in both grammars that
 * the extractor works with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAreArray;

// Unlike a table with one fixed path, this one has a path per case, since the extension picks the
// grammar: a.ts is read as TypeScript, while App.tsx goes to the JavaScript grammar.
struct JsTsCase {
  std::string_view name;
  std::string_view path;
  std::string_view source;
  // Expected texts in walk order; an empty list means that nothing may be found.
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

TEST(ExtractJsTs, SymbolAndEdgeRules) {
  const JsTsCase cases[] = {
      {"method call is made from the class",
       "a.js",
       "class A {\n  m() {\n    foo();\n  }\n}\n",
       {"class a.js::A [1-5] parent=-"},
       {"a.js::A -> foo @3"}},
      {"nested function declaration is a method",
       "a.js",
       "function outer() {\n  function inner() {\n    bar();\n  }\n}\n",
       {"function a.js::outer [1-5] parent=-", "method a.js::outer::inner [2-4] parent=a.js::outer"},
       {"a.js::outer::inner -> bar @3"}},
      {"anonymous class expression",
       "a.js",
       "const K = class {\n  m() { x(); }\n};\n",
       {"class a.js::<anonymous> [1-3] parent=-"},
       {"a.js::<anonymous> -> x @2"}},
      {"named class expression",
       "a.js",
       "const K = class Named {};\n",
       {"class a.js::Named [1-1] parent=-"},
       {}},
      {"top-level arrow function: nothing", "a.js", "const f = () => { g(); };\n", {}, {}},
      {"function expression: nothing", "a.js", "const f = function () { g(); };\n", {}, {}},
      {"member callee texts",
       "a.js",
       "function f() {\n  console.log(x);\n  this.save();\n}\n",
       {"function a.js::f [1-4] parent=-"},
       {"a.js::f -> console.log @2", "a.js::f -> this.save @3"}},
      {"new is not a call, its arguments are searched",
       "a.js",
       "function f() {\n  new Thing(make());\n}\n",
       {"function a.js::f [1-3] parent=-"},
       {"a.js::f -> make @2"}},
      {"generator function declaration: no symbol", "a.js", "function* gen() { step(); }\n", {}, {}},
      {"export default anonymous function is an expression",
       "a.mjs",
       "export default function () { run(); }\n",
       {},
       {}},
      {"export default anonymous class",
       "a.mjs",
       "export default class {\n  m() { run(); }\n}\n",
       {"class a.mjs::<anonymous> [1-3] parent=-"},
       {"a.mjs::<anonymous> -> run @2"}},
      {"typescript interface, enum and types are walked through",
       "a.ts",
       "interface I { m(): void }\nenum E { A }\ntype T = string;\n"
       "function f(x: number): void { g<T>(x); }\n",
       {"function a.ts::f [4-4] parent=-"},
       {"a.ts::f -> g @4"}},
      {"typescript abstract class: no symbol, no edge",
       "a.ts",
       "abstract class B {\n  m() { h(); }\n}\n",
       {},
       {}},
      {"typescript class",
       "a.ts",
       "class S {\n  save(): void { this.w(); }\n}\n",
       {"class a.ts::S [1-3] parent=-"},
       {"a.ts::S -> this.w @2"}},
      {"tsx uses the javascript grammar",
       "App.tsx",
       "function App() {\n  return <div onClick={() => go()} />;\n}\n",
       {"function App.tsx::App [1-3] parent=-"},
       {"App.tsx::App -> go @2"}},
      {"callee spanning lines",
       "a.js",
       "function f() {\n  a\n    .b();\n}\n",
       {"function a.js::f [1-4] parent=-"},
       {"a.js::f -> a\n    .b @2"}},
  };
  for (const JsTsCase& c : cases) {
    // Names the failing case in the output, since the two checks below share their lines among all
    // cases.
    SCOPED_TRACE(std::string(c.name));
    const ParseResult r = parse_file(c.path, c.source);
    // Order and count must match too, so a symbol too many fails the case just as an absent one
    // does.
    EXPECT_THAT(describe_all(r.symbols), ElementsAreArray(c.symbols));
    EXPECT_THAT(describe_all(r.edges), ElementsAreArray(c.edges));
  }
}

TEST(ExtractJsTs, TypeScriptSyntaxInTsxGivesErrorNodesNotAFailure) {
  // The type annotations are not JavaScript, the grammar used for .tsx, so the parser leaves error
  // nodes in the tree. The test asks just for chunks and makes no promise about symbols or edges.
  const ParseResult r = parse_file("App.tsx", "function f(x: number): number {\n  return g(x);\n}\n");
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractJsTs, GrammarsHaveTheNamesTheExtractorUses) {
  // Shared by both grammar checks below. The first four kinds are matched by the extractor; the
  // other four are walked through, and the table depends on that.
  const std::initializer_list<std::string_view> kinds = {
      "class_declaration",   "class",          "function_declaration", "call_expression", "method_definition",
      "function_expression", "arrow_function", "new_expression"};
  EXPECT_THAT(missing_grammar_names("javascript", tree_sitter_javascript(), kinds, {"name", "function"}),
              testing::IsEmpty());
  // The extractor looks up its kinds and fields per grammar, so names found in the JavaScript one
  // say nothing about this one.
  EXPECT_THAT(missing_grammar_names("typescript", tree_sitter_typescript(), kinds, {"name", "function"}),
              testing::IsEmpty());
  // Kinds asked of the TypeScript grammar alone; the extractor reads no field of theirs, so the
  // field list is empty.
  EXPECT_THAT(missing_grammar_names("typescript", tree_sitter_typescript(),
                                    {"interface_declaration", "abstract_class_declaration",
                                     "enum_declaration", "type_alias_declaration"},
                                    {}),
              testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
