// A debounced, recursive file-system watcher on Linux inotify.
//
// `DebouncedWatcher` watches directory trees: every directory below an added root gets its own
// inotify watch, directories created (or moved in) later are added as they appear, and directories
// the `skip_dir` test rejects (by default the walker's pruned names and dot directories) are not
// watched at all. Raw events are collected per path and held back until no event has touched that
// path for the debounce timeout; every tick (a quarter of the timeout unless given) the settled
// paths are delivered together, on the watcher's own thread, as one batch.
//
// Coalescing looks at each path's final state when it settles:
//   - it exists and its first event in the window created it: `Create`;
//   - it exists and it already existed: `Modify` (an editor's atomic save, a temporary file
//     written and renamed over the file, gives one `Modify` of the file and nothing for the
//     temporary file);
//   - it is gone and it existed before the window: `Remove`;
//   - it is gone and it was created in the window: nothing.
// A rename inside the tree whose two ends both settle as gone-old / present-new is reported as one
// `Modify` event with two paths, the old one first. Events of directories carry `is_dir`.
//
// Errors (the kernel's event queue overflowed, a new directory that cannot be watched because the
// watch limit is reached) are delivered as a list of `WatchError`; the watcher keeps running.
// After an overflow the next tick, before it delivers the error, watches every directory of each
// root's tree as it is then: folders created while events were dropped get their watches, and
// watches of folders gone meanwhile are removed.
//
// A root whose own watch goes (the directory deleted, moved away, or its file system unmounted, as
// a re-clone does), or whose path names another directory than the one watched (checked on every
// tick by device and inode: a folder above the root moved away and a new tree put in its place, a
// link on the path pointed elsewhere), is delivered as a `WatchRootEvent` `Lost`; its pending
// changes are dropped and nothing below the old directory is watched any more. Every tick then
// looks for a directory at the root's path; once one is there it is watched again (`Rearmed`), or,
// when it cannot be, `Failed` with the error and the root stays unwatched. A root handed to
// `watch_when_present` starts in that waiting state.
//
// Thread safety: `watch` may be called from any thread; the handler runs only on the watcher's
// thread and must not block for long. Destroying the watcher stops the thread (after any handler
// call in progress has returned).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/base.h"

namespace orvane::indexing {

enum class WatchEventKind { Any, Access, Create, Modify, Remove, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::filesystem::path> paths;
  bool is_dir = false;

  bool operator==(const WatchEvent&) const = default;
};

struct WatchError {
  std::string message;
};

enum class RootChange { Lost, Rearmed, Failed };

struct WatchRootEvent {
  std::filesystem::path root;
  RootChange change = RootChange::Lost;
  std::string error;  // for `Failed`

  bool operator==(const WatchRootEvent&) const = default;
};

using WatchDelivery = std::variant<std::vector<WatchEvent>, std::vector<WatchError>, WatchRootEvent>;
using WatchHandler = std::function<void(WatchDelivery)>;

// The queue-overflow error text: changes may have been lost.
inline constexpr const char* WATCH_OVERFLOW_ERROR = "inotify event queue overflowed; changes were lost";

struct WatcherOptions {
  std::chrono::milliseconds debounce{3000};
  // How often settled paths are looked for; zero means a quarter of `debounce`.
  std::chrono::milliseconds tick{0};
  // Whether a directory (below a root) is left unwatched; default: the walker's pruned names and
  // names beginning with ".".
  std::function<bool(const std::filesystem::path& dir)> skip_dir;
  // For tests: the watch limit of this watcher (0: only the kernel's). Adding a watch past it fails
  // as the kernel does when its limit is reached.
  std::size_t max_watches = 0;
};

class DebouncedWatcher {
 public:
  // Creates the inotify instance and starts the watcher's thread. Fails when inotify cannot be
  // initialised (the per-user instance limit).
  static Result<std::unique_ptr<DebouncedWatcher>> create(WatcherOptions options, WatchHandler handler);

  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  // Watches `root` and every directory below it. Fails, leaving nothing of this root watched, when
  // the root is not a directory or a watch cannot be added (the watch limit: "inotify watch limit
  // reached (…)").
  Status watch(const std::filesystem::path& root);
  // Waits for a directory at `root` (one that does not exist yet): from the next tick on it is
  // watched as soon as there is one, delivered as `Rearmed` (or `Failed`), as for a lost root.
  void watch_when_present(const std::filesystem::path& root);

  struct Impl;

 private:
  explicit DebouncedWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::indexing
