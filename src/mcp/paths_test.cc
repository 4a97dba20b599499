#include "mcp/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvane::mcp {
namespace {
namespace fs = std::filesystem;

TEST(JoinRepoPath, Table) {
  struct Case {
    std::string root;
    std::string relative;
    std::optional<std::string> joined;  // none: refused
  };
  const std::vector<Case> cases = {
      {"/r", "src/a.rs", "/r/src/a.rs"},
      {"/r/", "src/a.rs", "/r/src/a.rs"},
      {"/r//", "src\\a.rs", "/r/src/a.rs"},
      {"/r", "src//a.rs", "/r/src/a.rs"},
      {"", "a.rs", "a.rs"},
      {"/r", "/etc/passwd", std::nullopt},
      {"/r", "\\etc\\passwd", std::nullopt},
      {"/r", "C:\\x", std::nullopt},
      {"/r", "../secret", std::nullopt},
      {"/r", "src/../../x", std::nullopt},
      {"/r", "src\\..\\x", std::nullopt},
      {"/r", "./a.rs", std::nullopt},
      {"/r", "a/./b", std::nullopt},
      {"/r", "", std::nullopt},
      {"/r", "//", std::nullopt},
      {"/r", "..a/b..", "/r/..a/b.."},
  };
  for (const Case& c : cases) {
    auto got = join_repo_path(c.root, c.relative);
    if (c.joined) {
      ASSERT_TRUE(got.has_value()) << c.relative << ": " << got.error().text();
      EXPECT_EQ(*got, *c.joined);
    } else {
      EXPECT_FALSE(got.has_value()) << c.relative;
    }
  }
}

class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("mcp_paths_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base_ / "repo" / "src");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "repo" / "src" / "a.rs") << "a\n";
    std::ofstream(base_ / "outside" / "secret") << "s\n";
    std::ofstream(base_ / "repo-sibling") << "x\n";
    fs::create_symlink(base_ / "outside" / "secret", base_ / "repo" / "link_out");
    fs::create_symlink(base_ / "outside", base_ / "repo" / "dir_out");
    fs::create_symlink(base_ / "repo" / "src" / "a.rs", base_ / "repo" / "link_in");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(EscapeTest, ResolvedPathMustStayUnderRoot) {
  struct Case {
    std::string relative;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"src/a.rs", true},        {"link_in", true},     {"link_out", false},
      {"dir_out/secret", false}, {"missing.rs", false}, {"../repo-sibling", false},
  };
  const fs::path root = base_ / "repo";
  for (const Case& c : cases) {
    auto joined = join_repo_path(root.string(), c.relative);
    bool readable = false;
    if (joined) readable = resolve_under_root(root, *joined).has_value();
    EXPECT_EQ(readable, c.readable) << c.relative;
  }
  // A root given through a link still contains its own files.
  fs::create_symlink(root, base_ / "root_link");
  EXPECT_TRUE(resolve_under_root(base_ / "root_link", base_ / "root_link" / "src" / "a.rs"));
  // A sibling whose name starts with the root's name is not under it.
  EXPECT_FALSE(resolve_under_root(root, base_ / "repo-sibling"));
}

TEST(AutoAddWorkspace, RefusalTable) {
  const fs::path root = fs::temp_directory_path() / ("mcp_root_" + std::to_string(::getpid()));
  const fs::path home = root / "users" / "me";
  const fs::path data = root / "state" / "orvane";
  // The settings folder under the home directory and the embedding cache, both away from the data.
  const fs::path settings_dir = home / ".tamsolk" / "orvane";
  const fs::path cache = root / "cache" / "embeddings";
  fs::create_directories(data / "x");
  fs::create_directories(settings_dir / "sub");
  fs::create_directories(cache / "voyage-code-3");
  fs::create_directories(root / "cache" / "other");
  fs::create_directories(home / "code");
  fs::create_directories(root / "users" / "other");
  struct Case {
    fs::path workspace;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {home / "code", true},
      {root / "users" / "other", true},  // beside the home directory, holding neither
      {"relative/dir", false},
      {"/", false},
      {"//", false},
      {home, false},
      {home / ".", false},
      {root / "users", false},  // holds the home directory
      {root, false},            // holds both
      {root / "state", false},  // holds the data directory
      {"/home", false},
      {"/tmp", false},
      {"/tmp/", false},
      {"/opt", false},
      {"/srv", false},
      {"/mnt", false},
      {"/media", false},
      {"/etc", false},
      {"/usr", false},
      {"/usr/local/src", false},
      {"/proc/self", false},
      {"/sys", false},
      {"/dev", false},
      {"/boot", false},
      {"/var", false},
      {"/var/lib", false},
      {"/bin", false},
      {data, false},
      {data / "x", false},
      {settings_dir, false},
      {settings_dir / "sub", false},
      {home / ".tamsolk", false},  // holds the settings folder
      {cache, false},
      {cache / "voyage-code-3", false},
      {root / "cache", false},  // holds the embedding cache
      {root / "cache" / "other", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_auto_add_workspace(c.workspace, home, data, cache).has_value(), c.allowed) << c.workspace;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvane::mcp
