// The time budget of a parse: past it, a file gets line chunks, no symbols, no edges and one
// warning naming it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::HasSubstr;
using testing::IsEmpty;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Sources long enough that tree-sitter checks its progress callback (every hundred operations),
// on each parsing path: a plain extractor, the C and C++ path, and the Svelte path.
struct BudgetCase {
  std::string file;
  std::string source;
};

std::vector<BudgetCase> budget_cases() {
  return {
      {"a.py", repeated("def f():\n    g(1, 2)\n", 300)},
      {"a.js", repeated("function f() { g(1, 2); }\n", 300)},
      {"a.rb", repeated("def f\n  g(1, 2)\nend\n", 300)},
      {"a.cc", repeated("int f() { return g(1, 2); }\n", 300)},
      {"a.c", repeated("int f(void) { return g(1, 2); }\n", 300)},
      {"App.svelte", "<script>\n" + repeated("function f() { g(1, 2); }\n", 300) + "</script>\n" +
                         repeated("<p>{x}</p>\n", 300)},
  };
}

TEST(ParseBudget, OverrunFallsBackToLineChunksWithOneWarning) {
  const ParseBudget none{nanoseconds(0), nanoseconds(0)};
  for (const BudgetCase& c : budget_cases()) {
    SCOPED_TRACE(c.file);
    CapturedWarnings warnings;
    const ParseResult r = parse_file(c.file, c.source, none);
    EXPECT_THAT(r.symbols, IsEmpty());
    EXPECT_THAT(r.edges, IsEmpty());
    EXPECT_THAT(r.includes, IsEmpty());
    EXPECT_EQ(r.chunks, chunk_lines(c.file, c.source, {}));
    const std::string logged = warnings.take();
    EXPECT_EQ(count_of(logged, "exceeded its time budget"), 1u) << logged;
    EXPECT_THAT(logged, HasSubstr("file=" + c.file));
  }
}

TEST(ParseBudget, TheDefaultBudgetParsesTheSameSources) {
  for (const BudgetCase& c : budget_cases()) {
    SCOPED_TRACE(c.file);
    CapturedWarnings warnings;
    const ParseResult r = parse_file(c.file, c.source);
    EXPECT_EQ(r.symbols.size(), 300u);
    EXPECT_EQ(r.edges.size(), 300u);
    EXPECT_EQ(warnings.take(), "");
  }
}

// A parser stopped by its budget starts the next file afresh.
TEST(ParseBudget, FileParserRecoversAfterAnOverrun) {
  FileParser parser(ParseBudget{nanoseconds(0), nanoseconds(0)});
  CapturedWarnings warnings;
  const BudgetCase big = budget_cases()[0];
  EXPECT_THAT(parser.parse(big.file, big.source).symbols, IsEmpty());
  // Too small for tree-sitter to ask for progress: it parses whatever the budget.
  const ParseResult small = parser.parse("b.py", "def h():\n    k()\n");
  EXPECT_THAT(describe_all(small.symbols), testing::ElementsAre("function b.py::h [1-2] parent=-"));
  EXPECT_THAT(describe_all(small.edges), testing::ElementsAre("b.py::h -> k @2"));
  EXPECT_EQ(count_of(warnings.take(), "exceeded its time budget"), 1u);
}

// Input on which a grammar's scanner is quadratic (32 KB of `[` in Lua takes tens of seconds):
// a small budget stops it.
TEST(ParseBudget, HostileInputIsStopped) {
  const std::string source(32 * 1024, '[');
  CapturedWarnings warnings;
  const ParseResult r = parse_file("x.lua", source, ParseBudget{milliseconds(100), nanoseconds(0)});
  EXPECT_THAT(r.symbols, IsEmpty());
  EXPECT_EQ(r.chunks, chunk_lines("x.lua", source, {}));
  EXPECT_THAT(warnings.take(), HasSubstr("file=x.lua"));
}

TEST(ParseBudget, GrowsWithTheFileAndSaturates) {
  const ParseBudget standard;
  EXPECT_EQ(standard.for_size(0), std::chrono::seconds(2));
  EXPECT_EQ(standard.for_size(1000), std::chrono::seconds(2) + milliseconds(20));
  EXPECT_EQ(standard.for_size(50'000'000), std::chrono::seconds(1002));
  const ParseBudget huge{nanoseconds::max(), nanoseconds::max()};
  EXPECT_EQ(huge.for_size(std::numeric_limits<std::size_t>::max()), nanoseconds::max());
  EXPECT_EQ(huge.for_size(0), nanoseconds::max());
  // Such a budget never stops a parse (the deadline saturates instead of wrapping).
  const BudgetCase c = budget_cases()[1];
  EXPECT_EQ(parse_file(c.file, c.source, huge).symbols.size(), 300u);
}

}  // namespace
}  // namespace orvane::parsing
