/*
 * Checks the record helpers: kind texts, the joining of names with "::", the split of a scope into
 * a call reference, and the text read from syntax nodes. The cases are plain values, except in the
 * node text test, which parses a small Python source and reads two statements from its tree.
 */
#include "parsing/symbols.h"

#include <gtest/gtest.h>

#include "parsing/grammars.h"
#include "parsing/syntax.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {
namespace {

TEST(Symbols, KindTexts) {
  const std::pair<SymbolKind, std::string_view> cases[] = {
      {SymbolKind::Function, "function"}, {SymbolKind::Method, "method"},
      {SymbolKind::Struct, "struct"},     {SymbolKind::Trait, "trait"},
      {SymbolKind::Impl, "impl"},         {SymbolKind::Class, "class"},
      {SymbolKind::Module, "module"},     {SymbolKind::Interface, "interface"},
      {SymbolKind::Enum, "enum"},         {SymbolKind::Extension, "extension"},
  };
  // Counts up beside the table, so the rows must stay in enumerator order. This pins the numbers
  // as well as the texts: swapping two enumerators fails the test.
  int value = 0;
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(symbol_kind_text(kind), text);
    EXPECT_EQ(static_cast<int>(kind), value++);
  }
}

TEST(Symbols, FullyQualifiedNames) {
  const struct {
    std::vector<std::string> scope;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "save", "src/app.py::save"},
      {{"Store"}, "save", "src/app.py::Store::save"},
      {{"a", "b"}, "name", "src/app.py::a::b::name"},
      {{}, "A::f", "src/app.py::A::f"},
      {{}, "", "src/app.py::"},
  };
  for (const auto& c : cases) {
    Symbol s =
        new_symbol("src/app.py", c.name, c.scope, SymbolKind::Function, 1, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(symbol_fqn(s), c.want);
    EXPECT_FALSE(s.signature.has_value());
    CallRef ref{"src/app.py", c.scope, c.name};
    EXPECT_EQ(symbol_fqn(ref), c.want);
  }
}

TEST(Symbols, MakeCallRef) {
  EXPECT_FALSE(make_call_ref("f.py", {}).has_value());
  EXPECT_EQ(make_call_ref("f.py", {"Store", "save"}), (CallRef{"f.py", {"Store"}, "save"}));
  EXPECT_EQ(make_call_ref("f.py", {"main"}), (CallRef{"f.py", {}, "main"}));
}

TEST(Symbols, NodeTextIsEmptyForInvalidUtf8) {
  // The first statement takes 8 bytes (five up to the opening quote, two invalid, the closing
  // quote) and the newline one, so `y` is byte 9 and a cut at 12 bytes leaves `y =`.
  const std::string source = "x = \"\xff\xfe\"\ny = 1\n";
  ParseOutcome outcome = parse_source(tree_sitter_python(), source);
  ASSERT_EQ(outcome.status, ParseOutcome::Status::kOk);
  const TSNode root = ts_tree_root_node(outcome.tree.get());
  const TSNode first = ts_node_named_child(root, 0);
  const TSNode second = ts_node_named_child(root, 1);
  // Two bad bytes blank the text of the whole node, while the next statement of the same source
  // still reads normally.
  EXPECT_EQ(node_text(first, source), "");
  EXPECT_EQ(node_text(second, source), "y = 1");
  // Offsets past the end of the given text are clamped.
  EXPECT_EQ(node_text(second, source.substr(0, 12)), "y =");
}

}  // namespace
}  // namespace orvane::parsing
