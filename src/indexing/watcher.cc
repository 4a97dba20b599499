/*
 * Turns filesystem watcher deliveries for a repository into index triggers on a bounded channel. A
 * trigger carries either a list of changed files or no list, which asks for a run that walks the
 * tree. File events pass through a shared, replaceable filter snapshot, while directory events,
 * changed ignore files, a replaced root and an overflow lead to a walk. A trigger that finds the
 * channel full is reduced to a mark on its repository, which a later requeue turns into a walk.
 * When watching is impossible, a coroutine sends walk triggers at a fixed interval instead.
 */
#include "indexing/watcher.h"

#include <utility>

#include "base/base.h"

namespace orvane::indexing {

void DirtyRepos::mark(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.insert(key);
}

bool DirtyRepos::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

// Offers a walk trigger for each marked key and stops at the first one the channel refuses. A key
// is erased only after its trigger was accepted, so with three marks and room for two, two are
// sent and the third stays marked for the next call. Returns the number sent.
std::size_t DirtyRepos::requeue(platform::Sender<IndexTrigger>& tx) {
  std::lock_guard lock(mu_);
  std::size_t sent = 0;
  for (auto it = keys_.begin(); it != keys_.end();) {
    IndexTrigger trigger{*it, std::nullopt, false};
    if (!tx.try_send(trigger)) break;
    ++sent;
    it = keys_.erase(it);
  }
  return sent;
}

// Flattens events into one change per path, in event order: a Create event with two paths gives
// two Created entries.
std::vector<FileChange> events_to_changes(const std::vector<WatchEvent>& events) {
  std::vector<FileChange> out;
  for (const WatchEvent& ev : events) {
    ChangeKind kind;
    switch (ev.kind) {
      case WatchEventKind::Create:
        kind = ChangeKind::Created;
        break;
      case WatchEventKind::Modify:
        kind = ChangeKind::Modified;
        break;
      case WatchEventKind::Remove:
        kind = ChangeKind::Removed;
        break;
      default:
        // This continues the loop over events, not the switch, so other event kinds yield nothing
        // and kind is always set below.
        continue;
    }
    for (const auto& p : ev.paths) {
      std::string text = p.string();
      // Paths that are not valid UTF-8 are dropped.
      if (!text::is_valid_utf8(text)) continue;
      out.push_back(FileChange{std::move(text), kind});
    }
  }
  return out;
}

WatchFilter::WatchFilter(ChangeFilter filter)
    : current_(std::make_shared<const ChangeFilter>(std::move(filter))) {}

// Hands out a snapshot: a caller keeps a consistent filter for as long as it holds the pointer,
// even if a rebuild swaps in another meanwhile.
std::shared_ptr<const ChangeFilter> WatchFilter::get() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Callers hold rebuild_mu_, so that two rebuilds cannot overlap and an older result cannot replace
// a newer one. The root carries over from the current filter. Building happens outside mu_, which
// keeps get() from waiting on it; mu_ covers just the pointer swap.
void WatchFilter::rebuild(std::vector<std::string> custom_extensions,
                          std::unordered_set<std::string> ignore_filenames) {
  const std::string root = get()->root;
  auto fresh = std::make_shared<const ChangeFilter>(
      build_gitignore_matcher(root, std::move(custom_extensions), std::move(ignore_filenames), {}));
  std::lock_guard lock(mu_);
  current_ = std::move(fresh);
}

// Keeps the current extensions and ignored filenames and builds the matcher anew. The lock comes
// before get(), so settings from a concurrent reset() are not overwritten with older ones.
void WatchFilter::reload() {
  std::lock_guard serial(rebuild_mu_);
  auto now = get();
  rebuild(now->custom_extensions, now->ignore_filenames);
}

void WatchFilter::reset(const config::Settings& settings) {
  std::lock_guard serial(rebuild_mu_);
  rebuild(settings.custom_extensions, index_ignore_filenames(settings));
}

// A known key keeps its WatchFilter object and gets new rules inside it, so contexts already
// holding the pointer see them too.
std::shared_ptr<WatchFilter> WatchFilters::add(const std::string& key, const config::Settings& settings) {
  {
    std::lock_guard lock(mu_);
    if (auto it = filters_.find(key); it != filters_.end()) {
      auto known = it->second;
      known->reset(settings);
      return known;
    }
  }
  auto made = std::make_shared<WatchFilter>(watch_filter(key, settings));
  std::lock_guard lock(mu_);
  // The map was unlocked while the filter was built, so another caller may have added the key.
  // try_emplace then keeps that entry, and both callers share one filter.
  return filters_.try_emplace(key, std::move(made)).first->second;
}

void WatchFilters::refresh(const config::Settings& settings) {
  // Copies the pointers first so that the map is not locked during the rebuilds; the shared
  // ownership keeps each filter alive.
  std::vector<std::shared_ptr<WatchFilter>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, f] : filters_) all.push_back(f);
  }
  for (const auto& f : all) f->reset(settings);
}

namespace {

// Whether the change filter keeps a directory path out of the index: it is (or lies in) a hidden or
// pruned directory below the root, or the root's ignore rules ignore it or a directory above it.
// Nothing below such a directory is indexed, so a change of it needs no walk.
bool rejected_dir(const ChangeFilter& filter, const std::string& dir) {
  // The helpers judge the directories above a file, so a made-up child makes them test dir itself
  // as well.
  const std::string probe = dir + "/x";
  if (in_hidden_dir(filter.root, probe) || in_pruned_dir(filter.root, probe)) return true;
  const std::string prefix = filter.root.ends_with('/') ? filter.root : filter.root + "/";
  // The root itself, or a path outside it, is not rejected here.
  if (!dir.starts_with(prefix) || dir.size() == prefix.size()) return false;
  const std::string_view rel = std::string_view(dir).substr(prefix.size());
  // Tests each ancestor from the top down, then the directory itself: for "a/b" it matches "a",
  // then, once no slash is left, "a/b".
  for (auto slash = rel.find('/');; slash = rel.find('/', slash + 1)) {
    if (filter.matcher.match(rel.substr(0, slash), true) == IgnoreMatch::kIgnore) return true;
    if (slash == std::string_view::npos) return false;
  }
}

// An ignore file the walk reads: ".gitignore" or ".ignore" outside hidden and pruned directories.
bool is_walked_ignore_file(const std::string& root, const std::filesystem::path& p) {
  const auto name = p.filename();
  if (name != ".gitignore" && name != ".ignore") return false;
  const std::string text = p.string();
  return !in_hidden_dir(root, text) && !in_pruned_dir(root, text);
}

// The change as it is sent, or nothing. A modified path that the rules would index but that is no
// longer a regular file here (renamed away, deleted, replaced by a link or a FIFO) goes as a
// removal, so that the run drops what it stored for it; a created one was never stored.
std::optional<ChangeKind> admitted(const ChangeFilter& filter, const FileChange& change) {
  // A removed file can no longer be examined on disk, so only its path is tested.
  if (change.kind == ChangeKind::Removed) {
    if (!is_indexable_path(change.path, filter.custom_extensions) ||
        in_hidden_dir(filter.root, change.path) || in_pruned_dir(filter.root, change.path)) {
      return std::nullopt;
    }
    return ChangeKind::Removed;
  }
  if (!passes_change_rules(filter, change.path)) return std::nullopt;
  if (is_plain_file_in_root(filter, change.path)) return change.kind;
  if (change.kind == ChangeKind::Modified) return ChangeKind::Removed;
  return std::nullopt;
}

// Never waits for room. On a full channel the change list is given up and the mark stands in for
// it, since a walk finds those changes again. A closed channel gets no mark.
void send_or_mark(const WatchContext& ctx, IndexTrigger trigger) {
  auto tx = ctx.tx;
  if (tx.try_send(trigger)) return;
  if (tx.is_closed()) return;
  ctx.dirty->mark(ctx.repo);
  log::warn(kWatcherTarget, "trigger channel full; repository marked for a full check once there is room",
            {{"repo", ctx.repo}});
}

}  // namespace

void on_debounced_events(const WatchContext& ctx, WatchDelivery delivery) {
  if (auto* root = std::get_if<WatchRootEvent>(&delivery)) {
    switch (root->change) {
      case RootChange::Lost:
        log::warn(kWatcherTarget, "repository root is gone; waiting for a directory at its path",
                  {{"repo", ctx.repo}});
        return;
      case RootChange::Rearmed:
        // A new tree (a re-clone): its own ignore files, and a run that walks all of it.
        log::info(kWatcherTarget, "repository root replaced; watching the new directory",
                  {{"repo", ctx.repo}});
        ctx.filter->reload();
        send_or_mark(ctx, IndexTrigger{ctx.repo, std::nullopt, false});
        return;
      case RootChange::Failed:
        log::warn(kWatcherTarget, "watcher watch() failed — falling back to polling",
                  {{"repo", ctx.repo}, {"error", root->error}});
        if (ctx.fall_back) ctx.fall_back();
        return;
    }
    return;
  }
  if (auto* errors = std::get_if<std::vector<WatchError>>(&delivery)) {
    bool lost = false;
    for (const WatchError& e : *errors) {
      log::warn(kWatcherTarget, "watcher error", {{"error", e.message}});
      lost = lost || e.message == WATCH_OVERFLOW_ERROR;
    }
    // Changes the kernel dropped are found again by a walking run (the watcher has watched the
    // trees again before it delivered the overflow).
    if (lost) send_or_mark(ctx, IndexTrigger{ctx.repo, std::nullopt, false});
    return;
  }
  const auto& events = std::get<std::vector<WatchEvent>>(delivery);
  std::shared_ptr<const ChangeFilter> filter = ctx.filter->get();
  bool walk = false;
  bool root_rules = false;
  for (const WatchEvent& ev : events) {
    for (const auto& p : ev.paths) {
      if (ev.is_dir) {
        walk = walk || !rejected_dir(*filter, p.string());
      } else if (is_walked_ignore_file(filter->root, p)) {
        walk = true;
        // A change of "/r/.gitignore" under root "/r" sets both flags; "/r/sub/.gitignore" asks
        // for a walk but leaves the filter as it is.
        root_rules = root_rules || p.parent_path() == std::filesystem::path(filter->root);
      }
    }
  }
  if (root_rules) ctx.filter->reload();
  // One walk covers the whole batch, so the individual file changes are not sent alongside it.
  if (walk) {
    send_or_mark(ctx, IndexTrigger{ctx.repo, std::nullopt, false});
    return;
  }
  std::vector<FileChange> changes;
  for (FileChange& c : events_to_changes(events)) {
    if (auto kind = admitted(*filter, c)) changes.push_back(FileChange{std::move(c.path), *kind});
  }
  // An empty list is not sent; it would differ from the absent list that requests a walk.
  if (changes.empty()) return;
  send_or_mark(ctx, IndexTrigger{ctx.repo, std::move(changes), false});
}

// Sleeps before the first trigger, so that one comes a full interval after the start. Unlike
// send_or_mark, it waits for room in the channel, and it ends when the send fails.
platform::Task<void> poll_repo(std::string repo, platform::Sender<IndexTrigger> tx, WatchTiming timing) {
  log::info(kWatcherTarget, "polling fallback active (30s interval)", {{"repo", repo}});
  for (;;) {
    if (timing.sleep) {
      co_await timing.sleep(timing.poll_interval);
    } else {
      co_await platform::sleep_for(timing.poll_interval);
    }
    IndexTrigger trigger{repo, std::nullopt, false};
    if (!co_await tx.send(std::move(trigger))) {
      log::error(kWatcherTarget, "trigger channel closed; stopping polling", {{"repo", repo}});
      co_return;
    }
  }
}

platform::Task<void> watch_repo(WatchContext ctx, WatchTiming timing) {
  WatcherOptions options;
  options.debounce = timing.debounce;
  options.tick = timing.tick;
  options.max_watches = timing.max_watches;
  // The handler's word that the root can no longer be watched.
  auto lost = platform::make_channel<bool>(1);
  platform::Receiver<bool> lost_rx = std::move(lost.second);
  auto handler_ctx = std::make_shared<WatchContext>(ctx);
  // The handler only signals; the coroutine below destroys the watcher, outside the handler's own
  // call. With capacity 1, a repeated signal is simply dropped, as one is enough.
  handler_ctx->fall_back = [lost_tx = lost.first]() mutable {
    bool once = true;
    (void)lost_tx.try_send(once);
  };
  auto created = DebouncedWatcher::create(std::move(options), [handler_ctx](WatchDelivery d) {
    on_debounced_events(*handler_ctx, std::move(d));
  });
  if (!created) {
    log::warn(kWatcherTarget, "failed to create filesystem watcher — falling back to polling",
              {{"repo", ctx.repo}, {"error", created.error().full()}});
    auto polling = poll_repo(ctx.repo, ctx.tx, timing);
    co_await std::move(polling);
    co_return;
  }
  std::unique_ptr<DebouncedWatcher> watcher = std::move(*created);
  std::error_code ec;
  // With the error code, a failed lookup counts as no directory instead of throwing.
  if (!std::filesystem::is_directory(ctx.repo, ec)) {
    // As for a root lost later: the folder is watched, and walked, once it appears.
    watcher->watch_when_present(std::filesystem::path(ctx.repo));
    log::info(kWatcherTarget, "repository folder does not exist yet; watching for it", {{"repo", ctx.repo}});
  } else if (auto s = watcher->watch(std::filesystem::path(ctx.repo)); !s) {
    watcher.reset();
    log::warn(kWatcherTarget, "watcher watch() failed — falling back to polling",
              {{"repo", ctx.repo}, {"error", s.error().full()}});
    auto polling = poll_repo(ctx.repo, ctx.tx, timing);
    co_await std::move(polling);
    co_return;
  } else {
    log::info(kWatcherTarget, "filesystem watcher started", {{"repo", ctx.repo}});
  }
  {
    // The coroutine stays suspended here while watching works, and its frame keeps the watcher
    // alive.
    auto waiting = lost_rx.recv();
    co_await std::move(waiting);
  }
  // The watcher goes before polling starts, so the two do not run side by side.
  watcher.reset();
  auto polling = poll_repo(ctx.repo, ctx.tx, timing);
  co_await std::move(polling);
}

ChangeFilter watch_filter(const std::string& key, const config::Settings& settings) {
  return build_gitignore_matcher(key, settings.custom_extensions, index_ignore_filenames(settings), {});
}

}  // namespace orvane::indexing
