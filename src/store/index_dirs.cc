/*
 * Builds the paths of index directories and deletes those no longer needed. A directory lies in
 * the data directory's `rocksdb` folder, directly for generation 0 and inside a numbered folder
 * otherwise, and takes its name from the repository key. The sweep removes the generations older
 * than each repository's current one and only logs what it cannot delete. The removal task deals
 * with one directory: it checks the path, reserves it, deletes it on the blocking pool and retries
 * with growing delays. Both ask the same registry of directory holders before they delete.
 */
#include "store/index_dirs.h"

#include <algorithm>
#include <limits>

#include "base/base.h"
#include "store/dir_owners.h"
#include "store/engine/database.h"

namespace orvane::store {

namespace {

constexpr const char* kTarget = "orvaned::store";

// Digits without a leading zero, at most 10 of them because 4294967295, the largest 32-bit number,
// has 10. A longer name fails, but 4294967296 still passes, so whoever needs the number must check
// its range.
bool is_generation_name(const std::string& s) {
  return !s.empty() && s[0] != '0' && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Normalizing keeps a trailing separator as an empty file name, so `a/b/` would not equal `a/b`;
// taking the parent drops it. This works on the text alone and resolves no links.
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
  return n;
}

// Looks at the entry itself without following it, so a link whose target is gone still counts as
// present.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

// Attempt 0 waits 200 ms, attempt 1 waits 400, and from attempt 9 on the wait stays at 1800 + 200
// = 2000. The product is taken in 64 bits, so a large attempt number cannot wrap round to a short
// delay.
std::chrono::milliseconds retry_delay(std::uint32_t attempt) {
  const std::uint64_t scaled = std::min<std::uint64_t>(200ull * attempt, 1800);
  return std::chrono::milliseconds(scaled + 200);
}

// Generation 0 gives `rocksdb/<name>` and generation 3 gives `rocksdb/3/<name>`. The key is not
// checked here; `checked_index_dir` does that first.
std::filesystem::path index_generation_dir(const std::filesystem::path& data_dir, std::string_view key,
                                           std::uint32_t generation) {
  auto dir = data_dir / "rocksdb";
  if (generation > 0) dir /= std::to_string(generation);
  return dir / repo_key::sanitize_repo_name(key);
}

Result<std::filesystem::path> checked_index_dir(const std::filesystem::path& data_dir, std::string_view key,
                                                std::uint32_t generation) {
  if (auto st = repo_key::check_repo_key(key); !st) return std::unexpected(st.error());
  return index_generation_dir(data_dir, key, generation);
}

// Tests the path as text first, then against the disk. Both are needed: the text shows that the
// path has the right shape, but only the disk shows whether a link leads out of the data
// directory.
bool is_removable_index_dir(const std::filesystem::path& data_dir, const std::filesystem::path& dir) {
  const auto d = without_trailing_separator(dir);
  const std::string name = d.filename().string();
  if (!repo_key::is_valid_repo_dir_name(name)) return false;
  const auto root = without_trailing_separator(data_dir / "rocksdb");
  const auto parent = d.parent_path();
  const bool lexical =
      parent == root || (is_generation_name(parent.filename().string()) && parent.parent_path() == root);
  if (!lexical) return false;
  // On disk: the parent must really be the data directory's folder (no link leading elsewhere),
  // and the directory itself no link.
  std::error_code ec;
  if (std::filesystem::symlink_status(d, ec).type() == std::filesystem::file_type::symlink) {
    return false;
  }
  const auto real_parent = std::filesystem::weakly_canonical(parent, ec);
  if (ec) return false;
  const auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  // Both sides are resolved, so the data directory may itself be reached through a link. A
  // numbered parent must resolve to the same name under the real root: if `rocksdb/3` is a link to
  // another place, the paths differ and the directory is refused.
  return real_parent == real_root || (parent != root && real_parent == real_root / parent.filename());
}

// Finds a repository other than `key` whose current generation lives in `dir`. Paths are compared
// rather than keys because different keys can give one directory name. `key` must already be
// normalized, or the repository would not recognize itself and be returned as the other one.
std::optional<std::string> other_repo_of_index_dir(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& dir, std::string_view key,
                                                   const std::vector<std::string>& repos,
                                                   const std::map<std::string, std::uint32_t>& generations) {
  const auto wanted = without_trailing_separator(dir);
  for (const auto& repo : repos) {
    const std::string other = repo_key::normalize_repo_path(repo);
    if (other == key) continue;
    const auto it = generations.find(other);
    const std::uint32_t current = it == generations.end() ? 0 : it->second;
    if (without_trailing_separator(index_generation_dir(data_dir, other, current)) == wanted) return other;
  }
  return std::nullopt;
}

void sweep_stale_generations(const std::filesystem::path& data_dir, const std::vector<std::string>& repos,
                             const std::map<std::string, std::uint32_t>& generations,
                             const std::vector<std::string>& also_swept) {
  std::error_code ec;
  const auto root_dir = data_dir / "rocksdb";
  const auto root = std::filesystem::status(root_dir, ec);
  if (ec || !std::filesystem::exists(root)) return;
  // The numbered generation folders present, read once: the sweep costs what is on disk, not
  // what a generation number says.
  std::vector<std::uint32_t> numbered;
  // The error-code forms end the loop on a failed step instead of throwing; folders read up to
  // then are still swept.
  for (std::filesystem::directory_iterator it(root_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_generation_name(name) || it->is_symlink(ec) || !it->is_directory(ec)) continue;
    // The name has at most 10 digits, so the 64-bit parse cannot overflow, and the check below
    // drops numbers no generation can have.
    const auto g = std::stoull(name);
    if (g <= std::numeric_limits<std::uint32_t>::max()) numbered.push_back(static_cast<std::uint32_t>(g));
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> swept = repos;
  swept.insert(swept.end(), also_swept.begin(), also_swept.end());
  for (const auto& repo : swept) {
    const std::string key = repo_key::normalize_repo_path(repo);
    const auto it = generations.find(key);
    const std::uint32_t current = it == generations.end() ? 0 : it->second;
    // Nothing is older than generation 0, which is also assumed for a repository without an entry.
    if (current == 0) continue;
    if (auto st = repo_key::check_repo_key(key); !st) {
      log::warn(kTarget, "repository key cannot name an index directory; not swept",
                {{"repo", key}, {"error", st.error().text()}});
      continue;
    }
    // Generation 0 has no numbered folder to be found by the scan, so it is put in by hand. With
    // folders 1, 2 and 5 on disk and a current generation of 4, the list becomes 0, 1, 2.
    std::vector<std::uint32_t> stale = {0};
    for (auto g : numbered) {
      if (g < current) stale.push_back(g);
    }
    for (std::uint32_t g : stale) {
      const auto dir = index_generation_dir(data_dir, key, g);
      if (!path_exists(dir)) continue;
      // Another repository's keys may give the same directory name: its live index is not stale.
      auto owner = other_repo_of_index_dir(data_dir, dir, key, repos, generations);
      // The check above knows only the current generations of the listed repositories; the
      // registry also protects a directory that is held right now, whichever key holds it.
      if (!owner) owner = dir_owners().holder(dir.string());
      if (owner) {
        log::warn(kTarget,
                  "stale index generation not swept: it is the index directory of another repository",
                  {{"path", dir}, {"repo", key}, {"owner", *owner}});
        continue;
      }
      std::error_code rm;
      std::filesystem::remove_all(dir, rm);
      if (!rm) {
        log::info(kTarget, "swept stale index generation", {{"path", dir}, {"repo", key}});
      } else {
        log::warn(kTarget, "could not sweep stale index generation; will retry next boot",
                  {{"path", dir}, {"error", rm.message()}});
      }
    }
  }
}

namespace {

// Holds a directory's deletion reservation for one attempt.
class RemovalReservation {
 public:
  // Takes over a reservation that `reserve_removal` has already granted; it does not make one. The
  // destructor always ends it, so the object must not be created after a refusal, and copying is
  // disabled because a copy would end it a second time.
  explicit RemovalReservation(std::string dir) : dir_(std::move(dir)) {}
  RemovalReservation(const RemovalReservation&) = delete;
  RemovalReservation& operator=(const RemovalReservation&) = delete;
  ~RemovalReservation() { dir_owners().end_removal(dir_); }

 private:
  std::string dir_;
};

}  // namespace

// Answers true once the directory is gone, also when it was never there, and false when the path
// is refused, another repository holds it or the attempts run out. The arguments are taken by
// value because the coroutine keeps using them after it has been suspended.
platform::Task<bool> remove_index_dir(std::filesystem::path data_dir, std::filesystem::path dir,
                                      std::string key, RemoveHooks hooks) {
  if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { return platform::sleep_for(d); };
  if (!hooks.remove) {
    hooks.remove = [](const std::filesystem::path& p) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      return ec;
    };
  }
  if (!path_exists(dir)) co_return true;
  if (!is_removable_index_dir(data_dir, dir)) {
    log::warn(kTarget, "refusing to remove a directory that is not an index directory", {{"path", dir}});
    co_return false;
  }
  const std::string dir_text = dir.string();
  for (std::uint32_t n = 0; n < REMOVE_ATTEMPTS; ++n) {
    // Never under a live handle: deleting files an open database still writes would lose them
    // without a trace. The repository's own handle may still be closing (a cancelled job's copy):
    // that is a failed attempt, retried after the delay.
    if (auto holder = dir_owners().reserve_removal(dir_text)) {
      // A returned value names the key in the way; an empty result means the reservation is now
      // ours and has to be ended.
      if (*holder != key) {
        log::warn(kTarget, "index directory not removed: it is open for another repository",
                  {{"path", dir}, {"repo", key}, {"owner", *holder}});
        co_return false;
      }
      co_await hooks.sleep(retry_delay(n));
      continue;
    }
    // The job holds the reservation (it may outlive a caller cut short) and gives it up before it
    // answers.
    auto reserved = std::make_unique<RemovalReservation>(dir_text);
    // g++ 12 mishandles temporaries of a co_await inside a try block (it destroys a lambda's
    // captures twice), so the awaited task is built first and the exception is kept as a value.
    auto job = platform::spawn_blocking(
        [remove = hooks.remove, dir,
         reservation = std::shared_ptr<RemovalReservation>(std::move(reserved))]() mutable {
          // Moved into a local so that the reservation ends when this body returns, not when the
          // lambda object is destroyed later. Otherwise the next attempt could find the directory
          // still reserved.
          const auto held = std::move(reservation);
          return remove(dir);
        });
    std::exception_ptr failure;
    std::error_code ec;
    try {
      ec = co_await std::move(job);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& e) {
        // Cancellation is not a failed attempt: it leaves the loop and reaches the caller. Other
        // exceptions end here and lead to a retry.
        if (e.code() == boost::asio::error::operation_aborted) throw;
      } catch (...) {
      }
    }
    // A failed deletion, or a job that ended abnormally, is a failed attempt.
    const bool removed = !failure && !ec;
    // What counts is the disk: if the directory is gone despite a reported error, the removal has
    // succeeded.
    if (removed || !path_exists(dir)) co_return true;
    co_await hooks.sleep(retry_delay(n));
  }
  // The last attempt is also followed by a delay, so the directory may have disappeared since it
  // was last looked at.
  if (!path_exists(dir)) co_return true;
  log::warn(kTarget, "index directory still present after removal retries", {{"path", dir}});
  co_return false;
}

platform::Task<bool> remove_index_dir(std::filesystem::path data_dir, std::filesystem::path dir,
                                      std::string key) {
  // Both hooks stay empty, so the other overload fills in the real sleep and the real deletion.
  RemoveHooks hooks;
  auto task = remove_index_dir(std::move(data_dir), std::move(dir), std::move(key), std::move(hooks));
  co_return co_await std::move(task);
}

}  // namespace orvane::store
