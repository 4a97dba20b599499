/*
 * Checks which paths a RepoFileReader reads, which it refuses and with what reason. The fixture
 * builds a small tree on disk, and its bool parameter reaches the reader through options(), so the
 * same expectations run with openat2 and with the walk by components. One test compares read_text
 * with read_text_pieces, one cuts valid and malformed UTF-8 at several piece sizes, and one swaps
 * entries through before_open just ahead of the open. Two tests outside the fixture cover the
 * warning log and a missing root.
 */
#include "platform/repo_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/base.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so a read that follows sees the
// whole content.
void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// A repository beside a "settings" file outside it, with every kind of entry the reader meets.
class RepoFileReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  // The swap test also calls this by hand between its cases, so it must be able to start over: the
  // old tree goes first, because creating a link or FIFO fails on a name that exists.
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
    // Links that stay inside the root are refused too; these entries would expose a reader that
    // only checked where a link ends.
    fs::create_symlink(root_ / "a.py", root_ / "inside.py");
    fs::create_symlink("a.py", root_ / "relative.py");
    fs::create_directory_symlink(root_ / "sub", root_ / "sublink");
    fs::create_directory_symlink(base_ / "outside", root_ / "outlink");
    // One byte over the max_bytes of 2000 and exactly at it: only a size greater than the limit is
    // refused.
    write(root_ / "big.py", std::string(2001, 'x'));
    write(root_ / "limit.py", std::string(2000, 'y'));
    // The last byte opens a multi-byte sequence that never completes, so the piecewise check holds
    // it as undecided and rejects it only in valid_at_end.
    write(root_ / "latin1.py", "caf\xE9");
    write(root_ / "empty.py", "");
    // No process opens the writing end, so an open without O_NONBLOCK would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "pipe.py").c_str(), 0600), 0);
  }
  // Removes links themselves, not their targets, and accepts a tree that is already gone, as it is
  // after the swap test.
  void TearDown() override { fs::remove_all(base_); }

  RepoFileReaderOptions options() const {
    return RepoFileReaderOptions{.root = root_.string(), .max_bytes = 2000, .use_openat2 = GetParam()};
  }

  fs::path base_;
  fs::path root_;
};

TEST_P(RepoFileReaderTest, OpensRegularFilesBeneathTheRootThroughNoLink) {
  RepoFileReader reader(options());
  // The NUL case passes its length, 9, explicitly; built from the bare literal, the string would
  // end at "a.py", which is readable.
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
    // The same file read in pieces: the same content, or the same refusal.
    std::string pieces;
    // A refused file may still have delivered pieces, so they are compared only when the read
    // succeeds.
    auto read = reader.read_text_pieces(c.path, [&](std::string_view p) { pieces.append(p); });
    ASSERT_EQ(read.has_value(), got.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(pieces, *got) << c.name;
    } else {
      EXPECT_EQ(read.error().full(), got.error().full()) << c.name;
    }
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, [&] {
        std::ifstream in(fs::path(c.path).is_absolute() ? fs::path(c.path) : root_ / c.path,
                         std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().full(), c.reason) << c.name;
    }
  }
}

// Texts of valid and malformed UTF-8 read in pieces of one to seven bytes and of the default
// size: a sequence split between pieces is judged as in the whole text, and the pieces join into
// the content `read_text` returns.
TEST_P(RepoFileReaderTest, PiecesJudgeSplitSequencesAsTheWholeText) {
  // Parts 5 to 10 are malformed alone, yet neighbours can join into a valid sequence, such as \xC3
  // followed by \x80. The expected verdict therefore comes from is_valid_utf8 on the finished
  // text, not from the parts picked.
  const std::vector<std::string> parts = {
      "a",    "\n",       "\xC3\xA9",     "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xC3",
      "\x80", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF",         "abcdefgh"};
  // A fixed seed gives the same texts on each run, which the counts checked at the end depend on.
  std::mt19937 rng(9);
  std::vector<std::string> texts = {"", "\xC3", "a\xE2\x82", "\xF0\x9F\x98",
                                    std::string(40, 'x') + "\xF0\x9F\x98\x80"};
  for (int t = 0; t < 150; ++t) {
    std::string text;
    // Up to 29 parts of at most 8 bytes make 232 bytes, well below the 2000 that options() allows,
    // so size is never the cause of a refusal. One pick in four draws from all twelve parts, half
    // of them malformed: about one in eight overall.
    for (std::size_t n = rng() % 30; n > 0; --n) {
      // Mostly well-formed parts, so that many texts are valid.
      const std::size_t k =
          rng() % 4 == 0 ? rng() % parts.size() : std::vector<std::size_t>{0, 1, 2, 3, 4, 11}[rng() % 6];
      text += parts[k];
    }
    texts.push_back(std::move(text));
  }
  std::size_t valid = 0;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    write(root_ / "t.txt", texts[t]);
    EXPECT_EQ(RepoFileReader(options()).read_text("t.txt").has_value(), text::is_valid_utf8(texts[t]));
    valid += text::is_valid_utf8(texts[t]) ? 1 : 0;
    // With one-byte pieces a four-byte sequence spans four reads. Only the largest size hands over
    // eight or more bytes at once and so reaches the ASCII stride.
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 256u << 10}) {
      RepoFileReaderOptions o = options();
      o.max_bytes = REPO_FILE_NO_LIMIT;
      o.piece_bytes = piece;
      std::string joined;
      auto read = RepoFileReader(o).read_text_pieces("t.txt", [&](std::string_view p) { joined.append(p); });
      EXPECT_EQ(read.has_value(), text::is_valid_utf8(texts[t])) << t << " in pieces of " << piece;
      // Holds for malformed texts as well: the verdict falls after the last piece, and no size
      // limit cuts the reading short.
      EXPECT_EQ(joined, texts[t]);
      if (!read) {
        EXPECT_EQ(read.error().full(), REPO_FILE_NOT_UTF8);
      }
    }
  }
  // Of 155 texts, 31 to 124 must be valid, so neither outcome goes nearly untested.
  EXPECT_GT(valid, 30u);
  EXPECT_LT(valid, texts.size() - 30);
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
    // Each swap damages the tree, so every case starts from a rebuilt one.
    SetUp();
    RepoFileReaderOptions o = options();
    // Runs after the path is normalised and before the open. If the names did not match, no swap
    // would happen and the read would succeed, failing the assertion below.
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

// The reader keeps the root both as given and resolved, so absolute paths under either spelling
// work. The last path normalises to the settings file beside the root and lies under neither.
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

// With true, the reader still falls back to components where the kernel lacks openat2.
INSTANTIATE_TEST_SUITE_P(OpenForms, RepoFileReaderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "components"; });

// Warned paths are remembered per reader: a repeated path stays silent, while a new one warns
// again.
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

// Construction does not fail on a missing root; the descriptor stays -1 and each read is refused
// before its path is examined.
TEST(RepoFileReader, MissingRootReadsNothing) {
  RepoFileReader reader({.root = "/nonexistent/orvane-root"});
  auto got = reader.read_text("a.py");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().full(), REPO_FILE_NO_ROOT);
}

}  // namespace
}  // namespace orvane::platform
