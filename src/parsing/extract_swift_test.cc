/*
 * Checks extract_swift on short sources, a deeply nested one and a real file, comparing symbols
 * and edges in the text form of describe_all. Direct extraction covers the naming, kind and call
 * rules, and parse_file covers the real file together with its chunks. Where the Rust tests tie
 * methods to an enclosing impl name, extract_swift makes a function a method as soon as its scope
 * is not empty.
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

// Runs the extractor alone, without the chunks that parse_file adds, and gives back its symbols
// and edges as records.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_swift(), extract_swift, file, source);
}

// `try!`, `try?` and the other operators that a suppressing symbol may claim run the scanner's
// suppressor loop over every token kind (a shift by up to 32 bits, which must be 64-bit wide).
TEST(ExtractSwift, TryOperatorsParse) {
  const Extracted r = extract("t.swift",
                              "func f() {\n  let a = try! g()\n  let b = try? h()\n  let c = x != y\n"
                              "  if !ok { k() }\n}\n");
  EXPECT_THAT(describe_all(r.symbols), testing::ElementsAre("function t.swift::f [1-6] parent=-"));
  EXPECT_THAT(describe_all(r.edges),
              testing::ElementsAre("t.swift::f -> g @2", "t.swift::f -> h @3", "t.swift::f -> k @5"));
}

// The nested row shows the method rule: local inside m has a non-empty scope and so is a method,
// as it would be inside a top-level function.
TEST(ExtractSwift, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"type kinds by keyword",
       "struct S {}\nenum E { case a }\nindirect enum R { case b }\nclass C {}\nactor A {}\n"
       "protocol P {\n  func req()\n}\n",
       {"struct a.swift::S [1-1] parent=-", "enum a.swift::E [2-2] parent=-",
        "enum a.swift::R [3-3] parent=-", "class a.swift::C [4-4] parent=-",
        "class a.swift::A [5-5] parent=-", "interface a.swift::P [6-8] parent=-"},
       {}},
      {"methods and initialisers inside a type",
       "struct S {\n  init() {}\n  init?(x: Int) { setup() }\n  func run() { self.go() }\n}\n",
       {"struct a.swift::S [1-5] parent=-", "method a.swift::S::init [2-2] parent=a.swift::S",
        "method a.swift::S::init [3-3] parent=a.swift::S", "method a.swift::S::run [4-4] parent=a.swift::S"},
       {"a.swift::S::init -> setup @3", "a.swift::S::run -> self.go @4"}},
      {"callee texts: plain, initialiser, optional chain, trailing closure",
       "func f() {\n  g()\n  Point(x: 1)\n  delegate?.done()\n  items.map { $0 }\n}\n",
       {"function a.swift::f [1-6] parent=-"},
       {"a.swift::f -> g @2", "a.swift::f -> Point @3", "a.swift::f -> delegate?.done @4",
        "a.swift::f -> items.map @5"}},
      {"chained calls: outer first, whole inner call in its text",
       "func f() {\n  a.b(1)\n    .c()\n}\n",
       {"function a.swift::f [1-4] parent=-"},
       {"a.swift::f -> a.b(1)\n    .c @2", "a.swift::f -> a.b @2"}},
      {"nested type and nested function",
       "class Outer {\n  struct Inner {\n    func m() {\n      func local() {}\n    }\n  }\n}\n",
       {"class a.swift::Outer [1-7] parent=-", "struct a.swift::Outer::Inner [2-6] parent=a.swift::Outer",
        "method a.swift::Outer::Inner::m [3-5] parent=a.swift::Outer::Inner",
        "method a.swift::Outer::Inner::m::local [4-4] parent=a.swift::Outer::Inner::m"},
       {}},
      {"operator function is named by its operator",
       "struct V {\n  static func + (a: V, b: V) -> V { make() }\n}\n",
       {"struct a.swift::V [1-3] parent=-", "method a.swift::V::+ [2-2] parent=a.swift::V"},
       {"a.swift::V::+ -> make @2"}},
      {"extension is named by the extended type",
       "extension Foo.Bar: P {\n  func m() { run() }\n}\nextension Array where Element: P {}\n",
       {"extension a.swift::Foo.Bar [1-3] parent=-",
        "method a.swift::Foo.Bar::m [2-2] parent=a.swift::Foo.Bar",
        "extension a.swift::Array [4-4] parent=-"},
       {"a.swift::Foo.Bar::m -> run @2"}},
      {"top-level code makes no edge", "let x = compute(other())\nprint(x)\n", {}, {}},
      {"closures, computed properties and deinit belong to the enclosing type",
       "class C {\n  var v: Int { calc() }\n  deinit { stop() }\n  let h = { go() }\n}\n",
       {"class a.swift::C [1-5] parent=-"},
       {"a.swift::C -> calc @2", "a.swift::C -> stop @3", "a.swift::C -> go @4"}},
  };
  check_extract_cases(tree_sitter_swift(), extract_swift, "a.swift", cases);
}

TEST(ExtractSwift, CallRefNamesTheEnclosingDeclaration) {
  const Extracted r = extract("Store.swift", "class Store {\n  func save() { w() }\n}\n");
  // A wrong count stops the test here, since the lines below index into both lists.
  ASSERT_EQ(r.symbols.size(), 2u);
  ASSERT_EQ(r.edges.size(), 1u);
  // The caller is split into path, enclosing names and own name, so save is not part of the scope.
  EXPECT_EQ(r.edges[0].from, (CallRef{"Store.swift", {"Store"}, "save"}));
  // Both sides must build Store.swift::Store::save, so that the edge leads back to its symbol.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractSwift, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 100000;
  const std::string source = "func f() {\n  let x = " + nested(depth, "g()") + "\n}\n";
  const Extracted r = extract("deep.swift", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.swift::f [1-3] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.swift::f -> g @2"));
}

TEST(ExtractSwift, RealWorldFile) {
  const std::string source = read_testdata("swift/DynamicArrayType.swift");
  ASSERT_FALSE(source.empty());
  // The symbols are named after this path, not after the one the file was read from.
  const ParseResult r = parse_file("ios/DynamicArrayType.swift", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // The struct keyword among the declaration's direct children gives this kind; without it
  // type_head would leave the type a class.
  EXPECT_THAT(symbols,
              testing::Contains(testing::StartsWith("struct ios/DynamicArrayType.swift::DynamicArrayType ")));
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith(
                           "method ios/DynamicArrayType.swift::DynamicArrayType::castToJS ")));
  EXPECT_FALSE(r.edges.empty());
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractSwift, GrammarHasTheNamesTheExtractorUses) {
  // All kinds but the last, and the field, are names extract_swift looks up.
  // protocol_function_declaration is listed because the req row relies on the grammar keeping it
  // apart from function_declaration; under that kind req would become a symbol.
  EXPECT_THAT(missing_grammar_names("swift", tree_sitter_swift(),
                                    {"class_declaration", "protocol_declaration", "function_declaration",
                                     "init_declaration", "call_expression", "type_identifier",
                                     "simple_identifier", "user_type", "protocol_function_declaration"},
                                    {"name"}),
              testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
