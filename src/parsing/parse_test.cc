/*
 * Checks file parsing from the outside: which route a path takes, what Svelte script blocks yield
 * and on which lines, and that a reused or per-thread parser agrees with a fresh one. Most
 * expectations are either compact text from describe_all or a direct call to chunk_lines, which
 * shows that a file was cut by lines and not along a tree. Tests on the ParseFileTest fixture
 * capture warnings, so a silent fallback can be told from a reported one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <string>

#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// GoogleTest builds a new fixture for each test, so warnings captured in one do not show up in
// another.
class ParseFileTest : public testing::Test {
 protected:
  CapturedWarnings warnings_;
};

// The text is valid Python on purpose: if one of these paths were taken for Python, `f` would
// appear as a symbol. The paths cover an upper-case extension, no extension, a leading dot and a
// trailing dot.
TEST_F(ParseFileTest, PathsWithoutAGrammarGetLineChunksOnly) {
  const std::string source = "def f():\n    g()\n";
  const ParseResult expected_chunks{{}, {}, chunk_lines("x", source, {}), {}};
  for (std::string_view path : {"app.PY", "Makefile", ".bashrc", "notes."}) {
    SCOPED_TRACE(std::string(path));
    const ParseResult r = parse_file(path, source);
    EXPECT_THAT(r.symbols, IsEmpty());
    EXPECT_THAT(r.edges, IsEmpty());
    EXPECT_THAT(r.includes, IsEmpty());
    EXPECT_EQ(r.chunks, chunk_lines(path, source, {}));
  }
  EXPECT_EQ(warnings_.take(), "");  // Other is not a failure
}

// Chunks alone cannot tell this route from a failed parse, which also ends in line chunks; the
// empty warning text at the end does. Both entry points are tried.
TEST_F(ParseFileTest, LanguageWithoutGrammarTakesTheSilentLineChunkPath) {
  const std::string source = "{% if x %}\n  {{ y }}\n{% endif %}\n";
  for (std::string_view path : {"page.liquid", "theme/snippets/card.liquid"}) {
    SCOPED_TRACE(std::string(path));
    const ParseResult r = parse_file(path, source);
    EXPECT_THAT(r.symbols, IsEmpty());
    EXPECT_THAT(r.edges, IsEmpty());
    EXPECT_EQ(r.chunks, chunk_lines(path, source, {}));
    FileParser parser;
    EXPECT_EQ(parser.parse(path, source).chunks, chunk_lines(path, source, {}));
  }
  EXPECT_EQ(warnings_.take(), "");
}

// Zero bytes must pass through the general route, the Svelte route and the route without a
// language, and none of them may produce an empty chunk.
TEST_F(ParseFileTest, EmptySourceYieldsNothing) {
  for (std::string_view path : {"a.py", "a.js", "a.ts", "a.rs", "a.svelte", "a.txt"}) {
    const ParseResult r = parse_file(path, "");
    EXPECT_THAT(r.symbols, IsEmpty()) << path;
    EXPECT_THAT(r.chunks, IsEmpty()) << path;
  }
}

TEST_F(ParseFileTest, LanguagesWithoutAnExtractorYetAreStillChunkedAlongTheTree) {
  const std::string source = "fn main() {\n    run();\n}\n";
  const ParseResult r = parse_file("src/main.rs", source);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].content, source);
  EXPECT_EQ(r.chunks[0].start_line, 1u);
  EXPECT_EQ(r.chunks[0].end_line, 3u);
}

TEST_F(ParseFileTest, ChunksCarryTheInnermostSymbol) {
  const ParseResult r = parse_file("m.py", "class C:\n    def m(self):\n        self.save()\n");
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].file, "m.py");
  EXPECT_EQ(r.chunks[0].symbol, "m.py::C");
}

// Code that recursed once per nesting level could overflow the stack at this depth. Finding the
// call in the very middle shows that the extractor reached the bottom and did not just give up
// early.
TEST_F(ParseFileTest, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 100000;
  std::string py = "def f():\n    x = " + nested(depth, "g()") + "\n";
  const ParseResult r = parse_file("deep.py", py);
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.py::f -> g @2"));
  EXPECT_FALSE(r.chunks.empty());

  // Repeated with square brackets in JavaScript, so that another grammar and another extractor are
  // put through the same depth.
  std::string js = "function f() { return " + nested(depth, "h()", '[', ']') + "; }\n";
  const ParseResult j = parse_file("deep.js", js);
  EXPECT_THAT(describe_all(j.edges), ElementsAre("deep.js::f -> h @1"));
}

struct SvelteCase {
  std::string_view name;
  std::string source;
  // In the form describe_all prints: kind, fqn, first and last line, then the parent, with "-" for
  // none. Edges read "caller -> callee @line".
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

TEST_F(ParseFileTest, SvelteScriptBlocks) {
  // The type annotations are not JavaScript, so this text belongs with the cases that must select
  // the TypeScript grammar.
  const std::string ts_only = "function f(x: number): void {\n  g(x);\n}\n";
  const SvelteCase cases[] = {
      {"lang ts in double quotes uses TypeScript",
       "<script lang=\"ts\">\n" + ts_only + "</script>\n",
       {"function App.svelte::f [2-4] parent=-"},
       {"App.svelte::f -> g @3"}},
      {"lang ts in single quotes uses TypeScript",
       "<script lang='ts'>\n" + ts_only + "</script>\n",
       {"function App.svelte::f [2-4] parent=-"},
       {"App.svelte::f -> g @3"}},
      {"plain script uses JavaScript",
       "<script>\nfunction f(x) {\n  g(x);\n}\n</script>\n<p>hi</p>\n",
       {"function App.svelte::f [2-4] parent=-"},
       {"App.svelte::f -> g @3"}},
      {"script on the tag's own line keeps that line",
       "<p>a</p>\n<script>function f() { g(); }</script>\n",
       {"function App.svelte::f [2-2] parent=-"},
       {"App.svelte::f -> g @2"}},
      {"two blocks in document order",
       "<script context=\"module\">\nfunction a() { x(); }\n</script>\n"
       "<script lang=\"ts\">\nfunction b(): void { y(); }\n</script>\n",
       {"function App.svelte::a [2-2] parent=-", "function App.svelte::b [5-5] parent=-"},
       {"App.svelte::a -> x @2", "App.svelte::b -> y @5"}},
      {"no script blocks", "<h1>Title</h1>\n<p>{name}</p>\n", {}, {}},
  };
  for (const SvelteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ParseResult r = parse_file("App.svelte", c.source);
    EXPECT_THAT(describe_all(r.symbols), ElementsAreArray(c.symbols));
    EXPECT_THAT(describe_all(r.edges), ElementsAreArray(c.edges));
    // The result's own symbols go into the expected chunks, so this pins the line chunking and the
    // symbols it was given, not the symbols' correctness.
    EXPECT_EQ(r.chunks, chunk_lines("App.svelte", c.source, r.symbols));
  }
  EXPECT_EQ(warnings_.take(), "");
}

TEST_F(ParseFileTest, SvelteGrammarChoiceFollowsTheQuotedLangValue) {
  // `a<b>(c)` is a call with type arguments in TypeScript, and comparisons in JavaScript.
  const std::string body = "\nfunction f() {\n  a<b>(c);\n}\n</script>\n";
  // The last three rows are near misses: no quotes, spaces around the equals sign, and a longer
  // value. Each must fall back to JavaScript.
  const struct {
    std::string_view tag;
    bool typescript;
  } cases[] = {
      {"<script lang=\"ts\">", true},
      {"<script lang='ts'>", true},
      {"<script context=\"module\" lang=\"ts\">", true},
      {"<script>", false},
      {"<script lang=ts>", false},
      {"<script lang = \"ts\">", false},
      {"<script lang=\"typescript\">", false},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse_file("A.svelte", std::string(c.tag) + body);
    // Both grammars find `f`; only the edge to `a` tells them apart.
    ASSERT_EQ(r.symbols.size(), 1u) << c.tag;
    EXPECT_EQ(describe_all(r.edges),
              c.typescript ? std::vector<std::string>{"A.svelte::f -> a @3"} : std::vector<std::string>{})
        << c.tag;
  }
}

TEST_F(ParseFileTest, SvelteLineShiftFromTheScriptRow) {
  // The script text begins on file row 10 (line 11); a function on its line 3 is on file line 13.
  std::string source;
  for (int i = 0; i < 10; ++i) source += "<p>line</p>\n";
  source += "<script>\n\nfunction late() {}\n</script>\n";
  // raw_text starts right after the tag, on row 10: its line 3 is file line 13.
  const ParseResult r = parse_file("B.svelte", source);
  // Must be an ASSERT, since the next line indexes the vector.
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].line_start, 13u);
}

TEST_F(ParseFileTest, SvelteLineChunksCarryScriptSymbols) {
  std::string source = "<script>\nfunction f() {\n  g();\n}\n</script>\n";
  const ParseResult r = parse_file("C.svelte", source);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_FALSE(r.chunks[0].symbol.has_value());  // the window spans more than the function
  EXPECT_EQ(r.chunks[0].start_line, 1u);
}

// Repeats the names that parse_svelte looks for; a change to that list has to be made here as
// well.
TEST(SvelteGrammar, HasTheNamesTheScriptSearchUses) {
  EXPECT_THAT(
      missing_grammar_names("svelte", tree_sitter_svelte(), {"script_element", "start_tag", "raw_text"}, {}),
      IsEmpty());
}

// The parser changes language with nearly every file and meets text that most of these grammars
// cannot parse properly. The second round shows that nothing from an earlier file affects a later
// one.
TEST(FileParser, ReusedParserGivesTheSameResults) {
  FileParser parser;
  for (int round = 0; round < 2; ++round) {
    for (std::string_view path : {"a.py", "b.js", "c.ts", "d.svelte", "e.go"}) {
      const std::string source = "def f():\n    g()\n";
      EXPECT_EQ(parser.parse(path, source).chunks, parse_file(path, source).chunks) << path;
    }
  }
}

TEST(FileParser, ParallelParsingMatchesSequentialResults) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 64; ++i) {
    // Numbered names make each file's records distinct, so results swapped between tasks would not
    // compare equal.
    const std::string n = std::to_string(i);
    files.emplace_back("m" + n + ".py", "class C" + n + ":\n    def m(self):\n        run" + n + "()\n");
    files.emplace_back("m" + n + ".ts", "function f" + n + "(): void { g" + n + "(); }\n");
    files.emplace_back("m" + n + ".svelte", "<script>\nfunction s" + n + "() { h(); }\n</script>\n");
  }
  std::vector<ParseResult> sequential;
  for (const auto& [path, source] : files) sequential.push_back(parse_file(path, source));
  std::vector<ParseResult> parallel(files.size());
  // Gives each thread a FileParser of its own on first use, because one parser may not serve two
  // threads at once.
  tbb::enumerable_thread_specific<FileParser> parsers;
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    // Each task writes only its own slot of a vector sized beforehand, so no lock is needed.
    parallel[i] = parsers.local().parse(files[i].first, files[i].second);
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(parallel[i].symbols, sequential[i].symbols) << files[i].first;
    EXPECT_EQ(parallel[i].edges, sequential[i].edges) << files[i].first;
    EXPECT_EQ(parallel[i].chunks, sequential[i].chunks) << files[i].first;
    // Files were added in the order .py, .ts, .svelte, so i % 3 == 0 is Python, with a class and a
    // method: 2 symbols. The others have one function each.
    EXPECT_EQ(sequential[i].symbols.size(), 1u + (i % 3 == 0 ? 1u : 0u)) << files[i].first;
  }
}

}  // namespace
}  // namespace orvane::parsing
