/*
 * Checks Python symbols and call edges by way of parse_file, so the choice of language from the
 * path is exercised along with the extractor. The table compares text forms, a second test looks
 * at the structured scope and caller behind that text, and a third confirms that the grammar knows
 * the names used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

TEST(ExtractPython, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"method calls self.save",
       "class C:\n    def m(self):\n        self.save()\n",
       {"class f.py::C [1-3] parent=-", "method f.py::C::m [2-3] parent=f.py::C"},
       {"f.py::C::m -> self.save @3"}},
      {"class body call belongs to the class",
       "class C:\n    x = compute()\n",
       {"class f.py::C [1-2] parent=-"},
       {"f.py::C -> compute @2"}},
      {"nested function is a method",
       "def outer():\n    def inner():\n        run()\n",
       {"function f.py::outer [1-3] parent=-", "method f.py::outer::inner [2-3] parent=f.py::outer"},
       {"f.py::outer::inner -> run @3"}},
      {"top-level call makes no edge", "main()\n", {}, {}},
      {"chained calls: outer call first",
       "def f():\n    obj.a().b()\n",
       {"function f.py::f [1-2] parent=-"},
       {"f.py::f -> obj.a().b @2", "f.py::f -> obj.a @2"}},
      {"decorated function starts at def",
       "import x\n\n@decorator\ndef g():\n    pass\n",
       {"function f.py::g [4-5] parent=-"},
       {}},
      {"decorator call inside a class body",
       "class C:\n    @cached(1)\n    def m(self):\n        pass\n",
       {"class f.py::C [1-4] parent=-", "method f.py::C::m [3-4] parent=f.py::C"},
       {"f.py::C -> cached @2"}},
      {"async function and callee texts",
       "async def h(a, b):\n    os.path.join(a, b)\n    handlers[0]()\n",
       {"function f.py::h [1-3] parent=-"},
       {"f.py::h -> os.path.join @2", "f.py::h -> handlers[0] @3"}},
      {"lambda call belongs to the enclosing function",
       "def f():\n    g = lambda: run()\n",
       {"function f.py::f [1-2] parent=-"},
       {"f.py::f -> run @2"}},
      {"calls in arguments follow the outer call",
       "def f():\n    a(b(), c())\n",
       {"function f.py::f [1-2] parent=-"},
       {"f.py::f -> a @2", "f.py::f -> b @2", "f.py::f -> c @2"}},
      {"one-line definition on the first line",
       "def f(): return g()\n",
       {"function f.py::f [1-1] parent=-"},
       {"f.py::f -> g @1"}},
      {"callee spanning lines keeps its line breaks",
       "def f():\n    (a\n     .b)()\n",
       {"function f.py::f [1-3] parent=-"},
       {"f.py::f -> (a\n     .b) @2"}},
  };
  check_parse_file_cases("f.py", cases);
}

TEST(ExtractPython, SymbolScopeAndCallRefMatchTheCaller) {
  const ParseResult r = parse_file("src/app.py", "class Store:\n    def save(self):\n        w()\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  // Index 1 is save, because the class is recorded before the method inside it.
  EXPECT_EQ(r.symbols[1].scope, std::vector<std::string>{"Store"});
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/app.py", {"Store"}, "save"}));
  // The fqn joins file, scope names and own name with double colons.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), "src/app.py::Store::save");
}

TEST(ExtractPython, GrammarHasTheNamesTheExtractorUses) {
  // decorated_definition and lambda have no case in the extractor, but the decorator and lambda
  // cases above rely on them being walked through.
  EXPECT_THAT(missing_grammar_names(
                  "python", tree_sitter_python(),
                  {"class_definition", "function_definition", "call", "decorated_definition", "lambda"},
                  {"name", "function"}),
              testing::IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
