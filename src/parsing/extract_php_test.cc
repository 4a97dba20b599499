/*
 * Pins down which PHP constructs become symbols, which calls become edges and which definition
 * each call is charged to. Small sources go straight to the extractor and are compared as text,
 * and a real file goes through parse_file to cover the whole route including chunks. Other tests
 * compare the caller stored in an edge with the symbol it came from, and check that very deep
 * nesting is survived. The grammar is also asked for the names that the extractor and these cases
 * depend on.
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

// Binds the PHP grammar to its extractor, so the tests below vary only in path and source.
Extracted extract(std::string_view file, std::string_view source) {
  return extract_with(tree_sitter_php(), extract_php, file, source);
}

TEST(ExtractPhp, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"declaration kinds",
       "<?php\nclass C {}\ninterface I {}\ntrait T {}\nenum E { case A; }\nfunction f() {}\n",
       {"class a.php::C [2-2] parent=-", "interface a.php::I [3-3] parent=-", "trait a.php::T [4-4] parent=-",
        "enum a.php::E [5-5] parent=-", "function a.php::f [6-6] parent=-"},
       {}},
      {"method calls: member, static, parent, qualified function, variable",
       "<?php\nclass C {\n  function m() {\n    $this->save();\n    self::make();\n"
       "    parent::boot();\n    \\App\\Util\\helper();\n    $fn();\n  }\n}\n",
       {"class a.php::C [2-10] parent=-", "method a.php::C::m [3-9] parent=a.php::C"},
       {"a.php::C::m -> save @4", "a.php::C::m -> make @5", "a.php::C::m -> boot @6",
        "a.php::C::m -> \\App\\Util\\helper @7", "a.php::C::m -> $fn @8"}},
      {"statement namespace: following declarations stay at file level",
       "<?php\nnamespace App\\Models;\n\nfunction f() { g(); }\nh();\n",
       {"module a.php::App\\Models [2-2] parent=-", "function a.php::f [4-4] parent=-"},
       {"a.php::f -> g @4"}},
      {"block namespace scopes its contents",
       "<?php\nnamespace App {\n  function f() {}\n  boot();\n}\n",
       {"module a.php::App [2-5] parent=-", "method a.php::App::f [3-3] parent=a.php::App"},
       {"a.php::App -> boot @4"}},
      {"namespace block without a name keeps the surrounding scope",
       "<?php\nnamespace {\n  function f() { g(); }\n  class C { function m() {} }\n  h();\n}\n",
       {"function a.php::f [3-3] parent=-", "class a.php::C [4-4] parent=-",
        "method a.php::C::m [4-4] parent=a.php::C"},
       {"a.php::f -> g @3"}},
      {"nullsafe call and object creation make no edge, their arguments do",
       "<?php\nfunction f() {\n  $o?->run(a());\n  new Thing(b());\n}\n",
       {"function a.php::f [2-5] parent=-"},
       {"a.php::f -> a @3", "a.php::f -> b @4"}},
      {"chain of calls: outermost first, all on the chain's first line",
       "<?php\nfunction f() {\n  $q->where(1)\n    ->order()\n    ->get();\n}\n",
       {"function a.php::f [2-6] parent=-"},
       {"a.php::f -> get @3", "a.php::f -> order @3", "a.php::f -> where @3"}},
      {"file-level calls make no edge, also nested ones", "<?php\nfoo(bar(), $x->baz());\n", {}, {}},
      {"function nested in a function is a method",
       "<?php\nfunction outer() {\n  function inner() { run(); }\n}\n",
       {"function a.php::outer [2-4] parent=-", "method a.php::outer::inner [3-3] parent=a.php::outer"},
       {"a.php::outer::inner -> run @3"}},
      {"closures, arrow functions and anonymous classes belong to the enclosing definition",
       "<?php\nclass C {\n  function m() {\n    $f = function () { a(); };\n"
       "    $g = fn() => b();\n    $o = new class { function k() { c(); } };\n  }\n}\n",
       {"class a.php::C [2-8] parent=-", "method a.php::C::m [3-7] parent=a.php::C",
        "method a.php::C::m::k [6-6] parent=a.php::C::m"},
       {"a.php::C::m -> a @4", "a.php::C::m -> b @5", "a.php::C::m::k -> c @6"}},
      {"a redefined method yields two symbols with one fqn",
       "<?php\nclass C {\n  function m() {}\n  function m() {}\n}\n",
       {"class a.php::C [2-5] parent=-", "method a.php::C::m [3-3] parent=a.php::C",
        "method a.php::C::m [4-4] parent=a.php::C"},
       {}},
      {"html around php code",
       "<html>\n<?php function f() { g(); } ?>\n</html>\n",
       {"function a.php::f [2-2] parent=-"},
       {"a.php::f -> g @2"}},
  };
  // The path a.php is shared by all cases and appears as the first part of every expected fqn.
  check_extract_cases(tree_sitter_php(), extract_php, "a.php", cases);
}

TEST(ExtractPhp, CallRefNamesTheEnclosingDeclaration) {
  const Extracted r = extract("src/Store.php", "<?php\nclass Store {\n  function save() { w(); }\n}\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  // The scope of a symbol lists the enclosing names only; its own name is kept apart.
  EXPECT_EQ(r.symbols[1].scope, std::vector<std::string>{"Store"});
  ASSERT_EQ(r.edges.size(), 1u);
  // The caller is stored as file, scope and name, and must give the same fqn as the symbol for
  // save, or the edge could not be matched to it.
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/Store.php", {"Store"}, "save"}));
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[1]));
}

TEST(ExtractPhp, DeeplyNestedInputDoesNotExhaustTheStack) {
  // One call is wrapped in 100000 bracket pairs to show that the depth of the source does not
  // become depth of the call stack.
  const std::size_t depth = 100000;
  const std::string source = "<?php\nfunction f() {\n  $x = " + nested(depth, "g()") + ";\n}\n";
  const Extracted r = extract("deep.php", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.php::f [2-4] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.php::f -> g @3"));
}

TEST(ExtractPhp, RealWorldFile) {
  const std::string source = read_testdata("php/User.php");
  // Stops the test when the testdata yields no text, since the later checks would then fail for a
  // misleading reason.
  ASSERT_FALSE(source.empty());
  const ParseResult r = parse_file("google/appengine/api/users/User.php", source);
  const std::vector<std::string> symbols = describe_all(r.symbols);
  // The namespace is one name with its backslashes kept, not a chain of nested modules.
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith(
                           "module google/appengine/api/users/User.php::google\\appengine\\api\\users")));
  // The namespace is absent from this fqn, as it is for any declaration that follows a statement
  // namespace. The space after User keeps longer names such as User::getNickname from matching.
  EXPECT_THAT(symbols,
              testing::Contains(testing::StartsWith("class google/appengine/api/users/User.php::User ")));
  EXPECT_THAT(symbols, testing::Contains(testing::StartsWith(
                           "method google/appengine/api/users/User.php::User::getNickname ")));
  EXPECT_FALSE(r.edges.empty());
  // A symbol may occupy a single line, so equal start and end lines are allowed.
  for (const Symbol& s : r.symbols) EXPECT_LE(s.line_start, s.line_end);
  EXPECT_FALSE(r.chunks.empty());
}

TEST(ExtractPhp, GrammarHasTheNamesTheExtractorUses) {
  // The nullsafe call and object creation names are listed although the extractor does not match
  // them. The case that expects no edge for them would still pass if the grammar renamed them, so
  // their existence is checked here.
  EXPECT_THAT(missing_grammar_names(
                  "php", tree_sitter_php(),
                  {"namespace_definition", "class_declaration", "interface_declaration", "trait_declaration",
                   "enum_declaration", "function_definition", "method_declaration", "member_call_expression",
                   "scoped_call_expression", "function_call_expression", "nullsafe_member_call_expression",
                   "object_creation_expression"},
                  {"name", "function"}),
              testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
