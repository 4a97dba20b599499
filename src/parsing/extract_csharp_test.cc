/*
 * Checks what C# source yields when parsed: symbols with their kind, qualified name, line range
 * and parent, and the call edges that start from them. A table of small sources pins the exact
 * symbols and edges, and a separate test ties an edge's caller to its enclosing symbol. Two more
 * send a very deep expression and a real file through parse_file. The last one asks the grammar
 * whether the node and field names exist, since the extractor looks nodes up by those strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each row gives a title, a source, the expected symbols and the expected edges. In a.cs::C::M
// [2-9], the brackets hold the first and last line of the declaration, counted from 1, and
// parent=- marks a symbol with no enclosing symbol.
TEST(ExtractCSharp, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"namespace, class, method and a qualified call",
       "namespace Acme.Billing {\n  class Invoice {\n    void Total() { Console.WriteLine(x); }\n"
       "  }\n}\n",
       {"module a.cs::Acme.Billing [1-5] parent=-",
        "class a.cs::Acme.Billing::Invoice [2-4] parent=a.cs::Acme.Billing",
        "method a.cs::Acme.Billing::Invoice::Total [3-3] parent=a.cs::Acme.Billing::Invoice"},
       {"a.cs::Acme.Billing::Invoice::Total -> Console.WriteLine @3"}},
      {"file-scoped namespace keeps the file-level scope",
       "namespace Acme.Billing;\nclass Invoice {}\n",
       {"class a.cs::Invoice [2-2] parent=-"},
       {}},
      {"struct, interface, enum, record and constructor",
       "struct P { P(int x) { Init(); } }\ninterface IShape { void Draw(); }\nenum Color { Red }\n"
       "record Point(int X, int Y);\n",
       {"struct a.cs::P [1-1] parent=-", "method a.cs::P::P [1-1] parent=a.cs::P",
        "interface a.cs::IShape [2-2] parent=-", "method a.cs::IShape::Draw [2-2] parent=a.cs::IShape",
        "enum a.cs::Color [3-3] parent=-", "class a.cs::Point [4-4] parent=-"},
       {"a.cs::P::P -> Init @1"}},
      {"properties, local functions and lambdas are not symbols; their calls go to the method",
       "class C {\n  public int Count { get { return Load(); } set; }\n  void M() {\n"
       "    int Local() { return Helper(); }\n    Action a = () => Run();\n  }\n}\n",
       {"class a.cs::C [1-7] parent=-", "method a.cs::C::M [3-6] parent=a.cs::C"},
       {"a.cs::C -> Load @2", "a.cs::C::M -> Helper @4", "a.cs::C::M -> Run @5"}},
      {"callee texts as written; chains outer first",
       "class C {\n  void M() {\n    a.B().C();\n    _repo.Save(x);\n    Parse<int>(s);\n"
       "    this.Reset();\n    list\n      .Where(p);\n  }\n}\n",
       {"class a.cs::C [1-10] parent=-", "method a.cs::C::M [2-9] parent=a.cs::C"},
       {"a.cs::C::M -> a.B().C @3", "a.cs::C::M -> a.B @3", "a.cs::C::M -> _repo.Save @4",
        "a.cs::C::M -> Parse<int> @5", "a.cs::C::M -> this.Reset @6", "a.cs::C::M -> list\n      .Where @7"}},
      {"a field initializer call belongs to the class",
       "class C { int n = Compute(); }\n",
       {"class a.cs::C [1-1] parent=-"},
       {"a.cs::C -> Compute @1"}},
      {"top-level statements: a top-level function is a local function, so no symbol and no edge",
       "Run();\nstatic void Main() { Go(); }\n",
       {},
       {}},
      {"calls in arguments follow the outer call",
       "class C { void M() { F(G(), H()); } }\n",
       {"class a.cs::C [1-1] parent=-", "method a.cs::C::M [1-1] parent=a.cs::C"},
       {"a.cs::C::M -> F @1", "a.cs::C::M -> G @1", "a.cs::C::M -> H @1"}},
  };
  // The file name given here is the prefix of every expected name in the table, so the two have to
  // change together.
  check_parse_file_cases("a.cs", cases);
}

// Compares the structured fields rather than their printed form: a scope lists the enclosing names
// from the outside in and leaves out the symbol's own name.
TEST(ExtractCSharp, SymbolScopeAndCallRefMatchTheCaller) {
  const ParseResult r =
      parse_file("src/Store.cs", "namespace App { class Store { void Save() { W(); } } }\n");
  ASSERT_EQ(r.symbols.size(), 3u);
  // Index 2 is Save because a declaration is recorded before its members: App, then Store, then
  // Save.
  EXPECT_EQ(r.symbols[2].scope, (std::vector<std::string>{"App", "Store"}));
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/Store.cs", {"App", "Store"}, "Save"}));
  // An edge can be joined to its symbol only if both build the same qualified name, so the caller
  // reference must agree with the symbol as well as with the literal above.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[2]));
}

// A walk that used one native stack frame per syntax level would be at risk at this depth, so a
// change to recursive traversal should show up here as a crash.
TEST(ExtractCSharp, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 100000;
  const std::string source = "class C { void M() { x = " + nested(depth, "G()") + "; } }\n";
  const ParseResult r = parse_file("deep.cs", source);
  EXPECT_THAT(describe_all(r.symbols),
              ElementsAre("class deep.cs::C [1-1] parent=-", "method deep.cs::C::M [1-1] parent=deep.cs::C"));
  // Exactly one edge is expected: the nesting around G() adds no calls of its own, and the
  // innermost call must still be reached and credited to M.
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.cs::C::M -> G @1"));
  EXPECT_FALSE(r.chunks.empty());
}

// A real C# file: node-gyp's Visual Studio finder (testdata/csharp/SOURCES).
TEST(ExtractCSharp, RealWorldFile) {
  const std::string text = read_testdata("csharp/Find-VisualStudio.cs");
  // Stops here when the test data could not be read, so the checks below do not fail for a
  // misleading reason.
  ASSERT_FALSE(text.empty());
  // Has to exist before parse_file runs, or warnings raised during the parse would not be
  // captured.
  CapturedWarnings warnings;
  const ParseResult r = parse_file("lib/Find-VisualStudio.cs", text);
  EXPECT_EQ(warnings.take(), "");
  const std::set<std::string> names = kinds_and_names(r.symbols);
  const std::set<std::string> fqns = fqns_of(r.symbols);
  for (const Symbol& s : r.symbols) EXPECT_LE(s.line_start, s.line_end);
  EXPECT_TRUE(names.contains("module VisualStudioConfiguration")) << testing::PrintToString(names);
  EXPECT_TRUE(names.contains("enum InstanceState"));
  EXPECT_TRUE(names.contains("interface ISetupConfiguration"));
  // Without this check the loop below would pass on an empty edge list.
  ASSERT_FALSE(r.edges.empty());
  // No edge may dangle: the caller of each one must be among the symbols recorded for the same
  // file.
  for (const RawEdge& e : r.edges) EXPECT_TRUE(fqns.contains(symbol_fqn(e.from))) << describe(e);
  EXPECT_FALSE(r.chunks.empty());
}

// The list is wider than the set of kinds the extractor matches. File-scoped namespaces,
// properties and local functions are included because the table expects them to yield no symbol,
// and those rows would prove little if the grammar wrote the constructs under other names.
TEST(ExtractCSharp, GrammarHasTheNamesTheExtractorUses) {
  EXPECT_THAT(missing_grammar_names(
                  "c_sharp", tree_sitter_c_sharp(),
                  {"namespace_declaration", "class_declaration", "record_declaration", "struct_declaration",
                   "interface_declaration", "enum_declaration", "method_declaration",
                   "constructor_declaration", "invocation_expression", "file_scoped_namespace_declaration",
                   "property_declaration", "local_function_statement"},
                  {"name", "function"}),
              IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
