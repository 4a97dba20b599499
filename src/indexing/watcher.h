// Watching repositories: one long-lived task per repository turns settled file-system changes
// into index triggers, or, when the tree cannot be watched, sends a plain trigger every 30 seconds.
//
//   watch_repo           the watcher task (falls back to poll_repo)
//   poll_repo            the polling loop
//   on_debounced_events  the watcher's handler: filters a batch, sends one trigger without waiting
//   events_to_changes    a batch as FileChange values
//   DirtyRepos           repositories whose batch found the trigger channel full; the index worker
//                        turns each into a plain (walking) trigger once there is room
//
//   WatchFilter          the change filter of one watched repository, rebuilt while it is watched
//   WatchFilters         every watched repository's filter, rebuilt together after a settings change
//
// A batch that names a directory (created, removed or moved) or an ignore file (".gitignore" or
// ".ignore" outside hidden and pruned directories) becomes a plain trigger, so the run walks the
// repository: a moved directory's files are not missed, and files an ignore edit newly excludes or
// allows leave or enter the index. An edit of the root's own ignore files also rebuilds the
// watcher's filter. A batch whose paths are all filtered out (under ".git/", a pruned directory,
// ignored, not indexable, a new link) sends nothing; removals pass the filter unless they lie in a
// hidden or pruned directory or are not indexable. A modified path that passes the filter's rules
// but is no longer a regular file (renamed away, deleted, now a link or a FIFO) is sent as a
// removal.
//
// When the root's directory goes (deleted or moved away, as a re-clone does) the watcher waits for
// a new one at its path, watches it and sends a plain trigger; when the new one cannot be watched
// the task falls back to polling.
//
// Thread safety: the handler runs on the watcher's thread and never waits; DirtyRepos, WatchFilter
// and WatchFilters may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "indexing/engine.h"
#include "indexing/walker.h"
#include "indexing/watcher_inotify.h"
#include "platform/platform.h"

namespace orvane::indexing {

inline constexpr const char* kWatcherTarget = "orvaned::indexing::watcher";

class DirtyRepos {
 public:
  void mark(const std::string& key);
  bool contains(const std::string& key) const;
  // Sends one plain trigger per marked repository without waiting, in key order, and unmarks the
  // ones sent; the rest stay marked. Returns how many were sent.
  std::size_t requeue(platform::Sender<IndexTrigger>& tx);

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

class WatchFilter {
 public:
  explicit WatchFilter(ChangeFilter filter);

  // The filter as it stands; a rebuild replaces it without touching a copy already taken.
  std::shared_ptr<const ChangeFilter> get() const;
  // Reads the root's ignore files again, keeping the lists. Blocking (two small files).
  void reload();
  // Builds the filter again with the extensions and never-indexed names of `settings`. Blocking.
  void reset(const config::Settings& settings);

 private:
  void rebuild(std::vector<std::string> custom_extensions, std::unordered_set<std::string> ignore_filenames);

  std::mutex rebuild_mu_;  // serialises rebuilds, so that none installs lists older than another's
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<const ChangeFilter> current_;
};

class WatchFilters {
 public:
  // The filter of `key` built from `settings` (blocking: reads the root's ignore files); a key
  // seen before gets its filter back, rebuilt.
  std::shared_ptr<WatchFilter> add(const std::string& key, const config::Settings& settings);
  // Rebuilds every filter from `settings`. Blocking.
  void refresh(const config::Settings& settings);

 private:
  std::mutex mu_;  // guards filters_
  std::map<std::string, std::shared_ptr<WatchFilter>> filters_;
};

struct WatchTiming {
  std::chrono::milliseconds debounce{3000};
  std::chrono::milliseconds tick{0};  // zero: a quarter of debounce
  std::chrono::milliseconds poll_interval{30000};
  // The polling loop's sleep; default platform::sleep_for.
  std::function<platform::Task<void>(std::chrono::milliseconds)> sleep;
  std::size_t max_watches = 0;  // for tests, see WatcherOptions
};

struct WatchContext {
  std::string repo;
  platform::Sender<IndexTrigger> tx;
  std::shared_ptr<DirtyRepos> dirty;
  std::shared_ptr<WatchFilter> filter;
  // Set by watch_repo: the root can no longer be watched, the task falls back to polling.
  std::function<void()> fall_back = {};
};

// create -> Created, modify -> Modified, remove -> Removed, one change per path in delivery order;
// other kinds and paths that are not valid UTF-8 give nothing.
std::vector<FileChange> events_to_changes(const std::vector<WatchEvent>& events);

void on_debounced_events(const WatchContext& ctx, WatchDelivery delivery);

// Sends {repo, no changes} every poll_interval, the first one interval after the start, each
// next one an interval after the previous send completed; ends when the channel is closed.
platform::Task<void> poll_repo(std::string repo, platform::Sender<IndexTrigger> tx, WatchTiming timing = {});

// Watches the repository (the key as a directory), recursively; never ends while watching. Falls
// back to poll_repo when the watcher cannot be created or the tree cannot be watched, at the start
// or when a directory that replaced the root cannot be.
platform::Task<void> watch_repo(WatchContext ctx, WatchTiming timing = {});

// The change filter of a repository from the settings (extensions and never-indexed names).
ChangeFilter watch_filter(const std::string& key, const config::Settings& settings);

}  // namespace orvane::indexing
