/*
 * Tests the ordered path set, mainly that its index of views stays valid as the strings behind it
 * grow, are copied or are moved. The reader test uses real files in a temporary directory to check
 * which paths the wrapped reader returns.
 */
#include "indexing/import_resolver/repo_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base.h"

namespace orvane::indexing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> members(const PathSet& set) { return {set.begin(), set.end()}; }

TEST(PathSet, KeepsInsertionOrderAndRefusesDuplicates) {
  PathSet set;
  EXPECT_TRUE(set.insert("b.py"));
  EXPECT_TRUE(set.insert("a.py"));
  EXPECT_FALSE(set.insert("b.py"));
  EXPECT_TRUE(set.insert("c/d.py"));
  EXPECT_EQ(members(set), (std::vector<std::string>{"b.py", "a.py", "c/d.py"}));
  EXPECT_TRUE(set.contains("a.py"));
  // Membership needs the whole path, so a prefix of "a.py" does not match.
  EXPECT_FALSE(set.contains("a"));
  EXPECT_EQ(set.size(), 3u);
}

TEST(PathSet, LookupsSurviveGrowthCopiesAndMoves) {
  // Short texts live inside the string object; the lookups must not dangle when the set grows.
  PathSet set;
  for (int i = 0; i < 2000; ++i) set.insert("f" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(set.contains("f" + std::to_string(i))) << i;

  PathSet copy = set;
  // Replacing the source frees its strings, so the copy's lookups below hold only if its index
  // views its own.
  set = PathSet{"other"};
  EXPECT_TRUE(copy.contains("f1999"));
  EXPECT_FALSE(copy.contains("other"));
  EXPECT_TRUE(set.contains("other"));
  EXPECT_FALSE(set.contains("f0"));

  PathSet moved = std::move(copy);
  EXPECT_TRUE(moved.contains("f0"));
  EXPECT_EQ(*moved.begin(), "f0");
}

TEST(TextReaderOf, ReadsThroughTheRepositoryReader) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("orvane-textreader-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "go.mod", std::ios::binary) << "module example.com/x\n";
  fs::create_symlink(root / "sub" / "go.mod", root / "link.mod");
  platform::RepoFileReader reader({.root = root.string()});
  const TextReader fn = text_reader_of(reader);
  EXPECT_EQ(fn("sub/go.mod"), "module example.com/x\n");
  // An absolute path beneath the root reads the same file as the relative one.
  EXPECT_EQ(fn((root / "sub" / "go.mod").string()), "module example.com/x\n");
  EXPECT_EQ(fn("link.mod"), std::nullopt);
  EXPECT_EQ(fn("../outside"), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvane::indexing
