/*
 * Checks the repository walk and the changed-path filter on real temporary trees. In git trees the
 * fixture's `walk` and `git_oracle` both return paths relative to the root, so what the walker
 * lists can be compared directly with what git leaves unignored. Behaviour that git does not
 * share, such as ".ignore" files, excluded names and the settings file, is checked against lists
 * written by hand. Order and stamps are checked last, against a plain stack traversal and each
 * file's own status. The environment set in `SetUp` has to be in place before git or the walker
 * runs.
 */
#include "indexing/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "base/base.h"
#include "indexing/walker_test_util.h"

namespace orvane::indexing {
namespace {

using testing::TempTree;

// Every test gets its own home, so the user's git configuration never leaks in, and git and the
// walker read the same global excludes file.
class WalkerTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is set as well as HOME because an inherited value would win over
  // "$HOME/.config". GIT_CONFIG_NOSYSTEM keeps the machine-wide git configuration out. The
  // variables belong to the whole process and stay set after a test; the next test of this fixture
  // overwrites them.
  void SetUp() override {
    ::setenv("HOME", home_.str().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }

  // Lists `root` as a set of relative paths. `root` must not end in "/": the cut at `root.size() +
  // 1` counts exactly one separator. A failed walk is recorded as a test failure and gives an
  // empty set, so the calling test goes on.
  std::set<std::string> walk(const std::string& root, const std::vector<std::string>& custom = {},
                             const std::unordered_set<std::string>& names = {},
                             const std::unordered_set<std::string>& paths = {}) {
    auto r = walk_repo(root, custom, names, paths);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    std::set<std::string> rel;
    if (!r) return rel;
    for (const auto& p : *r) {
      EXPECT_TRUE(p.starts_with(root + "/")) << p;
      rel.insert(p.substr(root.size() + 1));
    }
    // The set silently merges equal paths, so only this comparison with the list's size reveals a
    // duplicate.
    EXPECT_EQ(rel.size(), r->size()) << "a file was listed twice";
    return rel;
  }

  // What git leaves untracked and unignored, narrowed by the walker's own rules that git does not
  // have: the extension test, pruned and dot-directories, links and FIFOs, names that are not UTF-8.
  std::set<std::string> git_oracle(const std::string& root, const std::vector<std::string>& custom = {}) {
    std::set<std::string> out;
    for (const auto& rel : testing::git_untracked(root)) {
      const std::string full = root + "/" + rel;
      struct stat st;
      // `lstat` judges a link by itself, so a link to a regular file is dropped here although git
      // reports it as untracked.
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // These are the walker's own functions, so a mistake inside them would change both sides of
      // a comparison alike. The hand-written lists and the tables further down check them
      // independently.
      if (!is_indexable_path(full, custom) || in_hidden_dir(root, full) || in_pruned_dir(root, full))
        continue;
      if (!text::is_valid_utf8(rel)) continue;
      out.insert(rel);
    }
    return out;
  }

  // A member, so it exists before `SetUp` reads its path; gtest builds a new fixture object for
  // each test.
  TempTree home_;
};

TEST_F(WalkerTest, GitTreeMatchesGitWithEveryKindOfIgnoreRule) {
  TempTree t;
  const std::string r = t.str();
  testing::git_init(t.path());
  t.write(".gitignore",
          "# a comment\n"
          "*.gen.ts\n"
          "!keep.gen.ts\n"
          "/top.txt\n"
          "docs/**/gen.md\n"
          "**/logs/*.txt\n"
          "deep/**\n"
          "\\#hash.txt\n"
          "trail.txt   \n"
          "space\\ .txt\n"
          "[abc]x.py\n"
          "[!a-y]z.py\n"
          "q?.py\n"
          "data.json/\n"
          "ex/\n"
          "!ex/keep.py\n"
          "sub/*.tmp.js\n"
          "\r\n"
          "crlf.py\r\n");
  // Some of these are dropped by the walker alone. Pruned names compare with case, so
  // a/b/build/z.py goes and a/Build/z.py stays, while "JUSTFILE" and "App.TSX" are accepted in any
  // case. .eslintrc.json stays because the dot rule concerns directories, not files.
  for (const char* f : {"a.py",
                        "b.gen.ts",
                        "keep.gen.ts",
                        "top.txt",
                        "sub/top.txt",
                        "docs/gen.md",
                        "docs/a/b/gen.md",
                        "docs/x.md",
                        "logs/a.txt",
                        "x/logs/b.txt",
                        "x/logs/c.md",
                        "deep/a/b.py",
                        "#hash.txt",
                        "trail.txt",
                        "space .txt",
                        "ax.py",
                        "dx.py",
                        "zz.py",
                        "az.py",
                        "qa.py",
                        "qab.py",
                        "other/data.json",
                        "data.json/inner.py",
                        "ex/keep.py",
                        "ex/other.py",
                        "sub/a.tmp.js",
                        "sub/deep/a.tmp.js",
                        "crlf.py",
                        "sub/readme.md",
                        "sub/important.md",
                        "sub/deeper/notes.md",
                        "sub/deeper/important.md",
                        "excluded_by_info.py",
                        "global_x.py",
                        "sub/global_y.py",
                        "a/b/c/node_modules/x.js",
                        "a/b/c/.cache/y.py",
                        "a/b/c/ok.py",
                        "a/b/build/z.py",
                        "a/Build/z.py",
                        "a/Vendor/v.go",
                        "build.rs",
                        "src/App.TSX",
                        "Makefile",
                        "JUSTFILE",
                        "Dockerfile",
                        "Makefile.am",
                        ".env",
                        "LICENSE",
                        "app.dockerfile",
                        ".eslintrc.json",
                        ".github/workflows/ci.yml",
                        "x.vue2",
                        "y.VUE2",
                        "z.vue3"}) {
    t.write(f);
  }
  // Nested rules: a deeper file overrides a higher one.
  t.write("sub/.gitignore", "*.md\n!important.md\n");
  // Three levels decide here: sub/.gitignore hides "*.md" but brings important.md back, and this
  // file hides it again one level down. So sub/important.md is listed and sub/deeper/important.md
  // is not.
  t.write("sub/deeper/.gitignore", "important.md\n");
  t.write(".git/info/exclude", "excluded_by_info.py\n");
  // This path is absolute and lies in the test's home, outside the tree. Git and the walker find
  // it through `core.excludesFile`, whose "~" stands for the HOME set in `SetUp`.
  t.write(home_.str() + "/global-excludes", "global_*.py\n");
  t.write(home_.str() + "/.gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = ~/global-excludes\n");
  t.symlink(r + "/a.py", "link_file.py");
  t.symlink(r + "/sub", "link_dir");
  t.symlink("a.py", "rel_link.py");
  // A FIFO with an indexable name: only its file type keeps it out. Opening one for reading can
  // block until a writer appears, so it must be recognised by its status.
  t.fifo("pipe.py");
  // The extension is fine and no rule matches, so only the UTF-8 requirement drops this name.
  t.write("bad\xff.py");

  const std::vector<std::string> custom{"vue2"};
  // git itself ran and saw what the walker's own rules drop.
  const auto raw = testing::git_untracked(r);
  EXPECT_TRUE(raw.contains("a/b/c/node_modules/x.js"));
  EXPECT_TRUE(raw.contains("link_file.py"));
  // Shows that git applied the ignore rules too, rather than listing every file.
  EXPECT_FALSE(raw.contains("b.gen.ts"));
  const auto walked = walk(r, custom);
  EXPECT_EQ(walked, git_oracle(r, custom));
  // Pins the result by hand, because the oracle shares the extension and directory tests with the
  // walker.
  const std::set<std::string> expected{"a.py",
                                       "keep.gen.ts",
                                       "sub/top.txt",
                                       "sub/deep/a.tmp.js",
                                       "docs/x.md",
                                       "x/logs/c.md",
                                       "dx.py",
                                       "az.py",
                                       "qab.py",
                                       "other/data.json",
                                       "sub/important.md",
                                       "a/b/c/ok.py",
                                       "a/Build/z.py",
                                       "a/Vendor/v.go",
                                       "build.rs",
                                       "src/App.TSX",
                                       "Makefile",
                                       "JUSTFILE",
                                       "Dockerfile",
                                       "app.dockerfile",
                                       ".eslintrc.json",
                                       "x.vue2",
                                       "y.VUE2"};
  EXPECT_EQ(walked, expected);
}

TEST_F(WalkerTest, GlobalExcludesFileDefaultsToTheXdgIgnoreFile) {
  TempTree t;
  testing::git_init(t.path());
  t.write("a.py");
  t.write("b.py");
  // No `core.excludesFile` is configured in this fresh home, so git falls back to "git/ignore"
  // under XDG_CONFIG_HOME.
  t.write(home_.str() + "/.config/git/ignore", "b.py\n");
  EXPECT_EQ(walk(t.str()), (std::set<std::string>{"a.py"}));
  EXPECT_EQ(walk(t.str()), git_oracle(t.str()));
}

TEST_F(WalkerTest, AncestorIgnoreFilesApply) {
  TempTree t;
  testing::git_init(t.path());
  // "inner/gone.py" is anchored at the directory of this file. A walk that starts in inner/ must
  // therefore still match against the path as seen from the parent: its "gone.py" has to be tested
  // as "inner/gone.py".
  t.write(".gitignore", "inner/gone.py\n*.skip.py\n");
  t.write(".ignore", "inner/also_gone.py\n");
  for (const char* f : {"inner/kept.py", "inner/gone.py", "inner/also_gone.py", "inner/x/a.skip.py"})
    t.write(f);
  const std::string root = t.str() + "/inner";
  EXPECT_EQ(walk(root), (std::set<std::string>{"kept.py"}));
  // git, run inside the subdirectory, agrees on what its own rules hide.
  auto oracle = git_oracle(root);
  // Git does not read ".ignore" files, so it still reports this one; it is taken out before the
  // two sets are compared.
  oracle.erase("also_gone.py");
  EXPECT_EQ(walk(root), oracle);
}

TEST_F(WalkerTest, OutsideGitOnlyIgnoreFilesApply) {
  TempTree t;
  t.write(".gitignore", "*.py\n");  // not read: no working tree
  t.write(".ignore", "*.md\n");
  t.write("sub/.gitignore", "*.rs\n");
  t.write("sub/.ignore", "!keep.md\n");
  for (const char* f : {"a.py", "a.md", "sub/b.rs", "sub/keep.md", "sub/other.md"}) t.write(f);
  // sub/keep.md is hidden by the root's "*.md" and brought back by the deeper ".ignore". The
  // "*.py" and "*.rs" rules stand in ".gitignore" files and have no effect yet.
  EXPECT_EQ(walk(t.str()), (std::set<std::string>{"a.py", "sub/b.rs", "sub/keep.md"}));
  // A jj working tree counts as one.
  t.mkdir(".jj");
  // Now both ".gitignore" files count: "*.py" removes a.py and "*.rs" removes sub/b.rs.
  EXPECT_EQ(walk(t.str()), (std::set<std::string>{"sub/keep.md"}));
}

TEST_F(WalkerTest, IgnoreRulesOverrideGitignoreRules) {
  TempTree t;
  testing::git_init(t.path());
  t.write(".gitignore", "*.gen.ts\n");
  // One rule reverses a ".gitignore" rule and the other hides a file that ".gitignore" leaves
  // alone, so precedence and plain hiding are both covered. Git cannot serve as the oracle here,
  // as it does not know this file.
  t.write(".ignore", "!keep.gen.ts\nplain.ts\n");
  for (const char* f : {"a.gen.ts", "keep.gen.ts", "plain.ts", "other.ts"}) t.write(f);
  EXPECT_EQ(walk(t.str()), (std::set<std::string>{"keep.gen.ts", "other.ts"}));
}

TEST_F(WalkerTest, FileNamesAndPathsTheUserExcluded) {
  TempTree t;
  for (const char* f :
       {"CLAUDE.md", "docs/CLAUDE.md", "docs/claude.md", "src/gen/a.rs", "src/gen/b.rs", "a.rs"}) {
    t.write(f);
  }
  // A name applies at any depth and compares with case, so both CLAUDE.md files go and
  // docs/claude.md stays. A path is relative to the root and hides just that one file.
  const std::unordered_set<std::string> names{"CLAUDE.md"};
  const std::unordered_set<std::string> paths{"src/gen/a.rs"};
  EXPECT_EQ(walk(t.str(), {}, names, paths),
            (std::set<std::string>{"docs/claude.md", "src/gen/b.rs", "a.rs"}));
}

// The settings file holds the API keys: a repository that holds it, such as one registered at
// the settings folder or at its parent, never lists it; files beside it, and files of that name
// elsewhere, are listed as usual.
TEST_F(WalkerTest, TheSettingsFileIsNeverListed) {
  TempTree t;
  for (const char* f : {".tamsolk/orvane/settings.json", ".tamsolk/orvane/notes.json",
                        ".tamsolk/settings.json", "orvane/settings.json"}) {
    t.write(f, "{\"api_keys\": [\"secret\"]}\n");
  }
  // `listed` is relative to `root`. With the tree itself as root, everything under .tamsolk is
  // gone because that is a dot-directory. With .tamsolk as root, its own settings.json is listed,
  // since only the one in orvane/ is the settings file.
  struct Case {
    std::string root;
    std::set<std::string> listed;
  } cases[] = {
      {t.str() + "/.tamsolk", {"orvane/notes.json", "settings.json"}},
      {t.str() + "/.tamsolk/orvane", {"notes.json"}},
      {t.str() + "/.tamsolk/orvane/", {"notes.json"}},
      {t.str(), {"orvane/settings.json"}},
  };
  for (const Case& c : cases) {
    std::string root = c.root;
    // The walk puts one separator after the root whether or not the root ends in "/", so the slash
    // is dropped before the prefix length is used.
    if (root.ends_with('/')) root.pop_back();
    auto r = walk_repo(c.root, {}, {}, {});
    ASSERT_TRUE(r) << c.root;
    std::set<std::string> rel;
    for (const auto& p : *r) rel.insert(p.substr(root.size() + 1));
    EXPECT_EQ(rel, c.listed) << c.root;
    const ChangeFilter f = build_gitignore_matcher(c.root, {}, {}, {});
    EXPECT_FALSE(accepts_changed_path(f, t.str() + "/.tamsolk/orvane/settings.json")) << c.root;
    // Only components below the root can be hidden. For the tree root, ".tamsolk" is such a
    // component and notes.json is refused; for the other roots it is the root itself or above it.
    EXPECT_EQ(accepts_changed_path(f, t.str() + "/.tamsolk/orvane/notes.json"),
              c.root.find(".tamsolk") != std::string::npos)
        << c.root;
  }
}

// `skip_dir_entry` refuses "build" even at depth 0, so its answer must not stop the walk at the
// root. The same name one level down is still pruned, which is why build/b.py is missing from the
// result.
TEST_F(WalkerTest, RootNamedLikeAPrunedOrHiddenDirectoryIsWalked) {
  for (const char* name : {"build", ".config", "node_modules"}) {
    TempTree t;
    t.write(std::string(name) + "/a.py");
    t.write(std::string(name) + "/build/b.py");
    EXPECT_EQ(walk(t.str() + "/" + name), (std::set<std::string>{"a.py"})) << name;
  }
}

TEST_F(WalkerTest, RootWithTrailingSlashKeepsItsTextAndOneSeparator) {
  TempTree t;
  t.write("a.py");
  auto r = walk_repo(t.str() + "/", {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{t.str() + "/a.py"}));
}

TEST_F(WalkerTest, MissingRootOrRootThatIsAFileFailsTheWalk) {
  TempTree t;
  t.write("file.py");
  // The root itself is resolved through links, unlike the entries below it: a dangling one reports
  // a missing file, not "not a directory".
  t.symlink(t.str() + "/nowhere", "dangling");
  struct Case {
    std::string root;
    std::string cause;
  } cases[] = {
      {t.str() + "/missing", "No such file or directory"},
      {t.str() + "/file.py", "not a directory"},
      {t.str() + "/dangling", "No such file or directory"},
      {"", "No such file or directory"},
  };
  log::ScopedCapture capture("trace");
  for (const auto& c : cases) {
    auto r = walk_repo(c.root, {}, {}, {});
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error().text(), ROOT_NOT_ACCESSIBLE);
    // The message is the context, the root as given, then the reason. For the empty root this
    // leaves two separators in a row: "repository root not accessible: : No such file or
    // directory".
    EXPECT_EQ(r.error().full(), std::string(ROOT_NOT_ACCESSIBLE) + ": " + c.root + ": " + c.cause);
  }
}

TEST_F(WalkerTest, UnreadableDirectoryIsSkippedAndLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  t.write("a.py");
  t.write("locked/b.py");
  ::chmod((t.path() / "locked").c_str(), 0);
  log::ScopedCapture capture("orvaned::indexing::walker=debug");
  // EXPECT and not ASSERT: a mismatch must not leave the test before the mode is restored, or the
  // folder could not be entered to clean it up.
  EXPECT_EQ(walk(t.str()), (std::set<std::string>{"a.py"}));
  EXPECT_NE(capture.take().find("walk error (skipping)"), std::string::npos);
  ::chmod((t.path() / "locked").c_str(), 0755);
}

// A directory whose path is longer than the system accepts cannot be opened, even by root: the
// walk logs it and goes on with the rest.
TEST_F(WalkerTest, DirectoryThatCannotBeOpenedIsSkippedAndLogged) {
  TempTree t;
  t.write("a.py");
  // The tree is built through directory handles, one name at a time, because the deepest path
  // would be too long for a call that takes the whole path.
  int fd = ::open(t.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // One name of 200 bytes is allowed, but 25 levels with their slashes make 5025 bytes, more than
  // the 4096 that Linux accepts for a path.
  const std::string part(200, 'd');
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    // Three levels down, the path is still short enough to open, so shallow.py must be listed
    // while deep.py at the bottom cannot be reached.
    if (i == 2) {
      const int f = ::openat(fd, "shallow.py", O_WRONLY | O_CREAT, 0644);
      ::close(f);
    }
  }
  const int f = ::openat(fd, "deep.py", O_WRONLY | O_CREAT, 0644);
  ::close(f);
  ::close(fd);
  log::ScopedCapture capture("orvaned::indexing::walker=debug");
  const std::string p = part + "/";
  EXPECT_EQ(walk(t.str()), (std::set<std::string>{"a.py", p + p + p + "shallow.py"}));
  EXPECT_NE(capture.take().find("walk error (skipping)"), std::string::npos);
  // `rm` can descend without spelling out whole paths; removal by full path would meet the same
  // length limit as the walk.
  testing::run_command("rm -rf " + testing::shell_quote((t.path() / part).string()));
}

TEST_F(WalkerTest, DiscoveredFilesAreLoggedAtDebugOnly) {
  TempTree t;
  t.write("a.py");
  {
    // The inner block ends this capture before the next one starts, so the two log levels are
    // tested apart.
    log::ScopedCapture capture("orvaned=info,warn");
    walk(t.str());
    EXPECT_EQ(capture.take(), "");
  }
  log::ScopedCapture capture("orvaned::indexing::walker=debug");
  walk(t.str());
  const std::string lines = capture.take();
  EXPECT_NE(lines.find("discovered file"), std::string::npos);
  EXPECT_NE(lines.find(t.str() + "/a.py"), std::string::npos);
}

TEST(IsIndexablePath, Table) {
  const std::vector<std::string> custom{"vue2"};
  // Only the last component counts, so "dir.py/file" has no extension. A leading dot alone starts
  // none (".env"), while "..py" has "py". A trailing dot gives an empty extension, which also
  // rules out the match by name: "makefile." is refused although "Makefile" is accepted.
  struct Case {
    const char* path;
    bool indexable;
  } cases[] = {
      {"src/App.TSX", true},   {"Makefile", true},       {"JUSTFILE", true},
      {"Dockerfile", true},    {"app.dockerfile", true}, {"Makefile.am", false},
      {".env", false},         {"LICENSE", false},       {"x.vue2", true},
      {"x.VUE2", true},        {"x.vue3", false},        {".eslintrc.json", true},
      {"a.", false},           {"..py", true},           {"dir.py/file", false},
      {"/r/a/build.rs", true}, {"x.liquid", true},       {"x.LPR", true},
      {"x.pp", true},          {"x.ps1", true},          {"x.\xff", false},
      {"x.P\xC3\x9D", false},  {"makefile.", false},     {"a/b/.c.py", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_indexable_path(c.path, custom), c.indexable) << c.path;
  // Custom entries compare byte for byte with the lower-cased extension.
  EXPECT_FALSE(is_indexable_path("x.vue2", {"VUE2"}));
  // The extension is compared without its dot, so an entry written with one cannot match.
  EXPECT_FALSE(is_indexable_path("x.vue2", {".vue2"}));
  // Unicode lower case: "Ý" matches a custom "ý".
  EXPECT_TRUE(is_indexable_path("x.\xC3\x9D", {"\xC3\xBD"}));
}

TEST(SkipDirEntry, Table) {
  // `keep` is the function's return value: despite the name, true means that the entry stays. The
  // dot rule spares the root (".config" at depth 0) but the pruned names do not ("build" at depth
  // 0), and files pass whatever their name.
  struct Case {
    WalkEntry entry;
    bool keep;
  } cases[] = {
      {{"node_modules", true, 3}, false}, {{".git", true, 1}, false},   {{"Build", true, 1}, true},
      {{"Vendor", true, 2}, true},        {{"build", true, 0}, false},  {{".config", true, 0}, true},
      {{".eslintrc", false, 1}, true},    {{"build", false, 1}, true},  {{"\xff.d", true, 1}, true},
      {{"__pycache__", true, 5}, false},  {{"target", true, 1}, false}, {{"dist", true, 1}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skip_dir_entry(c.entry), c.keep) << c.entry.name << " " << c.entry.depth;
}

TEST_F(WalkerTest, ChangeFilterTable) {
  TempTree t;
  const std::string r = t.str();
  // Root rules apply whether or not the root is a git working tree; both files make one list.
  t.write(".gitignore", "*.gen.ts\ngenerated/\n!generated/keep.py\n");
  // These rules come after those of ".gitignore" in the one list and the last match wins, so
  // keep.gen.ts is accepted.
  t.write(".ignore", "!keep.gen.ts\n");
  t.write("sub/.gitignore", "*.py\n");  // only the root's files count
  for (const char* f : {"a.gen.ts", "keep.gen.ts", "sub/x.py", "src/.cache/x.py", "build/out.js", "build.rs",
                        "Build/x.py", "generated/keep.py", "docs/CLAUDE.md", "docs/claude.md", "src/gen/a.rs",
                        "src/gen/b.rs", "notes.txt", "LICENSE"}) {
    t.write(f);
  }
  t.write("secret.toml", "api_key = 1\n");
  t.symlink(r + "/secret.toml", "src/link.toml");
  // This file lies beside the tree, not in it. The tree's own name is part of the file name, so
  // that two runs do not collide.
  t.write("../outside-" + t.path().filename().string() + ".py");
  // Through this link the outside file has a path that starts with the root and ends at a regular
  // file, so only a check of each directory on the way can refuse it.
  t.symlink(t.path().parent_path().string(), "linked_dir");
  t.mkdir("adir.py");
  t.fifo("pipe.py");
  // The root is given with a trailing slash and stored without it, as the next check shows.
  const ChangeFilter f = build_gitignore_matcher(r + "/", {"vue2"}, {"CLAUDE.md"}, {"src/gen/a.rs"});
  EXPECT_EQ(f.root, r);
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {r + "/a.gen.ts", false},
      {r + "/keep.gen.ts", true},
      {r + "/sub/x.py", true},
      {r + "/src/.cache/x.py", false},
      {r + "/build/out.js", false},
      {r + "/build.rs", true},
      {r + "/Build/x.py", true},
      {r + "/generated/keep.py", false},  // under an ignored directory: not re-included
      {r + "/docs/CLAUDE.md", false},
      {r + "/docs/claude.md", true},
      {r + "/src/gen/a.rs", false},
      {r + "/src/gen/b.rs", true},
      {r + "/notes.txt", true},
      {r + "/LICENSE", false},
      {r + "/src/link.toml", false},  // a link, even to a file inside the root
      {r + "/linked_dir/outside-" + t.path().filename().string() + ".py", false},  // through a link
      {r + "/adir.py", false},                                                     // a directory
      {r + "/pipe.py", false},
      {r + "/missing.py", false},
      {t.path().parent_path().string() + "/outside-" + t.path().filename().string() + ".py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_changed_path(f, c.path), c.accepted) << c.path;
  // The file is outside the temporary tree, so it is removed by hand.
  std::filesystem::remove(t.path().parent_path() / ("outside-" + t.path().filename().string() + ".py"));
}

TEST(ChangeFilterDirs, HiddenAndPrunedComponents) {
  // The last component is not tested, so "/r/.x.py" is not hidden, and names compare whole, so
  // "build.rs" is not pruned. A path outside the root gives false for both.
  struct Case {
    const char* path;
    bool hidden;
    bool pruned;
  } cases[] = {
      {"/r/src/.cache/x.py", true, false}, {"/r/.x.py", false, false},
      {"/r/build/x.py", false, true},      {"/r/a/node_modules/b/c.js", false, true},
      {"/r/build.rs", false, false},       {"/other/.h/x.py", false, false},
      {"/r/a/\xff.d/x.py", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_hidden_dir("/r", c.path), c.hidden) << c.path;
    EXPECT_EQ(in_pruned_dir("/r", c.path), c.pruned) << c.path;
  }
}

}  // namespace
}  // namespace orvane::indexing

namespace orvane::indexing {
namespace {

// Random trees and random rules from a pool of the forms people write, each compared with git.
TEST_F(WalkerTest, RandomTreesAndRulesAgreeWithGit) {
  const std::vector<std::string> dirs{"", "a/", "a/b/", "b/", "src/", "src/a/", "x/y/z/", "a/a/"};
  const std::vector<std::string> names{"a.py", "b.py", "x.rs", "a.md", "t.txt", "ab.py", "ba.rs", "c.gen.ts"};
  const std::vector<std::string> pool{
      "*.py",  "!a.py",  "a/",    "/a/",     "a/**",  "**/b/",     "**/b",    "src/*.rs", "!src/",
      "x/**/", "b*",     "!b.py", "[ab].md", "?.txt", "a/**/b",    "*.gen.*", "/b.py",    "!**/a.md",
      "a/b",   "*/a.py", "[!a]*", "**/*.rs", "t.txt", "x/",        "!x/y/",   "src/a",    "\\!a.py",
      "z/*",   "*.md/",  "**",    "!*.rs",   "a/*/",  "[a-b]?.py", "ab*",     "!a/b/",    "y/z"};
  // A fixed seed gives the same trees and rules on each run, so a reported round can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    TempTree t;
    testing::git_init(t.path());
    for (const auto& d : dirs) {
      for (const auto& n : names) {
        if (rng() % 3 == 0) t.write(d + n);
      }
    }
    // Draws may repeat, and their order matters because a later rule overrides an earlier one.
    auto rules = [&](int count) {
      std::string text;
      for (int i = 0; i < count; ++i) text += pool[rng() % pool.size()] + "\n";
      return text;
    };
    t.write(".gitignore", rules(1 + rng() % 4));
    if (rng() % 2) t.write("a/.gitignore", rules(1 + rng() % 3));
    if (rng() % 2) t.write("src/.gitignore", rules(1 + rng() % 3));
    if (rng() % 3 == 0) t.write(".git/info/exclude", rules(1 + rng() % 2));
    const std::string r = t.str();
    const auto walked = walk(r);
    const auto oracle = git_oracle(r);
    // Compared by hand instead of with EXPECT_EQ, so that the report can include the rule files of
    // the round, without which a difference says little.
    if (walked != oracle) {
      std::string detail;
      for (const char* f : {".gitignore", "a/.gitignore", "src/.gitignore", ".git/info/exclude"}) {
        std::ifstream in(t.path() / f);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        detail += std::string("--- ") + f + "\n" + ss.str();
      }
      for (const auto& w : walked) {
        if (!oracle.contains(w)) detail += "walk only: " + w + "\n";
      }
      for (const auto& o : oracle) {
        if (!walked.contains(o)) detail += "git only: " + o + "\n";
      }
      // Not fatal: the remaining rounds still run and report their own differences.
      ADD_FAILURE() << "round " << round << "\n" << detail;
    }
  }
}

// The list of a one-thread traversal: a stack of directories, the last one found read first, each
// directory's entries in the order the system lists them. The walk reads directories on several
// threads and must list what this lists, in this order, on a tree without ignore rules.
std::vector<std::string> one_thread_order(const std::string& root) {
  std::vector<std::string> out;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "/" + name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Directories wait until the current one is read to its end, and the last one found goes
        // first. If the root lists d0, a.py, d1, the result is a.py, then everything under d1,
        // then everything under d0. Nothing is pruned here, so the tree must hold no pruned or
        // dot-directories with indexable files.
        stack.push_back(full);
      } else if (S_ISREG(st.st_mode) && is_indexable_path(full, {})) {
        out.push_back(full);
      }
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(WalkerTest, ManyDirectoriesListInTheOrderOfAOneThreadTraversalWithEachFilesStamp) {
  TempTree t;
  std::mt19937 rng(5);
  // Every fifth file is a ".bin", which makes 60 of them and 240 indexable ".py" files. Six
  // directory names over one to four levels make many files share directories.
  for (int i = 0; i < 300; ++i) {
    std::string rel;
    for (int depth = 1 + static_cast<int>(rng() % 4); depth > 0; --depth)
      rel += "d" + std::to_string(rng() % 6) + "/";
    t.write(rel + "f" + std::to_string(i) + (i % 5 == 0 ? ".bin" : ".py"), std::string(rng() % 50, 'x'));
  }
  t.symlink("d0", "link_dir");
  t.symlink("d0/f0.py", "link.py");
  t.fifo("pipe.py");
  // The slash anchors the rule, so it hides only ".bin" files directly in the top-level d1. The
  // indexable list is untouched, while the `matching` lists below have to respect it.
  t.write(".ignore", "d1/*.bin\n");  // files that are not indexable: the list of the stack above holds
  // Distinct modification times, one before the epoch.
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.path())) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    // The first file gets -5. For the others `n` has already been raised when it is added, so the
    // second gets 1'600'000'002, the third 1'600'000'003, and no two are equal.
    const time_t when = n++ == 0 ? -5 : 1'600'000'000 + n;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  const std::string r = t.str();
  const auto want = one_thread_order(r);
  // Guards against comparing lists that are empty or nearly so; 240 files are expected.
  ASSERT_GT(want.size(), 200u);
  // Repeated because the timing of the reading threads differs from run to run, and the order must
  // not depend on it.
  for (int round = 0; round < 5; ++round) {
    auto plain = walk_repo(r, {}, {}, {});
    ASSERT_TRUE(plain) << plain.error().full();
    EXPECT_EQ(*plain, want) << "round " << round;
    auto stamped = walk_repo_stamped(r, {}, {}, {});
    ASSERT_TRUE(stamped) << stamped.error().full();
    EXPECT_EQ(stamped->paths, want) << "round " << round;
    ASSERT_EQ(stamped->stamps.size(), want.size());
    EXPECT_TRUE(stamped->matching.empty());
    // Other files listed in the same traversal: what a walk of those alone lists.
    const std::function<bool(std::string_view)> other = [](std::string_view name) {
      // f7.py is indexable as well, so it must appear in both lists of the same traversal.
      return name.ends_with(".bin") || name == "f7.py";
    };
    auto both = walk_repo_stamped(r, {}, {}, {}, &other);
    ASSERT_TRUE(both) << both.error().full();
    EXPECT_EQ(both->paths, want);
    auto alone = walk_repo_matching(r, other, {}, {});
    ASSERT_TRUE(alone) << alone.error().full();
    EXPECT_GT(alone->size(), 20u);
    EXPECT_EQ(both->matching, *alone);
    for (std::size_t i = 0; i < want.size(); ++i) {
      struct stat st;
      ASSERT_EQ(::stat(want[i].c_str(), &st), 0) << want[i];
      // A time before the epoch is stamped as 0, so the file set to -5 is expected to have `mtime`
      // 0 and still be `known`.
      const std::uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
      EXPECT_EQ(stamped->stamps[i], (WalkStamp{mtime, static_cast<std::uint64_t>(st.st_size), true}))
          << want[i];
    }
  }
  auto missing = walk_repo_stamped(r + "/nowhere", {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), ROOT_NOT_ACCESSIBLE);
}

}  // namespace
}  // namespace orvane::indexing
