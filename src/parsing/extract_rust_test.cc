/*
 * Feeds short Rust sources, one very deep one and one real file to extract_rust and compares the
 * resulting symbols and edges with expected text. Most checks call the extractor directly through
 * extract or check_extract_cases; the rest go through parse_file, which also yields chunks and
 * includes. A symbol reads as kind, fqn, first and last line and parent (a dash for none), and an
 * edge as caller, callee text and line, with lines counted from 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsing/extractors.h"
#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Binds the Rust grammar and extractor so that a test passes just a path and a text. The Swift
// tests define a function with the same signature in the same outer namespace; the unnamed
// namespace keeps the two apart when both are linked together.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_rust(), extract_rust, file, source);
}

TEST(ExtractRust, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"impl block: its functions are methods, callee is the whole expression",
       "impl Parser {\n    fn parse(&mut self) {\n        self.next();\n    }\n}\n",
       {"impl a.rs::impl_Parser [1-5] parent=-",
        "method a.rs::impl_Parser::parse [2-4] parent=a.rs::impl_Parser"},
       {"a.rs::impl_Parser::parse -> self.next @3"}},
      {"trait impl is named after the type, generic arguments included",
       "impl<T> fmt::Display for Wrapper<T> {\n    fn fmt(&self) {}\n}\n",
       {"impl a.rs::impl_Wrapper<T> [1-3] parent=-",
        "method a.rs::impl_Wrapper<T>::fmt [2-2] parent=a.rs::impl_Wrapper<T>"},
       {}},
      {"module with a function",
       "mod util {\n    pub fn load_all() {}\n}\n",
       {"module a.rs::util [1-3] parent=-", "function a.rs::util::load_all [2-2] parent=a.rs::util"},
       {}},
      {"a module whose name begins with impl makes methods",
       "mod implementation {\n    fn go() {}\n}\n",
       {"module a.rs::implementation [1-3] parent=-",
        "method a.rs::implementation::go [2-2] parent=a.rs::implementation"},
       {}},
      {"a function nested in an impl method is a method too",
       "impl A {\n    fn f() {\n        fn g() { h(); }\n    }\n}\n",
       {"impl a.rs::impl_A [1-5] parent=-", "method a.rs::impl_A::f [2-4] parent=a.rs::impl_A",
        "method a.rs::impl_A::f::g [3-3] parent=a.rs::impl_A::f"},
       {"a.rs::impl_A::f::g -> h @3"}},
      {"a function nested in a function stays a function",
       "fn outer() {\n    fn inner() {}\n}\n",
       {"function a.rs::outer [1-3] parent=-", "function a.rs::outer::inner [2-2] parent=a.rs::outer"},
       {}},
      {"struct fields are not visited",
       "struct Config {\n    a: u32,\n    b: fn() -> u32,\n}\nstruct Unit;\n",
       {"struct a.rs::Config [1-4] parent=-", "struct a.rs::Unit [5-5] parent=-"},
       {}},
      {"trait: default method is a function, signatures are not symbols",
       "trait Shape {\n    fn area(&self) -> f64 { calc() }\n    fn name(&self) -> String;\n}\n",
       {"trait a.rs::Shape [1-4] parent=-", "function a.rs::Shape::area [2-2] parent=a.rs::Shape"},
       {"a.rs::Shape::area -> calc @2"}},
      {"calls inside a macro invocation make no edge",
       "fn main() {\n    println!(\"{}\", compute());\n}\n",
       {"function a.rs::main [1-3] parent=-"},
       {}},
      {"enums, constants and statics yield nothing; top-level calls make no edge",
       "enum Color { Red, Green }\nconst X: u32 = f();\nstatic Y: u32 = g();\n"
       "type T = u8;\nunion U { a: u8 }\n",
       {},
       {}},
      {"callee texts and the order of nested calls",
       "fn f() {\n    let v = Vec::new();\n    run(x.parse());\n"
       "    it.collect::<Vec<_>>();\n    (self.handler)(1);\n}\n",
       {"function a.rs::f [1-6] parent=-"},
       {"a.rs::f -> Vec::new @2", "a.rs::f -> run @3", "a.rs::f -> x.parse @3",
        "a.rs::f -> it.collect::<Vec<_>> @4", "a.rs::f -> (self.handler) @5"}},
      {"chained calls: the outer call first, its receiver call after",
       "fn f() {\n    a().b();\n}\n",
       {"function a.rs::f [1-3] parent=-"},
       {"a.rs::f -> a().b @2", "a.rs::f -> a @2"}},
      {"calls in closures belong to the enclosing function",
       "fn f() {\n    let c = || work();\n    items.map(|x| conv(x));\n}\n",
       {"function a.rs::f [1-4] parent=-"},
       {"a.rs::f -> work @2", "a.rs::f -> items.map @3", "a.rs::f -> conv @3"}},
      {"a call spanning lines takes the line where it starts",
       "fn f() {\n    g(\n        1,\n    );\n}\n",
       {"function a.rs::f [1-5] parent=-"},
       {"a.rs::f -> g @2"}},
      {"one-line function on the first line",
       "fn f() { g() }\n",
       {"function a.rs::f [1-1] parent=-"},
       {"a.rs::f -> g @1"}},
      {"a callee that is not valid UTF-8 reads as empty, and the edge is kept",
       "fn f() {\n    m[\"\xff\"]();\n}\n",
       {"function a.rs::f [1-3] parent=-"},
       {"a.rs::f ->  @2"}},
      {"inherent and trait impls of one type share a name",
       "impl S {}\nimpl Clone for S {}\n",
       {"impl a.rs::impl_S [1-1] parent=-", "impl a.rs::impl_S [2-2] parent=-"},
       {}},
  };
  // The rows are extracted under the path a.rs, which is why each expected fqn starts with it.
  check_extract_cases(tree_sitter_rust(), extract_rust, "a.rs", cases);
}

TEST(ExtractRust, ScopeAndCallRefMatchTheCaller) {
  const Extracted r = extract("src/p.rs", "impl Parser {\n    fn parse(&mut self) { self.next(); }\n}\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  // A symbol's scope lists the names around it and not its own, so the outermost impl has an empty
  // scope and parse has just impl_Parser.
  EXPECT_THAT(r.symbols[0].scope, IsEmpty());
  EXPECT_EQ(r.symbols[0].kind, SymbolKind::Impl);
  EXPECT_EQ(r.symbols[1].scope, std::vector<std::string>{"impl_Parser"});
  EXPECT_EQ(r.symbols[1].parent, std::optional<std::string>("src/p.rs::impl_Parser"));
  ASSERT_EQ(r.edges.size(), 1u);
  // The extra parentheses keep the commas of the braced value from splitting the macro's
  // arguments.
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/p.rs", {"impl_Parser"}, "parse"}));
  // The caller of an edge and the symbol it sits in must build the same fqn, or the edge could not
  // be matched to its definition by name.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractRust, StartsFromTheGivenScopeAndParent) {
  const std::string source = "fn f() { g(); }\n";
  // A TSNode points into its tree, so parsed has to stay alive until extract_rust returns.
  const ParseOutcome parsed = parse_source(tree_sitter_rust(), source);
  ASSERT_EQ(parsed.status, ParseOutcome::Status::kOk);
  std::vector<Symbol> symbols;
  std::vector<RawEdge> edges;
  // Calls the extractor directly because extract takes no scope or parent. At the root f would be
  // a plain function; the scope impl_X makes it a method and puts impl_X into its fqn and the
  // caller's. Scope and parent must describe the same place: a.rs plus impl_X gives a.rs::impl_X.
  extract_rust("a.rs", source, ts_tree_root_node(parsed.tree.get()), {"impl_X"}, std::string("a.rs::impl_X"),
               symbols, edges);
  EXPECT_THAT(describe_all(symbols), ElementsAre("method a.rs::impl_X::f [1-1] parent=a.rs::impl_X"));
  EXPECT_THAT(describe_all(edges), ElementsAre("a.rs::impl_X::f -> g @1"));
}

TEST(ExtractRust, DeeplyNestedInputDoesNotExhaustTheStack) {
  // A walk that used a stack frame per nesting level could overflow at this depth. The nesting
  // itself must add neither symbols nor edges, so f and its one call to g are all that remain.
  const std::size_t depth = 100000;
  const std::string source = "fn f() {\n    let x = " + nested(depth, "g()") + ";\n}\n";
  const Extracted r = extract("deep.rs", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.rs::f [1-3] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.rs::f -> g @2"));
  // Runs the same text through parse_file too, which has more to do than the extractor and must
  // still come back with chunks.
  const ParseResult whole = parse_file("deep.rs", source);
  EXPECT_EQ(whole.symbols.size(), 1u);
  EXPECT_FALSE(whole.chunks.empty());
}

TEST(ExtractRust, ParseFileRunsTheExtractor) {
  // Just a path and a text go in, so the choice of the Rust extractor has to follow from these.
  const ParseResult r = parse_file("src/lib.rs", "mod m {\n    fn f() { g(); }\n}\n");
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("module src/lib.rs::m [1-3] parent=-",
                                                   "function src/lib.rs::m::f [2-2] parent=src/lib.rs::m"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("src/lib.rs::m::f -> g @2"));
  ASSERT_FALSE(r.chunks.empty());
  EXPECT_EQ(r.chunks[0].symbol, "src/lib.rs::m");
  EXPECT_THAT(r.includes, IsEmpty());
}

TEST(ExtractRust, RealWorldFile) {
  // Created before parse_file so that warnings raised during the parse are there for take() at the
  // end.
  CapturedWarnings warnings;
  const std::string source = read_testdata("rust/error_codes_main.rs");
  ASSERT_FALSE(source.empty());
  // The fqns below use the path given here, not the one the test data was read from.
  const ParseResult r = parse_file("src/tools/error_index_generator/main.rs", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // The trailing space in each prefix ends the name, so a longer name such as main_loop would not
  // match, while the line range stays open.
  EXPECT_THAT(symbols, testing::Contains(
                           testing::StartsWith("function src/tools/error_index_generator/main.rs::main ")));
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith(
                           "function src/tools/error_index_generator/main.rs::render_html ")));
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith(
                           "method src/tools/error_index_generator/main.rs::impl_OutputFormat::from ")));
  EXPECT_FALSE(r.edges.empty());
  expect_well_formed(r);
  EXPECT_EQ(warnings.take(), "");
}

TEST(ExtractRust, GrammarHasTheNamesTheExtractorUses) {
  // Names are looked up as strings, so a grammar update that renames one would not fail to
  // compile. The list also holds kinds that rows above expect to yield no symbol, such as
  // enum_item and function_signature_item.
  EXPECT_THAT(missing_grammar_names(
                  "rust", tree_sitter_rust(),
                  {"mod_item", "impl_item", "trait_item", "struct_item", "function_item", "call_expression",
                   "function_signature_item", "macro_invocation", "closure_expression", "enum_item"},
                  {"name", "type", "function"}),
              IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
