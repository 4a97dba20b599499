/*
 * Covers both sides of Liquid support: the dispatch entry names an extractor while the grammar
 * lookup gives null, and parse_file therefore returns line chunks with no symbols or edges. Two
 * tests send templates through parse_file and compare its chunks with a direct chunk_lines call.
 * The last one bypasses that route, parsing Lua text and handing the tree to extract_liquid
 * itself. Captured warnings show that neither route reports a problem.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsing/dispatch.h"
#include "parsing/extractors.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {
namespace {

using testing::IsEmpty;

class ExtractLiquid : public testing::Test {
 protected:
  // As a fixture member it is rebuilt for each test, so the text taken at the end of a test holds
  // only that test's warnings.
  CapturedWarnings warnings_;
};

TEST_F(ExtractLiquid, IsWiredButLiquidHasNoGrammar) {
  EXPECT_EQ(language_support(Language::Liquid).extract, &extract_liquid);
  EXPECT_EQ(language_support(Language::Liquid).parse_whole, nullptr);
  EXPECT_EQ(grammar_for(Language::Liquid), nullptr);
}

TEST_F(ExtractLiquid, TemplatesYieldLineChunksOnlyThroughParseFile) {
  // The template uses assign, if, for, capture and filters, which the extractor would turn into
  // symbols and calls, so the empty lists below show that it was not run.
  const std::string source =
      "{% assign title = page.title | upcase %}\n"
      "{% if user %}\n"
      "  <h1>{{ title | escape | truncate: 20 }}</h1>\n"
      "{% elsif guest %}\n"
      "  {% include 'guest-banner' %}\n"
      "{% else %}\n"
      "  {% render 'login', form: form %}\n"
      "{% endif %}\n"
      "{% for item in cart.items %}{{ item.price | money }}{% endfor %}\n"
      "{% capture note %}{{ 'x' | append: 'y' }}{% endcapture %}\n";
  const ParseResult r = parse_file("theme/sections/header.liquid", source);
  EXPECT_THAT(r.symbols, IsEmpty());
  EXPECT_THAT(r.edges, IsEmpty());
  EXPECT_THAT(r.includes, IsEmpty());
  EXPECT_EQ(r.chunks, chunk_lines("theme/sections/header.liquid", source, {}));
  // Must stop the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(r.chunks.empty());
  EXPECT_EQ(r.chunks.front().start_line, 1u);
  EXPECT_EQ(warnings_.take(), "") << "no grammar is the expected path for Liquid, not a failure";
}

TEST_F(ExtractLiquid, DeeplyNestedTemplateIsStillChunked) {
  // Each level adds 10 bytes of opening tag and 11 of closing tag, so the chunker gets a single
  // line of 420,017 bytes.
  const std::size_t depth = 20000;
  std::string source;
  for (std::size_t i = 0; i < depth; ++i) source += "{% if a %}";
  source += "{{ x | upcase }}";
  for (std::size_t i = 0; i < depth; ++i) source += "{% endif %}";
  source += "\n";
  const ParseResult r = parse_file("deep.liquid", source);
  EXPECT_THAT(r.symbols, IsEmpty());
  EXPECT_EQ(r.chunks, chunk_lines("deep.liquid", source, {}));
  EXPECT_EQ(warnings_.take(), "");
}

TEST_F(ExtractLiquid, WalkOverATreeWithoutLiquidKindsYieldsNothing) {
  // Any tree can be handed to the extractor; kinds it does not know are walked through, however
  // deep the tree is.
  const std::size_t depth = 100000;
  const std::string source = "function f()\n  x = " + nested(depth, "upcase(y)") + "\nend\n";
  const ParseOutcome parsed = parse_source(tree_sitter_lua(), source);
  ASSERT_EQ(parsed.status, ParseOutcome::Status::kOk);
  std::vector<Symbol> symbols;
  std::vector<RawEdge> edges;
  // The non-empty scope and parent put the walk inside a definition, so the empty results cannot
  // be put down to a file-level position.
  extract_liquid("t.liquid", source, ts_tree_root_node(parsed.tree.get()), {"outer"},
                 std::string("t.liquid::outer"), symbols, edges);
  EXPECT_THAT(symbols, IsEmpty());
  EXPECT_THAT(edges, IsEmpty());
  EXPECT_EQ(warnings_.take(), "");
}

}  // namespace
}  // namespace orvane::parsing
