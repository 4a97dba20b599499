/*
 * Checks what extract_java records and, as much, what it leaves out: enums, records, annotation
 * types, lambdas and object creation are walked without becoming symbols or calls. Expected
 * results are written as text in walk order, with a definition before its members and an outer
 * call before the calls inside it. The table and the nesting test drive the extractor directly,
 * while the tests based on parse_file add chunks, includes and warnings. The last test ties the
 * node kind names to the grammar.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base.h"
#include "parsing/extractors.h"
#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Fixes grammar and extractor, so a test passes just a path and a source; the path becomes the
// first part of the fqns.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_java(), extract_java, file, source);
}

TEST(ExtractJava, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"class with constructor and method; callee is the bare method name",
       "class Foo {\n  Foo() {}\n  void run() {\n    System.out.println(x);\n  }\n}\n",
       {"class A.java::Foo [1-6] parent=-", "method A.java::Foo::Foo [2-2] parent=A.java::Foo",
        "method A.java::Foo::run [3-5] parent=A.java::Foo"},
       {"A.java::Foo::run -> println @4"}},
      {"interface with an abstract method",
       "interface Repo {\n  Item find(long id);\n}\n",
       {"interface A.java::Repo [1-3] parent=-", "method A.java::Repo::find [2-2] parent=A.java::Repo"},
       {}},
      {"top-level enum: only its methods, at the enclosing scope",
       "enum Color {\n  RED;\n  String label() {\n    return name().toLowerCase();\n  }\n}\n",
       {"method A.java::label [3-5] parent=-"},
       {"A.java::label -> toLowerCase @4", "A.java::label -> name @4"}},
      {"enum and record inside a class take the class's scope",
       "class C {\n  enum E { A; void e() {} }\n  record R(int x) { int twice() { return 2 * x; } }\n}\n",
       {"class A.java::C [1-4] parent=-", "method A.java::C::e [2-2] parent=A.java::C",
        "method A.java::C::twice [3-3] parent=A.java::C"},
       {}},
      {"nested class",
       "class Outer {\n  static class Inner {\n    void m() { this.save(); }\n  }\n}\n",
       {"class A.java::Outer [1-5] parent=-", "class A.java::Outer::Inner [2-4] parent=A.java::Outer",
        "method A.java::Outer::Inner::m [3-3] parent=A.java::Outer::Inner"},
       {"A.java::Outer::Inner::m -> save @3"}},
      {"anonymous class methods take the scope of the code creating them",
       "class C {\n  void start() {\n    new Thread(new Runnable() {\n"
       "      public void run() { work(); }\n    });\n  }\n}\n",
       {"class A.java::C [1-7] parent=-", "method A.java::C::start [2-6] parent=A.java::C",
        "method A.java::C::start::run [4-4] parent=A.java::C::start"},
       {"A.java::C::start::run -> work @4"}},
      {"lambda calls belong to the method; object creation is no call",
       "class C {\n  void f() {\n    items.forEach(i -> handle(i));\n"
       "    Object o = new Builder(make());\n  }\n}\n",
       {"class A.java::C [1-6] parent=-", "method A.java::C::f [2-5] parent=A.java::C"},
       {"A.java::C::f -> forEach @3", "A.java::C::f -> handle @3", "A.java::C::f -> make @4"}},
      {"calls in field initialisers belong to the class",
       "class C {\n  int x = compute();\n}\n",
       {"class A.java::C [1-3] parent=-"},
       {"A.java::C -> compute @2"}},
      {"annotation types and their elements are not recorded",
       "@interface Marker {\n  String value();\n}\n",
       {},
       {}},
      {"overloads give two symbols with one fqn",
       "class C {\n  void f() {}\n  void f(int a) {}\n}\n",
       {"class A.java::C [1-4] parent=-", "method A.java::C::f [2-2] parent=A.java::C",
        "method A.java::C::f [3-3] parent=A.java::C"},
       {}},
      {"a chained call spanning lines: each edge at its own start line",
       "class C {\n  void f() {\n    builder\n        .a()\n        .b();\n  }\n}\n",
       {"class A.java::C [1-7] parent=-", "method A.java::C::f [2-6] parent=A.java::C"},
       {"A.java::C::f -> b @3", "A.java::C::f -> a @3"}},
  };
  // Compares symbols and edges for the whole table under the path A.java, the prefix of the
  // expected fqns.
  check_extract_cases(tree_sitter_java(), extract_java, "A.java", cases);
}

// Looks at the fields behind the text form: the scope holds the enclosing names without the file,
// and the edge's caller repeats the method's scope and name.
TEST(ExtractJava, ScopeAndCallRefMatchTheCaller) {
  const Extracted r = extract("src/Store.java", "class Store {\n  void save() { write(); }\n}\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  // Index 1 is the method, because the class is defined before the walk enters its body.
  EXPECT_EQ(r.symbols[1].scope, std::vector<std::string>{"Store"});
  EXPECT_EQ(r.symbols[1].kind, SymbolKind::Method);
  ASSERT_EQ(r.edges.size(), 1u);
  // The CallRef parts are file, scope and name; the next check joins them into the fqn of save.
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/Store.java", {"Store"}, "save"}));
  EXPECT_EQ(symbol_fqn(r.edges[0].from), "src/Store.java::Store::save");
}

TEST(ExtractJava, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 100000;
  const std::string source = "class C {\n  void f() {\n    int x = " + nested(depth, "g()") + ";\n  }\n}\n";
  // The nesting holds a single g(), so one edge must come out however deep it lies.
  const Extracted r = extract("Deep.java", source);
  EXPECT_EQ(r.symbols.size(), 2u);
  EXPECT_THAT(describe_all(r.edges), ElementsAre("Deep.java::C::f -> g @3"));
  // Goes through parse_file as well, which has to build chunks from the same deep source.
  const ParseResult whole = parse_file("Deep.java", source);
  EXPECT_EQ(whole.symbols.size(), 2u);
  EXPECT_FALSE(whole.chunks.empty());
}

TEST(ExtractJava, ParseFileRunsTheExtractor) {
  const ParseResult r = parse_file("src/App.java", "class App {\n  void run() { go(); }\n}\n");
  EXPECT_THAT(describe_all(r.symbols),
              ElementsAre("class src/App.java::App [1-3] parent=-",
                          "method src/App.java::App::run [2-2] parent=src/App.java::App"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("src/App.java::App::run -> go @2"));
  ASSERT_FALSE(r.chunks.empty());
  // A chunk carries the fqn of a symbol; here the first one belongs to the class, not to the
  // method inside it.
  EXPECT_EQ(r.chunks[0].symbol, "src/App.java::App");
  EXPECT_THAT(r.includes, IsEmpty());
}

TEST(ExtractJava, RealWorldFile) {
  // Must exist before the parse, or a warning raised during it would escape the check at the end.
  CapturedWarnings warnings;
  const std::string source = read_testdata("java/ConfigXmlParser.java");
  ASSERT_FALSE(source.empty());
  // Shared by the parse and the expected texts, so the fqns agree by construction and just names
  // and lines are under test.
  const std::string path = "framework/src/org/apache/cordova/ConfigXmlParser.java";
  const ParseResult r = parse_file(path, source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // The range is left open after the start line: class at 31, handleStartTag at 136.
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith("class " + path + "::ConfigXmlParser [31-")));
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith("method " + path +
                                                             "::ConfigXmlParser::handleStartTag [136-")));
  EXPECT_THAT(describe_all(r.edges),
              testing::Contains(path + "::ConfigXmlParser::handleStartTag -> equals @138"));
  expect_well_formed(r);
  EXPECT_EQ(warnings.take(), "");
}

TEST(ExtractJava, GrammarHasTheNamesTheExtractorUses) {
  // The first five kinds are the ones the extractor matches. The others fall into its default
  // branch and are walked through; they are listed because the table relies on the grammar having
  // them.
  EXPECT_THAT(missing_grammar_names(
                  "java", tree_sitter_java(),
                  {"class_declaration", "interface_declaration", "method_declaration",
                   "constructor_declaration", "method_invocation", "enum_declaration", "record_declaration",
                   "annotation_type_declaration", "object_creation_expression", "lambda_expression"},
                  {"name"}),
              IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
