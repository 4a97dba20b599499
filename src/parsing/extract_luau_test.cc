/*
 * Tests what Luau adds to the shared Lua walk: type definitions become struct symbols, open no
 * scope and are not walked inside. The case table calls extract_luau directly on the Luau grammar,
 * while the later tests go through parse_file, where the path has to lead to the same extractor.
 * Two real files cover typed functions and generic types, and the last test guards the grammar
 * names in use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsing/extractors.h"
#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(ExtractLuau, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"type definitions are structs, with or without export",
       "type Point = { x: number }\nexport type Size = {\n  w: number,\n}\n",
       {"struct t.luau::Point [1-1] parent=-", "struct t.luau::Size [2-4] parent=-"},
       {}},
      {"a generic type is named by the whole name field",
       "export type Array<T> = { [number]: T }\n",
       {"struct t.luau::Array<T> [1-1] parent=-"},
       {}},
      {"inside a function: the function's scope and parent; no scope of its own",
       "local function f()\n  type Local = { n: number }\n  g()\nend\n",
       {"function t.luau::f [1-4] parent=-", "struct t.luau::f::Local [2-2] parent=t.luau::f"},
       {"t.luau::f -> g @3"}},
      {"calls inside a type definition are never collected",
       "function f()\n  type T = typeof(make())\nend\n",
       {"function t.luau::f [1-3] parent=-", "struct t.luau::f::T [2-2] parent=t.luau::f"},
       {}},
      {"typed functions keep the Lua rules",
       "local function zip<T>(...: { any }): T\n  return reduce(...)\nend\n"
       "function Stack:push(v: number): ()\n  table.insert(self, v)\nend\n",
       {"function t.luau::zip [1-3] parent=-", "method t.luau::push [4-6] parent=-"},
       {"t.luau::zip -> reduce @2", "t.luau::push -> table.insert @5"}},
  };
  check_extract_cases(tree_sitter_luau(), extract_luau, "t.luau", cases);
}

TEST(ExtractLuau, ParseFileRunsTheExtractor) {
  const ParseResult r =
      parse_file("src/t.luau", "export type P = { x: number }\nlocal function f() g() end\n");
  // ElementsAre compares in order, so symbols must come out in source order, with the type before
  // the function.
  EXPECT_THAT(describe_all(r.symbols),
              ElementsAre("struct src/t.luau::P [1-1] parent=-", "function src/t.luau::f [2-2] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("src/t.luau::f -> g @2"));
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractLuau, RealWorldFiles) {
  // One capture spans both parses, so the single check at the end covers the two files together.
  CapturedWarnings warnings;
  const std::string zip = read_testdata("luau/zip.luau");
  ASSERT_FALSE(zip.empty());
  const ParseResult z = parse_file("out/Array/zip.luau", zip);
  EXPECT_THAT(describe_all(z.symbols),
              testing::Contains("function out/Array/zip.luau::zip [20-45] parent=-"));
  // Only the caller and callee are fixed; the line of the call is left open.
  EXPECT_THAT(describe_all(z.edges),
              testing::Contains(testing::StartsWith("out/Array/zip.luau::zip -> Reduce @")));
  EXPECT_FALSE(z.chunks.empty());

  const std::string types = read_testdata("luau/types.luau");
  ASSERT_FALSE(types.empty());
  const ParseResult t = parse_file("out/Types.luau", types);
  // The full list is matched, so an extra symbol fails the test as surely as a missing one.
  // Generic types appear with their parameters, as in Dictionary<K, V>.
  EXPECT_THAT(describe_all(t.symbols), ElementsAre("struct out/Types.luau::None [8-8] parent=-",
                                                   "struct out/Types.luau::Dictionary<K, V> [9-9] parent=-",
                                                   "struct out/Types.luau::Array<T> [10-10] parent=-",
                                                   "struct out/Types.luau::Set<T> [11-11] parent=-",
                                                   "struct out/Types.luau::Table [12-12] parent=-",
                                                   "struct out/Types.luau::AnyDictionary [14-14] parent=-"));
  EXPECT_THAT(t.edges, IsEmpty());  // calls at file level
  EXPECT_EQ(warnings.take(), "");
}

// type_definition matters most here: without it the walk would go on treating functions correctly
// but record no structs, and calls inside types would turn into edges of the enclosing function.
TEST(ExtractLuau, GrammarHasTheNamesTheExtractorUses) {
  EXPECT_THAT(missing_grammar_names("luau", tree_sitter_luau(),
                                    {"function_declaration", "function_call", "method_index_expression",
                                     "type_definition", "function_definition"},
                                    {"name", "method"}),
              IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
