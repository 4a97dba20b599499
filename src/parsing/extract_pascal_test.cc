/*
 * Feeds Pascal sources through the extractor and compares the symbols and edges it records,
 * written as text, with expected lists. Most tests run the extractor alone on the Pascal grammar,
 * while the real-world test goes through parse_file, which also produces chunks. The last test
 * asks the grammar itself for the node and field names involved, because the extractor finds
 * everything by those names.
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

Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_pascal(), extract_pascal, file, source);
}

TEST(ExtractPascal, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"type declarations: class, interface, record, enumeration, generic",
       "unit U;\ninterface\ntype\n  TShape = class(TObject)\n    procedure Draw;\n  end;\n"
       "  IShape = interface\n  end;\n  TRec = record\n  end;\n  TColor = (Red, Green);\n"
       "  TList<T> = class end;\nimplementation\nend.\n",
       {"class a.pas::TShape [4-6] parent=-", "interface a.pas::IShape [7-8] parent=-",
        "class a.pas::TRec [9-10] parent=-", "class a.pas::TColor [11-11] parent=-",
        "class a.pas::TList<T> [12-12] parent=-"},
       {}},
      {"unit-level method body is a function named with its class; nested procedure is a method",
       "unit U;\ninterface\nimplementation\nprocedure TFoo.Bar;\n  procedure Inner;\n  begin\n"
       "    Obj.Method(1);\n  end;\nbegin\n  Inner;\n  Writeln('x');\nend;\nend.\n",
       {"function a.pas::TFoo.Bar [4-12] parent=-",
        "method a.pas::TFoo.Bar::Inner [5-8] parent=a.pas::TFoo.Bar"},
       {"a.pas::TFoo.Bar::Inner -> Obj.Method @7", "a.pas::TFoo.Bar -> Writeln @11"}},
      {"calls in the main program block make no edge; forward declarations record nothing",
       "program P;\nprocedure Fwd; forward;\nprocedure Main;\nbegin\n  Writeln('x');\nend;\n"
       "procedure Fwd;\nbegin\nend;\nbegin\n  Writeln('y');\n  Main();\nend.\n",
       {"function a.pas::Main [3-6] parent=-", "function a.pas::Fwd [7-9] parent=-"},
       {"a.pas::Main -> Writeln @5"}},
      {"nested calls in arguments follow the outer call",
       "program P;\nfunction F(a: Integer): Integer;\nbegin\n  Result := G(H(a));\nend;\nbegin\nend.\n",
       {"function a.pas::F [2-5] parent=-"},
       {"a.pas::F -> G @4", "a.pas::F -> H @4"}},
  };
  check_extract_cases(tree_sitter_pascal(), extract_pascal, "a.pas", cases);
}

TEST(ExtractPascal, CallRefNamesTheEnclosingDeclaration) {
  const Extracted r =
      extract("src/main.pas", "program P;\nprocedure Main;\nbegin\n  Run(1);\nend;\nbegin\nend.\n");
  // The sizes are asserted, not just expected, because the indexing below would be undefined on an
  // empty vector.
  ASSERT_EQ(r.symbols.size(), 1u);
  ASSERT_EQ(r.edges.size(), 1u);
  // Main is declared at file level, so the scope part of the caller is empty.
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/main.pas", {}, "Main"}));
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[0]));
}

TEST(ExtractPascal, DeeplyNestedInputDoesNotExhaustTheStack) {
  // At this depth a walk that used one stack frame per nesting level could overflow the stack.
  const std::size_t depth = 100000;
  const std::string source =
      "program P;\nprocedure F;\nbegin\n  X := " + nested(depth, "G(1)") + ";\nend;\nbegin\nend.\n";
  const Extracted r = extract("deep.pas", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.pas::F [2-5] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.pas::F -> G @4"));
}

TEST(ExtractPascal, RealWorldFile) {
  const std::string source = read_testdata("pascal/foo.pas");
  ASSERT_FALSE(source.empty());
  // The path passed here, not the name of the testdata file, becomes the prefix of every fqn.
  const ParseResult r = parse_file("src/unit1.pas", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith("class src/unit1.pas::TForm1 ")));
  EXPECT_THAT(symbols, testing::Contains("function src/unit1.pas::Add [56-64] parent=-"));
  // The procedure is declared inside another body, which makes it a method; matching only the
  // start leaves its parent unchecked.
  EXPECT_THAT(symbols, testing::Contains(
                           testing::StartsWith("method src/unit1.pas::TFoo<T>.Impl.Add<T>::nested [73-76]")));
  EXPECT_THAT(describe_all(r.edges), testing::Contains("src/unit1.pas::Foo -> x.y.z @92"));
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractPascal, GrammarHasTheNamesTheExtractorUses) {
  // The list also holds declProc, unit, program and library, which the extractor has no case for
  // and simply walks through.
  EXPECT_THAT(missing_grammar_names("pascal", tree_sitter_pascal(),
                                    {"declType", "defProc", "exprCall", "declIntf", "declClass", "declProc",
                                     "unit", "program", "library"},
                                    {"name", "header", "entity"}),
              testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
