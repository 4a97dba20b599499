/*
 * Checks how extract_kotlin names and classifies declarations and which text it takes as the
 * callee of a call. Kotlin uses one node kind for classes, enums and interfaces, so many cases aim
 * at telling them apart. Results are compared as text in walk order, mostly from the extractor
 * alone; the test on real code goes through parse_file and looks for a few known symbols. The last
 * test guards the node kind names that the extractor compares by.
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

// Runs the extractor without parse_file, so chunks play no part in the tests that use it.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_kotlin(), extract_kotlin, file, source);
}

TEST(ExtractKotlin, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"class kinds",
       "enum class E { A }\ninterface I\nfun interface F {\n  fun f()\n}\ndata class D(val x: Int)\n"
       "sealed class S\nannotation class Ann\nobject O\n",
       {"enum a.kt::E [1-1] parent=-", "interface a.kt::I [2-2] parent=-", "interface a.kt::F [3-5] parent=-",
        "method a.kt::F::f [4-4] parent=a.kt::F", "class a.kt::D [6-6] parent=-",
        "class a.kt::S [7-7] parent=-", "class a.kt::Ann [8-8] parent=-", "class a.kt::O [9-9] parent=-"},
       {}},
      {"an annotation whose name contains enum does not make an enum",
       "class W {\n  @Enumerated enum class Color { RED }\n  @EnumSource(value = 1)\n  class T\n}\n",
       {"class a.kt::W [1-5] parent=-", "enum a.kt::W::Color [2-2] parent=a.kt::W",
        "class a.kt::W::T [3-4] parent=a.kt::W"},
       {}},
      {"member, local and extension functions; callee texts",
       "class C {\n  fun m() {\n    this.run()\n    x?.go()\n    Thing()\n    fun local() {}\n  }\n}\n"
       "fun String.ext() {\n  items.forEach { show(it) }\n}\n",
       {"class a.kt::C [1-8] parent=-", "method a.kt::C::m [2-7] parent=a.kt::C",
        "method a.kt::C::m::local [6-6] parent=a.kt::C::m", "function a.kt::ext [9-11] parent=-"},
       {"a.kt::C::m -> this.run @3", "a.kt::C::m -> x?.go @4", "a.kt::C::m -> Thing @5",
        "a.kt::ext -> items.forEach @10", "a.kt::ext -> show @10"}},
      {"chained calls: outer first, whole inner call in its text",
       "fun f() {\n  a.b(1)\n    .c()\n}\n",
       {"function a.kt::f [1-4] parent=-"},
       {"a.kt::f -> a.b(1)\n    .c @2", "a.kt::f -> a.b @2"}},
      {"companion object functions belong to the class",
       "class C {\n  companion object {\n    fun make() = C()\n  }\n}\n",
       {"class a.kt::C [1-5] parent=-", "method a.kt::C::make [3-3] parent=a.kt::C"},
       {"a.kt::C::make -> C @3"}},
      {"top-level property initialiser makes no edge", "val v = top(inner())\n", {}, {}},
      {"property initialiser in a class belongs to the class",
       "class C {\n  val x = compute()\n  init {\n    setup()\n  }\n}\n",
       {"class a.kt::C [1-6] parent=-"},
       {"a.kt::C -> compute @2", "a.kt::C -> setup @4"}},
      {"overloads yield one symbol each",
       "object O {\n  fun p(a: Int) {}\n  fun p(a: String) {}\n}\n",
       {"class a.kt::O [1-4] parent=-", "method a.kt::O::p [2-2] parent=a.kt::O",
        "method a.kt::O::p [3-3] parent=a.kt::O"},
       {}},
  };
  // All cases run under the path a.kt, the prefix of the expected fqns.
  check_extract_cases(tree_sitter_kotlin(), extract_kotlin, "a.kt", cases);
}

// An edge stores its caller as file, scope and name, and these must give the same fqn as the
// symbol of the enclosing function.
TEST(ExtractKotlin, CallRefNamesTheEnclosingDeclaration) {
  const Extracted r = extract("Store.kt", "class Store {\n  fun save() {\n    w()\n  }\n}\n");
  // Guards the index 1 used below; the class comes first, then its method.
  ASSERT_EQ(r.symbols.size(), 2u);
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"Store.kt", {"Store"}, "save"}));
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractKotlin, DeeplyNestedInputDoesNotExhaustTheStack) {
  // Deep enough that a walk recursing once per level would need 100000 stack frames.
  const std::size_t depth = 100000;
  const std::string source = "fun f() {\n  val x = " + nested(depth, "g()") + "\n}\n";
  const Extracted r = extract("deep.kt", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.kt::f [1-3] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.kt::f -> g @2"));
}

TEST(ExtractKotlin, RealWorldFile) {
  const std::string source = read_testdata("kotlin/ModuleHolder.kt");
  // Stops here if no text was read, instead of failing later on symbols that could not be there.
  ASSERT_FALSE(source.empty());
  const ParseResult r = parse_file("android/ModuleHolder.kt", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // Prefix match up to the space after the name, so line numbers are left open but a longer name
  // does not pass.
  EXPECT_THAT(symbols,
              testing::Contains(testing::StartsWith("class android/ModuleHolder.kt::ModuleHolder ")));
  EXPECT_THAT(symbols, testing::Contains(
                           testing::StartsWith("method android/ModuleHolder.kt::ModuleHolder::callSync ")));
  // No particular edge is required, just that real code yields some calls and chunks.
  EXPECT_FALSE(r.edges.empty());
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractKotlin, GrammarHasTheNamesTheExtractorUses) {
  // companion_object is not matched by the extractor but is walked through, which the companion
  // case relies on. The field list is empty because names and callees are found among the direct
  // children, not through fields.
  EXPECT_THAT(missing_grammar_names(
                  "kotlin", tree_sitter_kotlin(),
                  {"class_declaration", "object_declaration", "function_declaration", "call_expression",
                   "identifier", "modifiers", "class_modifier", "companion_object"},
                  {}),
              testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
