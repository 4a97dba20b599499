/*
 * Checks the chunker from its counting helpers up to whole parsed files. The lower tests pass
 * hand-made texts, byte ranges and symbols to `build_chunks` and `chunk_lines`; the tree tests run
 * Python source through `parse_file`, or through `parse_source` and then `chunk_ast` or
 * `split_node_ranges`. Expected lines are 1-based and inclusive while ranges are half-open byte
 * offsets. Many inputs are sized against the 1500-character limit, so changing it means
 * recomputing their expected values.
 */
#include "parsing/chunker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/syntax.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {
namespace {

using testing::IsEmpty;

// `a` and `b` are the first and last line, both inclusive. The path is fixed, so `sym("m", 3, 6,
// {"cls"})` has the fqn `f.py::cls::m`.
Symbol sym(std::string name, std::uint32_t a, std::uint32_t b, std::vector<std::string> scope = {}) {
  return new_symbol("f.py", name, std::move(scope), SymbolKind::Function, a, b, std::nullopt, std::nullopt);
}

// The sums have one entry more than the text has bytes, so `back()` is the total and exists even
// for an empty text.
std::uint32_t nws(std::string_view s) {
  const auto sums = nonws_prefix_sums(s);
  return sums.back();
}

// Both values are literals here: a new limit cuts some files differently, and by the header's rule
// that also requires a higher version.
TEST(Chunker, VersionAndLimit) {
  EXPECT_EQ(CHUNKER_VERSION, 2u);
  EXPECT_EQ(MAX_CHUNK_NWS, 1500u);
}

TEST(Chunker, PrefixSumsCountUnicodeNonWhitespace) {
  const struct {
    std::string text;
    std::uint32_t want;
  } cases[] = {
      {"", 0},
      {" \t\n\r\v\f", 0},
      {"ab c", 3},
      {"\xc3\xa9t\xc3\xa9", 3},                         // two-byte letters count once
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\x82\xc2\x85", 0},  // NBSP, ideographic space, en space, NEL
      {"\xe2\x80\x8b", 1},                              // zero-width space is not White_Space
      {"\xff", 1},                                      // a malformed byte counts as one
      {std::string(1501, ' ') + "x", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(nws(c.text), c.want) << c.text;

  // Bytes: `a` at 0, the two-byte letter at 1 and 2, the space at 3, `b` at 4. The six entries are
  // therefore 0, 1, 1, 2, 2, 3.
  const std::string mixed = "a\xc3\xa9 b";
  const auto sums = nonws_prefix_sums(mixed);
  ASSERT_EQ(sums.size(), mixed.size() + 1);
  EXPECT_EQ(sums[0], 0u);
  EXPECT_EQ(sums[1], 1u);
  EXPECT_EQ(sums[3], 2u);
  EXPECT_EQ(sums[4], 2u);
  EXPECT_EQ(sums[5], 3u);
  // Inside the two-byte letter: the count before it, so any difference stays non-negative.
  EXPECT_EQ(sums[2], 1u);
}

// A final line feed adds a start equal to the text's length. A lone carriage return starts no
// line: in the last text the line feeds sit at 2, 6 and 7, giving 3, 7 and 8.
TEST(Chunker, LineStarts) {
  EXPECT_EQ(line_starts(""), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(line_starts("a\nb"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(line_starts("a\n"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(line_starts("a\r\nb\rc\n\n"), (std::vector<std::uint32_t>{0, 3, 7, 8}));
}

TEST(Chunker, EmptyAndBlankTextsYieldNoChunks) {
  for (std::string_view text : {"", "   \n\n  \n", "\n"}) {
    EXPECT_THAT(chunk_lines("f", text, {}), IsEmpty());
    // `o` owns the tree, so it must outlive the root node. The status check ensures that an empty
    // result comes from `chunk_ast` and not from a failed parse.
    ParseOutcome o = parse_source(tree_sitter_python(), text);
    ASSERT_EQ(o.status, ParseOutcome::Status::kOk);
    EXPECT_THAT(chunk_ast("f", text, ts_tree_root_node(o.tree.get()), {}), IsEmpty());
  }
}

TEST(Chunker, LineWindows) {
  const std::string long_line = std::string(2000, 'x') + "\n";
  const std::string short_line = std::string(10, 'y') + "\n";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "abcdefgh\n";  // 800 non-whitespace characters

  const struct {
    std::string_view name;
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;
    std::vector<std::size_t> ends;  // byte end of each chunk
  } cases[] = {
      {"a long first line takes the next line with it",
       long_line + short_line + "z\n",
       {{1, 2}, {3, 3}},
       {long_line.size() + short_line.size(), long_line.size() + short_line.size() + 2}},
      {"small file: one window to the end", hundred, {{1, 100}}, {hundred.size()}},
      {"trailing line feed gives no empty window", "a\nb\n", {{1, 2}}, {4}},
      {"no line feed at the end", "a\nb", {{1, 2}}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::vector<Chunk> chunks = chunk_lines("f.txt", c.text, {});
    ASSERT_EQ(chunks.size(), c.lines.size());
    // `pos` is the end of the previous chunk, so each comparison also requires the windows to
    // follow one another without a gap, line feeds included.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].start_line, c.lines[i].first);
      EXPECT_EQ(chunks[i].end_line, c.lines[i].second);
      EXPECT_EQ(chunks[i].content, c.text.substr(pos, c.ends[i] - pos));
      EXPECT_FALSE(chunks[i].symbol.has_value());
      EXPECT_EQ(chunks[i].file, "f.txt");
      pos = c.ends[i];
    }
  }
}

TEST(Chunker, LineWindowClosesOnTheLineThatPassesTheLimit) {
  // 20 lines of 100 characters: lines 1-16 make 1600 > 1500, so the first window is lines 1-16.
  std::string text;
  for (int i = 0; i < 20; ++i) text += std::string(100, 'q') + "\n";
  const std::vector<Chunk> chunks = chunk_lines("f", text, {});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].start_line, 1u);
  EXPECT_EQ(chunks[0].end_line, 16u);
  EXPECT_EQ(chunks[1].start_line, 17u);
  EXPECT_EQ(chunks[1].end_line, 20u);
  EXPECT_EQ(chunks[0].content + chunks[1].content, text);
}

TEST(Chunker, MultiByteLettersCountOnce) {
  // 1501 two-byte letters on the first line count 1501: with a second line the window closes.
  std::string line;
  for (int i = 0; i < 1501; ++i) line += "\xc3\xa9";
  const std::string text = line + "\nab\ncd\n";
  // The line is 3002 bytes long, and 3002 and 1501 both pass the limit, so this check, not the
  // window split below, tells counting characters from counting bytes.
  EXPECT_EQ(nws(line), 1501u);
  const std::vector<Chunk> chunks = chunk_lines("f", text, {});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].end_line, 2u);
  EXPECT_EQ(chunks[1].start_line, 3u);
}

ParseResult parse_py(const std::string& source) { return parse_file("f.py", source); }

TEST(Chunker, SmallFileIsOneChunkOfTheRootRange) {
  const std::string source = "\n\nimport os\n\ndef f():\n    return os.getcwd()\n\n\n";
  const ParseResult r = parse_py(source);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].content, "import os\n\ndef f():\n    return os.getcwd()\n\n\n");
  EXPECT_EQ(r.chunks[0].start_line, 3u);
  EXPECT_EQ(r.chunks[0].end_line, 8u);
  EXPECT_FALSE(r.chunks[0].symbol.has_value());  // spans more than f
}

TEST(Chunker, LargeFunctionIsSplitAlongItsStatements) {
  std::string source = "def big():\n";
  for (int i = 0; i < 250; ++i) source += "    value_" + std::to_string(i) + " = compute(i)\n";
  // A statement counts 18 to 22 characters, depending on its digits. With the 9 of the header the
  // total is 5289, so at least four chunks are needed to cover it within the limit.
  ASSERT_GT(nws(source), 4000u);
  const ParseResult r = parse_py(source);
  ASSERT_GT(r.chunks.size(), 1u);
  EXPECT_THAT(r.chunks[0].content, testing::StartsWith("def big():"));
  std::string joined;
  for (const Chunk& c : r.chunks) {
    EXPECT_LE(nws(c.content), MAX_CHUNK_NWS);
    EXPECT_EQ(c.symbol, "f.py::big");
    joined += c.content;
  }
  // Small statement groups take the text between them, so the chunks cover the function.
  EXPECT_EQ(joined, source);
  // Equality is allowed because chunks are cut at byte offsets: one may end on the line where the
  // next begins.
  for (std::size_t i = 1; i < r.chunks.size(); ++i) {
    EXPECT_GE(r.chunks[i].start_line, r.chunks[i - 1].end_line);
  }
}

// A node with nothing named inside offers no place to cut, so it exceeds the limit instead of
// being broken mid-text. The count is 3000 letters plus the `#`; the space is left out.
TEST(Chunker, LargeNodeWithoutNamedChildrenIsOneChunk) {
  const std::string comment = "# " + std::string(3000, 'c');
  const std::string source = "def f():\n    pass\n" + comment + "\ndef g():\n    pass\n";
  const ParseResult r = parse_py(source);
  const auto it =
      std::find_if(r.chunks.begin(), r.chunks.end(), [&](const Chunk& c) { return c.content == comment; });
  ASSERT_NE(it, r.chunks.end());
  EXPECT_EQ(nws(it->content), 3001u);
}

// Among the symbols that contain the whole chunk, the one spanning the fewest lines wins. In the
// first tie, 1-6 and 2-7 both span six lines and contain 3-5, so the later start decides.
TEST(Chunker, EnclosingSymbolRules) {
  const struct {
    std::string_view name;
    std::vector<Symbol> symbols;
    std::uint32_t first, last;  // chunk lines (text of 10 one-word lines)
    std::optional<std::string> want;
  } cases[] = {
      {"innermost wins", {sym("cls", 1, 10), sym("m", 3, 6, {"cls"})}, 4, 5, "f.py::cls::m"},
      {"outer when the inner does not contain",
       {sym("cls", 1, 10), sym("m", 3, 4, {"cls"})},
       4,
       5,
       "f.py::cls"},
      {"equal span: larger first line wins", {sym("a", 1, 6), sym("b", 2, 7)}, 3, 5, "f.py::b"},
      {"equal span and first line: earlier symbol wins", {sym("a", 2, 2), sym("b", 2, 2)}, 2, 2, "f.py::a"},
      {"spanning two functions: none", {sym("a", 1, 3), sym("b", 4, 6)}, 2, 5, std::nullopt},
      {"no symbols", {}, 1, 1, std::nullopt},
  };
  std::string text;
  for (int i = 0; i < 10; ++i) text += "word\n";
  const auto starts = line_starts(text);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ByteRange range{starts[c.first - 1], starts[c.last] - 1};
    const std::vector<Chunk> chunks = build_chunks("f.py", text, starts, {range}, c.symbols);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].start_line, c.first);
    EXPECT_EQ(chunks[0].end_line, c.last);
    EXPECT_EQ(chunks[0].symbol, c.want);
  }
}

// The text has 8 bytes. {2, 6} holds only whitespace, {50, 60} lies past the end and {4, 4} is
// empty, so all three vanish; {6, 100} is cut back to 8.
TEST(Chunker, BuildChunksClampsAndDropsBlankRanges) {
  const std::string text = "ab\n  \ncd";
  const std::vector<Chunk> chunks =
      build_chunks("f", text, line_starts(text), {{0, 2}, {2, 6}, {6, 100}, {50, 60}, {4, 4}}, {});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "ab");
  EXPECT_EQ(chunks[1].content, "cd");
  EXPECT_EQ(chunks[1].start_line, 3u);
  EXPECT_EQ(chunks[1].end_line, 3u);
}

TEST(Chunker, MethodChunkGetsTheMethodName) {
  std::string source = "class Store:\n    def small(self):\n        pass\n\n    def save(self):\n";
  // These lines count 2140 characters, so `save` alone is over the limit and the last chunk falls
  // inside it. Both `Store` and `save` contain that chunk, and `save` has the shorter span.
  for (int i = 0; i < 150; ++i) source += "        self.item_" + std::to_string(i) + " = 1\n";
  const ParseResult r = parse_py(source);
  ASSERT_GT(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks.back().symbol, "f.py::Store::save");
}

TEST(Chunker, ChunksAreOrderedAndDoNotOverlap) {
  std::string source;
  for (int f = 0; f < 30; ++f) {
    source += "def f" + std::to_string(f) + "():\n";
    for (int i = 0; i < 10; ++i) source += "    x_" + std::to_string(i) + " = call_something(1, 2)\n";
    source += "\n";
  }
  const ParseResult r = parse_py(source);
  ASSERT_GT(r.chunks.size(), 2u);
  std::size_t pos = 0;
  for (const Chunk& c : r.chunks) {
    // The search begins where the previous match ended, so every chunk must be found at or after
    // that point.
    const std::size_t at = source.find(c.content, pos);
    ASSERT_NE(at, std::string::npos);
    pos = at + c.content.size();
  }
}

TEST(Chunker, SplitLeavesTheGapBeforeALargeChildToTheMerge) {
  // Offsets used below: the first statement is [0, 5), its line feed is at 5, `def f()` is [6, 13)
  // and the body starts at 19. The body counts 2590 characters, which forces the function to be
  // split.
  std::string source = "a = 1\ndef f():\n";
  for (int i = 0; i < 300; ++i) source += "    v" + std::to_string(i) + " = g(1)\n";
  ParseOutcome o = parse_source(tree_sitter_python(), source);
  ASSERT_EQ(o.status, ParseOutcome::Status::kOk);
  const auto sums = nonws_prefix_sums(source);
  std::vector<ByteRange> ranges;
  split_node_ranges(ts_tree_root_node(o.tree.get()), static_cast<std::uint32_t>(source.size()), sums, ranges);
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], (ByteRange{0, 5}));   // the small statement before the function
  EXPECT_EQ(ranges[1], (ByteRange{6, 13}));  // "def f()": the name and parameters
  const std::uint32_t body = static_cast<std::uint32_t>(source.find("v0"));
  EXPECT_EQ(ranges[2].first, body);  // ":\n    " lies in no range of the split
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_GE(ranges[i].first, ranges[i - 1].second);
  // The merge joins the two small ranges (and the line feed between them); the body's first group
  // is too large to join, so the gap before it reaches no chunk.
  const std::vector<Chunk> chunks = chunk_ast("f.py", source, ts_tree_root_node(o.tree.get()), {});
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "a = 1\ndef f()");
  EXPECT_THAT(chunks[1].content, testing::StartsWith("v0 = g(1)"));
}

// With one node per bracket pair, only the innermost 750 pairs fit the limit, so a split would
// descend more than 49,000 levels, too many to spend a stack frame on each.
TEST(Chunker, DeepNodesAreSplitWithoutRecursion) {
  std::string source = "x = " + std::string(50000, '[') + std::string(50000, ']') + "\n";
  const ParseResult r = parse_py(source);
  EXPECT_FALSE(r.chunks.empty());
}

}  // namespace
}  // namespace orvane::parsing
