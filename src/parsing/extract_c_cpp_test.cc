/*
 * Checks the C and C++ extractor by parsing short sources and comparing the symbols, call edges,
 * includes and chunks it returns with expected values. Most tests are tables of cases: a loop
 * hands each case's path and source to parse_file, turns the result into one-line strings and
 * compares those in order. The path matters as much as the source, because its extension picks the
 * grammar and it prefixes each qualified name. Further tests cover a refused grammar, very deep
 * nesting, real library files, and the grammar node names that extraction depends on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "parsing/extractors.h"
#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// describe() of test_util.h plus the import path, which only C and C++ edges carry.
std::vector<std::string> describe_edges(const std::vector<RawEdge>& edges) {
  std::vector<std::string> out;
  for (const RawEdge& e : edges) {
    out.push_back(describe(e) + (e.import_path ? " import=" + *e.import_path : ""));
  }
  return out;
}

class ExtractCCpp : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this member exists before the test body
  // parses anything and is not shared between tests.
  CapturedWarnings warnings_;
};

// One row of a table test. The views refer to string literals, which live for the whole program,
// so a row can be copied or iterated freely; a view of a temporary string would dangle here.
struct CCase {
  std::string_view name;
  // Picks the grammar through its extension and starts each expected name, so changing "x.c" to
  // "x.cc" can change both the parse and the strings below.
  std::string_view path;
  std::string_view source;
  // Written as "kind path::scope::name [first-last] parent=...", with 1-based lines and "-" for a
  // symbol at file level. The order is compared too: a container comes before its contents.
  std::vector<std::string> symbols;
  // Written as "caller -> callee @line", where the line is that of the call, not of the caller's
  // definition.
  std::vector<std::string> edges;
};

TEST_F(ExtractCCpp, SymbolAndEdgeRules) {
  // Some rows pin surprising results. `void A::B::run() {}` loses only its outermost qualifier and
  // becomes r.cc::B::run, a method although no class was seen. Inside a namespace, a function
  // becomes a method when a class or struct of the same name was recorded earlier: `struct
  // Widget;` before `namespace Widget` is enough, while `class W {};` after `namespace W` comes
  // too late. Calls need an enclosing symbol, so `int v = compute();` at file level gives no edge,
  // but the same initializer in a namespace or class does.
  const CCase cases[] = {
      {"member function defined in its class is a method",
       "w.cc",
       "class Widget {\n  void draw() { paint(); }\n};\n",
       {"class w.cc::Widget [1-3] parent=-", "method w.cc::Widget::draw [2-2] parent=w.cc::Widget"},
       {"w.cc::Widget::draw -> paint @2"}},
      {"forward declaration and template class",
       "w.hpp",
       "class Widget;\ntemplate <typename T> class Box {\n  T v;\n};\n",
       {"class w.hpp::Widget [1-1] parent=-", "class w.hpp::Box [2-4] parent=-"},
       {}},
      {"anonymous struct variable yields nothing", "s.c", "struct { int x; } s;\n", {}, {}},
      {"anonymous namespace",
       "a.cc",
       "namespace { void prepare() {} }\n",
       {"module a.cc::<anonymous> [1-1] parent=-",
        "function a.cc::<anonymous>::prepare [1-1] parent=a.cc::<anonymous>"},
       {}},
      {"nested namespace name is one scope element",
       "n.cc",
       "namespace a::b {\nvoid f() {}\n}\n",
       {"module n.cc::a::b [1-3] parent=-", "function n.cc::a::b::f [2-2] parent=n.cc::a::b"},
       {}},
      {"out-of-class definition keeps the walk's scope",
       "w.cc",
       "void Widget::draw() {\n  paint();\n}\n",
       {"method w.cc::draw [1-3] parent=-"},
       {"w.cc::draw -> paint @2"}},
      {"doubly qualified definition is named by the outer name field",
       "r.cc",
       "void A::B::run() {}\n",
       {"method r.cc::B::run [1-1] parent=-"},
       {}},
      {"destructor and operator defined outside the class",
       "w.cc",
       "Widget::~Widget() {}\nWidget& Widget::operator=(const Widget&) { return *this; }\n",
       {"method w.cc::~Widget [1-1] parent=-", "method w.cc::operator= [2-2] parent=-"},
       {}},
      {"free operators and explicit specializations have no symbol",
       "o.cc",
       "bool operator==(const A&, const A&) { return eq(); }\ntemplate <> void f<int>() { g(); }\n",
       {},
       {}},
      {"function in a namespace named like an earlier class is a method",
       "m.cc",
       "struct Widget;\nnamespace Widget { void f() {} }\nnamespace Other { void g() {} }\n",
       {"struct m.cc::Widget [1-1] parent=-", "module m.cc::Widget [2-2] parent=-",
        "method m.cc::Widget::f [2-2] parent=m.cc::Widget", "module m.cc::Other [3-3] parent=-",
        "function m.cc::Other::g [3-3] parent=m.cc::Other"},
       {}},
      {"a class defined after the function does not make it a method",
       "m.cc",
       "namespace W { void f() {} }\nclass W {};\n",
       {"module m.cc::W [1-1] parent=-", "function m.cc::W::f [1-1] parent=m.cc::W",
        "class m.cc::W [2-2] parent=-"},
       {}},
      {"C: struct in a parameter type is a symbol inside the function",
       "list.c",
       "void list_push(struct node *n) {\n  link(n);\n}\n",
       {"function list.c::list_push [1-3] parent=-",
        "struct list.c::list_push::node [1-1] parent=list.c::list_push"},
       {"list.c::list_push -> link @2"}},
      {"C: pointer and reference declarators are looked through",
       "p.cc",
       "int **make(void) { return 0; }\nint& ref() { return x; }\n",
       {"function p.cc::make [1-1] parent=-", "function p.cc::ref [2-2] parent=-"},
       {}},
      {"callee texts by call form",
       "c.cc",
       "void f() {\n  compute(x);\n  obj.save();\n  ptr->save();\n  make<int>();\n"
       "  ns::util::parse();\n  (*fp)();\n  arr[0]();\n  [] {}();\n}\n",
       {"function c.cc::f [1-10] parent=-"},
       {"c.cc::f -> compute @2", "c.cc::f -> save @3", "c.cc::f -> save @4", "c.cc::f -> make @5",
        "c.cc::f -> parse @6"}},
      {"nested calls: outer first, each on its own line",
       "c.c",
       "void f() {\n  g(\n    h(x));\n}\n",
       {"function c.c::f [1-4] parent=-"},
       {"c.c::f -> g @2", "c.c::f -> h @3"}},
      {"calls outside functions: file level, namespace, class body",
       "v.cc",
       "int v = compute();\nnamespace ns { int w = compute(); }\n"
       "class Widget { int x = compute(); };\n",
       {"module v.cc::ns [2-2] parent=-", "class v.cc::Widget [3-3] parent=-"},
       {"v.cc::ns -> compute @2", "v.cc::Widget -> compute @3"}},
      {"enums, unions, typedefs, macros, prototypes and lambdas yield no symbol",
       "e.cc",
       "enum E { A };\nunion U { int i; };\ntypedef int T;\n#define M(x) x\nvoid proto(int);\n"
       "auto l = [] { return 1; };\n",
       {},
       {}},
  };
  for (const CCase& c : cases) {
    // All rows share the same assertions, so the trace is what tells a reader which row failed.
    SCOPED_TRACE(std::string(c.name));
    const ParseResult r = parse_file(c.path, c.source);
    EXPECT_THAT(describe_all(r.symbols), ElementsAreArray(c.symbols));
    // Order matters here as well: in `g(h(x))` the outer call g comes before h. Callees without a
    // plain name, such as `(*fp)()`, `arr[0]()` and a lambda called in place, must be absent, and
    // an exact match catches an extra edge as well as a missing one.
    EXPECT_THAT(describe_edges(r.edges), ElementsAreArray(c.edges));
    // C and C++ symbols leave the signature unset; it is not an empty string.
    for (const Symbol& s : r.symbols) EXPECT_FALSE(s.signature.has_value());
    for (const RawEdge& e : r.edges) EXPECT_EQ(e.kind, EdgeKind::Call);
  }
  // Checked once after the loop, so a warning logged by any row fails the test.
  EXPECT_EQ(warnings_.take(), "");
}

TEST_F(ExtractCCpp, IncludesAndImportPaths) {
  // An include matches a call by its stem, the file name without directory and last extension. A
  // qualified call compares its innermost qualifier: `ns::util::parse()` looks for "util" and
  // finds util.h, whereas `other::parse()` ignores parse.h. An unqualified call compares its own
  // name, and a member call such as `obj.strings()` gets no path. A template type as qualifier
  // does not match either, so `std::vector<int>::size()` stays bare despite `#include <vector>`.
  // In the last row "a.b.hpp" has the stem "a.b", which is why `a::run()` finds nothing.
  const CCase cases[] = {
      {"qualifier, plain name and member call against util/strings.h",
       "f.cc",
       "#include \"util/strings.h\"\nvoid f() {\n  strings::split(s);\n  strings(s);\n"
       "  obj.strings();\n  other();\n}\n",
       {"function f.cc::f [2-7] parent=-"},
       {"f.cc::f -> split @3 import=util/strings.h", "f.cc::f -> strings @4 import=util/strings.h",
        "f.cc::f -> strings @5", "f.cc::f -> other @6"}},
      {"an include below the call does not count",
       "f.cc",
       "void f() { strings(s); }\n#include \"util/strings.h\"\nvoid g() { strings(s); }\n",
       {"function f.cc::f [1-1] parent=-", "function f.cc::g [3-3] parent=-"},
       {"f.cc::f -> strings @1", "f.cc::g -> strings @3 import=util/strings.h"}},
      {"innermost qualifier, template qualifier, template-type scope",
       "q.cc",
       "#include <util.h>\n#include \"Widget.hpp\"\n#include <vector>\n"
       "void f() {\n  ns::util::parse();\n  Widget::create<int>();\n"
       "  std::vector<int>::size();\n  vector();\n  make<vector>();\n}\n",
       {"function q.cc::f [4-10] parent=-"},
       {"q.cc::f -> parse @5 import=util.h", "q.cc::f -> create @6 import=Widget.hpp", "q.cc::f -> size @7",
        "q.cc::f -> vector @8 import=vector", "q.cc::f -> make @9"}},
      {"qualifier without a matching stem falls back to nothing for qualified calls",
       "q.cc",
       "#include \"parse.h\"\nvoid f() { other::parse(); parse(); }\n",
       {"function q.cc::f [2-2] parent=-"},
       {"q.cc::f -> parse @2", "q.cc::f -> parse @2 import=parse.h"}},
      {"two includes with the same stem: the first written wins",
       "x.cc",
       "#include \"a/x.h\"\n#include \"b/x.h\"\nvoid f() { x::run(); }\n",
       {"function x.cc::f [3-3] parent=-"},
       {"x.cc::f -> run @3 import=a/x.h"}},
      {"stems: dotted names, a bare extension, a backslash is not a separator",
       "s.cc",
       "#include \"a.b.hpp\"\n#include \".h\"\n#include \"dir\\\\w.h\"\n"
       "void f() { a::run(); w(); h(); }\n",
       {"function s.cc::f [4-4] parent=-"},
       {"s.cc::f -> run @4", "s.cc::f -> w @4", "s.cc::f -> h @4"}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ParseResult r = parse_file(c.path, c.source);
    EXPECT_THAT(describe_all(r.symbols), ElementsAreArray(c.symbols));
    // Position counts: includes are matched as the walk meets them, so a call above its include
    // has no path while the same call below it does. With a/x.h and b/x.h both included, the
    // earlier one is kept.
    EXPECT_THAT(describe_edges(r.edges), ElementsAreArray(c.edges));
  }
}

// A macro after a function's header (or between `class` and the name) makes the grammar put the
// real declarator into an error node; the symbol is named after the real declarator, never after
// the macro, and never after a keyword.
TEST_F(ExtractCCpp, MacrosInHeadersDoNotNameTheDefinition) {
  const CCase cases[] = {
      {"macro after a const member function",
       "v.h",
       "class V {\n  size_type max_size() const _GLIBCXX_NOEXCEPT { return n(); }\n};\n",
       {"class v.h::V [1-3] parent=-", "method v.h::V::max_size [2-2] parent=v.h::V"},
       {"v.h::V::max_size -> n @2"}},
      {"macro after a free function",
       "f.cc",
       "void f() BOOST_NOEXCEPT { g(); }\n",
       {"function f.cc::f [1-1] parent=-"},
       {"f.cc::f -> g @1"}},
      {"macro after a function returning a pointer or a reference",
       "s.h",
       "class S {\n  const char*\n  c_str() const _GLIBCXX_NOEXCEPT\n  { return d(); }\n"
       "  static R&\n  rep() _GLIBCXX_NOEXCEPT\n  { return r; }\n};\n",
       {"class s.h::S [1-8] parent=-", "method s.h::S::c_str [2-4] parent=s.h::S",
        "method s.h::S::rep [5-7] parent=s.h::S"},
       {"s.h::S::c_str -> d @4"}},
      {"export macro between class and name",
       "p.h",
       "class GTEST_API_ FilePath { int x; };\n",
       {"class p.h::FilePath [1-1] parent=-"},
       {}},
      {"export macro and final",
       "p.h",
       "struct API S final { void m() { k(); } };\n",
       {"struct p.h::S [1-1] parent=-", "method p.h::S::m [1-1] parent=p.h::S"},
       {"p.h::S::m -> k @1"}},
      {"macro before a nested namespace",
       "n.h",
       "namespace std {\nBEGIN_VERSION\n  namespace detail\n  {\n    int f() { return 1; }\n  }\n}\n",
       {"module n.h::std [1-7] parent=-", "module n.h::std::detail [2-6] parent=n.h::std",
        "function n.h::std::detail::f [5-5] parent=n.h::std::detail"},
       {}},
      {"a plain macro-typed definition keeps its name",
       "m.c",
       "MACRO foo { bar(); }\n",
       {"function m.c::foo [1-1] parent=-"},
       {"m.c::foo -> bar @1"}},
      {"in C, C++ keywords are names",
       "k.c",
       "int new(int class) { return class; }\n",
       {"function k.c::new [1-1] parent=-"},
       {}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ParseResult r = parse_file(c.path, c.source);
    EXPECT_THAT(describe_all(r.symbols), ElementsAreArray(c.symbols));
    // Calls in the body must still be attributed to the recovered name, so a wrong declarator
    // would show up here as well as among the symbols.
    EXPECT_THAT(describe_edges(r.edges), ElementsAreArray(c.edges));
  }
}

// Whatever the grammar recovers from, no symbol is named after a keyword.
TEST_F(ExtractCCpp, NoKeywordIsASymbolName) {
  // These rows carry no expected symbols. What survives error recovery is left open; just the
  // names are constrained.
  const std::string_view sources[] = {
      "MACRO namespace { int f() { return 1; } }\n",
      "void f() {\n  if (x) MACRO { a(); }\n  try { } catch (const E& e) { }\n}\n",
      "else if constexpr (X) { return y; }\n",
      "MACRO if (a) { b(); }\nMACRO const { }\nMACRO catch { }\n",
      "class B { int g() MACRO noexcept(true) { return 1; } };\n",
  };
  // C++ keywords such as catch or namespace are plain identifiers in C.
  const std::set<std::string> c_keywords = {"if", "else", "const", "return", "struct"};
  std::set<std::string> cpp_keywords = {"namespace", "catch", "try",     "constexpr",
                                        "noexcept",  "class", "template"};
  // C++ reserves the C keywords listed above too, so the C++ set has to include them.
  cpp_keywords.insert(c_keywords.begin(), c_keywords.end());
  // Each source goes through both grammars, since they recover from the same broken text in
  // different ways.
  for (std::string_view source : sources) {
    SCOPED_TRACE(std::string(source));
    for (const Symbol& s : parse_file("k.cc", source).symbols) {
      EXPECT_FALSE(cpp_keywords.contains(s.name)) << describe(s);
    }
    for (const Symbol& s : parse_file("k.c", source).symbols) {
      EXPECT_FALSE(c_keywords.contains(s.name)) << describe(s);
    }
  }
}

TEST_F(ExtractCCpp, IncludeMapHoldsTrimmedPaths) {
  // Six directives leave three entries: the repeated util/strings.h collapses into one, and the
  // empty "" and <> are dropped. Quotes and angle brackets are trimmed, and a macro operand is
  // kept as its own text without expansion.
  const ParseResult r =
      parse_file("m.c",
                 "#include <vector>\n#include \"util/strings.h\"\n#include \"\"\n#include <>\n"
                 "#include \"util/strings.h\"\n#include MACRO_HEADER\n");
  // Copied into a vector of pairs so that key and value are compared together; both hold the same
  // path. The matcher ignores order, so the test does not depend on how the map iterates.
  std::vector<std::pair<std::string, std::string>> entries(r.includes.begin(), r.includes.end());
  EXPECT_THAT(entries,
              UnorderedElementsAre(std::pair<std::string, std::string>{"vector", "vector"},
                                   std::pair<std::string, std::string>{"util/strings.h", "util/strings.h"},
                                   std::pair<std::string, std::string>{"MACRO_HEADER", "MACRO_HEADER"}));
  // An include on its own creates no symbol.
  EXPECT_THAT(r.symbols, IsEmpty());
}

TEST_F(ExtractCCpp, GrammarFollowsTheExtension) {
  // C reads `class Widget { }` as a function named Widget returning the type `class`; C++ reads a
  // class. Upper-case extensions are not C or C++ at all.
  const std::string source = "class Widget { };\n";
  // A .h file is read as C++, so a header written for C goes through the C++ grammar as well.
  for (std::string path : {"x.h", "x.cc", "x.hh", "x.cpp", "x.cxx", "x.hpp", "x.hxx"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(describe_all(parse_file(path, source).symbols),
                ElementsAre("class " + path + "::Widget [1-1] parent=-"));
  }
  EXPECT_THAT(describe_all(parse_file("x.c", source).symbols),
              ElementsAre("function x.c::Widget [1-1] parent=-"));
  for (std::string_view path : {"x.C", "x.H"}) {
    SCOPED_TRACE(std::string(path));
    // The added include shows that nothing is extracted for these extensions: without it, an empty
    // include map would prove nothing.
    const ParseResult r = parse_file(path, "#include <a.h>\n" + source);
    EXPECT_THAT(r.symbols, IsEmpty());
    EXPECT_THAT(r.includes, IsEmpty());
  }
}

TEST_F(ExtractCCpp, SymbolScopeAndCallRefMatchTheCaller) {
  const ParseResult r =
      parse_file("src/w.cc", "namespace ui {\nclass Widget {\n  void draw() { paint(); }\n};\n}\n");
  // An ASSERT rather than an EXPECT, because the indexing below would run past the end if a symbol
  // were missing. The order is ui, Widget, draw, so index 2 is the method.
  ASSERT_EQ(r.symbols.size(), 3u);
  // The scope lists the enclosing names from the outside in, without the file path and without the
  // symbol's own name.
  EXPECT_EQ(r.symbols[2].scope, (std::vector<std::string>{"ui", "Widget"}));
  EXPECT_EQ(r.symbols[2].kind, SymbolKind::Method);
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from, (CallRef{"src/w.cc", {"ui", "Widget"}, "draw"}));
  // Callers are tied to their symbols by this qualified name alone, so both sides must build it
  // from the same path, scope and name.
  EXPECT_EQ(symbol_fqn(r.edges[0].from), symbol_fqn(r.symbols[2]));
}

TEST_F(ExtractCCpp, IncludePathThatIsNotUtf8ReadsAsEmptyAndIsSkipped) {
  const ParseResult r = parse_file("u.cc", "#include \"a\xff.h\"\n#include <b\xfe>\nvoid a() { a(); }\n");
  EXPECT_THAT(r.includes, IsEmpty());
  EXPECT_THAT(describe_edges(r.edges), ElementsAre("u.cc::a -> a @3"));
}

TEST_F(ExtractCCpp, GrammarRefusedGivesLineChunksAndAWarning) {
  const std::string source = "#include <a.h>\nvoid f() { g(); }\n";
  // Calls the C/C++ entry point directly, since parse_file chooses the grammar itself and gives no
  // way to pass a null language.
  const ParseResult r = parse_c_cpp("x.c", source, nullptr);
  EXPECT_THAT(r.symbols, IsEmpty());
  EXPECT_THAT(r.edges, IsEmpty());
  EXPECT_THAT(r.includes, IsEmpty());
  // The text is still covered by plain line chunks, so a file whose grammar fails keeps its
  // content and loses just the structure.
  EXPECT_EQ(r.chunks, chunk_lines("x.c", source, {}));
  // Taken once into a local, because the three checks below must read the same text.
  const std::string logged = warnings_.take();
  EXPECT_THAT(logged, testing::HasSubstr("failed to set tree-sitter language for C/C++"));
  EXPECT_THAT(logged, testing::HasSubstr("file=x.c"));
  EXPECT_THAT(logged, testing::HasSubstr("error="));
}

TEST_F(ExtractCCpp, DeeplyNestedInputDoesNotExhaustTheStack) {
  // One stack frame per level would be far too much: even at 100 bytes a frame, 100000 levels need
  // about 10 MB, more than the usual 8 MB main-thread stack on Linux. Code that walks the tree
  // therefore has to keep its own stack or loop.
  const std::size_t depth = 100000;
  // Nested expressions (the walk) and nested pointer declarators (the declarator-name helper).
  const std::string expr = "void f() { x = " + nested(depth, "g()") + "; }\n";
  // Each `*` adds one pointer declarator around p, so finding the name means descending through
  // 100000 of them.
  const std::string stars = "int " + std::string(depth, '*') + "p(void) { h(); }\n";
  for (std::string path : {"deep.c", "deep.cc"}) {
    SCOPED_TRACE(path);
    const ParseResult e = parse_file(path, expr);
    EXPECT_THAT(describe_all(e.symbols), ElementsAre("function " + path + "::f [1-1] parent=-"));
    // The call sits at the innermost level, so this edge proves that the walk reached the bottom
    // and did not stop at a depth limit.
    EXPECT_THAT(describe_all(e.edges), ElementsAre(path + "::f -> g @1"));
    EXPECT_FALSE(e.chunks.empty());
    const ParseResult p = parse_file(path, stars);
    // The name p proves that the descent through the declarators ran to its end.
    EXPECT_THAT(describe_all(p.symbols), ElementsAre("function " + path + "::p [1-1] parent=-"));
    EXPECT_THAT(describe_all(p.edges), ElementsAre(path + "::p -> h @1"));
  }
}

// Sanity of a whole real file: lines inside the file, every caller a recorded symbol.
void expect_sane(const ParseResult& r, std::string_view source) {
  // Counts newlines plus one, so "a\nb\n" gives 3. The bound thus admits a range ending on the
  // empty last line after a final newline.
  const auto lines = static_cast<std::uint32_t>(std::count(source.begin(), source.end(), '\n') + 1);
  // A set, because one qualified name may occur several times, for instance for a forward
  // declaration and its definition. It is filled completely before the edges are checked, so the
  // order of symbols has no influence.
  std::set<std::string> fqns;
  for (const Symbol& s : r.symbols) {
    EXPECT_LE(s.line_start, s.line_end) << describe(s);
    EXPECT_LE(s.line_end, lines) << describe(s);
    fqns.insert(symbol_fqn(s));
  }
  for (const RawEdge& e : r.edges) {
    // An edge whose caller is not a recorded symbol could not be joined to anything by name.
    EXPECT_TRUE(fqns.contains(symbol_fqn(e.from))) << describe(e);
    EXPECT_LE(e.line, lines) << describe(e);
  }
  EXPECT_FALSE(r.chunks.empty());
}

// Real C and C++ files (testdata/c_cpp/SOURCES): a Boost header (C++ grammar, macros after many
// function headers), zlib's header and one of zlib's examples through the C grammar.
TEST_F(ExtractCCpp, RealWorldFiles) {
  struct RealFile {
    // The file read from disk. It is kept apart from the path below so that the parser sees the
    // name the file has in its own project.
    std::string testdata;
    std::string path;            // the path parse_file sees (its extension picks the grammar)
    std::string symbol;          // "kind name" of one symbol that must be found
    std::string include_prefix;  // some include must start with this
  };
  // The .hpp and .h rows both take the C++ grammar; zpipe.c is the row that reaches the C one.
  const RealFile files[] = {
      {"c_cpp/shared_ptr.hpp", "boost/smart_ptr/shared_ptr.hpp", "class shared_ptr", "boost/"},
      {"c_cpp/zlib.h", "zlib.h", "struct z_stream_s", "zconf.h"},
      {"c_cpp/zpipe.c", "zpipe.c", "function inf", "zlib.h"},
  };
  for (const RealFile& f : files) {
    SCOPED_TRACE(f.testdata);
    const std::string source = read_testdata(f.testdata);
    // Stops at once on an empty read, which would otherwise surface as a confusing list of missing
    // symbols and includes.
    ASSERT_FALSE(source.empty());
    const ParseResult r = parse_file(f.path, source);
    expect_sane(r, source);
    // Membership is enough: the row names one symbol that has to survive the macros around it, not
    // the full list, which is printed on failure.
    EXPECT_TRUE(kinds_and_names(r.symbols).contains(f.symbol))
        << testing::PrintToString(kinds_and_names(r.symbols));
    EXPECT_TRUE(std::any_of(r.includes.begin(), r.includes.end(),
                            [&](const auto& entry) { return entry.first.starts_with(f.include_prefix); }));
    for (const RawEdge& e : r.edges) {
      if (e.import_path) {
        // An import path must be a key of the include map; an edge may not invent a path or carry
        // a shortened one.
        EXPECT_TRUE(r.includes.contains(*e.import_path)) << describe(e);
      }
    }
    // No definition is named after a macro of the header (BOOST_SP_NOEXCEPT, ZEXTERN, ...).
    for (const Symbol& s : r.symbols) {
      // Tests prefixes rather than whole names, so one check covers the whole BOOST_ family of
      // macros.
      EXPECT_FALSE(s.name.starts_with("BOOST_") || s.name.starts_with("ZEXTERN")) << describe(s);
    }
  }
  EXPECT_EQ(warnings_.take(), "");  // no warnings at all
}

TEST(ExtractCCppGrammar, HasTheNamesTheExtractorUses) {
  // Returns the names the grammar lacks, taking node types first and field names second. An empty
  // result matters because a node type renamed by a grammar update would not break the build; the
  // extractor would just stop matching it and lose symbols or edges. A name newly used by the
  // extractor belongs in these lists too, and in the C one if C code can contain it.
  EXPECT_THAT(missing_grammar_names(
                  "cpp", tree_sitter_cpp(),
                  {"preproc_include", "class_specifier", "struct_specifier", "namespace_definition",
                   "function_definition", "call_expression", "identifier", "destructor_name",
                   "field_identifier", "qualified_identifier", "function_declarator", "pointer_declarator",
                   "reference_declarator", "abstract_reference_declarator", "type_identifier",
                   "namespace_identifier", "field_expression", "template_function", "init_declarator"},
                  {"path", "name", "declarator", "function", "field", "scope", "body", "type"}),
              IsEmpty());
  // The C grammar has the subset that C code can contain.
  EXPECT_THAT(
      missing_grammar_names("c", tree_sitter_c(),
                            {"preproc_include", "struct_specifier", "function_definition", "call_expression",
                             "identifier", "field_identifier", "function_declarator", "pointer_declarator",
                             "type_identifier", "field_expression", "init_declarator"},
                            {"path", "name", "declarator", "function", "field", "body", "type"}),
      IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
