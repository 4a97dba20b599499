/*
 * Checks the symbols and call edges taken from Dart source, mostly by running extract_dart
 * directly on a parsed tree, with one real file going through parse_file instead. The table
 * concentrates on what is peculiar to this grammar: a signature and its body are sibling nodes
 * that must become one symbol, and a call is recognised by what follows an identifier. The
 * remaining tests cover caller references, very deep nesting and the node names the rules depend
 * on.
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

// Binds the Dart grammar and extractor, so the tests using it look at extraction alone, without
// the other results of parse_file such as chunks.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_dart(), extract_dart, file, source);
}

// Rows hold a title, a source, the expected symbols and the expected edges. Calls outside any
// symbol leave no edge, which is why the top-level initialiser row is empty on both sides.
TEST(ExtractDart, SymbolAndEdgeRules) {
  // In a.b(1) the node after a is the selector .b, which holds no argument list, so a is not
  // called; the argument list then follows a selector rather than an identifier, so b gives no
  // edge either. In p()() only the first argument list directly follows the identifier p, hence a
  // single edge. Getters, setters and constructors open no scope of their own, so calc() in the
  // getter is credited to class C.
  const ExtractCase cases[] = {
      {"top-level function: symbol spans signature and body, calls inside it",
       "void main() {\n  run();\n}\n",
       {"function a.dart::main [1-3] parent=-"},
       {"a.dart::main -> run @2"}},
      {"top-level initialiser call makes no edge", "var t = top(inner());\n", {}, {}},
      {"class with methods; calls of plain names",
       "class A extends B {\n  void m() {\n    go(1);\n  }\n  static int s() => make(2);\n}\n",
       {"class a.dart::A [1-6] parent=-", "method a.dart::A::m [2-4] parent=a.dart::A",
        "method a.dart::A::s [5-5] parent=a.dart::A"},
       {"a.dart::A::m -> go @3", "a.dart::A::s -> make @5"}},
      {"member access is no call of the receiver; member calls make no edge",
       "void f() {\n  a.b(1);\n  x = y.z;\n  o?.g();\n  list..add(1);\n}\n",
       {"function a.dart::f [1-6] parent=-"},
       {}},
      {"getters, setters and constructors record nothing; their calls belong to the class",
       "class C {\n  C() { init(); }\n  int get g => calc();\n  set s(int v) { store(v); }\n}\n",
       {"class a.dart::C [1-5] parent=-"},
       {"a.dart::C -> init @2", "a.dart::C -> calc @3", "a.dart::C -> store @4"}},
      {"mixin is a class, enum an enum",
       "mixin M {\n  void mm() {}\n}\nenum E { a, b }\n",
       {"class a.dart::M [1-3] parent=-", "method a.dart::M::mm [2-2] parent=a.dart::M",
        "enum a.dart::E [4-4] parent=-"},
       {}},
      {"extension opens no scope: its members are top-level",
       "extension X on String {\n  void e() {\n    f();\n  }\n}\n",
       {"function a.dart::e [2-4] parent=-"},
       {"a.dart::e -> f @3"}},
      {"local functions and closures belong to the enclosing function",
       "void outer() {\n  void local() { q(); }\n  items.forEach((i) { show(i); });\n}\n",
       {"function a.dart::outer [1-4] parent=-"},
       {"a.dart::outer -> q @2", "a.dart::outer -> show @3"}},
      {"abstract method without a body records nothing",
       "abstract class S {\n  void draw();\n}\n",
       {"class a.dart::S [1-3] parent=-"},
       {}},
      {"calls in arguments follow the outer call; a call of a call result",
       "void f() {\n  a(b(), c());\n  p()();\n}\n",
       {"function a.dart::f [1-4] parent=-"},
       {"a.dart::f -> a @2", "a.dart::f -> b @2", "a.dart::f -> c @2", "a.dart::f -> p @3"}},
  };
  check_extract_cases(tree_sitter_dart(), extract_dart, "a.dart", cases);
}

TEST(ExtractDart, CallRefNamesTheEnclosingDeclaration) {
  const Extracted r = extract("lib/store.dart", "class Store {\n  void save() {\n    w();\n  }\n}\n");
  // ASSERT rather than EXPECT, because the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(r.symbols.size(), 2u);
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"lib/store.dart", {"Store"}, "save"}));
  // Symbol 1 is save, since Store is recorded before its members are walked; both sides must build
  // the same qualified name for an edge to find its symbol.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractDart, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 100000;
  const std::string source = "void f() {\n  var x = " + nested(depth, "g()") + ";\n}\n";
  const Extracted r = extract("deep.dart", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.dart::f [1-3] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.dart::f -> g @2"));
}

TEST(ExtractDart, RealWorldFile) {
  const std::string source = read_testdata("dart/tester.dart");
  ASSERT_FALSE(source.empty());
  const ParseResult r = parse_file("tool/tester.dart", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // The space after the name ends the match there, so a function whose name merely begins with
  // main would not satisfy it, while the line range stays unchecked.
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith("function tool/tester.dart::main ")));
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith("function tool/tester.dart::runTreeSitter ")));
  EXPECT_THAT(describe_all(r.edges), testing::Contains("tool/tester.dart::main -> print @21"));
  EXPECT_FALSE(r.chunks.empty());
}

// Extension and local function declarations are listed although no rule matches them: the table
// expects an extension to open no scope and a local function to give no symbol, and both rows rely
// on the grammar having these constructs.
TEST(ExtractDart, GrammarHasTheNamesTheExtractorUses) {
  // The kinds this grammar writes; the rules' own names that it lacks (class_declaration,
  // function_declaration, method_declaration) are matched through them.
  EXPECT_THAT(
      missing_grammar_names(
          "dart", tree_sitter_dart(),
          {"class_definition", "mixin_declaration", "enum_declaration", "function_signature",
           "method_signature", "function_body", "identifier", "selector", "unconditional_assignable_selector",
           "arguments", "argument_part", "program", "extension_declaration", "local_function_declaration"},
          {"name"}),
      testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
