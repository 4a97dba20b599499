/*
 * Runs tables of path and root pairs through the containment check, first with both separators and
 * then with '/' alone.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::paths {
namespace {

TEST(PathWithinRoot, Table) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // `C:\repo2` shares the root's bytes but has no separator after them. An empty root holds only
  // the empty path and paths that begin with a separator, so "x" is outside it.
  const std::vector<Case> cases = {
      {"C:\\repo", "C:\\repo", true},
      {"C:\\repo\\a.rs", "C:\\repo", true},
      {"C:\\repo/b.rs", "C:\\repo", true},
      {"C:\\repo2\\c.rs", "C:\\repo", false},
      {"c:\\repo\\a.rs", "C:\\repo", false},
      {"C:\\rep", "C:\\repo", false},
      {"C:\\repo\\a.rs", "C:\\repo\\", true},
      {"C:\\repo", "C:\\repo/", true},
      {"", "", true},
      {"/x", "/", true},
      {"x", "", false},
      {"/src/a", "/src", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_within_root(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
  // With '/' alone a backslash is an ordinary character of a name.
  const std::vector<Case> slash_only = {
      {"/a\\b", "/a", false}, {"/a/b", "/a", true}, {"/a/", "/a/", true},
      {"/ab", "/a", false},   {"/x", "/", true},    {"/a//x", "/a//", true},
  };
  for (const Case& c : slash_only) {
    // Root "/a//" loses one separator only, and "/a//x" still has a '/' after the remaining "/a/".
    EXPECT_EQ(path_within_root(c.path, c.root, Separators::kSlash), c.within) << c.path << " in " << c.root;
  }
}

}  // namespace
}  // namespace orvane::paths
