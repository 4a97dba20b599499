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
// A batch that names a directory (created, removed or moved) becomes a plain trigger, so the run
// walks the repository and a moved directory's files are not missed. A batch whose paths are all
// filtered out (under ".git/", a pruned directory, ignored, not indexable, a link) sends nothing;
// removals pass the filter unless they lie in a hidden or pruned directory or are not indexable.
//
// Thread safety: the handler runs on the watcher's thread and never waits; DirtyRepos may be used
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
  ChangeFilter filter;
};

// create -> Created, modify -> Modified, remove -> Removed, one change per path in delivery order;
// other kinds and paths that are not valid UTF-8 give nothing.
std::vector<FileChange> events_to_changes(const std::vector<WatchEvent>& events);

void on_debounced_events(const WatchContext& ctx, WatchDelivery delivery);

// Sends {repo, no changes} every poll_interval, the first one interval after the start, each
// next one an interval after the previous send completed; ends when the channel is closed.
platform::Task<void> poll_repo(std::string repo, platform::Sender<IndexTrigger> tx, WatchTiming timing = {});

// Watches the repository (the key as a directory), recursively; never ends while watching. Falls
// back to poll_repo when the watcher cannot be created or the tree cannot be watched.
platform::Task<void> watch_repo(WatchContext ctx, WatchTiming timing = {});

// The change filter of a repository from the settings (extensions and never-indexed names).
ChangeFilter watch_filter(const std::string& key, const config::Settings& settings);

}  // namespace orvane::indexing
