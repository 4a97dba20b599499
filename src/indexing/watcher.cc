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
        continue;
    }
    for (const auto& p : ev.paths) {
      std::string text = p.string();
      if (!text::is_valid_utf8(text)) continue;
      out.push_back(FileChange{std::move(text), kind});
    }
  }
  return out;
}

namespace {

// Whether a directory path lies in (or is) a hidden or pruned directory below the root.
bool ignored_dir(const std::string& root, const std::string& dir) {
  const std::string probe = dir + "/x";
  return in_hidden_dir(root, probe) || in_pruned_dir(root, probe);
}

bool passes(const ChangeFilter& filter, const FileChange& change) {
  if (change.kind != ChangeKind::Removed) return accepts_changed_path(filter, change.path);
  return is_indexable_path(change.path, filter.custom_extensions) &&
         !in_hidden_dir(filter.root, change.path) && !in_pruned_dir(filter.root, change.path);
}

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
  if (auto* errors = std::get_if<std::vector<WatchError>>(&delivery)) {
    bool lost = false;
    for (const WatchError& e : *errors) {
      log::warn(kWatcherTarget, "watcher error", {{"error", e.message}});
      lost = lost || e.message == WATCH_OVERFLOW_ERROR;
    }
    // Changes the kernel dropped are found again by a walking run.
    if (lost) ctx.dirty->mark(ctx.repo);
    return;
  }
  const auto& events = std::get<std::vector<WatchEvent>>(delivery);
  for (const WatchEvent& ev : events) {
    if (!ev.is_dir) continue;
    for (const auto& p : ev.paths) {
      if (ignored_dir(ctx.filter.root, p.string())) continue;
      send_or_mark(ctx, IndexTrigger{ctx.repo, std::nullopt, false});
      return;
    }
  }
  std::vector<FileChange> changes;
  for (FileChange& c : events_to_changes(events)) {
    if (passes(ctx.filter, c)) changes.push_back(std::move(c));
  }
  if (changes.empty()) return;
  send_or_mark(ctx, IndexTrigger{ctx.repo, std::move(changes), false});
}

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
  auto handler_ctx = std::make_shared<WatchContext>(ctx);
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
  if (auto s = watcher->watch(std::filesystem::path(ctx.repo)); !s) {
    watcher.reset();
    log::warn(kWatcherTarget, "watcher watch() failed — falling back to polling",
              {{"repo", ctx.repo}, {"error", s.error().full()}});
    auto polling = poll_repo(ctx.repo, ctx.tx, timing);
    co_await std::move(polling);
    co_return;
  }
  log::info(kWatcherTarget, "filesystem watcher started", {{"repo", ctx.repo}});
  for (;;) co_await platform::sleep_for(std::chrono::seconds(60));
}

ChangeFilter watch_filter(const std::string& key, const config::Settings& settings) {
  return build_gitignore_matcher(key, settings.custom_extensions, index_ignore_filenames(settings), {});
}

}  // namespace orvane::indexing
