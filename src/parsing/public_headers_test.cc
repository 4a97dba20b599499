// The public headers of src/parsing alone: they include no tree-sitter header (this file does not
// compile otherwise), and the records read as plain values through them.
#include "parsing/chunker.h"
#include "parsing/generated.h"
#include "parsing/language.h"
#include "parsing/parse_result.h"
#include "parsing/parsing.h"
#include "parsing/symbols.h"

#ifdef TREE_SITTER_API_H_
#error "a public header of src/parsing includes <tree_sitter/api.h>"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::parsing {
namespace {

using testing::ElementsAre;

// What a caller of parse_file reads: fqns, scopes as lists of names, parents and chunk symbols as
// optional texts.
TEST(PublicHeaders, ResultsReadAsPlainValues) {
  const ParseResult r = parse_file("src/app.py", "class Store:\n    def save(self):\n        flush()\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  const Symbol& save = r.symbols[1];
  EXPECT_EQ(symbol_fqn(save), "src/app.py::Store::save");
  const std::vector<std::string> scope = save.scope;
  EXPECT_THAT(scope, ElementsAre("Store"));
  std::vector<std::string> iterated;
  for (const std::string& name : save.scope) iterated.push_back(name);
  EXPECT_EQ(iterated, scope);
  const std::optional<std::string> parent = save.parent;
  EXPECT_EQ(parent, "src/app.py::Store");
  EXPECT_EQ(save.parent.value_or("-"), "src/app.py::Store");
  const std::optional<std::string> top_parent = r.symbols[0].parent;
  EXPECT_FALSE(top_parent.has_value());
  EXPECT_FALSE(save.signature.has_value());

  ASSERT_EQ(r.edges.size(), 1u);
  const RawEdge& e = r.edges[0];
  EXPECT_EQ(e.from, (CallRef{save.file, save.scope, save.name}));
  EXPECT_EQ(symbol_fqn(e.from), symbol_fqn(save));
  EXPECT_EQ(e.to_name, "flush");

  ASSERT_EQ(r.chunks.size(), 1u);
  const std::optional<std::string> chunk_symbol = r.chunks[0].symbol;
  EXPECT_EQ(chunk_symbol, "src/app.py::Store");
}

// Scopes built by hand compare with lists of names and share their prefixes.
TEST(PublicHeaders, ScopesAreListsOfNames) {
  const Scope outer{"a", "b"};
  const Scope inner = outer.child("c");
  EXPECT_EQ(inner, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(inner.outer(), outer);
  EXPECT_EQ(inner.outer().identity(), outer.identity());
  EXPECT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0], "a");
  EXPECT_EQ(inner.back(), "c");
  EXPECT_NE(inner, outer);
  EXPECT_EQ(Scope{}, std::vector<std::string>{});
  EXPECT_TRUE(Scope().outer().empty());
  EXPECT_EQ(fqn_of("f.py", inner, "x"), "f.py::a::b::c::x");
}

// A scope 10^5 names deep is built, copied and freed without deep recursion.
TEST(PublicHeaders, VeryDeepScopesAreFreedIteratively) {
  Scope deep;
  for (int i = 0; i < 100000; ++i) deep = deep.child("n");
  const Scope copy = deep;
  EXPECT_EQ(copy.size(), 100000u);
  deep = Scope();
  EXPECT_EQ(copy.outer().size(), 99999u);
}

TEST(PublicHeaders, LazyFqnReadsLikeAnOptionalText) {
  const LazyFqn none;
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none, std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  const LazyFqn spelled = std::string("f.py::A");
  const LazyFqn built(std::make_shared<const std::string>("f.py"), Scope{"A"});
  EXPECT_EQ(spelled, built);
  EXPECT_EQ(*built, "f.py::A");
  EXPECT_EQ(built, std::optional<std::string>("f.py::A"));
  EXPECT_NE(built, std::optional<std::string>());
  EXPECT_NE(built, LazyFqn(std::string("f.py::B")));
}

}  // namespace
}  // namespace orvane::parsing
