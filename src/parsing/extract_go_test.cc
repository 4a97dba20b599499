/*
 * Checks what Go source turns into: symbols for functions, methods and types, and edges for the
 * calls made inside functions and methods. A table of small sources covers the rules one by one,
 * and separate tests look at raw fields, very deep nesting and a file of real code. Results are
 * mostly compared as text: a symbol shows kind, fqn, line range and parent, an edge shows caller,
 * callee and line. Some tests run the extractor alone, others go through parse_file, which also
 * yields chunks and includes.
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

// Runs the extractor alone with the Go grammar, so a failure here does not involve the chunking or
// path handling of parse_file.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_go(), extract_go, file, source);
}

TEST(ExtractGo, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"a grouped type declaration: one struct per type_spec, with its own lines",
       "package p\n\ntype (\n\tA struct{}\n\tB interface {\n\t\tM()\n\t}\n)\n",
       {"struct a.go::A [4-4] parent=-", "struct a.go::B [5-7] parent=-"},
       {}},
      {"every declared type is a struct; aliases are not symbols",
       "package p\n\ntype ID int\ntype Fn func() error\ntype Alias = string\n"
       "type List[T any] []T\n",
       {"struct a.go::ID [3-3] parent=-", "struct a.go::Fn [4-4] parent=-",
        "struct a.go::List [6-6] parent=-"},
       {}},
      {"a method: receiver not in the scope, callee is the whole selector",
       "package p\n\nfunc (f *File) Close() error {\n\treturn f.w.Flush()\n}\n",
       {"method a.go::Close [3-5] parent=-"},
       {"a.go::Close -> f.w.Flush @4"}},
      {"same method name on two receivers gives one fqn twice",
       "package p\n\nfunc (a A) String() string { return \"a\" }\n"
       "func (b B) String() string { return \"b\" }\n",
       {"method a.go::String [3-3] parent=-", "method a.go::String [4-4] parent=-"},
       {}},
      {"calls in a function literal belong to the enclosing function",
       "package p\n\nfunc main() {\n\tgo func() {\n\t\twork()\n\t}()\n}\n",
       {"function a.go::main [3-7] parent=-"},
       {"a.go::main -> func() {\n\t\twork()\n\t} @4", "a.go::main -> work @5"}},
      {"callee texts and the order of nested calls; []byte(s) parses as a conversion, not a call",
       "package p\n\nfunc f() {\n\tfmt.Println(strconv.Itoa(n))\n\ts.handle(r)\n"
       "\tb := []byte(s)\n\tx := New[int]()\n}\n",
       {"function a.go::f [3-8] parent=-"},
       {"a.go::f -> fmt.Println @4", "a.go::f -> strconv.Itoa @4", "a.go::f -> s.handle @5",
        "a.go::f -> New @7"}},
      {"package-level initialisers make no edge, even inside a function literal",
       "package p\n\nvar x = compute()\nvar h = func() { work() }\n",
       {},
       {}},
      {"types declared inside a function are symbols in its scope; their bodies are not walked",
       "package p\n\nfunc f() {\n\ttype local struct{ g func() }\n\tuse()\n}\n",
       {"function a.go::f [3-6] parent=-", "struct a.go::f::local [4-4] parent=a.go::f"},
       {"a.go::f -> use @5"}},
      {"a callee that is not valid UTF-8 reads as empty, and the edge is kept",
       "package p\n\nfunc f() {\n\tm[\"\xff\"]()\n}\n",
       {"function a.go::f [3-5] parent=-"},
       {"a.go::f ->  @4"}},
      {"a call spanning lines takes the line where it starts",
       "package p\n\nfunc f() {\n\tg(\n\t\t1,\n\t)\n}\n",
       {"function a.go::f [3-7] parent=-"},
       {"a.go::f -> g @4"}},
  };
  // The whole table shares one path, which is why the expected fqns start with a.go.
  check_extract_cases(tree_sitter_go(), extract_go, "a.go", cases);
}

// Compares the structs themselves, since the text form does not show how scope and name are split.
// An edge must lead back to its caller through an equal fqn.
TEST(ExtractGo, ScopeAndCallRefMatchTheCaller) {
  const Extracted r = extract("srv/s.go", "package s\n\nfunc Serve() { listen() }\n");
  // ASSERT rather than EXPECT, because the next lines index element 0 and must not run on an empty
  // vector.
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_THAT(r.symbols[0].scope, IsEmpty());
  EXPECT_EQ(r.symbols[0].parent, std::nullopt);
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"srv/s.go", {}, "Serve"}));
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[0]));
}

TEST(ExtractGo, DeeplyNestedInputDoesNotExhaustTheStack) {
  // A walk that used one stack frame per nesting level would need 100000 of them here.
  const std::size_t depth = 100000;
  const std::string source = "package p\n\nfunc f() {\n\tx := " + nested(depth, "g()") + "\n}\n";
  const Extracted r = extract("deep.go", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.go::f [3-5] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.go::f -> g @4"));
  // The same source again through parse_file, so that chunking has to cope with the depth too.
  const ParseResult whole = parse_file("deep.go", source);
  EXPECT_EQ(whole.symbols.size(), 1u);
  EXPECT_FALSE(whole.chunks.empty());
}

TEST(ExtractGo, ParseFileRunsTheExtractor) {
  const ParseResult r = parse_file("cmd/main.go", "package main\n\nfunc main() {\n\trun()\n}\n");
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function cmd/main.go::main [3-5] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("cmd/main.go::main -> run @4"));
  ASSERT_FALSE(r.chunks.empty());
  // The source has five lines, so the chunks must begin at the package clause and end at the
  // closing brace.
  EXPECT_EQ(r.chunks.front().start_line, 1u);
  EXPECT_EQ(r.chunks.back().end_line, 5u);
  EXPECT_THAT(r.includes, IsEmpty());
}

TEST(ExtractGo, RealWorldFile) {
  // Set up before parsing so that it is in place when warnings could be raised; the last line
  // expects none.
  CapturedWarnings warnings;
  const std::string source = read_testdata("go/client.go");
  ASSERT_FALSE(source.empty());
  // The path passed here differs from the testdata path, and the fqns are built from this one.
  const ParseResult r = parse_file("contrib/persistent-https/client.go", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  EXPECT_THAT(symbols,
              testing::Contains("struct contrib/persistent-https/client.go::Client [30-35] parent=-"));
  EXPECT_THAT(symbols,
              testing::Contains(testing::StartsWith("method contrib/persistent-https/client.go::Run [37-")));
  // The space after the name keeps a longer name with the same beginning from matching.
  EXPECT_THAT(symbols, testing::Contains(
                           testing::StartsWith("method contrib/persistent-https/client.go::resolveArgs ")));
  EXPECT_THAT(describe_all(r.edges), testing::Contains(testing::HasSubstr("::Run -> c.connect @")));
  expect_well_formed(r);
  EXPECT_EQ(warnings.take(), "");
}

TEST(ExtractGo, GrammarHasTheNamesTheExtractorUses) {
  // Names that the grammar lacks are returned, so a grammar update that renames a node kind or
  // field shows up here by name.
  EXPECT_THAT(missing_grammar_names("go", tree_sitter_go(),
                                    {"type_declaration", "type_spec", "function_declaration",
                                     "method_declaration", "call_expression", "func_literal", "type_alias"},
                                    {"name", "function"}),
              IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
