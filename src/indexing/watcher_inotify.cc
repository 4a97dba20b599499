#include "indexing/watcher_inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "indexing/walker.h"
#include "platform/platform.h"

namespace orvane::indexing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// The events that end the watch of a directory itself.
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

bool default_skip_dir(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return !skip_dir_entry(WalkEntry{name, true, 1});
}

using platform::errno_text;

// What one path saw inside its window.
// A busy tree that never falls quiet still gets a batch once its oldest change has waited this
// many debounce timeouts.
constexpr int kOverdueFactor = 4;

struct Pending {
  std::uint64_t seq = 0;       // order of the first event
  bool created_first = false;  // its first event created it
  bool is_dir = false;
  std::optional<fs::path> renamed_from;  // the old path of a rename that ended here
};

// The device and inode a path names now, following links; nothing when it names nothing.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirIdentity&) const = default;
};

std::optional<DirIdentity> identity_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirIdentity{st.st_dev, st.st_ino};
}

// One root given to `watch` or `watch_when_present`.
struct RootWatch {
  fs::path path;
  int wd = -1;          // the watch of the root directory itself; -1 while lost
  DirIdentity watched;  // the directory the watches were set up on
  bool lost = false;    // its directory went; waiting for one to appear at `path`
  bool failed = false;  // a new directory could not be watched; no more attempts
};

bool under(const fs::path& path, const fs::path& dir) {
  const std::string p = path.string();
  const std::string d = dir.string();
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

}  // namespace

struct DebouncedWatcher::Impl {
  WatcherOptions options;
  WatchHandler handler;
  int fd = -1;
  int stop_fd = -1;
  std::thread thread;

  std::mutex mu;  // guards everything below
  std::unordered_map<int, fs::path> wd_paths;
  std::map<fs::path, int> path_wds;
  std::map<fs::path, Pending> pending;
  std::unordered_map<std::uint32_t, fs::path> move_cookies;  // cookie -> old path of a file move
  std::vector<RootWatch> roots;
  std::vector<WatchRootEvent> root_events;  // not yet delivered
  std::vector<WatchError> errors;
  std::uint64_t next_seq = 0;
  bool overflowed = false;          // events were lost since the last tick
  Clock::time_point last_event;     // the newest event of any path
  Clock::time_point first_pending;  // when the oldest pending change arrived

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  bool skipped(const fs::path& dir) const {
    return options.skip_dir ? options.skip_dir(dir) : default_skip_dir(dir);
  }

  // Adds one watch; mu held. A directory watched already gets its watch back (the kernel keeps
  // one per inode); a watch the path held before on another inode is forgotten.
  Status add_one(const fs::path& dir) {
    const auto known = path_wds.find(dir);
    if (known == path_wds.end() && options.max_watches != 0 && wd_paths.size() >= options.max_watches) {
      return make_error("inotify watch limit reached (" + dir.string() + "): " + errno_text(ENOSPC));
    }
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) {
        return make_error("inotify watch limit reached (" + dir.string() + "): " + errno_text(err));
      }
      return make_error("inotify_add_watch " + dir.string() + ": " + errno_text(err));
    }
    if (known != path_wds.end() && known->second != wd) {
      ::inotify_rm_watch(fd, known->second);
      wd_paths.erase(known->second);
    }
    if (auto old = wd_paths.find(wd); old != wd_paths.end() && old->second != dir) {
      // The same directory seen before at another path (moved while events were lost).
      if (auto p = path_wds.find(old->second); p != path_wds.end() && p->second == wd) path_wds.erase(p);
    }
    wd_paths[wd] = dir;
    path_wds[dir] = wd;
    return ok();
  }

  // Watches `dir` and the directories below it; new entries found are recorded as created when
  // `record` is set. mu held. Stops at the first failure, which is returned.
  Status add_tree(const fs::path& dir, bool record, Clock::time_point now) {
    if (auto s = add_one(dir); !s) return s;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      std::error_code sec;
      const bool is_dir = it->symlink_status(sec).type() == fs::file_type::directory;
      if (record) note(child, true, is_dir, now);
      if (is_dir && !skipped(child)) {
        if (auto s = add_tree(child, record, now); !s) return s;
      }
    }
    return ok();
  }

  // After events were lost: every directory below `root` as it is now gets a watch (folders made
  // while the queue overflowed have none), and watches of directories no longer found there go.
  // Iterative, since the tree's depth is the user's. mu held. Failures are queued as errors.
  void rewatch_tree(const fs::path& root) {
    std::unordered_set<int> seen;
    std::vector<fs::path> todo{root};
    while (!todo.empty()) {
      const fs::path dir = std::move(todo.back());
      todo.pop_back();
      if (auto s = add_one(dir); !s) {
        errors.push_back(WatchError{s.error().full()});
        continue;
      }
      seen.insert(path_wds[dir]);
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->symlink_status(sec).type() == fs::file_type::directory && !skipped(it->path())) {
          todo.push_back(it->path());
        }
      }
    }
    for (auto it = path_wds.lower_bound(root); it != path_wds.end();) {
      if (!under(it->first, root)) break;
      if (seen.contains(it->second)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd, it->second);
      wd_paths.erase(it->second);
      it = path_wds.erase(it);
    }
  }

  // Removes the watches of `dir` and everything below it. mu held.
  void drop_tree(const fs::path& dir) {
    const std::string prefix = dir.string() + "/";
    for (auto it = path_wds.lower_bound(dir); it != path_wds.end();) {
      const std::string p = it->first.string();
      if (p != dir.string() && p.rfind(prefix, 0) != 0) break;
      ::inotify_rm_watch(fd, it->second);
      wd_paths.erase(it->second);
      it = path_wds.erase(it);
    }
  }

  Pending& note(const fs::path& path, bool creates, bool is_dir, Clock::time_point now) {
    if (pending.empty()) first_pending = now;
    last_event = now;
    auto [it, inserted] = pending.try_emplace(path);
    if (inserted) {
      it->second.seq = next_seq++;
      it->second.created_first = creates;
    }
    it->second.is_dir = it->second.is_dir || is_dir;
    return it->second;
  }

  // The root's directory went: nothing below its old directory is watched or reported any more,
  // and the tick looks for a new directory at its path. mu held.
  void lose_root(RootWatch& root) {
    drop_tree(root.path);
    for (auto it = pending.begin(); it != pending.end();) {
      it = under(it->first, root.path) ? pending.erase(it) : std::next(it);
    }
    for (auto it = move_cookies.begin(); it != move_cookies.end();) {
      it = under(it->second, root.path) ? move_cookies.erase(it) : std::next(it);
    }
    root.lost = true;
    root.wd = -1;
    root_events.push_back(WatchRootEvent{root.path, RootChange::Lost, {}});
  }

  // A root whose path names another directory than the one watched (a folder above it moved
  // away and a new tree put there, a link on the path pointed elsewhere) is lost too: its own
  // watch does not end on such a change. Then a directory that appeared at a lost root's path is
  // watched. mu held.
  void check_roots(Clock::time_point now) {
    for (RootWatch& root : roots) {
      if (root.lost) continue;
      if (identity_of(root.path) != std::optional<DirIdentity>(root.watched)) lose_root(root);
    }
    for (RootWatch& root : roots) {
      if (!root.lost || root.failed) continue;
      const auto id = identity_of(root.path);
      if (!id) continue;
      if (auto s = add_tree(root.path, false, now); !s) {
        drop_tree(root.path);
        root.failed = true;
        root_events.push_back(WatchRootEvent{root.path, RootChange::Failed, s.error().full()});
        continue;
      }
      root.lost = false;
      root.wd = path_wds[root.path];
      root.watched = *id;
      root_events.push_back(WatchRootEvent{root.path, RootChange::Rearmed, {}});
    }
  }

  void on_event(const inotify_event& ev, Clock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      errors.push_back(WatchError{WATCH_OVERFLOW_ERROR});
      overflowed = true;
      return;
    }
    if (ev.mask & kSelfGone) {
      for (RootWatch& root : roots) {
        if (root.lost || root.wd != ev.wd) continue;
        lose_root(root);
        return;
      }
    }
    if (ev.mask & IN_IGNORED) {
      auto it = wd_paths.find(ev.wd);
      if (it != wd_paths.end()) {
        // The path may be watched again already, under a new descriptor.
        if (auto p = path_wds.find(it->second); p != path_wds.end() && p->second == ev.wd) path_wds.erase(p);
        wd_paths.erase(it);
      }
      return;
    }
    auto dir_it = wd_paths.find(ev.wd);
    if (dir_it == wd_paths.end() || ev.len == 0) return;  // a stale watch, or an event of the dir itself
    const fs::path path = dir_it->second / ev.name;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (ev.mask & IN_CREATE) {
      note(path, true, is_dir, now);
      if (is_dir && !skipped(path)) {
        if (auto s = add_tree(path, true, now); !s) errors.push_back(WatchError{s.error().full()});
      }
    } else if (ev.mask & IN_MOVED_TO) {
      Pending& p = note(path, false, is_dir, now);
      if (auto c = move_cookies.find(ev.cookie); c != move_cookies.end()) {
        p.renamed_from = c->second;
        move_cookies.erase(c);
      }
      if (is_dir && !skipped(path)) {
        if (auto s = add_tree(path, true, now); !s) errors.push_back(WatchError{s.error().full()});
      }
    } else if (ev.mask & IN_MOVED_FROM) {
      note(path, false, is_dir, now);
      move_cookies[ev.cookie] = path;
      if (is_dir) drop_tree(path);
    } else if (ev.mask & IN_DELETE) {
      note(path, false, is_dir, now);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      note(path, false, is_dir, now);
    }
  }

  // The settled paths as events, in the order of their first event. mu held.
  std::vector<WatchEvent> take_settled(Clock::time_point now) {
    struct Settled {
      fs::path path;
      Pending p;
      std::optional<WatchEventKind> kind;
    };
    std::vector<Settled> settled;
    if (pending.empty()) return {};
    const bool quiet = now - last_event >= options.debounce;
    const bool overdue = now - first_pending >= options.debounce * kOverdueFactor;
    if (!quiet && !overdue) return {};
    for (auto& [path, p] : pending) settled.push_back(Settled{path, p, std::nullopt});
    pending.clear();
    if (settled.empty()) return {};
    std::sort(settled.begin(), settled.end(),
              [](const Settled& a, const Settled& b) { return a.p.seq < b.p.seq; });
    std::map<fs::path, std::size_t> index;
    for (std::size_t i = 0; i < settled.size(); ++i) {
      Settled& s = settled[i];
      std::error_code ec;
      const bool exists = fs::symlink_status(s.path, ec).type() != fs::file_type::not_found && !ec;
      if (exists) {
        s.kind = s.p.created_first ? WatchEventKind::Create : WatchEventKind::Modify;
      } else if (!s.p.created_first) {
        s.kind = WatchEventKind::Remove;
      }
      index[s.path] = i;
    }
    std::vector<bool> used(settled.size(), false);
    // Renames whose old end is gone and whose new end is present: one event at the new end's place.
    std::vector<std::optional<std::size_t>> pair_of(settled.size());
    for (std::size_t i = 0; i < settled.size(); ++i) {
      const Settled& s = settled[i];
      if (!s.p.renamed_from || !s.kind || s.kind == WatchEventKind::Remove) continue;
      auto from = index.find(*s.p.renamed_from);
      if (from == index.end() || settled[from->second].kind != WatchEventKind::Remove) continue;
      pair_of[i] = from->second;
      used[from->second] = true;
    }
    std::vector<WatchEvent> out;
    for (std::size_t i = 0; i < settled.size(); ++i) {
      if (used[i] || !settled[i].kind) continue;
      Settled& s = settled[i];
      if (pair_of[i]) {
        used[i] = true;
        out.push_back(WatchEvent{WatchEventKind::Modify,
                                 {*s.p.renamed_from, s.path},
                                 s.p.is_dir || settled[*pair_of[i]].p.is_dir});
        continue;
      }
      used[i] = true;
      out.push_back(WatchEvent{*s.kind, {s.path}, s.p.is_dir});
    }
    return out;
  }

  void run() {
    const auto tick = options.tick.count() > 0 ? options.tick
                                               : std::max(options.debounce / 4, std::chrono::milliseconds(1));
    alignas(inotify_event) char buf[64 * 1024];
    auto next_check = Clock::now() + tick;
    for (;;) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (fds[1].revents & POLLIN)) break;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        const ssize_t len = ::read(fd, buf, sizeof buf);
        if (len > 0) {
          const auto now = Clock::now();
          std::lock_guard lock(mu);
          for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            on_event(*ev, now);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          }
        }
      }
      const auto now = Clock::now();
      if (now < next_check) continue;
      next_check = now + tick;
      std::vector<WatchEvent> events;
      std::vector<WatchError> errs;
      std::vector<WatchRootEvent> root_changes;
      {
        std::lock_guard lock(mu);
        check_roots(now);
        if (std::exchange(overflowed, false)) {
          for (const RootWatch& root : roots) {
            if (!root.lost) rewatch_tree(root.path);
          }
        }
        root_changes.swap(root_events);
        events = take_settled(now);
        errs.swap(errors);
        // Old paths of moves whose new end never arrived (moved out of the tree) are already
        // pending as removals; forget their cookies once nothing is pending for them.
        for (auto it = move_cookies.begin(); it != move_cookies.end();) {
          it = pending.contains(it->second) ? std::next(it) : move_cookies.erase(it);
        }
      }
      for (auto& r : root_changes) handler(WatchDelivery{std::move(r)});
      if (!errs.empty()) handler(WatchDelivery{std::move(errs)});
      if (!events.empty()) handler(WatchDelivery{std::move(events)});
    }
  }
};

DebouncedWatcher::DebouncedWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DebouncedWatcher::~DebouncedWatcher() = default;

Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(WatcherOptions options,
                                                                   WatchHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return make_error("inotify_init1: " + errno_text(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return make_error("eventfd: " + errno_text(errno));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DebouncedWatcher>(new DebouncedWatcher(std::move(impl)));
}

Status DebouncedWatcher::watch(const fs::path& root) {
  const auto id = identity_of(root);
  if (!id) return make_error("not a directory: " + root.string());
  std::lock_guard lock(impl_->mu);
  if (auto s = impl_->add_tree(root, false, Clock::now()); !s) {
    impl_->drop_tree(root);
    return s;
  }
  RootWatch watched{root, impl_->path_wds[root], *id};
  for (RootWatch& r : impl_->roots) {
    if (r.path != root) continue;
    r = watched;
    return ok();
  }
  impl_->roots.push_back(watched);
  return ok();
}

void DebouncedWatcher::watch_when_present(const fs::path& root) {
  std::lock_guard lock(impl_->mu);
  RootWatch waiting{root};
  waiting.lost = true;
  for (RootWatch& r : impl_->roots) {
    if (r.path != root) continue;
    impl_->drop_tree(root);
    r = waiting;
    return;
  }
  impl_->roots.push_back(waiting);
}

}  // namespace orvane::indexing
