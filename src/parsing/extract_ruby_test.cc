/*
 * Describes by example how Ruby definitions and calls turn into symbols and edges. Table cases and
 * the deep nesting test run the extractor directly on the Ruby grammar, while a real library file
 * goes through parse_file and is checked more loosely. The remaining tests tie an edge's caller to
 * its symbol and confirm that the grammar still has the names relied on.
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

// Calls the extractor without parse_file, so no chunks are involved in the tests that use it.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_ruby(), extract_ruby, file, source);
}

TEST(ExtractRuby, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"module, class and method",
       "module App\n  class Store\n    def save\n      write(1)\n    end\n  end\nend\n",
       {"module a.rb::App [1-7] parent=-", "class a.rb::App::Store [2-6] parent=a.rb::App",
        "method a.rb::App::Store::save [3-5] parent=a.rb::App::Store"},
       {"a.rb::App::Store::save -> write @4"}},
      {"call in a class body belongs to the class",
       "class C\n  include Comparable\n  attr_reader :x\nend\n",
       {"class a.rb::C [1-4] parent=-"},
       {"a.rb::C -> include @2", "a.rb::C -> attr_reader @3"}},
      {"file-level method is a function; file-level calls make no edge",
       "def helper\n  run\nend\nputs(helper(1))\n",
       {"function a.rb::helper [1-3] parent=-"},
       {}},
      {"singleton method: function at file level, method in a class",
       "def self.top; end\nclass C\n  def self.build; end\nend\n",
       {"function a.rb::top [1-1] parent=-", "class a.rb::C [2-4] parent=-",
        "method a.rb::C::build [3-3] parent=a.rb::C"},
       {}},
      {"qualified class name is one scope element",
       "class Net::HTTP\n  def get; end\nend\n",
       {"class a.rb::Net::HTTP [1-3] parent=-", "method a.rb::Net::HTTP::get [2-2] parent=a.rb::Net::HTTP"},
       {}},
      {"setter and operator names as written",
       "class V\n  def x=(v); end\n  def <=>(o); end\n  def [](i); end\nend\n",
       {"class a.rb::V [1-5] parent=-", "method a.rb::V::x= [2-2] parent=a.rb::V",
        "method a.rb::V::<=> [3-3] parent=a.rb::V", "method a.rb::V::[] [4-4] parent=a.rb::V"},
       {}},
      {"callee is the method name alone; chains outermost first on the chain's line",
       "def f\n  a.b(1)\n   .c\n   .d(x.e)\nend\n",
       {"function a.rb::f [1-5] parent=-"},
       {"a.rb::f -> d @2", "a.rb::f -> c @2", "a.rb::f -> b @2", "a.rb::f -> e @4"}},
      {"bare identifier is no call; a call without parentheses is",
       "def f\n  foo\n  bar 1\nend\n",
       {"function a.rb::f [1-4] parent=-"},
       {"a.rb::f -> bar @3"}},
      {"dot-call without a method name: no edge, its receiver and arguments still count",
       "def f\n  g(1).(h(2))\nend\n",
       {"function a.rb::f [1-3] parent=-"},
       {"a.rb::f -> g @2", "a.rb::f -> h @2"}},
      {"methods in a singleton class belong to the enclosing class",
       "class C\n  class << self\n    def make; end\n  end\nend\n",
       {"class a.rb::C [1-5] parent=-", "method a.rb::C::make [3-3] parent=a.rb::C"},
       {}},
      {"blocks and lambdas belong to the enclosing method",
       "def f\n  items.each { |i| show(i) }\n  l = -> { go() }\nend\n",
       {"function a.rb::f [1-4] parent=-"},
       {"a.rb::f -> each @2", "a.rb::f -> show @2", "a.rb::f -> go @3"}},
      {"a method defined twice yields two symbols",
       "class C\n  def m; end\n  def m; end\nend\n",
       {"class a.rb::C [1-4] parent=-", "method a.rb::C::m [2-2] parent=a.rb::C",
        "method a.rb::C::m [3-3] parent=a.rb::C"},
       {}},
      {"nested method is a method of the outer one",
       "def outer\n  def inner; x(); end\nend\n",
       {"function a.rb::outer [1-3] parent=-", "method a.rb::outer::inner [2-2] parent=a.rb::outer"},
       {"a.rb::outer::inner -> x @2"}},
  };
  // Every case is parsed as a.rb, which is why the expected fqns share that prefix.
  check_extract_cases(tree_sitter_ruby(), extract_ruby, "a.rb", cases);
}

TEST(ExtractRuby, CallRefNamesTheEnclosingDeclaration) {
  // The source has w twice on purpose: the bare w is an identifier and makes no edge, while w() is
  // a call, so exactly one edge is expected.
  const Extracted r = extract("lib/store.rb", "class Store\n  def save\n    w\n    w()\n  end\nend\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"lib/store.rb", {"Store"}, "save"}));
  // Symbol 0 is the class and symbol 1 the method, in the order the walk meets them.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractRuby, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 100000;
  // Square brackets make the nesting a chain of array literals, 100000 levels deep, with a single
  // call at the centre.
  const std::string source = "def f\n  x = " + nested(depth, "g()", '[', ']') + "\nend\n";
  const Extracted r = extract("deep.rb", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.rb::f [1-3] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.rb::f -> g @2"));
}

TEST(ExtractRuby, RealWorldFile) {
  const std::string source = read_testdata("ruby/observer.rb");
  ASSERT_FALSE(source.empty());
  const ParseResult r = parse_file("lib/observer.rb", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // The trailing space ends the name, so that Observable::notify_observers cannot satisfy this
  // check in place of the module.
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith("module lib/observer.rb::Observable ")));
  EXPECT_THAT(symbols, testing::Contains(
                           testing::StartsWith("method lib/observer.rb::Observable::notify_observers ")));
  EXPECT_FALSE(r.edges.empty());
  // An edge is recorded only inside a definition, so its caller must have a name; an empty one
  // would mean that a file-level call had slipped through.
  for (const RawEdge& e : r.edges) EXPECT_FALSE(e.from.name.empty());
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractRuby, GrammarHasTheNamesTheExtractorUses) {
  // singleton_class is listed although the extractor does not match it. Walking through that node
  // without opening a scope is what gives make in the singleton class case the parent C.
  EXPECT_THAT(
      missing_grammar_names("ruby", tree_sitter_ruby(),
                            {"module", "class", "method", "singleton_method", "call", "singleton_class"},
                            {"name", "method"}),
      testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
