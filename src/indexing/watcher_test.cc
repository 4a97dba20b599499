/*
 * Exercises a debounced directory watcher on real temporary trees, then the layer that turns its
 * deliveries into index triggers on a channel. In the first half a Collector stores what the
 * watcher's thread delivers, and the tests wait on its condition variable before comparing
 * batches, root events and errors. In the second half deliveries are either built by hand and
 * passed to on_debounced_events, or come from a running watch_repo task, and the tests read the
 * channel. A trigger whose changes are nullopt asks for a walk of the whole repository; one with
 * changes names the files. Timing matters throughout: a tree must be watched before it is changed,
 * and leftovers must be drained before the next expectation.
 */
#include "indexing/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/base.h"
#include "indexing/walker_test_util.h"
#include "platform/runtime_test_util.h"

namespace orvane::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Task;
using testing::TempTree;

// The other waits are multiples of these two values, so changing one moves the tests' margins with
// it. The tick stays well below the debounce, so several ticks fit into one quiet period.
constexpr auto kDebounce = 250ms;
constexpr auto kTick = 50ms;

// Collects the watcher's deliveries on its thread.
struct Collector {
  // Guards the three vectors below, which the watcher's thread fills while the test's thread reads
  // them.
  std::mutex mu;
  // One condition variable serves batches, errors and root events alike, so a waiter has to test
  // its own predicate after every wake-up.
  std::condition_variable cv;
  std::vector<std::vector<WatchEvent>> batches;
  std::vector<WatchError> errors;
  std::vector<WatchRootEvent> roots;

  // The returned handler keeps a raw pointer to this Collector, so the Collector must outlive the
  // watcher. The tests get this by declaring it before the watcher, since locals are destroyed in
  // reverse order.
  WatchHandler handler() {
    return [this](WatchDelivery d) {
      std::lock_guard lock(mu);
      if (auto* e = std::get_if<std::vector<WatchEvent>>(&d)) {
        // Each delivery stays a batch of its own, because the tests assert how many batches a
        // change was split into.
        batches.push_back(std::move(*e));
      } else if (auto* r = std::get_if<WatchRootEvent>(&d)) {
        roots.push_back(std::move(*r));
      } else {
        // With the other two alternatives ruled out this must be the error list; std::get would
        // throw if the variant held anything else.
        auto& errs = std::get<std::vector<WatchError>>(d);
        // Errors are flattened into one list, unlike batches, since the tests only look at their
        // number and text.
        errors.insert(errors.end(), errs.begin(), errs.end());
      }
      cv.notify_all();
    };
  }
  // Waits for the first batch; then for a quiet spell so a wrongly split batch shows.
  std::vector<std::vector<WatchEvent>> settle() {
    std::unique_lock lock(mu);
    // The result of the wait is ignored: after 10 s without a batch an empty list is returned, and
    // the caller's check of the size reports it.
    cv.wait_for(lock, 10s, [&] { return !batches.empty(); });
    // The handler needs this mutex to store a batch. Sleeping with it held would block the
    // watcher's thread and hide the second batch that the quiet spell is meant to reveal.
    lock.unlock();
    // Three debounce periods are 750 ms, enough for a change left out of the first batch to settle
    // and be delivered as another.
    std::this_thread::sleep_for(kDebounce * 3);
    lock.lock();
    // The copy is made before the lock is released, so the caller can go through it without
    // locking.
    return batches;
  }
};

// Starts a watcher with the short test timing. The root is already watched on return, so files
// written before the call give no events and those written after it do. The checks are EXPECT
// because ASSERT can only be used in a function returning void.
std::unique_ptr<DebouncedWatcher> start(Collector& c, const fs::path& root, std::size_t max_watches = 0) {
  WatcherOptions o;
  o.debounce = kDebounce;
  o.tick = kTick;
  o.max_watches = max_watches;
  auto w = DebouncedWatcher::create(std::move(o), c.handler());
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->watch(root).has_value());
  return std::move(*w);
}

// One event as "kind:rel[,rel]" with a trailing "/" for directories.
std::string show(const fs::path& root, const WatchEvent& ev) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the WatchEventKind
  // enumerators; a reordered enum would mislabel every expectation below.
  static const char* names[] = {"any", "access", "create", "modify", "remove", "other"};
  std::string s = names[static_cast<int>(ev.kind)];
  s += ":";
  // An event with two paths is a rename, old path first: moving a.go to b.go shows as
  // "modify:a.go,b.go".
  for (std::size_t i = 0; i < ev.paths.size(); ++i) {
    if (i) s += ",";
    s += ev.paths[i].lexically_relative(root).string();
  }
  if (ev.is_dir) s += "/";
  return s;
}

// Truncates or creates the file. The temporary stream is destroyed at the end of the statement, so
// creation, writing and closing are all done on return. The folder must exist already, as a stream
// makes none.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Each case gets a fresh tree: `before` runs ahead of the watcher and must leave no trace in the
// result, `act` runs under it. The whole batch is compared, so an extra, missing or misplaced
// event fails the case.
TEST(DebouncedWatcher, ChangesSettleIntoOneBatchByFinalState) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> before;
    std::function<void(const TempTree&)> act;
    std::vector<std::string> expected;  // the one batch, in order
  } cases[] = {
      {"create", {}, [](const TempTree& t) { t.write("a.go"); }, {"create:a.go"}},
      {"modify",
       [](const TempTree& t) { t.write("a.go"); },
       [](const TempTree& t) { t.write("a.go", "changed\n"); },
       {"modify:a.go"}},
      {"delete",
       [](const TempTree& t) { t.write("a.go"); },
       [](const TempTree& t) { fs::remove(t.path() / "a.go"); },
       {"remove:a.go"}},
      {"create then delete gives nothing but the other file",
       {},
       [](const TempTree& t) {
         // The file comes and goes within one debounce period, so its net effect is nothing. The
         // write of b.go gives settle() a batch to wait for; without it there would be none and
         // the size check would fail.
         t.write("tmp.go");
         fs::remove(t.path() / "tmp.go");
         t.write("b.go");
       },
       {"create:b.go"}},
      {"create and remove keep their order",
       [](const TempTree& t) { t.write("old.go"); },
       [](const TempTree& t) {
         t.write("new.go");
         fs::remove(t.path() / "old.go");
       },
       {"create:new.go", "remove:old.go"}},
      {"rename of a file",
       [](const TempTree& t) { t.write("a.go"); },
       [](const TempTree& t) { fs::rename(t.path() / "a.go", t.path() / "b.go"); },
       {"modify:a.go,b.go"}},
      {"atomic save",
       [](const TempTree& t) { t.write("main.go"); },
       [](const TempTree& t) {
         // Editors often save this way: a side file is written and renamed over the target. Since
         // main.go existed before, the result is one plain modification, with neither the side
         // file nor a two-path rename showing.
         write_file(t.path() / ".main.go.swp", "new content\n");
         fs::rename(t.path() / ".main.go.swp", t.path() / "main.go");
       },
       {"modify:main.go"}},
      {"rename of a directory",
       [](const TempTree& t) { t.write("src/a.go"); },
       [](const TempTree& t) { fs::rename(t.path() / "src", t.path() / "lib"); },
       {"modify:src,lib/", "create:lib/a.go"}},
      {"new directory with a file",
       {},
       [](const TempTree& t) {
         // An inotify watch covers a single directory, so x.go may be written before pkg has a
         // watch of its own. It must be reported all the same, exactly once and after its folder.
         fs::create_directory(t.path() / "pkg");
         write_file(t.path() / "pkg" / "x.go", "x");
       },
       {"create:pkg/", "create:pkg/x.go"}},
      {"delete of a directory",
       [](const TempTree& t) { t.write("d/a.go"); },
       [](const TempTree& t) { fs::remove_all(t.path() / "d"); },
       {"remove:d/a.go", "remove:d/"}},
      {"link",
       [](const TempTree& t) { t.write("a.go"); },
       [](const TempTree& t) { t.symlink("a.go", "l.go"); },
       {"create:l.go"}},
      {"inside .git nothing is watched",
       [](const TempTree& t) { t.write(".git/HEAD"); },
       [](const TempTree& t) {
         // Neither the edit of HEAD nor the new folders under .git may show. For node_modules the
         // folder itself is reported but not the file in it, and that one event also provides the
         // batch to wait for.
         t.write(".git/HEAD", "ref\n");
         t.write(".git/objects/ab/cd");
         t.write("node_modules/x.js");
       },
       {"create:node_modules/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    if (c.before) c.before(tree);
    // Declared ahead of the watcher so that it is destroyed after it; the handler points into it.
    Collector col;
    auto w = start(col, tree.path());
    c.act(tree);
    auto batches = col.settle();
    // A failed ASSERT leaves the whole test, so the cases after this one do not run; it also
    // protects the access to batches[0] below.
    ASSERT_EQ(batches.size(), 1u);
    std::vector<std::string> got;
    for (const auto& ev : batches[0]) got.push_back(show(tree.path(), ev));
    EXPECT_EQ(got, c.expected);
  }
}

// Writing the files may itself take longer than one debounce period, yet the steady stream must
// hold the batch back until it ends. The creation and the write of a file merge into one Create,
// so 1000 files give exactly 1000 events.
TEST(DebouncedWatcher, BurstOfAThousandFilesIsOneBatch) {
  TempTree tree;
  tree.mkdir("gen");
  Collector col;
  auto w = start(col, tree.path());
  for (int i = 0; i < 1000; ++i)
    write_file(tree.path() / "gen" / ("f" + std::to_string(i) + ".go"), "package x\n");
  auto batches = col.settle();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1000u);
  for (const auto& ev : batches[0]) EXPECT_EQ(ev.kind, WatchEventKind::Create);
  // `batches` is a private copy and needs no lock, but `errors` is read from the Collector itself.
  std::lock_guard lock(col.mu);  // the watcher's thread may still deliver
  EXPECT_TRUE(col.errors.empty());
}

// The tree has three directories to watch: the root, a and b. A limit of 2 makes watch() itself
// fail, while a limit of 3 just fits, so the directory c made later is the fourth and its failure
// arrives as a delivered error.
TEST(DebouncedWatcher, WatchLimitFailsTheWatchAndLaterDirectoriesReportErrors) {
  TempTree tree;
  tree.mkdir("a");
  tree.mkdir("b");
  {
    Collector col;
    WatcherOptions o;
    // The timing keeps its defaults here because watch() fails before anything could be delivered.
    o.max_watches = 2;
    auto w = DebouncedWatcher::create(std::move(o), col.handler());
    ASSERT_TRUE(w.has_value());
    auto s = (*w)->watch(tree.path());
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().full().find("inotify watch limit reached"), std::string::npos) << s.error().full();
  }
  Collector col;
  auto w = start(col, tree.path(), 3);
  fs::create_directory(tree.path() / "c");
  // Called for its waiting only: once the batch has come and the quiet spell is over, the error
  // for c is expected to be there too.
  auto batches = col.settle();
  std::lock_guard lock(col.mu);
  // Exactly one: the same failure must not be reported again on later ticks.
  ASSERT_EQ(col.errors.size(), 1u);
  EXPECT_NE(col.errors[0].message.find("inotify watch limit reached"), std::string::npos);
}

// Waits until `n` root events have arrived; returns them.
std::vector<WatchRootEvent> wait_roots(Collector& c, std::size_t n) {
  std::unique_lock lock(c.mu);
  // A timeout is not reported here; the caller gets whatever has arrived and has to check the size
  // before indexing.
  c.cv.wait_for(lock, 10s, [&] { return c.roots.size() >= n; });
  return c.roots;
}

// Waits for a batch holding `rel`; returns every batch seen by then.
std::vector<std::string> wait_batch_with(Collector& c, const fs::path& root, const std::string& want) {
  std::unique_lock lock(c.mu);
  std::vector<std::string> seen;
  // The predicate runs with the lock held and goes through all batches again on each wake-up,
  // hence the clear. An event from an earlier batch counts as well, so a call made after the event
  // has arrived returns at once.
  c.cv.wait_for(lock, 10s, [&] {
    seen.clear();
    bool found = false;
    for (const auto& b : c.batches) {
      for (const auto& ev : b) {
        seen.push_back(show(root, ev));
        // There is no early exit on a match, because callers also search the result for events
        // that must not be there.
        found = found || seen.back() == want;
      }
    }
    return found;
  });
  // After a timeout this holds everything seen without `want`, so callers look for it themselves
  // and can print what came instead.
  return seen;
}

// However the directory at the root's path gets swapped, the watcher must report Lost and then
// Rearmed, in that order and with no error text. Afterwards only the tree now at that path may
// produce events.
TEST(DebouncedWatcher, ReplacedRootIsWatchedAgain) {
  // The root is <tree>/<root>; `replace` puts a new tree at its path and returns where the old
  // tree's directory is then (empty when it is gone).
  struct Case {
    const char* name;
    const char* root;
    std::function<void(const fs::path& tree)> make;
    std::function<fs::path(const fs::path& tree)> replace;
  } cases[] = {
      {"deleted and created again", "top/repo",
       [](const fs::path& t) { fs::create_directories(t / "top/repo/old"); },
       [](const fs::path& t) {
         fs::remove_all(t / "top/repo");
         fs::create_directories(t / "top/repo/sub");
         return fs::path();
       }},
      {"moved away and created again", "top/repo",
       [](const fs::path& t) { fs::create_directories(t / "top/repo/old"); },
       [](const fs::path& t) {
         // The old directory lives on under another name, and an inotify watch follows the
         // directory rather than its path. Its watches must therefore be dropped, or writes under
         // aside would still be reported.
         fs::rename(t / "top/repo", t / "aside");
         fs::create_directories(t / "top/repo/sub");
         return t / "aside";
       }},
      // The root's own watch does not end on these: only its path names another directory.
      {"the folder above moved away and a new tree put in its place", "top/repo",
       [](const fs::path& t) { fs::create_directories(t / "top/repo/old"); },
       [](const fs::path& t) {
         fs::rename(t / "top", t / "top_old");
         fs::create_directories(t / "top/repo/sub");
         return t / "top_old/repo";
       }},
      {"a link on the path pointed elsewhere", "link/repo",
       [](const fs::path& t) {
         // Both targets exist from the start, so the swap changes nothing but where the link
         // leads: link/repo is a/repo at first and b/repo afterwards.
         fs::create_directories(t / "a/repo/old");
         fs::create_directories(t / "b/repo/sub");
         fs::create_directory_symlink("a", t / "link");
       },
       [](const fs::path& t) {
         fs::create_directory_symlink("b", t / "link.new");
         // Renaming over the link replaces the link itself in one step, so the root's path is
         // never missing. The change shows only in which directory the path leads to.
         fs::rename(t / "link.new", t / "link");
         return t / "a/repo";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const fs::path root = tree.path() / c.root;
    c.make(tree.path());
    // Written before the watcher starts, so it gives no event; it puts a file in the old tree that
    // is about to be replaced.
    write_file(root / "old" / "a.go", "x");
    Collector col;
    auto w = start(col, root);
    const fs::path old_tree = c.replace(tree.path());
    // Waiting for Rearmed comes before any write to the new tree, as the writes below are meant to
    // test the new watches.
    const auto roots = wait_roots(col, 2);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0], (WatchRootEvent{root, RootChange::Lost, {}}));
    EXPECT_EQ(roots[1], (WatchRootEvent{root, RootChange::Rearmed, {}}));
    // The new tree is watched, below its root too; the old one (moved aside) no longer is.
    if (!old_tree.empty()) write_file(old_tree / "old" / "stale.go", "x");
    // The stale write comes first, so if a watch on the old tree were left over, its event would
    // be queued ahead of this one and would show in the same list.
    write_file(root / "sub" / "new.go", "x");
    const auto seen = wait_batch_with(col, root, "create:sub/new.go");
    EXPECT_NE(std::ranges::find(seen, "create:sub/new.go"), seen.end()) << ::testing::PrintToString(seen);
    for (const auto& s : seen) EXPECT_EQ(s.find("stale"), std::string::npos) << s;
    std::lock_guard lock(col.mu);
    EXPECT_TRUE(col.errors.empty());
  }
}

// The same tree, still at its path, stays watched: a tick's check of the root finds the directory
// it watches, and a rename inside the tree or of a sibling of the root changes nothing.
TEST(DebouncedWatcher, RootLeftInPlaceIsNotLost) {
  TempTree tree;
  const fs::path root = tree.path() / "top/repo";
  fs::create_directories(root / "pkg");
  fs::create_directories(tree.path() / "top/other");
  Collector col;
  auto w = start(col, root);
  // The watch on pkg stays with the directory through the rename, so the watcher has to update the
  // path it holds. Otherwise the file below would be reported as pkg/a.go.
  fs::rename(root / "pkg", root / "moved");
  fs::rename(tree.path() / "top/other", tree.path() / "top/other2");
  write_file(root / "moved" / "a.go", "x");
  const auto seen = wait_batch_with(col, root, "create:moved/a.go");
  EXPECT_NE(std::ranges::find(seen, "create:moved/a.go"), seen.end()) << ::testing::PrintToString(seen);
  // Four ticks are 200 ms, time for several checks of the root, so a mistaken Lost would have been
  // recorded by the check below.
  std::this_thread::sleep_for(kTick * 4);
  std::lock_guard lock(col.mu);
  EXPECT_TRUE(col.roots.empty());
}

// The first root is a single directory and fits the limit of 2. Its replacement has three (the
// root, a and b) and does not, so the second root event is Failed with the reason in its error
// text rather than Rearmed.
TEST(DebouncedWatcher, ReplacedRootThatCannotBeWatchedFails) {
  TempTree tree;
  const fs::path root = tree.path() / "repo";
  tree.mkdir("repo");
  Collector col;
  auto w = start(col, root, 2);
  fs::remove_all(root);
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  const auto roots = wait_roots(col, 2);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].change, RootChange::Failed);
  EXPECT_NE(roots[1].error.find("inotify watch limit reached"), std::string::npos) << roots[1].error;
}

// watch() needs an existing directory and says so at once; waiting for a folder to appear is what
// watch_when_present, used in the next test, is for.
TEST(DebouncedWatcher, MissingRootIsRefused) {
  Collector col;
  auto w = DebouncedWatcher::create({}, col.handler());
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE((*w)->watch("/nonexistent/orvane-watch-root").has_value());
}

TEST(DebouncedWatcher, RootThatDoesNotExistYetIsWatchedOnceItAppears) {
  TempTree tree;
  const fs::path root = tree.path() / "later/repo";
  Collector col;
  WatcherOptions o;
  o.debounce = kDebounce;
  o.tick = kTick;
  auto w = DebouncedWatcher::create(std::move(o), col.handler());
  ASSERT_TRUE(w.has_value());
  (*w)->watch_when_present(root);
  // Four ticks of looking for the folder in vain must report nothing, neither Lost nor Failed.
  std::this_thread::sleep_for(kTick * 4);
  {
    std::lock_guard lock(col.mu);
    EXPECT_TRUE(col.roots.empty()) << "nothing to report while the folder is missing";
  }
  fs::create_directories(root / "sub");
  // A single event is expected: the root was never watched before, so Rearmed comes without a Lost
  // ahead of it.
  const auto roots = wait_roots(col, 1);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], (WatchRootEvent{root, RootChange::Rearmed, {}}));
  write_file(root / "sub" / "a.go", "x");
  const auto seen = wait_batch_with(col, root, "create:sub/a.go");
  EXPECT_NE(std::ranges::find(seen, "create:sub/a.go"), seen.end()) << ::testing::PrintToString(seen);
}

// Creates `n` files named f<i> in `dir`: two events each (created, closed after writing).
void flood(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
}

// Reads the kernel's queue limit. If the file cannot be read, n stays 0 and the usual default of
// 16384 is used, so flood() still makes enough events on a system with that default.
int max_queued_events() {
  int n = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
  return n > 0 ? n : 16384;
}

// The kernel's queue really overflows: the watcher's thread is held in its handler (so nothing is
// read) while more events than the queue holds are made, then folders are made and one removed.
// Once released, it watches the folders made meanwhile and no longer the one removed, and then
// reports the overflow.
TEST(DebouncedWatcher, OverflowWatchesTheFoldersMadeWhileEventsWereLost) {
  TempTree tree;
  tree.mkdir("flood");
  tree.mkdir("gone");
  // The wrapped handler captures these by reference, so like the Collector they are declared
  // before the watcher and outlive it.
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool held = false, released = false;
  Collector col;
  WatcherOptions o;
  o.debounce = kDebounce;
  o.tick = kTick;
  auto inner = col.handler();
  auto w = DebouncedWatcher::create(std::move(o), [&](WatchDelivery d) {
    std::unique_lock lock(hold_mu);
    // Only the first delivery is held: `held` is never reset, so later ones go straight on to the
    // Collector. wait() gives the mutex up while blocked, which lets the test see `held` and set
    // `released`.
    if (!held) {
      held = true;
      hold_cv.notify_all();
      hold_cv.wait(lock, [&] { return released; });
    }
    // Released before the Collector's handler takes its own mutex, so this thread never holds both
    // at once.
    lock.unlock();
    inner(std::move(d));
  });
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->watch(tree.path()).has_value());
  // Causes the first delivery, in which the watcher's thread then gets stuck.
  write_file(tree.path() / "first.go", "x");
  {
    std::unique_lock lock(hold_mu);
    ASSERT_TRUE(hold_cv.wait_for(lock, 10s, [&] { return held; }));
  }
  // One file per queue slot at two events each gives twice what fits: with a limit of 16384 that
  // is 32768 events, so the queue is full well before the folders below are made.
  flood(tree.path() / "flood", max_queued_events());
  // The events for these folders are lost, so the watcher can learn of them only by looking at the
  // tree again after the overflow. The same goes for the removal of gone.
  fs::create_directories(tree.path() / "made/deep");
  fs::create_directories(tree.path() / "also");
  fs::remove_all(tree.path() / "gone");
  {
    std::lock_guard lock(hold_mu);
    // Set under the mutex so that the change cannot slip in between the waiter's check and its
    // sleep, which would lose the wake-up.
    released = true;
  }
  hold_cv.notify_all();
  {
    std::unique_lock lock(col.mu);
    // The overflow is reported after the folders have been picked up, so the writes below have to
    // wait for it to be sure of being watched.
    col.cv.wait_for(lock, 10s, [&] { return !col.errors.empty(); });
    ASSERT_FALSE(col.errors.empty());
    EXPECT_EQ(col.errors[0].message, WATCH_OVERFLOW_ERROR);
  }
  write_file(tree.path() / "made/deep/x.go", "x");
  write_file(tree.path() / "also/y.go", "x");
  auto seen = wait_batch_with(col, tree.path(), "create:also/y.go");
  // The two files may arrive in different batches, so each is waited for. The second result covers
  // all batches so far and replaces the first, and both checks below use it.
  seen = wait_batch_with(col, tree.path(), "create:made/deep/x.go");
  // Prints only the size on failure, since the list also holds the names of the flooded files.
  EXPECT_NE(std::ranges::find(seen, "create:made/deep/x.go"), seen.end()) << seen.size();
  EXPECT_NE(std::ranges::find(seen, "create:also/y.go"), seen.end()) << seen.size();
  // A folder made again where the removed one was is watched as the new directory it is.
  fs::create_directories(tree.path() / "gone");
  write_file(tree.path() / "gone/z.go", "x");
  seen = wait_batch_with(col, tree.path(), "create:gone/z.go");
  EXPECT_NE(std::ranges::find(seen, "create:gone/z.go"), seen.end()) << seen.size();
}

TEST(WatchEvents, EventsToChangesKindsPathsAndOrder) {
  // The byte 0xff cannot occur in UTF-8, so this path has no valid text form and its event is
  // dropped. The escape ends at the dot, which is not a hex digit.
  const std::string bad = std::string("/r/bad\xff.go");
  std::vector<WatchEvent> events = {
      {WatchEventKind::Access, {"/r/a.go"}},     {WatchEventKind::Create, {"/r/n.go"}},
      {WatchEventKind::Remove, {"/r/o.go"}},     {WatchEventKind::Modify, {"/r/x.go", "/r/y.go"}},
      {WatchEventKind::Other, {"/r/z.go"}},      {WatchEventKind::Any, {"/r/z.go"}},
      {WatchEventKind::Create, {fs::path(bad)}}, {WatchEventKind::Modify, {"/r/n.go"}},
  };
  const std::vector<FileChange> expected = {
      {"/r/n.go", ChangeKind::Created},  {"/r/o.go", ChangeKind::Removed},  {"/r/x.go", ChangeKind::Modified},
      {"/r/y.go", ChangeKind::Modified}, {"/r/n.go", ChangeKind::Modified},
  };
  EXPECT_EQ(events_to_changes(events), expected);
  EXPECT_TRUE(events_to_changes({{WatchEventKind::Access, {"/r/a.go"}}}).empty());
}

class WatchHandlerTest : public platform::testing::RuntimeTest {};

// The order of the members matters, because they are initialized in the order they are declared:
// ctx is built from tree and tx, so both must come before it.
struct HandlerFixture {
  TempTree tree;
  platform::Sender<IndexTrigger> tx;
  platform::Receiver<IndexTrigger> rx;
  WatchContext ctx;

  // Delegates so that the channel is made once and its two ends can be split between tx and rx.
  explicit HandlerFixture(std::size_t capacity = 8)
      : HandlerFixture(platform::make_channel<IndexTrigger>(capacity)) {}
  explicit HandlerFixture(std::pair<platform::Sender<IndexTrigger>, platform::Receiver<IndexTrigger>> ch)
      : tx(ch.first), rx(std::move(ch.second)), ctx(make_ctx(tree, tx)) {}
  // Static because it runs in the initializer list, before ctx exists. The files are written
  // first, since the matcher has to find the "gen/" rule when it is built.
  static WatchContext make_ctx(const TempTree& tree, const platform::Sender<IndexTrigger>& tx) {
    tree.write("main.go");
    tree.write(".gitignore", "gen/\n");
    return WatchContext{tree.str(), tx, std::make_shared<DirtyRepos>(),
                        std::make_shared<WatchFilter>(build_gitignore_matcher(tree.str(), {}, {}, {}))};
  }
  std::string p(const std::string& rel) const { return (tree.path() / rel).string(); }
};

TEST_F(WatchHandlerTest, FilterDecidesWhatIsSent) {
  struct Case {
    const char* name;
    std::vector<WatchEvent> events;
    // Together with `plain` this gives three outcomes: a list means a trigger with these changes,
    // nullopt with plain set means a walking trigger, and nullopt alone means that nothing may be
    // sent.
    std::optional<std::vector<FileChange>> sent;  // nullopt: nothing sent
    bool plain = false;                           // a trigger without changes
  };
  HandlerFixture f;
  f.tree.write("gen/out.go");
  f.tree.write("readme.bin");
  f.tree.symlink("main.go", "link.go");
  f.tree.mkdir("pkg");
  f.tree.fifo("pipe.go");
  // Makes sub/dir.go a directory despite its file-like name, for the case where an indexed file
  // has turned into a directory.
  f.tree.write("sub/dir.go/inner.go");
  // The events are made by hand, so each case decides what the handler is told while the disk
  // decides what the path is now. This is why link.go gives nothing when created but a removal
  // when modified: an earlier regular file there may still be indexed. Where one event calls for a
  // walk, as the .gitignore edit does, the single plain trigger replaces the list, and main.go in
  // the same batch is not named.
  const Case cases[] = {
      {"under .git",
       {{WatchEventKind::Modify, {f.p(".git/index")}}, {WatchEventKind::Create, {f.p(".git/x.go")}}},
       std::nullopt},
      {"node_modules and ignored",
       {{WatchEventKind::Create, {f.p("node_modules/a.js")}}, {WatchEventKind::Create, {f.p("gen/out.go")}}},
       std::nullopt},
      {"a link is never indexed", {{WatchEventKind::Create, {f.p("link.go")}}}, std::nullopt},
      {"not indexable", {{WatchEventKind::Modify, {f.p("readme.bin")}}}, std::nullopt},
      {"kept file and removal",
       {{WatchEventKind::Modify, {f.p("main.go")}},
        {WatchEventKind::Remove, {f.p("gone.go")}},
        {WatchEventKind::Create, {f.p(".git/y.go")}}},
       std::vector<FileChange>{{f.p("main.go"), ChangeKind::Modified},
                               {f.p("gone.go"), ChangeKind::Removed}}},
      {"a removal in a hidden directory", {{WatchEventKind::Remove, {f.p(".cache/gone.go")}}}, std::nullopt},
      {"a directory gives a plain trigger",
       {{WatchEventKind::Create, {f.p("pkg")}, true}},
       std::nullopt,
       true},
      {"a pruned directory gives nothing",
       {{WatchEventKind::Create, {f.p("node_modules")}, true}},
       std::nullopt},
      {"an ignored directory gives nothing",
       {{WatchEventKind::Create, {f.p("gen")}, true}, {WatchEventKind::Remove, {f.p("gen")}, true}},
       std::nullopt},
      {"a directory inside an ignored one gives nothing",
       {{WatchEventKind::Create, {f.p("gen/deep/er")}, true}},
       std::nullopt},
      {"a directory moved out of an ignored one walks",
       {{WatchEventKind::Modify, {f.p("gen/pkg"), f.p("pkg")}, true}},
       std::nullopt,
       true},
      {"a directory moved into an ignored one walks",
       {{WatchEventKind::Modify, {f.p("pkg"), f.p("gen/pkg")}, true}},
       std::nullopt,
       true},

      {"a rename sends its old path as a removal",
       {{WatchEventKind::Modify, {f.p("old.go"), f.p("main.go")}}},
       std::vector<FileChange>{{f.p("old.go"), ChangeKind::Removed}, {f.p("main.go"), ChangeKind::Modified}}},
      {"a file that became a link, a FIFO or a directory is removed",
       {{WatchEventKind::Modify, {f.p("link.go")}},
        {WatchEventKind::Modify, {f.p("pipe.go")}},
        {WatchEventKind::Modify, {f.p("sub/dir.go")}}},
       std::vector<FileChange>{{f.p("link.go"), ChangeKind::Removed},
                               {f.p("pipe.go"), ChangeKind::Removed},
                               {f.p("sub/dir.go"), ChangeKind::Removed}}},
      {"a created FIFO is never indexed", {{WatchEventKind::Create, {f.p("pipe.go")}}}, std::nullopt},
      {"a path gone from an ignored directory gives nothing",
       {{WatchEventKind::Modify, {f.p("gen/old.go"), f.p("gen/out.go")}}},
       std::nullopt},
      {"an edit of the root's .gitignore walks",
       {{WatchEventKind::Modify, {f.p(".gitignore")}}, {WatchEventKind::Modify, {f.p("main.go")}}},
       std::nullopt,
       true},
      {"an ignore file below the root walks",
       {{WatchEventKind::Create, {f.p("pkg/.ignore")}}},
       std::nullopt,
       true},
      {"an ignore file in a pruned directory gives nothing",
       {{WatchEventKind::Create, {f.p("node_modules/.gitignore")}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_debounced_events(f.ctx, WatchDelivery{c.events});
    // No waiting is needed: the handler sends, or decides not to, before it returns.
    auto got = f.rx.try_recv();
    if (!c.sent && !c.plain) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->repo, f.tree.str());
    EXPECT_FALSE(got->force_rebuild);
    if (c.plain) {
      EXPECT_FALSE(got->changes.has_value());
    } else {
      EXPECT_EQ(got->changes, c.sent);
    }
    // One trigger per delivery. The fixture is shared by all cases, so a leftover here would also
    // be taken for the next case's result.
    EXPECT_FALSE(f.rx.try_recv().has_value());
  }
}

// Takes the handler through a root's life: Lost is only logged, Rearmed reloads the filter and
// asks for a walk, and Failed logs the reason and calls fall_back.
TEST_F(WatchHandlerTest, RootEvents) {
  HandlerFixture f;
  bool fell_back = false;
  f.ctx.fall_back = [&fell_back] { fell_back = true; };
  const auto main_go = std::vector<WatchEvent>{{WatchEventKind::Modify, {f.p("main.go")}}};
  const auto gen_go = std::vector<WatchEvent>{{WatchEventKind::Modify, {f.p("gen/out.go")}}};
  f.tree.write("gen/out.go");
  {
    log::ScopedCapture capture;
    on_debounced_events(f.ctx, WatchDelivery{WatchRootEvent{f.tree.path(), RootChange::Lost, {}}});
    EXPECT_NE(capture.take().find("repository root is gone"), std::string::npos);
    // Nothing is sent while the root is gone, and polling does not start either, since the root
    // may still come back.
    EXPECT_FALSE(f.rx.try_recv().has_value());
    EXPECT_FALSE(fell_back);
  }
  // The new tree's own ignore file counts from the re-arm on, and its run walks.
  f.tree.write(".gitignore", "main.go\n");
  on_debounced_events(f.ctx, WatchDelivery{WatchRootEvent{f.tree.path(), RootChange::Rearmed, {}}});
  auto walking = f.rx.try_recv();
  ASSERT_TRUE(walking.has_value());
  EXPECT_FALSE(walking->changes.has_value());
  EXPECT_FALSE(fell_back);
  // The new .gitignore names main.go and no longer gen/. The outcome is therefore reversed:
  // main.go is dropped here and gen/out.go is sent below, which shows that the old rules went as
  // well as that the new ones came.
  on_debounced_events(f.ctx, WatchDelivery{main_go});
  EXPECT_FALSE(f.rx.try_recv().has_value());
  on_debounced_events(f.ctx, WatchDelivery{gen_go});
  auto got = f.rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->changes, (std::vector<FileChange>{{f.p("gen/out.go"), ChangeKind::Modified}}));
  {
    log::ScopedCapture capture;
    on_debounced_events(f.ctx, WatchDelivery{WatchRootEvent{f.tree.path(), RootChange::Failed, "no room"}});
    const std::string logged = capture.take();
    EXPECT_NE(logged.find("falling back to polling"), std::string::npos);
    EXPECT_NE(logged.find("no room"), std::string::npos);
    EXPECT_TRUE(fell_back);
    // The handler sends no trigger of its own here; it only asks for the fallback.
    EXPECT_FALSE(f.rx.try_recv().has_value());
  }
}

TEST_F(WatchHandlerTest, ErrorsAreLoggedAndSendNothing) {
  HandlerFixture f;
  log::ScopedCapture capture;
  on_debounced_events(f.ctx, WatchDelivery{std::vector<WatchError>{{"first"}, {"second"}}});
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("watcher error"), std::string::npos);
  EXPECT_NE(logged.find("first"), std::string::npos);
  EXPECT_NE(logged.find("second"), std::string::npos);
  EXPECT_FALSE(f.rx.try_recv().has_value());
  // An ordinary error loses no changes, so the repository is not marked for a later walk, in
  // contrast to the overflow in the next test.
  EXPECT_FALSE(f.ctx.dirty->contains(f.ctx.repo));
}

// Changes the kernel dropped are found by a walking run, sent at once; with the channel full the
// repository is marked for one once there is room.
TEST_F(WatchHandlerTest, OverflowSendsAWalkingRun) {
  HandlerFixture f(1);
  // The overflow stands second on purpose: it must be found anywhere in the list, not only at the
  // front.
  on_debounced_events(f.ctx, WatchDelivery{std::vector<WatchError>{{"first"}, {WATCH_OVERFLOW_ERROR}}});
  auto walking = f.rx.try_recv();
  ASSERT_TRUE(walking.has_value());
  EXPECT_EQ(walking->repo, f.ctx.repo);
  EXPECT_FALSE(walking->changes.has_value());
  EXPECT_FALSE(walking->force_rebuild);
  EXPECT_FALSE(f.ctx.dirty->contains(f.ctx.repo));
  IndexTrigger filler{"other", std::nullopt, false};
  // Takes the only slot of the channel, so the next send fails and the repository is marked
  // instead.
  ASSERT_TRUE(f.tx.try_send(filler));
  on_debounced_events(f.ctx, WatchDelivery{std::vector<WatchError>{{WATCH_OVERFLOW_ERROR}}});
  EXPECT_TRUE(f.ctx.dirty->contains(f.ctx.repo));
}

// When a batch cannot be sent its file list is given up and only the repository's name is kept.
// The run sent later therefore has to walk, as nobody knows any more which files changed.
TEST_F(WatchHandlerTest, FullChannelMarksTheRepositoryForALaterWalkingRun) {
  HandlerFixture f(1);
  IndexTrigger filler{"other", std::nullopt, false};
  ASSERT_TRUE(f.tx.try_send(filler));
  log::ScopedCapture capture;
  on_debounced_events(f.ctx,
                      WatchDelivery{std::vector<WatchEvent>{{WatchEventKind::Modify, {f.p("main.go")}}}});
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("trigger channel full"), std::string::npos);
  EXPECT_TRUE(f.ctx.dirty->contains(f.ctx.repo));
  // Still full: nothing requeued, still marked.
  EXPECT_EQ(f.ctx.dirty->requeue(f.tx), 0u);
  EXPECT_TRUE(f.ctx.dirty->contains(f.ctx.repo));
  ASSERT_EQ(f.rx.try_recv()->repo, "other");
  // With the filler taken out there is room for one trigger; requeue() reports how many it sent
  // and clears the mark, which the last check confirms.
  EXPECT_EQ(f.ctx.dirty->requeue(f.tx), 1u);
  auto walking = f.rx.try_recv();
  ASSERT_TRUE(walking.has_value());
  EXPECT_EQ(walking->repo, f.ctx.repo);
  EXPECT_FALSE(walking->changes.has_value());
  EXPECT_FALSE(f.ctx.dirty->contains(f.ctx.repo));
}

TEST_F(WatchHandlerTest, WatchRepoSendsABatchOfARealTree) {
  HandlerFixture f;
  WatchTiming timing;
  timing.debounce = kDebounce;
  timing.tick = kTick;
  // The lambda is called at once and its closure is a temporary that lasts until the end of this
  // statement. That is long enough because run() returns only when the coroutine has finished.
  run([&]() -> Task<void> {
    auto handle = platform::spawn_abortable(ex(), watch_repo(f.ctx, timing));
    // The task gives no sign of when it has begun to watch. A write made too early would cause no
    // event, and the receive below would time out.
    co_await platform::sleep_for(100ms);
    f.tree.write("main.go", "package main\n");
    f.tree.write(".git/HEAD", "x");
    auto got = co_await platform::with_timeout(10s, f.rx.recv());
    handle.abort();
    // Two layers of optional: the outer one is empty on a timeout, the inner one when the channel
    // has closed.
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    const std::vector<FileChange> expected = {{f.p("main.go"), ChangeKind::Modified}};
    EXPECT_EQ((*got)->changes, expected);
  }());
}

TEST_F(WatchHandlerTest, WatchLimitFallsBackToPollingEveryInterval) {
  HandlerFixture f(1);
  f.tree.mkdir("a");
  f.tree.mkdir("b");
  auto sleeps = std::make_shared<std::vector<std::chrono::milliseconds>>();
  WatchTiming timing;
  // The tree has three directories, so even the first watch() fails and the task polls from the
  // start.
  timing.max_watches = 1;
  // Records the interval and returns at once, so a 30 s interval costs no time. The list is shared
  // with the function object, which the task may hold beyond this scope.
  timing.sleep = [sleeps](std::chrono::milliseconds d) -> Task<void> {
    sleeps->push_back(d);
    co_return;
  };
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    auto handle = platform::spawn_abortable(ex(), watch_repo(f.ctx, timing));
    for (int i = 0; i < 3; ++i) {
      auto got = co_await platform::with_timeout(5s, f.rx.recv());
      CO_ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->repo, f.ctx.repo);
      EXPECT_FALSE((*got)->changes.has_value());
    }
    handle.abort();
    // The poller appends to the list from its own task; waiting for its end makes the reads after
    // run() free of a race.
    co_await handle.wait();
  }());
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("watcher watch() failed — falling back to polling"), std::string::npos);
  EXPECT_NE(logged.find("polling fallback active (30s interval)"), std::string::npos);
  // At least three, not exactly: with instant sleeps the poller may already be an interval ahead
  // when it is aborted.
  ASSERT_GE(sleeps->size(), 3u);
  // Each trigger followed an interval; the one waiting for room waited before its next interval.
  for (auto d : *sleeps) EXPECT_EQ(d, 30000ms);
}

// Receives the next trigger within a generous bound.
Task<std::optional<IndexTrigger>> next_trigger(platform::Receiver<IndexTrigger>& rx) {
  auto got = co_await platform::with_timeout(10s, rx.recv());
  // A timeout and a closed channel both come out as nullopt, so callers have one check to make.
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// Returns once the watcher reports changes: a probe file is written until its batch arrives.
Task<void> watching(HandlerFixture& f) {
  // Up to 40 rounds of 500 ms, about 20 s in all. Each round outlasts the 250 ms debounce, so a
  // probe written once the watch is up can be answered in the same round; the content differs each
  // time.
  for (int i = 0; i < 40; ++i) {
    f.tree.write("probe.go", std::to_string(i));
    auto got = co_await platform::with_timeout(500ms, f.rx.recv());
    if (got && *got) break;
  }
  // Later probes may still be settling. Two debounce periods let their triggers arrive so that the
  // drain below takes them, and the test's first receive does not mistake one for its own.
  co_await platform::sleep_for(kDebounce * 2);
  while (f.rx.try_recv()) {
  }
}

// The root deleted and made again (a re-clone): a walking run, then the new tree's changes.
TEST_F(WatchHandlerTest, WatchRepoFollowsAReplacedRoot) {
  HandlerFixture f;
  WatchTiming timing;
  timing.debounce = kDebounce;
  timing.tick = kTick;
  run([&]() -> Task<void> {
    auto handle = platform::spawn_abortable(ex(), watch_repo(f.ctx, timing));
    co_await watching(f);
    fs::remove_all(f.tree.path());
    fs::create_directories(f.tree.path() / "src");
    // The walk must come first: the removals inside the old tree may not be sent as changes ahead
    // of it.
    auto walking = co_await next_trigger(f.rx);
    CO_ASSERT_TRUE(walking.has_value());
    EXPECT_FALSE(walking->changes.has_value());
    f.tree.write("src/new.go", "package src\n");
    auto changed = co_await next_trigger(f.rx);
    handle.abort();
    co_await handle.wait();
    CO_ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->changes, (std::vector<FileChange>{{f.p("src/new.go"), ChangeKind::Created}}));
  }());
}

// A repository whose folder does not exist yet: nothing is sent (no polling) until the folder
// appears; then a walking run, and the new tree's changes.
TEST_F(WatchHandlerTest, WatchRepoWaitsForAMissingRootThenWatchesIt) {
  TempTree parent;
  const fs::path root = parent.path() / "later";
  auto [tx, rx] = platform::make_channel<IndexTrigger>(8);
  // Built by hand because HandlerFixture writes files into its root, while this test needs a root
  // that does not exist.
  WatchContext ctx{root.string(), tx, std::make_shared<DirtyRepos>(),
                   std::make_shared<WatchFilter>(build_gitignore_matcher(root.string(), {}, {}, {}))};
  WatchTiming timing;
  timing.debounce = kDebounce;
  timing.tick = kTick;
  timing.poll_interval = 50ms;  // a polling fallback would show at once
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    auto handle = platform::spawn_abortable(ex(), watch_repo(ctx, timing));
    // 500 ms would be about ten polling intervals of 50 ms, so an empty channel shows that the
    // task waits rather than polls.
    co_await platform::sleep_for(kDebounce * 2);
    EXPECT_FALSE(rx.try_recv().has_value()) << "nothing while the folder is missing";
    fs::create_directories(root / "src");
    write_file(root / ".gitignore", "gen/\n");
    auto walking = co_await next_trigger(rx);
    CO_ASSERT_TRUE(walking.has_value());
    EXPECT_EQ(walking->repo, root.string());
    EXPECT_FALSE(walking->changes.has_value());
    // Writing the .gitignore can itself cause another walking trigger. It is left to settle and
    // drained so that the next receive gets the change made below.
    co_await platform::sleep_for(kDebounce * 2);
    while (rx.try_recv()) {
    }
    // The new folder's own ignore file counts.
    write_file(root / "gen" / "out.go", "package gen\n");
    write_file(root / "src" / "new.go", "package src\n");
    auto changed = co_await next_trigger(rx);
    handle.abort();
    co_await handle.wait();
    CO_ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->changes,
              (std::vector<FileChange>{{(root / "src/new.go").string(), ChangeKind::Created}}));
  }());
  const std::string logged = capture.take();
  EXPECT_EQ(logged.find("polling fallback"), std::string::npos) << logged;
}

// A new root that cannot be watched: the task polls from then on.
TEST_F(WatchHandlerTest, ReplacedRootThatCannotBeWatchedFallsBackToPolling) {
  HandlerFixture f(4);
  WatchTiming timing;
  timing.debounce = kDebounce;
  timing.tick = kTick;
  // Enough for the fixture's first tree, whose root is its only directory, but not for the
  // replacement, which needs three watches for the root, a and b.
  timing.max_watches = 2;
  auto sleeps = std::make_shared<std::vector<std::chrono::milliseconds>>();
  timing.sleep = [sleeps](std::chrono::milliseconds d) -> Task<void> {
    sleeps->push_back(d);
    // A real but tiny pause: the recorded interval is still 30 s, while the poller gives other
    // tasks a turn instead of spinning.
    co_await platform::sleep_for(1ms);
  };
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    auto handle = platform::spawn_abortable(ex(), watch_repo(f.ctx, timing));
    co_await watching(f);
    fs::remove_all(f.tree.path());
    fs::create_directories(f.tree.path() / "a");
    fs::create_directories(f.tree.path() / "b");
    // All three must be walking triggers; the poller has no file list to send.
    for (int i = 0; i < 3; ++i) {
      auto got = co_await next_trigger(f.rx);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->changes.has_value());
    }
    handle.abort();
    co_await handle.wait();
  }());
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("inotify watch limit reached"), std::string::npos) << logged;
  EXPECT_NE(logged.find("polling fallback active (30s interval)"), std::string::npos) << logged;
  ASSERT_GE(sleeps->size(), 3u);
  for (auto d : *sleeps) EXPECT_EQ(d, 30000ms);
}

// The watcher's filter follows the settings and the root's ignore files while it watches.
TEST_F(WatchHandlerTest, WatchRepoFilterFollowsSettingsAndIgnoreEdits) {
  HandlerFixture f;
  f.tree.write("gen/out.go");
  config::Settings settings = config::default_settings();
  WatchFilters filters;
  // The context gets the very filter that `filters` manages, so refresh() below takes effect in
  // the running task without a restart.
  f.ctx.filter = filters.add(f.tree.str(), settings);
  WatchTiming timing;
  timing.debounce = kDebounce;
  timing.tick = kTick;
  run([&]() -> Task<void> {
    auto handle = platform::spawn_abortable(ex(), watch_repo(f.ctx, timing));
    co_await watching(f);
    // Every file the steps write exists by then, so each expected change is Modified.
    const auto only = [&](std::vector<std::string> rels) {
      std::vector<FileChange> out;
      for (const auto& r : rels) out.push_back({f.p(r), ChangeKind::Modified});
      return std::optional<std::vector<FileChange>>(out);
    };
    struct Step {
      const char* name;
      std::function<void()> act;
      std::optional<std::vector<FileChange>> sent;  // nullopt: a plain (walking) trigger
    };
    // Created ahead of the steps so that they only modify it. Its extension is not indexable yet,
    // so this write sends nothing.
    f.tree.write("widget.vue2", "a");
    // The steps build on each other and must run in this order. Where a file should be held back,
    // another that passes is written with it: its trigger proves that the batch was handled, which
    // silence alone could not. Edits of .gitignore and .ignore reload the rules and send a walking
    // trigger instead of a list.
    const std::vector<Step> steps = {
        {"before the settings change",
         [&] {
           f.tree.write("widget.vue2", "b");
           f.tree.write("main.go", "b");
         },
         only({"main.go"})},
        {"a custom extension added",
         [&] {
           // Added to the same settings object, so the extension stays in force for the later
           // steps, until the .ignore rule hides *.vue2.
           settings.custom_extensions = {"vue2"};
           filters.refresh(settings);
           f.tree.write("widget.vue2", "c");
         },
         only({"widget.vue2"})},
        {"a never-indexed name added",
         [&] {
           settings.index_ignore_filenames = {"main.go"};
           filters.refresh(settings);
           f.tree.write("main.go", "c");
           f.tree.write("widget.vue2", "d");
         },
         only({"widget.vue2"})},
        {"an ignored directory",
         [&] {
           f.tree.write("gen/out.go", "b");
           f.tree.write("widget.vue2", "e");
         },
         only({"widget.vue2"})},
        {"the rule removed from the root's .gitignore", [&] { f.tree.write(".gitignore", "# none\n"); },
         std::nullopt},
        {"the directory it ignored", [&] { f.tree.write("gen/out.go", "c"); }, only({"gen/out.go"})},
        {"a rule added in the root's .ignore", [&] { f.tree.write(".ignore", "*.vue2\n"); }, std::nullopt},
        {"the files it ignores",
         [&] {
           f.tree.write("widget.vue2", "f");
           f.tree.write("gen/out.go", "d");
         },
         only({"gen/out.go"})},
    };
    // (No SCOPED_TRACE here: the coroutine resumes on other threads.)
    for (const auto& step : steps) {
      step.act();
      auto got = co_await next_trigger(f.rx);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->changes, step.sent) << step.name;
      co_await platform::sleep_for(kDebounce);  // the next step's writes make a batch of their own
    }
    handle.abort();
    co_await handle.wait();
  }());
}

TEST_F(WatchHandlerTest, PollingEndsWhenTheChannelCloses) {
  auto [tx, rx] = platform::make_channel<IndexTrigger>(4);
  WatchTiming timing;
  timing.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  { auto drop = std::move(rx); }
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    // The receiver was destroyed at the end of the block above, which closes the channel. The
    // poller can only notice this when it sends, and must then return instead of looping on.
    auto polling = poll_repo("/r", tx, timing);
    auto done = co_await platform::with_timeout(5s, std::move(polling));
    // False would mean that the 5 s ran out with the poller still going.
    EXPECT_TRUE(done);
  }());
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("trigger channel closed; stopping polling"), std::string::npos);
}

}  // namespace
}  // namespace orvane::indexing
