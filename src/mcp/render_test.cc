#include "mcp/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "query/query.h"

namespace orvane::mcp {
namespace {

std::string numbered(std::uint32_t from, std::uint32_t to, std::string_view text = "x") {
  std::string out;
  for (std::uint32_t n = from; n <= to; ++n) {
    if (!out.empty()) out += '\n';
    out += std::to_string(n) + ": " + std::string(text) + std::to_string(n);
  }
  return out;
}

TEST(CallNotes, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::uint32_t> count;
    V names;
    std::string caller_note;
  };
  V forty;
  for (int i = 0; i < 40; ++i) forty.push_back("f" + std::to_string(i));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += (i ? ", f" : "f") + std::to_string(i);
  const std::vector<Case> cases = {
      {std::nullopt, {"a"}, ""},
      {0, {"a", "b"}, ""},
      {3, {}, " [callers:3]"},
      {5, {"a", "b"}, " [callers: a, b +3 more]"},
      {2, {"a", "b"}, " [callers: a, b]"},
      {30, forty, " [callers: " + thirty + "]"},
      {45, forty, " [callers: " + thirty + " +15 more]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_caller_note(c.count, c.names), c.caller_note);
  }
  EXPECT_EQ(format_callee_note(1, {}), " [calls:1]");
  EXPECT_EQ(make_block("src/app.rs", "", 10, 24, 5, {"run", "main"}, 1, {}).header,
            "src/app.rs#L10-24 [callers: run, main +3 more] [calls:1]");
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mcp_render_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    reader_ = std::make_unique<platform::RepoFileReader>(query::lines_reader_options(dir_.string()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  const platform::RepoFileReader* reader() const { return reader_.get(); }
  std::string write(const std::string& name, std::uint32_t lines) {
    const auto p = dir_ / name;
    std::ofstream out(p);
    for (std::uint32_t i = 1; i <= lines; ++i) out << "disk" << i << "\r\n";
    return p.string();
  }
  std::filesystem::path dir_;
  std::unique_ptr<platform::RepoFileReader> reader_;
};

TEST_F(MergeTest, TouchingBlocksMergeGapsStay) {
  const std::string f = write("a.rs", 40);
  auto merged = merge_overlapping_blocks(
      {make_block(f, numbered(10, 20), 10, 20), make_block(f, numbered(21, 30), 21, 30)}, reader());
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].line_start, 10u);
  EXPECT_EQ(merged[0].line_end, 30u);
  EXPECT_EQ(merged[0].header, f + "#L10-30");
  // Re-read from the file, carriage returns dropped.
  EXPECT_TRUE(merged[0].content.starts_with("10: disk10\n11: disk11"));
  EXPECT_TRUE(merged[0].content.ends_with("30: disk30"));

  auto apart = merge_overlapping_blocks(
      {make_block(f, numbered(10, 20), 10, 20), make_block(f, numbered(22, 30), 22, 30)}, reader());
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].content, numbered(10, 20));
}

TEST_F(MergeTest, ContainedBlockUnreadableFileMergesLines) {
  const std::string f = (dir_ / "gone.rs").string();
  auto merged = merge_overlapping_blocks(
      {make_block(f, numbered(5, 40), 5, 40), make_block(f, numbered(10, 12, "y"), 10, 12)}, reader());
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].line_start, 5u);
  EXPECT_EQ(merged[0].line_end, 40u);
  EXPECT_EQ(merged[0].content, numbered(5, 40));  // first line met per number stays
}

TEST_F(MergeTest, FileKeysPositionsAndCallers) {
  // src/a.rs and src\a.rs share a group; SRC\a.rs does not.
  auto g =
      merge_overlapping_blocks({make_block("src/a.rs", "1: a", 1, 1), make_block("src\\a.rs", "2: b", 2, 2),
                                make_block("SRC\\a.rs", "3: c", 3, 3)},
                               nullptr);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].content, "1: a\n2: b");
  EXPECT_EQ(g[1].file, "SRC\\a.rs");

  // A (x 50-60), B (y), C (x 1-10): order kept, x headers rebuilt.
  auto o = merge_overlapping_blocks({make_block("x", "50: a", 50, 60, 4, {"p"}),
                                     make_block("y", "1: b", 1, 2), make_block("x", "1: c", 1, 10)},
                                    nullptr);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].line_start, 50u);
  EXPECT_EQ(o[1].file, "y");
  EXPECT_EQ(o[2].line_start, 1u);
  EXPECT_EQ(o[0].header, "x#L50-60 [callers: p +3 more]");

  auto c = merge_overlapping_blocks(
      {make_block("z", "1: a", 1, 5, 2, {"low"}), make_block("z", "3: b", 3, 8, 7, {"hi"})}, nullptr);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].header, "z#L1-8 [callers: hi +6 more]");
}

TEST(Partition, GeneratedFilesLast) {
  auto [plain, generated] = partition_generated_blocks(
      {make_block("node_modules/x/index.js", "1: a", 1, 1), make_block("src/a.rs", "1: b", 1, 1)});
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(plain[0].file, "src/a.rs");
}

const std::string kTrailerTail =
    " results truncated to fit output size limit; use the Read tool with the line ranges above.";

TEST(RenderBudget, Table) {
  const std::string big(MAX_TOOL_OUTPUT_BYTES, 'b');
  struct Case {
    std::string name;
    std::vector<ResultBlock> blocks;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ""});
  cases.push_back({"single", {make_block("a", "1: x\n2: y", 1, 2)}, "a#L1-2\n1: x\n2: y"});
  cases.push_back({"one oversize block",
                   {make_block("a", "1: first\n" + big, 1, 9)},
                   "a#L1-9\n1: first\n... (L2-9 elided, use Read)\n\n---\n1 of 1" + kTrailerTail});
  cases.push_back(
      {"after the first miss a small block is shortened too",
       {make_block("a", "1: x", 1, 1), make_block("b", big, 1, 1), make_block("c", "1: c\n2: d", 1, 2)},
       "a#L1-1\n1: x\n\nb#L1-1\n" + std::string(120, 'b') + "\u2026" +
           "\n\nc#L1-2\n1: c\n... (L2-2 elided, use Read)\n\n---\n2 of 3" + kTrailerTail});
  for (const Case& c : cases) {
    EXPECT_EQ(render_blocks(c.blocks), c.expected) << c.name;
  }
}

TEST(RenderBudget, LeftOutBlockCountedLaterShortOneFits) {
  // Fill to just below the budget, then a block whose short form is too long, then a short one.
  const std::string filler_content(MAX_TOOL_OUTPUT_BYTES - 40, 'f');
  ResultBlock filler = make_block("f", filler_content, 1, 1);  // header "f#L1-1" + "\n" = 7
  const std::size_t used = filler.header.size() + 1 + filler.content.size();
  ResultBlock too_long = make_block("long/" + std::string(40, 'p'), "1: z\n2: q", 1, 2);
  ResultBlock small = make_block("s", "1: s", 1, 1);
  const std::string out = render_blocks({filler, too_long, small});
  EXPECT_EQ(out.substr(0, used), filler.header + "\n" + filler_content);
  EXPECT_EQ(out.find("long/"), std::string::npos);
  EXPECT_NE(out.find("\n\ns#L1-1\n1: s\n\n---\n2 of 3"), std::string::npos);
  EXPECT_LE(out.find("\n\n---"), MAX_TOOL_OUTPUT_BYTES);
}

TEST(RenderBudget, FirstLineCutAtCharacterBoundary) {
  struct Case {
    std::string line;
    std::string shown;
  };
  const std::string ascii121(121, 'a');
  // A two-byte character on bytes 120 and 121 is cut away whole.
  const std::string split = std::string(119, 'a') + "\u00e9" + "tail";
  const std::string exact120(120, 'a');
  const std::vector<Case> cases = {
      {ascii121, std::string(120, 'a') + "\u2026"},
      {split, std::string(119, 'a') + "\u2026"},
      {exact120, exact120},
  };
  const std::string big(MAX_TOOL_OUTPUT_BYTES, 'b');
  for (const Case& c : cases) {
    const std::string out =
        render_blocks({make_block("a", big, 1, 1), make_block("b", c.line + "\nrest", 7, 7)});
    EXPECT_NE(out.find("b#L7-7\n" + c.shown + "\n\n---\n2 of 2"), std::string::npos) << c.line;
  }
  EXPECT_EQ(cut_at_char_boundary("\u00e9\u00e9", 3), "\u00e9");
  EXPECT_EQ(cut_at_char_boundary("ab", 5), "ab");
}

TEST(ReadFileLines, RangesAndErrors) {
  using query::read_file_lines;
  const auto p = std::filesystem::temp_directory_path() / ("mcp_rfl_" + std::to_string(::getpid()));
  { std::ofstream(p) << "one\r\ntwo\nthree\n"; }
  const platform::RepoFileReader reader(query::lines_reader_options(p.parent_path().string()));
  EXPECT_EQ(*read_file_lines(reader, p.string(), 2, 9), "2: two\n3: three");
  EXPECT_EQ(*read_file_lines(reader, p.string(), 0, 1), "1: one");
  auto beyond = read_file_lines(reader, p.string(), 4, 5);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "line_start 4 out of range for file " + p.string());
  std::filesystem::remove(p);
  EXPECT_FALSE(read_file_lines(reader, p.string(), 1, 1).has_value());
}

TEST(MergeReread, HeaderRangeFollowsTheFile) {
  const auto p = std::filesystem::temp_directory_path() / ("mcp_merge_" + std::to_string(::getpid()) + ".py");
  { std::ofstream(p) << "l1\nl2\nl3\nl4\n"; }
  // Blocks for lines 2-4 and 4-5 of a file that now has 4 lines.
  auto blocks = [&] {
    return std::vector<ResultBlock>{make_block(p.string(), "2: a\n3: b\n4: c", 2, 4),
                                    make_block(p.string(), "4: c\n5: d", 4, 5)};
  };
  const platform::RepoFileReader reader(query::lines_reader_options(p.parent_path().string()));
  auto merged = merge_overlapping_blocks(blocks(), &reader);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].header, p.string() + "#L2-4");
  EXPECT_EQ(merged[0].content, "2: l2\n3: l3\n4: l4");
  // Without re-reading, the members' lines are joined by number.
  merged = merge_overlapping_blocks(blocks(), nullptr);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].header, p.string() + "#L2-5");
  EXPECT_EQ(merged[0].content, "2: a\n3: b\n4: c\n5: d");
  std::filesystem::remove(p);
}

}  // namespace
}  // namespace orvane::mcp
