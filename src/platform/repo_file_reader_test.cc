#include "platform/repo_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// A repository beside a "settings" file outside it, with every kind of entry the reader meets.
class RepoFileReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("orvane-reader-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(base_);
    root_ = base_ / "repo";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write(root_ / "a.py", "def a():\n    pass\n");
    write(root_ / "sub" / "b.py", "def b():\n    pass\n");
    write(base_ / "settings.json", "{\"api_keys\": [\"secret\"]}");
    write(base_ / "outside" / "b.py", "outside");
    fs::create_symlink(base_ / "settings.json", root_ / "keys.py");
    fs::create_symlink(root_ / "a.py", root_ / "inside.py");
    fs::create_symlink("a.py", root_ / "relative.py");
    fs::create_directory_symlink(root_ / "sub", root_ / "sublink");
    fs::create_directory_symlink(base_ / "outside", root_ / "outlink");
    write(root_ / "big.py", std::string(2001, 'x'));
    write(root_ / "limit.py", std::string(2000, 'y'));
    write(root_ / "latin1.py", "caf\xE9");
    write(root_ / "empty.py", "");
    ASSERT_EQ(::mkfifo((root_ / "pipe.py").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base_); }

  RepoFileReaderOptions options() const {
    return RepoFileReaderOptions{.root = root_.string(), .max_bytes = 2000, .use_openat2 = GetParam()};
  }

  fs::path base_;
  fs::path root_;
};

TEST_P(RepoFileReaderTest, OpensRegularFilesBeneathTheRootThroughNoLink) {
  RepoFileReader reader(options());
  struct Case {
    std::string name;
    std::string path;
    std::string reason;  // empty: read
  } cases[] = {
      {"a normal file", "a.py", ""},
      {"a normal file by its full path", (root_ / "sub" / "b.py").string(), ""},
      {"a file at the limit", "limit.py", ""},
      {"an empty file", "empty.py", ""},
      {"a step down and up again", "sub/../a.py", ""},
      {"a link to a file outside the root", "keys.py", std::string(REPO_FILE_LINK)},
      {"a link to a file inside the root", "inside.py", std::string(REPO_FILE_LINK)},
      {"a relative link inside the root", "relative.py", std::string(REPO_FILE_LINK)},
      {"a link in a parent component, inside", "sublink/b.py", std::string(REPO_FILE_LINK)},
      {"a link in a parent component, outside", (root_ / "outlink" / "b.py").string(),
       std::string(REPO_FILE_LINK)},
      {"a FIFO", "pipe.py", std::string(REPO_FILE_NOT_REGULAR)},
      {"a directory", "sub", std::string(REPO_FILE_NOT_REGULAR)},
      {"the root itself", root_.string(), std::string(REPO_FILE_NOT_REGULAR)},
      {"an over-size file", "big.py", std::string(REPO_FILE_TOO_LARGE)},
      {"not UTF-8", "latin1.py", std::string(REPO_FILE_NOT_UTF8)},
      {"a missing file", "missing.py", "No such file or directory (os error 2)"},
      {"a step out of the root", "../settings.json", std::string(REPO_FILE_OUTSIDE)},
      {"a full path outside the root", (base_ / "settings.json").string(), std::string(REPO_FILE_OUTSIDE)},
      {"a full path that climbs out", (root_ / "sub/../../settings.json").string(),
       std::string(REPO_FILE_OUTSIDE)},
      {"a path holding a NUL byte", std::string("a.py\0.txt", 9), std::string(REPO_FILE_NUL_PATH)},
  };
  for (const Case& c : cases) {
    auto got = reader.read_text(c.path);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, [&] {
        std::ifstream in(fs::path(c.path).is_absolute() ? fs::path(c.path) : root_ / c.path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().full(), c.reason) << c.name;
    }
  }
}

TEST_P(RepoFileReaderTest, AFileOrFolderSwappedBeforeTheOpenIsRefused) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> swap;
    std::string reason;
  } cases[] = {
      {"file swapped for a link to the settings file", "a.py",
       [&] {
         fs::remove(root_ / "a.py");
         fs::create_symlink(base_ / "settings.json", root_ / "a.py");
       },
       std::string(REPO_FILE_LINK)},
      {"file swapped for a FIFO", "a.py",
       [&] {
         fs::remove(root_ / "a.py");
         ASSERT_EQ(::mkfifo((root_ / "a.py").c_str(), 0600), 0);
       },
       std::string(REPO_FILE_NOT_REGULAR)},
      {"folder swapped for a link outside", "sub/b.py",
       [&] {
         fs::rename(root_ / "sub", root_ / "sub.old");
         fs::create_directory_symlink(base_ / "outside", root_ / "sub");
       },
       std::string(REPO_FILE_LINK)},
  };
  for (const Case& c : cases) {
    SetUp();
    RepoFileReaderOptions o = options();
    o.before_open = [&](const std::string& below) {
      if (below == c.path) c.swap();
    };
    RepoFileReader reader(std::move(o));
    auto got = reader.read_text(c.path);
    ASSERT_FALSE(got.has_value()) << c.name << ": read " << *got;
    EXPECT_EQ(got.error().full(), c.reason) << c.name;
    TearDown();
  }
}

TEST_P(RepoFileReaderTest, RootGivenThroughALink) {
  fs::create_directory_symlink(root_, base_ / "alias");
  RepoFileReaderOptions o = options();
  o.root = (base_ / "alias").string();
  RepoFileReader reader(std::move(o));
  EXPECT_EQ(reader.read("sub/b.py"), "def b():\n    pass\n");
  EXPECT_EQ(reader.read((base_ / "alias/sub/b.py").string()), "def b():\n    pass\n");
  EXPECT_EQ(reader.read((root_ / "sub/b.py").string()), "def b():\n    pass\n");
  EXPECT_EQ(reader.read((base_ / "alias/../settings.json").string()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(OpenForms, RepoFileReaderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "components"; });

TEST(RepoFileReader, WarnsOncePerPathWhenGivenALogTarget) {
  const fs::path root = fs::temp_directory_path() / ("orvane-reader-warn-" + std::to_string(::getpid()));
  fs::create_directories(root);
  log::capture_for_tests(true);
  {
    RepoFileReader quiet({.root = root.string()});
    EXPECT_EQ(quiet.read("missing.py"), std::nullopt);
    EXPECT_EQ(log::take_captured(), "");
    RepoFileReader reader({.root = root.string(), .log_target = "orvaned::test"});
    EXPECT_EQ(reader.read("missing.py"), std::nullopt);
    const std::string first = log::take_captured();
    EXPECT_NE(first.find("repository file treated as absent"), std::string::npos) << first;
    EXPECT_NE(first.find("No such file"), std::string::npos) << first;
    EXPECT_EQ(reader.read("missing.py"), std::nullopt);
    EXPECT_EQ(log::take_captured(), "");
    EXPECT_EQ(reader.read("other.py"), std::nullopt);
    EXPECT_NE(log::take_captured().find("other.py"), std::string::npos);
  }
  log::capture_for_tests(false);
  fs::remove_all(root);
}

TEST(RepoFileReader, MissingRootReadsNothing) {
  RepoFileReader reader({.root = "/nonexistent/orvane-root"});
  auto got = reader.read_text("a.py");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().full(), REPO_FILE_NO_ROOT);
}

}  // namespace
}  // namespace orvane::platform
