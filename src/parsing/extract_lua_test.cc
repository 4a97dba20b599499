/*
 * Checks the walk behind both Lua and Luau by running one table of cases through extract_lua and
 * extract_luau, each on its own grammar, so a change to extract_lua_family has to suit both.
 * Expected symbols are written as kind, qualified name, line range and parent, and expected edges
 * as caller, callee and line. Further tests look at the separate scope and caller fields, very
 * deep input, the route through parse_file and a real source file. The last one guards the grammar
 * names that the lookups depend on.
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
using testing::IsEmpty;

// The rules Lua and Luau share, checked on both grammars.
const ExtractCase kSharedCases[] = {
    {"only top-level calls: nothing", "print(1)\nrequire \"mod\"\nlocal f = function() work() end\n", {}, {}},
    {"a local function nested in a function is a method",
     "function outer()\n  local function inner()\n    work()\n  end\nend\n",
     {"function m.lua::outer [1-5] parent=-", "method m.lua::outer::inner [2-4] parent=m.lua::outer"},
     {"m.lua::outer::inner -> work @3"}},
    {"colon form: a method named without its table; callee is the method",
     "function M:step()\n  local d = 1\n  self:move(d)\nend\n",
     {"method m.lua::step [1-4] parent=-"},
     {"m.lua::step -> move @3"}},
    {"dotted names are taken whole; tables open no scope",
     "function M.sub.run() end\nlocal function helper() end\nfunction M.new()\n  return setmetatable({}, "
     "M)\nend\n",
     {"function m.lua::M.sub.run [1-1] parent=-", "function m.lua::helper [2-2] parent=-",
      "function m.lua::M.new [3-5] parent=-"},
     {"m.lua::M.new -> setmetatable @4"}},
    {"callee texts",
     "function f()\n  print(x)\n  a.b.c(x)\n  obj:run(x)\n  t[k](x)\n  require \"mod\"\n  g{1}\nend\n",
     {"function m.lua::f [1-8] parent=-"},
     {"m.lua::f -> print @2", "m.lua::f -> a.b.c @3", "m.lua::f -> run @4", "m.lua::f -> t[k] @5",
      "m.lua::f -> require @6", "m.lua::f -> g @7"}},
    {"a call in the arguments follows the outer call",
     "function f()\n  f(g(x))\nend\n",
     {"function m.lua::f [1-3] parent=-"},
     {"m.lua::f -> f @2", "m.lua::f -> g @2"}},
    {"a chained call: the outer call first",
     "function f()\n  a.b():c()\nend\n",
     {"function m.lua::f [1-3] parent=-"},
     {"m.lua::f -> c @2", "m.lua::f -> a.b @2"}},
    {"calls in an anonymous function belong to the enclosing function",
     "function outer()\n  each(list, function(x)\n    use(x)\n  end)\nend\n",
     {"function m.lua::outer [1-5] parent=-"},
     {"m.lua::outer -> each @2", "m.lua::outer -> use @3"}},
    {"a function declared in an anonymous function inside outer has only outer in its scope",
     "function outer()\n  local cb = function()\n    function inner() go() end\n  end\nend\n",
     {"function m.lua::outer [1-5] parent=-", "method m.lua::outer::inner [3-3] parent=m.lua::outer"},
     {"m.lua::outer::inner -> go @3"}},
    {"a callee that is not valid UTF-8 reads as empty, and the edge is kept",
     "function f()\n  t[\"\xff\"](1)\nend\n",
     {"function m.lua::f [1-3] parent=-"},
     {"m.lua::f ->  @2"}},
    {"a call spanning lines takes the line where it starts",
     "function f()\n  g(\n    1\n  )\nend\n",
     {"function m.lua::f [1-5] parent=-"},
     {"m.lua::f -> g @2"}},
};

// In the nested case, outer is defined with an empty scope and becomes a function; inner is then
// reached with scope {outer} and becomes a method without any colon form. For M:step the colon
// alone decides: the scope is empty, yet the kind is method and the table name M is dropped.
TEST(ExtractLua, SymbolAndEdgeRules) {
  check_extract_cases(tree_sitter_lua(), extract_lua, "m.lua", kSharedCases);
}

// The path stays m.lua because the shared expectations begin with it. Grammar and extractor are
// passed in directly, so the extension does not choose them here.
TEST(ExtractLua, LuauKeepsTheLuaRules) {
  check_extract_cases(tree_sitter_luau(), extract_luau, "m.lua", kSharedCases);
}

TEST(ExtractLua, LuauRulesDoNotApplyToLua) {
  // The Lua grammar has no type definitions; the same text is an error there and yields no struct.
  const Extracted r = extract_with(tree_sitter_lua(), extract_lua, "m.lua", "type Point = { x = 1 }\n");
  // Other symbols, or none, are accepted: only a struct would show that the type_definitions rule
  // had leaked into Lua.
  for (const Symbol& s : r.symbols) EXPECT_NE(s.kind, SymbolKind::Struct) << describe(s);
}

TEST(ExtractLua, ScopeAndCallRefMatchTheCaller) {
  const Extracted r = extract_with(tree_sitter_lua(), extract_lua, "lib/m.lua",
                                   "function outer()\n  local function inner() work() end\nend\n");
  // Asserted rather than expected, because the lines below index into the vector.
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_THAT(r.symbols[0].scope, IsEmpty());
  // A file-level symbol has no parent at all; the file path is not used as one.
  EXPECT_EQ(r.symbols[0].parent, std::nullopt);
  EXPECT_EQ(r.symbols[1].scope, std::vector<std::string>{"outer"});
  EXPECT_EQ(r.symbols[1].parent, std::optional<std::string>("lib/m.lua::outer"));
  ASSERT_EQ(r.edges.size(), 1u);
  // The caller is kept in parts: file, enclosing scopes, then its own name. The scope list must
  // not include inner itself.
  EXPECT_EQ(r.edges[0].from, (CallRef{"lib/m.lua", {"outer"}, "inner"}));
  // Both sides must give the same qualified name, here lib/m.lua::outer::inner, or an edge could
  // not be matched to the symbol that makes the call.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractLua, DeeplyNestedInputDoesNotExhaustTheStack) {
  // A walk that recursed once per tree level would need a stack frame for each of these 100,000
  // levels, so this fails by crashing if the traversal ever becomes recursive.
  const std::size_t depth = 100000;
  const std::string source = "function f()\n  x = " + nested(depth, "g()") + "\nend\n";
  // Each path carries its language's extension because parse_file below receives only the path and
  // the text, whereas extract_with is told the grammar and extractor.
  for (auto [grammar, fn, path] : {std::tuple{tree_sitter_lua(), &extract_lua, "deep.lua"},
                                   std::tuple{tree_sitter_luau(), &extract_luau, "deep.luau"}}) {
    SCOPED_TRACE(path);
    const Extracted r = extract_with(grammar, fn, path, source);
    EXPECT_THAT(describe_all(r.symbols), ElementsAre("function " + std::string(path) + "::f [1-3] parent=-"));
    EXPECT_THAT(describe_all(r.edges), ElementsAre(std::string(path) + "::f -> g @2"));
    // Repeats the input through the public entry point, so that chunking also has to cope with the
    // depth.
    const ParseResult whole = parse_file(path, source);
    EXPECT_EQ(whole.symbols.size(), 1u);
    EXPECT_FALSE(whole.chunks.empty());
  }
}

TEST(ExtractLua, ParseFileRunsTheExtractor) {
  const ParseResult r = parse_file("lua/m.lua", "local function f()\n  g()\nend\n");
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function lua/m.lua::f [1-3] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("lua/m.lua::f -> g @2"));
  ASSERT_FALSE(r.chunks.empty());
  // The chunk carries the qualified name of the function it covers, so it has to agree with the
  // name the extractor produced.
  EXPECT_EQ(r.chunks[0].symbol, "lua/m.lua::f");
  EXPECT_THAT(r.includes, IsEmpty());
}

TEST(ExtractLua, RealWorldFile) {
  CapturedWarnings warnings;
  const std::string source = read_testdata("lua/Binding.lua");
  // Stops early on an empty read, which would otherwise show up below as missing symbols.
  ASSERT_FALSE(source.empty());
  const ParseResult r = parse_file("src/Binding.lua", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // A method without a parent can only come from the colon form, since any other declaration at
  // file level is a function.
  EXPECT_THAT(symbols, testing::Contains("method src/Binding.lua::getValue [13-15] parent=-"));
  EXPECT_THAT(symbols, testing::Contains(
                           testing::StartsWith("function src/Binding.lua::BindingInternalApi.create [40-")));
  // Here the method kind comes from nesting. The dots belong to the declared names, which are
  // taken whole, while :: separates one scope from the next. The open line range leaves the end
  // line unchecked.
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith(
                           "method src/Binding.lua::BindingInternalApi.create::impl.subscribe [46-")));
  EXPECT_FALSE(r.edges.empty());
  expect_well_formed(r);
  EXPECT_EQ(warnings.take(), "");
}

// Node kinds are matched by name, so a kind renamed in the grammar would make symbols or edges
// vanish without an error. The list also holds kinds the extractor never matches, such as
// function_definition and dot_index_expression: it walks through them or reads their text whole.
TEST(ExtractLua, GrammarHasTheNamesTheExtractorUses) {
  EXPECT_THAT(
      missing_grammar_names("lua", tree_sitter_lua(),
                            {"function_declaration", "function_call", "method_index_expression",
                             "function_definition", "dot_index_expression", "bracket_index_expression"},
                            {"name", "method"}),
      IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
