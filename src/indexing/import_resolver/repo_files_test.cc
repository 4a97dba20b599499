#include "indexing/import_resolver/repo_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  EXPECT_FALSE(set.contains("a"));
  EXPECT_EQ(set.size(), 3u);
}

TEST(PathSet, LookupsSurviveGrowthCopiesAndMoves) {
  // Short texts live inside the string object; the lookups must not dangle when the set grows.
  PathSet set;
  for (int i = 0; i < 2000; ++i) set.insert("f" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(set.contains("f" + std::to_string(i))) << i;

  PathSet copy = set;
  set = PathSet{"other"};
  EXPECT_TRUE(copy.contains("f1999"));
  EXPECT_FALSE(copy.contains("other"));
  EXPECT_TRUE(set.contains("other"));
  EXPECT_FALSE(set.contains("f0"));

  PathSet moved = std::move(copy);
  EXPECT_TRUE(moved.contains("f0"));
  EXPECT_EQ(*moved.begin(), "f0");
}

class RepoFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("orvane-reader-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "repo";
    fs::create_directories(root_ / "sub");
    write(root_ / "package.json", "{\"dependencies\": {\"react\": \"18\"}}");
    write(root_ / "sub" / "go.mod", "module example.com/x\n");
    write(base_ / "secret.txt", "outside");
    log::capture_for_tests(true);
  }
  void TearDown() override {
    log::capture_for_tests(false);
    fs::remove_all(base_);
  }
  static void write(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(RepoFileReaderTest, ReadsFilesInsideTheRoot) {
  RepoFileReader reader({.root = root_.string()});
  EXPECT_EQ(reader.read("package.json"), "{\"dependencies\": {\"react\": \"18\"}}");
  EXPECT_EQ(reader.read("sub/go.mod"), "module example.com/x\n");
  EXPECT_EQ(reader.read((root_ / "sub/go.mod").string()), "module example.com/x\n");
  EXPECT_EQ(reader.read("sub/../package.json").has_value(), true);
  TextReader fn = reader.as_text_reader();
  EXPECT_EQ(fn("sub/go.mod"), "module example.com/x\n");
  EXPECT_EQ(log::take_captured(), "");
}

TEST_F(RepoFileReaderTest, RefusesWhatIsNotARepositoryTextFile) {
  fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
  fs::create_symlink(root_ / "package.json", root_ / "inside-link.json");
  write(root_ / "big.py", std::string(2000, 'x'));
  write(root_ / "latin1.py", "caf\xE9");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  RepoFileReader reader({.root = root_.string(), .max_bytes = 1000});
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"../secret.txt", "outside the repository"},
      {(base_ / "secret.txt").string(), "outside the repository"},
      {(root_ / "sub/../../secret.txt").string(), "outside the repository"},
      {"link.txt", "outside the repository"},
      {"big.py", "larger than the read limit"},
      {"latin1.py", "not valid UTF-8"},
      {"sub", "not a regular file"},
      {"pipe", "not a regular file"},
      {"missing.py", "No such file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reader.read(c.path), std::nullopt) << c.path;
    std::string log = log::take_captured();
    EXPECT_NE(log.find("WARN"), std::string::npos) << c.path << ": " << log;
    EXPECT_NE(log.find("repository file treated as absent"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.path << ": " << log;
  }
  // A link that stays inside the repository is an ordinary file.
  EXPECT_TRUE(reader.read("inside-link.json").has_value());
}

TEST_F(RepoFileReaderTest, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  // An absolute link inside the repository takes the slow path (resolve, check, open).
  fs::create_symlink(root_ / "sub" / "go.mod", root_ / "abs-link.mod");
  fs::create_directories(base_ / "outside");
  write(base_ / "outside" / "go.mod", "outside");
  RepoFileReaderOptions options{.root = root_.string()};
  options.before_slow_open = [&](const std::string& resolved) {
    if (resolved != (fs::canonical(root_) / "sub" / "go.mod").string()) return;
    fs::rename(root_ / "sub", root_ / "sub.old");
    fs::create_directory_symlink(base_ / "outside", root_ / "sub");
  };
  RepoFileReader reader(options);
  EXPECT_EQ(reader.read("abs-link.mod"), std::nullopt);
  EXPECT_NE(log::take_captured().find("outside the repository"), std::string::npos);
}

TEST_F(RepoFileReaderTest, APathHoldingANulByteIsRefused) {
  RepoFileReader reader({.root = root_.string()});
  using namespace std::string_literals;
  for (const std::string& p : {"package.json\0.txt"s, "sub/go.mod\0"s, "\0"s}) {
    EXPECT_EQ(reader.read(p), std::nullopt) << p.size();
    EXPECT_NE(log::take_captured().find("NUL byte"), std::string::npos);
  }
  EXPECT_TRUE(reader.read("package.json").has_value());
}

TEST_F(RepoFileReaderTest, RootGivenThroughALink) {
  fs::create_directory_symlink(root_, base_ / "alias");
  RepoFileReader reader({.root = (base_ / "alias").string()});
  EXPECT_EQ(reader.read("sub/go.mod"), "module example.com/x\n");
  EXPECT_EQ(reader.read((base_ / "alias/sub/go.mod").string()), "module example.com/x\n");
  EXPECT_EQ(reader.read((root_ / "sub/go.mod").string()), "module example.com/x\n");
  EXPECT_EQ(reader.read((base_ / "alias/../secret.txt").string()), std::nullopt);
}

TEST_F(RepoFileReaderTest, WarnsOncePerPath) {
  RepoFileReader reader({.root = root_.string()});
  EXPECT_EQ(reader.read("missing.py"), std::nullopt);
  EXPECT_NE(log::take_captured(), "");
  EXPECT_EQ(reader.read("missing.py"), std::nullopt);
  EXPECT_EQ(log::take_captured(), "");
  EXPECT_EQ(reader.read("other-missing.py"), std::nullopt);
  EXPECT_NE(log::take_captured().find("other-missing.py"), std::string::npos);
}

TEST_F(RepoFileReaderTest, MissingRootReadsNothing) {
  RepoFileReader reader({.root = (base_ / "nope").string()});
  EXPECT_EQ(reader.read("package.json"), std::nullopt);
  EXPECT_NE(log::take_captured().find("repository root does not exist"), std::string::npos);
}

TEST_F(RepoFileReaderTest, LimitIsInclusive) {
  write(root_ / "exact.txt", std::string(1000, 'a'));
  RepoFileReader reader({.root = root_.string(), .max_bytes = 1000});
  auto text = reader.read("exact.txt");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 1000u);
  write(root_ / "empty.txt", "");
  EXPECT_EQ(reader.read("empty.txt"), "");
}

}  // namespace
}  // namespace orvane::indexing
