/*
 * Table-driven tests that pin down path helpers working on text alone, where slash and backslash
 * both separate and drive prefixes count as roots. Splitting and joining leave existing separators
 * as they are, while the normalizing join returns forward slashes.
 */
#include "indexing/import_resolver/path_ops.h"

#include <gtest/gtest.h>

namespace orvane::indexing::paths {
namespace {

TEST(PathOps, Parent) {
  // An empty parent differs from none: "c.py" gives "", while a bare root, a bare drive or empty
  // text gives nullopt. A trailing "/." is skipped, so "a/." is treated like "a".
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
  } cases[] = {
      {"a/b/c.py", "a/b"},  {"a\\b\\c.py", "a\\b"},
      {"a/b\\c.py", "a/b"}, {"c.py", ""},
      {"a/b/", "a"},        {"a//b", "a"},
      {"/a", "/"},          {"/", std::nullopt},
      {"", std::nullopt},   {"C:\\a", "C:\\"},
      {"C:a", "C:"},        {"C:\\", std::nullopt},
      {"C:", std::nullopt}, {"a/.", ""},
      {"./a", "."},         {"src/\xC3\xA9t\xC3\xA9/x.py", "src/\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent(c.path), c.parent) << c.path;
}

TEST(PathOps, StemAndFileName) {
  // Only the last dot splits, and a leading dot does not; bytes that are not UTF-8 give no stem.
  struct Case {
    std::string_view path;
    std::optional<std::string> stem;
  } cases[] = {
      {"src/lang.rs", "lang"},  {"src\\lang.rs", "lang"}, {"a/archive.tar.gz", "archive.tar"},
      {"a/.bashrc", ".bashrc"}, {"a/notes.", "notes"},    {"a/Makefile", "Makefile"},
      {"a/..", std::nullopt},   {"", std::nullopt},       {"a/\xFF.rs", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stem(c.path), c.stem) << c.path;
  EXPECT_EQ(file_name("src/lang/mod.rs"), "mod.rs");
  EXPECT_EQ(file_name("src\\lang\\"), "lang");
  EXPECT_EQ(file_name("mod.rs"), "mod.rs");
}

TEST(PathOps, Join) {
  // A backslash is added only when the left side needs a separator; a rooted right side replaces
  // it.
  struct Case {
    std::string_view d, r, joined;
  } cases[] = {
      {"a/b", "c", "a/b\\c"}, {"a/b/", "c", "a/b/c"}, {"", "c", "c"},          {"a", "", "a\\"},
      {"", "", ""},           {"a", "/abs", "/abs"},  {"a", "D:\\x", "D:\\x"}, {"C:", "x", "C:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(join(c.d, c.r), c.joined) << c.d << " + " << c.r;
  EXPECT_EQ(slash_form("a\\b/c"), "a/b/c");
  EXPECT_EQ(backslash_form("a\\b/c"), "a\\b\\c");
}

TEST(PathOps, JoinNormalize) {
  // Excess ".." steps are dropped: "a" with "../../x" leaves "x".
  struct Case {
    std::string_view dir, rel, out;
  } cases[] = {
      {"src/ui", "../lib", "src/lib"},
      {"src", "./Button", "src/Button"},
      {"src\\ui", ".\\x\\..\\y", "src/ui/y"},
      {"", "../lib", "lib"},
      {"a", "../../x", "x"},
      {"/repo/src", "../x", "/repo/x"},
      {"/", "..", ""},
      {"C:\\repo", "..\\x", "C:/x"},
      {"a//b", "c", "a/b/c"},
      {"app", "./tools.py", "app/tools.py"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_normalize(c.dir, c.rel), c.out) << c.dir << " + " << c.rel;
  }
}

}  // namespace
}  // namespace orvane::indexing::paths
