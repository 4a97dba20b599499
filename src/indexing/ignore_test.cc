/*
 * Checks the gitignore matcher in three ways. A table feeds rule texts to a fresh IgnoreRules and
 * compares the verdict of match() for one path, as a file or a folder. A second test runs a
 * pattern made of thousands of stars against long paths. The last builds a small tree in the
 * temporary directory, gives add_file() a FIFO and a folder in place of ignore files, and then
 * runs walk_repo() over the same tree to see that the walk finishes and still obeys the one
 * regular ignore file.
 */
#include "indexing/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "indexing/walker.h"

namespace orvane::indexing {
namespace {

// Spells the verdict as a word, so that a failed comparison prints "ignore" or "none" instead of
// the raw bytes of an enum class.
const char* name_of(IgnoreMatch m) {
  return m == IgnoreMatch::kIgnore ? "ignore" : m == IgnoreMatch::kWhitelist ? "whitelist" : "none";
}

// Longer patterns read from left to right: in "*.c.[012]*.*" against "x.c.1a.b" the first star
// takes "x", the class takes "1", the second star "a" and the last one "b". With "3" in place of
// "1" the class fails and the answer is kNone.
TEST(IgnoreRules, PatternTable) {
  using M = IgnoreMatch;
  struct Case {
    std::string rules;
    std::string path;
    bool is_dir;
    M expected;
  } cases[] = {
      {"*.o", "a/b/x.o", false, M::kIgnore},
      {"*.o", "a/b/x.oo", false, M::kNone},
      {"/a.py", "a.py", false, M::kIgnore},
      {"/a.py", "sub/a.py", false, M::kNone},
      {"a/b", "a/b", false, M::kIgnore},
      {"a/b", "x/a/b", false, M::kNone},  // a middle slash anchors
      {"b", "x/a/b", true, M::kIgnore},
      {"out/", "out", false, M::kNone},  // directory-only
      {"out/", "out", true, M::kIgnore},
      {"out/", "x/out", true, M::kIgnore},
      {"**/foo", "foo", false, M::kIgnore},
      {"**/foo", "a/b/foo", false, M::kIgnore},
      {"a/**/b", "a/b", false, M::kIgnore},
      {"a/**/b", "a/x/y/b", false, M::kIgnore},
      {"a/**/b", "a/xb", false, M::kNone},
      {"a/**", "a/x/y", false, M::kIgnore},
      {"a/**", "a", true, M::kNone},
      {"a**b", "axxb", false, M::kIgnore},  // not beside a slash: one star
      {"a**b", "ax/xb", false, M::kNone},
      {"a/*", "a/b/c", false, M::kNone},
      {"*", "anything", false, M::kIgnore},
      {"[a-c]?.py", "bx.py", false, M::kIgnore},
      {"[a-c]?.py", "dx.py", false, M::kNone},
      {"[!a-c].py", "d.py", false, M::kIgnore},
      {"[^a-c].py", "a.py", false, M::kNone},
      {"[]x].py", "].py", false, M::kIgnore},
      {"[[:digit:]].py", "7.py", false, M::kIgnore},
      {"[[:digit:]].py", "x.py", false, M::kNone},
      {"[ab", "[ab", false, M::kIgnore},  // unclosed class: literal
      {"\\*.py", "*.py", false, M::kIgnore},
      {"\\*.py", "a.py", false, M::kNone},
      {"\\!x.py", "!x.py", false, M::kIgnore},
      {"\\#x.py", "#x.py", false, M::kIgnore},
      {"#x.py", "#x.py", false, M::kNone},  // a comment
      {"x.py  ", "x.py", false, M::kIgnore},
      {"x.py\\ ", "x.py ", false, M::kIgnore},
      {"x.py\\ ", "x.py", false, M::kNone},
      {"*.py\n!keep.py", "keep.py", false, M::kWhitelist},
      {"!keep.py\n*.py", "keep.py", false, M::kIgnore},  // last match wins
      {"*.PY", "a.py", false, M::kNone},                 // case-sensitive
      {"\xff*",
       "\xff"
       "a",
       false, M::kIgnore},
      {"", "a", false, M::kNone},
      {"   ", "a", false, M::kNone},
      {"!", "a", false, M::kNone},
      {"/", "a", true, M::kNone},
      {"x\\", "x\\", false, M::kNone},  // a trailing backslash is no pattern
      // Rules passed over by the byte a path ends with, or by a literal run a pattern holds, still
      // leave the earlier rules to match, and a pattern that only ends with a wildcard is tried.
      {"*.c\n*.h", "a.c", false, M::kIgnore},
      {"*.c\n!*.h", "a.c", false, M::kIgnore},
      {"!*.c\n*.h\n*.o", "a.c", false, M::kWhitelist},
      {"a?c", "abc", false, M::kIgnore},
      {"a?c", "abd", false, M::kNone},
      {"src/*/x.c", "src/a/x.c", false, M::kIgnore},
      {"src/*/x.c", "src/a/y.c", false, M::kNone},
      {"*.o.*", "a.o.cmd", false, M::kIgnore},
      {"*.o.*", "a.oo.c", false, M::kNone},
      {"*.c.[012]*.*", "x.c.1a.b", false, M::kIgnore},
      {"*.c.[012]*.*", "x.c.3a.b", false, M::kNone},
      {"*.[ch]", "x.h", false, M::kIgnore},
      {"*.[ch]", "x.s", false, M::kNone},
      {"x*", "xyz", false, M::kIgnore},
      {"\\*x\\?", "*x?", false, M::kIgnore},
      {"\\*x\\?", "ax?", false, M::kNone},
      {"gen/", "a/gen", true, M::kIgnore},
      {"gen/", "a/gen", false, M::kNone},
  };
  for (const auto& c : cases) {
    // A new object for each case, since rules add up and the last match wins: a rule left from an
    // earlier case could decide this one.
    IgnoreRules rules;
    rules.add_text(c.rules);
    EXPECT_EQ(name_of(rules.match(c.path, c.is_dir)), name_of(c.expected))
        << "rules '" << c.rules << "' path '" << c.path << "' dir " << c.is_dir;
  }
}

// The stars before "a/" and before "b" can share the path's bytes in a huge number of ways, so a
// matcher that tried them one by one would not return.
TEST(IgnoreRules, ManyStarsCostLinearMemoryAndFinish) {
  IgnoreRules rules;
  rules.add_line(std::string(5000, '*') + "a/" + std::string(5000, '*') + "b");
  const std::string path = std::string(3000, 'a') + "/" + std::string(3000, 'a');
  // The path ends in "a" where the pattern wants a "b"; the next line appends that "b" and the
  // same rule matches.
  EXPECT_EQ(rules.match(path, false), IgnoreMatch::kNone);
  EXPECT_EQ(rules.match(path + "b", false), IgnoreMatch::kIgnore);
}

// An ignore file that is a FIFO (or a folder) is read as no rules, without waiting for a writer:
// the walk goes on past it.
TEST(IgnoreRules, IgnoreFilesThatAreNoRegularFileAddNothingAndNeverBlock) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's tree.
  const fs::path root = fs::temp_directory_path() / ("orvane-ignore-fifo-" + std::to_string(::getpid()));
  // Clears what an aborted run may have left under the same id, since mkfifo fails on a name that
  // exists.
  fs::remove_all(root);
  // Makes ".gitignore" itself a folder, the second kind of entry that cannot be read as rules.
  fs::create_directories(root / "sub" / ".gitignore");
  ASSERT_EQ(::mkfifo((root / ".ignore").c_str(), 0600), 0);
  // The temporary stream closes at the end of the statement, so the text is written out before
  // anything reads it.
  std::ofstream(root / "sub" / ".ignore") << "skipped.py\n";
  std::ofstream(root / "a.py") << "x = 1\n";
  std::ofstream(root / "sub" / "skipped.py") << "x = 2\n";
  IgnoreRules rules;
  // A plain blocking open of a FIFO for reading waits until a writer turns up, and none does here.
  EXPECT_FALSE(rules.add_file(root / ".ignore"));
  EXPECT_FALSE(rules.add_file(root / "sub" / ".gitignore"));
  EXPECT_TRUE(rules.empty());
  EXPECT_TRUE(rules.add_file(root / "sub" / ".ignore"));
  // The walk meets the FIFO and the folder too. Only a.py is left, because sub/.ignore excludes
  // skipped.py.
  auto walked = walk_repo(root.string(), {}, {}, {});
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(*walked, std::vector<std::string>{(root / "a.py").string()});
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvane::indexing
