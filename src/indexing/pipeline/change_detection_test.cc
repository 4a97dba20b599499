// The run's filter over a watcher's change list, and the root checks every run makes first.
#include "indexing/pipeline/change_detection.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "indexing/pipeline/run.h"
#include "indexing/walker.h"
#include "parsing/parsing.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"

namespace orvane::indexing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& content = "x = 1\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Only a path that is gone or no longer a regular file leaves the index. The filter reads the
// root's ignore files whether or not the root is a git working tree and no nested ones, so a
// regular file it rejects may be one the walk indexes: such a file keeps its row.
TEST(FilterChanges, RemovesOnlyWhatIsGoneOrNoLongerARegularFile) {
  store::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  auto p = [&](const std::string& rel) { return (root / rel).string(); };
  write_file(root / ".gitignore", "gen/\n");
  write_file(root / "keep.py");
  write_file(root / "new.py");
  write_file(root / "gen/ignored.py");
  write_file(root / "gen/fresh.py");
  fs::create_symlink("keep.py", root / "link.py");
  fs::create_symlink("keep.py", root / "newlink.py");
  ASSERT_EQ(::mkfifo(p("pipe.py").c_str(), 0644), 0);
  write_file(root / "dir.py/inner.py");
  write_file(root / "moved_in/a.py");
  StoredStamps stored;
  for (const char* rel : {"keep.py", "gone.py", "link.py", "pipe.py", "gen/ignored.py", "dir.py",
                          "olddir/a.py", "olddir/deep/b.py", "olddirx/c.py"}) {
    stored[p(rel)] = StoredStamp{1, 1, parsing::CHUNKER_VERSION};
  }
  const auto filter = build_gitignore_matcher(root.string(), {}, {}, {});

  struct Case {
    std::string name;
    std::vector<FileChange> in;
    std::vector<FileChange> out;
    bool walk = false;
  };
  const auto M = ChangeKind::Modified;
  const auto C = ChangeKind::Created;
  const auto R = ChangeKind::Removed;
  const std::vector<Case> cases = {
      {"an edit passes", {{p("keep.py"), M}}, {{p("keep.py"), M}}},
      {"a new file passes", {{p("new.py"), C}}, {{p("new.py"), C}}},
      {"a rename: the old path is removed, the new one indexed",
       {{p("gone.py"), M}, {p("new.py"), M}},
       {{p("gone.py"), R}, {p("new.py"), M}}},
      {"a stored file that became a link", {{p("link.py"), M}}, {{p("link.py"), R}}},
      {"a stored file that became a FIFO", {{p("pipe.py"), M}}, {{p("pipe.py"), R}}},
      {"a stored regular file the filter rejects keeps its row", {{p("gen/ignored.py"), M}}, {}},
      {"a rejected regular file without a row gives nothing", {{p("gen/fresh.py"), C}}, {}},
      {"a rejected file beside an accepted one",
       {{p("gen/ignored.py"), M}, {p("keep.py"), M}},
       {{p("keep.py"), M}}},
      {"a stored file gone", {{p("gone.py"), M}}, {{p("gone.py"), R}}},
      {"a path never stored and gone gives nothing", {{p("never.py"), M}}, {}},
      {"a new link gives nothing", {{p("newlink.py"), C}}, {}},
      {"a directory gone: every stored file below it",
       {{p("olddir"), M}},
       {{p("olddir/a.py"), R}, {p("olddir/deep/b.py"), R}}},
      {"a directory removed: every stored file below it, then itself",
       {{p("olddir"), R}},
       {{p("olddir/a.py"), R}, {p("olddir/deep/b.py"), R}, {p("olddir"), R}}},
      {"a removed file is only itself", {{p("gone.py"), R}}, {{p("gone.py"), R}}},
      {"a stored file that became a directory is removed and walks",
       {{p("dir.py"), M}},
       {{p("dir.py"), R}},
       true},
      {"a directory moved in walks", {{p("moved_in"), C}, {p("keep.py"), M}}, {{p("keep.py"), M}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FilteredChanges got = filter_changes(filter, c.in, stored);
    EXPECT_EQ(got.changes, c.out);
    EXPECT_EQ(got.walk, c.walk);
  }
}

// A watcher's change of a file that a run has indexed since (its row stamps as the file does) is
// dropped, as the walk leaves an unchanged file; any difference of the stamp lets it through.
TEST(FilterChanges, DropsWhatStampsAsItsStoredRow) {
  store::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  auto p = [&](const std::string& rel) { return (root / rel).string(); };
  for (const char* rel :
       {"same.py", "recreated.py", "touched.py", "grown.py", "old_chunker.py", "new.py", "readded.py"}) {
    write_file(root / rel);
  }
  auto stamp = [&](const std::string& rel) {
    const auto s = stat_file(p(rel));
    EXPECT_TRUE(s.has_value()) << rel;
    return s ? StoredStamp{s->mtime, s->size, parsing::CHUNKER_VERSION} : StoredStamp{};
  };
  StoredStamps stored;
  for (const char* rel : {"same.py", "recreated.py", "readded.py"}) stored[p(rel)] = stamp(rel);
  stored[p("touched.py")] = stamp("touched.py");
  stored[p("touched.py")].mtime -= 1;
  stored[p("grown.py")] = stamp("grown.py");
  stored[p("grown.py")].size += 1;
  stored[p("old_chunker.py")] = stamp("old_chunker.py");
  stored[p("old_chunker.py")].chunker_version = parsing::CHUNKER_VERSION - 1;
  const auto filter = build_gitignore_matcher(root.string(), {}, {}, {});

  struct Case {
    std::string name;
    std::vector<FileChange> in;
    std::vector<FileChange> out;
  };
  const auto M = ChangeKind::Modified;
  const auto C = ChangeKind::Created;
  const auto R = ChangeKind::Removed;
  const std::vector<Case> cases = {
      {"a modification already indexed", {{p("same.py"), M}}, {}},
      {"a creation already indexed", {{p("recreated.py"), C}}, {}},
      {"named twice, both already indexed", {{p("same.py"), M}, {p("same.py"), M}}, {}},
      {"another modification time", {{p("touched.py"), M}}, {{p("touched.py"), M}}},
      {"another size", {{p("grown.py"), M}}, {{p("grown.py"), M}}},
      {"a row of another chunker version", {{p("old_chunker.py"), M}}, {{p("old_chunker.py"), M}}},
      {"a file without a row", {{p("new.py"), C}}, {{p("new.py"), C}}},
      {"removed and created again in one list: both stay",
       {{p("readded.py"), R}, {p("readded.py"), C}},
       {{p("readded.py"), R}, {p("readded.py"), C}}},
      {"an indexed file beside changed ones",
       {{p("touched.py"), M}, {p("same.py"), M}, {p("new.py"), C}},
       {{p("touched.py"), M}, {p("new.py"), C}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FilteredChanges got = filter_changes(filter, c.in, stored);
    EXPECT_EQ(got.changes, c.out);
    EXPECT_FALSE(got.walk);
  }
}

// A walk that read each file's stamp as it listed it gives the changes that a stat of every walked
// path gives. A stamp the walk could not read is taken from the file; a file gone by then gives no
// change and is not removed; a stored path the walk did not list is removed.
TEST(DetectChanges, AStampedWalkGivesWhatAStatOfEveryPathGives) {
  store::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  auto p = [&](const std::string& rel) { return (root / rel).string(); };
  for (const char* rel :
       {"same.py", "touched.py", "grown.py", "old_chunker.py", "new.py", "a/deep.py", "b/c/d.py"}) {
    write_file(root / rel);
  }
  auto stamp = [&](const std::string& rel) {
    const auto s = stat_file(p(rel));
    EXPECT_TRUE(s.has_value()) << rel;
    return s ? StoredStamp{s->mtime, s->size, parsing::CHUNKER_VERSION} : StoredStamp{};
  };
  StoredStamps all;
  for (const char* rel : {"same.py", "touched.py", "grown.py", "old_chunker.py", "a/deep.py", "b/c/d.py"}) {
    all[p(rel)] = stamp(rel);
  }
  all[p("touched.py")].mtime += 7;
  all[p("grown.py")].size += 1;
  all[p("old_chunker.py")].chunker_version = parsing::CHUNKER_VERSION - 1;
  StoredStamps with_gone = all;
  with_gone[p("gone.py")] = StoredStamp{1, 1, parsing::CHUNKER_VERSION};
  StoredStamps unchanged;
  for (const char* rel :
       {"same.py", "touched.py", "grown.py", "old_chunker.py", "new.py", "a/deep.py", "b/c/d.py"}) {
    unchanged[p(rel)] = stamp(rel);
  }

  auto walked = walk_repo_stamped(root.string(), {}, {}, {});
  ASSERT_TRUE(walked) << walked.error().full();
  ASSERT_EQ(walked->paths.size(), 7u);
  auto sorted = [](std::vector<FileChange> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return v;
  };
  const auto M = ChangeKind::Modified;
  const auto C = ChangeKind::Created;
  const auto R = ChangeKind::Removed;
  struct Case {
    std::string name;
    const StoredStamps* stored;
    std::vector<FileChange> want;  // by path
  };
  const std::vector<Case> cases = {
      {"every kind of difference",
       &all,
       {{p("grown.py"), M}, {p("new.py"), C}, {p("old_chunker.py"), M}, {p("touched.py"), M}}},
      {"and a stored file the walk did not list",
       &with_gone,
       {{p("gone.py"), R},
        {p("grown.py"), M},
        {p("new.py"), C},
        {p("old_chunker.py"), M},
        {p("touched.py"), M}}},
      {"nothing changed", &unchanged, {}},
      {"nothing stored", nullptr, {}},
  };
  const StoredStamps none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredStamps& stored = c.stored ? *c.stored : none;
    const auto by_stat = detect_changes(walked->paths, stored, parsing::CHUNKER_VERSION);
    const auto by_walk = detect_changes(*walked, stored, parsing::CHUNKER_VERSION);
    EXPECT_EQ(by_walk, by_stat) << "the same changes in the same order";
    if (c.stored) {
      EXPECT_EQ(sorted(by_walk), c.want);
    } else {
      EXPECT_EQ(by_walk.size(), 7u);
      for (const auto& ch : by_walk) EXPECT_EQ(ch.kind, C) << ch.path;
    }
  }

  // The walk's stamp is the one compared: a stale one says what the walk saw.
  StampedWalk stale = *walked;
  for (std::size_t i = 0; i < stale.paths.size(); ++i) {
    if (stale.paths[i] == p("same.py")) stale.stamps[i].mtime += 1;
  }
  EXPECT_EQ(sorted(detect_changes(stale, unchanged, parsing::CHUNKER_VERSION)),
            (std::vector<FileChange>{{p("same.py"), M}}));
  // A stamp the walk could not read is read from the file; a file gone by then is neither changed
  // nor removed.
  StampedWalk unknown = *walked;
  for (auto& s : unknown.stamps) s = WalkStamp{};
  EXPECT_EQ(detect_changes(unknown, all, parsing::CHUNKER_VERSION),
            detect_changes(*walked, all, parsing::CHUNKER_VERSION));
  ASSERT_TRUE(fs::remove(root / "a/deep.py"));
  ASSERT_TRUE(fs::remove(root / "touched.py"));
  EXPECT_EQ(sorted(detect_changes(unknown, all, parsing::CHUNKER_VERSION)),
            (std::vector<FileChange>{{p("grown.py"), M}, {p("new.py"), C}, {p("old_chunker.py"), M}}));
}

TEST(DetectChanges, StoredStampsTakeTheLaterRowOfAPathCopiedOrMoved) {
  const std::vector<store::FileMeta> rows = {store::FileMeta{"a", 1, 2, "r", 3, 2},
                                             store::FileMeta{"b", 4, 4, "r", 1, 2},
                                             store::FileMeta{"a", 5, 6, "r", 3, 0}};
  auto copied = stored_stamps_from(rows);
  EXPECT_EQ(rows.front().path, "a");
  auto moved = stored_stamps_from(std::vector<store::FileMeta>(rows));
  for (const StoredStamps* s : {&copied, &moved}) {
    ASSERT_EQ(s->size(), 2u);
    EXPECT_EQ(s->at("a").mtime, 5u);
    EXPECT_EQ(s->at("a").size, 6u);
    EXPECT_EQ(s->at("a").chunker_version, 0u);
    EXPECT_EQ(s->at("b").mtime, 4u);
  }
}

// A walk of thousands of files is compared on several threads: its changes are those of its
// pieces compared one after another on one thread, in the same order, with the stored paths it did
// not list removed. Some stamps are unknown, so the comparison reads them from the files (one gone).
TEST(DetectChanges, ALongWalkGivesTheChangesOfItsPiecesInOrder) {
  store::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  write_file(root / "real.py");
  const auto real = stat_file((root / "real.py").string());
  ASSERT_TRUE(real);
  constexpr std::size_t kFiles = 20'000;
  StampedWalk walk;
  StoredStamps stored;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path =
        (root / ("d" + std::to_string(i % 97)) / ("f" + std::to_string(i) + ".py")).string();
    walk.paths.push_back(path);
    walk.stamps.push_back(WalkStamp{1000 + i, i % 13, true});
    switch (i % 7) {
      case 0:  // not stored: created
        break;
      case 1:  // touched
        stored[path] = StoredStamp{999, i % 13, parsing::CHUNKER_VERSION};
        break;
      case 2:  // another size
        stored[path] = StoredStamp{1000 + i, i % 13 + 1, parsing::CHUNKER_VERSION};
        break;
      case 3:  // an older chunker
        stored[path] = StoredStamp{1000 + i, i % 13, parsing::CHUNKER_VERSION - 1};
        break;
      default:  // unchanged
        stored[path] = StoredStamp{1000 + i, i % 13, parsing::CHUNKER_VERSION};
    }
  }
  // Stamps the walk could not read: one of a file that is there, one of a file that is gone.
  walk.paths[5005] = real->path;  // in place of one not stored
  walk.stamps[5005] = WalkStamp{};
  stored[real->path] = StoredStamp{real->mtime, real->size, parsing::CHUNKER_VERSION};
  walk.stamps[12'345] = WalkStamp{};
  for (int i = 0; i < 3; ++i)
    stored[(root / ("unlisted" + std::to_string(i) + ".py")).string()] = StoredStamp{};

  std::vector<FileChange> want;
  constexpr std::size_t kPiece = 1000;  // short enough to be compared on one thread
  for (std::size_t from = 0; from < kFiles; from += kPiece) {
    StampedWalk piece;
    piece.paths.assign(walk.paths.begin() + from, walk.paths.begin() + from + kPiece);
    piece.stamps.assign(walk.stamps.begin() + from, walk.stamps.begin() + from + kPiece);
    for (auto& c : detect_changes(piece, stored, parsing::CHUNKER_VERSION)) {
      if (c.kind != ChangeKind::Removed) want.push_back(std::move(c));
    }
  }
  ASSERT_GT(want.size(), kFiles / 2);
  for (int round = 0; round < 3; ++round) {
    auto got = detect_changes(walk, stored, parsing::CHUNKER_VERSION);
    ASSERT_EQ(got.size(), want.size() + 3) << "round " << round;
    EXPECT_EQ(std::vector<FileChange>(got.begin(), got.begin() + want.size()), want) << "round " << round;
    std::set<std::string> removed;
    for (std::size_t i = want.size(); i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, ChangeKind::Removed);
      removed.insert(got[i].path);
    }
    EXPECT_EQ(removed,
              (std::set<std::string>{(root / "unlisted0.py").string(), (root / "unlisted1.py").string(),
                                     (root / "unlisted2.py").string()}));
  }
}

// The stamps read straight from the stored rows are those of the rows `get_all_file_meta` gives:
// only the repository's, each row counted.
TEST(DetectChanges, StoredStampsReadFromTheDatabaseAreThoseOfItsRows) {
  store::testing::TempDir dir;
  auto db = store::testing::open_bare_db(dir.path() / "db");
  ASSERT_TRUE(db) << db.error().full();
  ASSERT_TRUE((**db).use(store::DB_NAMESPACE, "r"));
  ASSERT_TRUE(store::apply_schema(**db));
  std::vector<store::FileMeta> rows;
  for (int i = 0; i < 300; ++i) {
    rows.push_back(
        store::FileMeta{"/r/f" + std::to_string(i) + ".py", 1'700'000'000 + i, i * 3, "/r", i % 4, i % 3});
  }
  rows.push_back(store::FileMeta{"/other/x.py", 5, 5, "/other", 1, 1});
  rows.push_back(store::FileMeta{"/r/f7.py", 42, 43, "/r", 1, 2});  // written again: replaces its row
  ASSERT_TRUE(store::blocking::upsert_file_metas(**db, rows));
  auto listed = store::blocking::get_all_file_meta(**db, "/r");
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_EQ(listed->size(), 300u);
  auto read = read_stored_stamps(**db, "/r");
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->rows, 300u);
  const StoredStamps want = stored_stamps_from(*listed);
  ASSERT_EQ(read->stamps.size(), want.size());
  for (const auto& [path, s] : want) {
    ASSERT_TRUE(read->stamps.contains(path)) << path;
    const StoredStamp& got = read->stamps.at(path);
    EXPECT_EQ(std::tie(got.mtime, got.size, got.chunker_version),
              std::tie(s.mtime, s.size, s.chunker_version))
        << path;
  }
  EXPECT_EQ(read->stamps.at("/r/f7.py").mtime, 42u);
  auto none = read_stored_stamps(**db, "/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows, 0u);
  EXPECT_TRUE(none->stamps.empty());
}

// Runs `f` with file access checked as an unprivileged user would meet it: as root, this thread's
// file-system user and group become nobody's for the call (root passes every permission check).
template <class F>
auto unprivileged(F f) {
  const bool root = ::geteuid() == 0;
  if (root) {
    ::setfsgid(65534);
    ::setfsuid(65534);
  }
  auto out = f();
  if (root) {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  return out;
}

TEST(CheckRepoRoot, EveryRootThatCannotBeWalkedFails) {
  store::testing::TempDir dir;
  // Parents an unprivileged user may pass through, so that only the root itself is in the way.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path base = dir.path();
  fs::create_directories(base / "ok");
  write_file(base / "file");
  fs::create_symlink(base / "nowhere", base / "dangling");
  fs::create_symlink(base / "loop", base / "loop");
  fs::create_directories(base / "closed");
  write_file(base / "closed" / "a.py");
  fs::permissions(base / "closed", fs::perms::none);

  struct Case {
    std::string name;
    std::string rel;
    std::string reason;  // empty: accessible
  } cases[] = {
      {"a directory", "ok", ""},
      {"missing", "missing", "No such file"},
      {"a file", "file", "not a directory"},
      {"a dangling link", "dangling", "No such file"},
      {"a looping link", "loop", "symbolic links"},
      {"a directory that cannot be opened", "closed", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = (base / c.rel).string();
    const Status st = unprivileged([&] { return check_repo_root(root); });
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << st.error().full();
      continue;
    }
    ASSERT_FALSE(st);
    const std::string text = st.error().full();
    EXPECT_NE(text.find(ROOT_NOT_ACCESSIBLE), std::string::npos) << text;
    EXPECT_NE(text.find(root), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }

  // The walk of a run that finds its changes itself fails the same way, and removes nothing.
  StoredStamps stored;
  stored[(base / "closed" / "a.py").string()] = StoredStamp{1, 1, parsing::CHUNKER_VERSION};
  auto walked = unprivileged([&] { return walk_and_filter((base / "closed").string(), {}, {}, {}, stored); });
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().full().find(ROOT_NOT_ACCESSIBLE), std::string::npos) << walked.error().full();
  fs::permissions(base / "closed", fs::perms::owner_all);
}

}  // namespace
}  // namespace orvane::indexing
