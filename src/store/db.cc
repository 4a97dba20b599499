/*
 * Turns a repository path and a generation into one shared database handle. A request looks in the
 * handle map first; on a miss it takes the key's open lock, looks again, claims the directory,
 * opens the database with retries, applies the schema, stores the handle and starts the migration.
 * Other entry points take the generation from a callback, which they ask again under the open
 * lock, or remove a corrupt index directory and open once more. Disk work done here mostly goes to
 * blocking jobs, each with its own copy of what it needs.
 */
#include "store/db.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/base.h"
#include "store/db_handle_access.h"
#include "store/dir_owners.h"
#include "store/engine/database.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "store/migrations.h"
#include "store/schema.h"

namespace orvane::store {

namespace {

constexpr const char* kTarget = "orvaned::store";

// Puts s in double quotes for error labels, with a backslash before each quote or backslash: C:\x
// becomes "C:\\x". Other bytes, line breaks among them, pass through unchanged.
std::string quote_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Only sleep gets a default, because open_db calls it without a test and calling an empty
// std::function throws. on_attempt may stay empty, as it is tested before each call.
void fill_defaults(OpenHooks& hooks) {
  if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { return platform::sleep_for(d); };
}

}  // namespace

DbHandle::DbHandle(std::unique_ptr<engine::Database> db) : db_(std::move(db)) {}

std::shared_ptr<platform::AsyncMutex> db_path_locks(const std::string& key) {
  static std::mutex mu;  // guards locks
  static std::unordered_map<std::string, std::shared_ptr<platform::AsyncMutex>> locks;
  // Held just for the lookup, never while a caller waits for the returned mutex. Entries are not
  // erased, so two callers with the same key cannot end up with different mutexes.
  std::lock_guard lock(mu);
  auto& m = locks[key];
  if (!m) m = std::make_shared<platform::AsyncMutex>();
  return m;
}

platform::Task<Result<DbHandle>> open_db(std::filesystem::path data_dir, std::string key,
                                         std::uint32_t generation, OpenHooks hooks) {
  fill_defaults(hooks);
  auto checked = checked_index_dir(data_dir, key, generation);
  if (!checked) co_return std::unexpected(checked.error());
  const std::filesystem::path dir = *checked;
  const std::string dir_label = "create db dir " + quote_text(dir.string());
  if (!text::is_valid_utf8(dir.string())) {
    co_return std::unexpected(Error::labelled(dir_label, Error("the directory path is not valid UTF-8")));
  }
  // A directory that already exists leaves the error code clear, so opening an existing index
  // takes the same path as creating one.
  auto job1 = platform::spawn_blocking([dir] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  });
  const std::error_code mk = co_await std::move(job1);
  if (mk) co_return std::unexpected(Error::labelled(dir_label, Error(mk.message(), ErrorKind::kIo)));

  DbHandle handle;
  Error last;
  // Attempts are numbered 0 to 19. Each failure overwrites last, so the caller sees the newest
  // cause and not the first one.
  for (std::uint32_t a = 0; a < OPEN_ATTEMPTS; ++a) {
    if (hooks.on_attempt) hooks.on_attempt(dir, a);
    auto job2 = platform::spawn_blocking([dir] { return engine::Database::open(dir); });
    auto opened = co_await std::move(job2);
    if (opened) {
      handle = DbHandle(std::move(*opened));
      break;
    }
    last = std::move(opened.error());
    // Damaged files stay damaged: only a held lock is worth waiting for.
    if (last.kind() == ErrorKind::kCorrupt) break;
    // Logs attempts 0, 5, 10 and 15, so a lock that stays held through all twenty attempts gives
    // four messages.
    if (a % 5 == 0) {
      log::info(kTarget,
                "opening the embedded database failed; retrying (likely a stale LOCK left by a "
                "prior handle that is still draining)",
                {{"path", dir}, {"attempt", a}});
    }
    co_await hooks.sleep(retry_delay(a));
  }
  // The handle is still empty when the attempts ran out or when damage ended the loop early. The
  // error keeps its kind through the label as far as open_db_with_reset is concerned, which looks
  // for kCorrupt.
  if (!handle) co_return std::unexpected(Error::labelled("open RocksDB", std::move(last)));

  // The open's caller may be cut short (a time limit, an abort) while a job runs, so each job owns
  // a handle copy, and gives it up before it answers: a failed open leaves no copy behind it.
  dir_owners().opened(dir.string(), key, handle);
  const std::string name = repo_key::sanitize_repo_name(key);
  // The lambda has to be mutable: in a const one the capture could not be moved from, and own
  // would be a second copy while the first lived on in the job. Moved into own, the job's copy
  // ends when the body returns.
  auto job3 = platform::spawn_blocking([db = handle, name]() mutable {
    const DbHandle own = std::move(db);
    return (*own).use(DB_NAMESPACE, name);
  });
  auto selected = co_await std::move(job3);
  if (!selected) co_return std::unexpected(Error::labelled("select ns/db", selected.error()));
  auto job4 = platform::spawn_blocking([db = handle]() mutable {
    const DbHandle own = std::move(db);
    return apply_schema(*own);
  });
  auto applied = co_await std::move(job4);
  if (!applied) co_return std::unexpected(applied.error());
  co_return handle;
}

namespace {

// The map's handle of `key` when it is of `generation`.
platform::Task<std::optional<DbHandle>> cached_handle(const SharedDbHandleMap& handles,
                                                      const std::filesystem::path& data_dir,
                                                      const std::string& key, std::uint32_t generation) {
  // The read lock lasts until this coroutine ends, so the entry cannot be replaced while its
  // handle is being copied out.
  auto map = co_await handles->read();
  if (auto it = map->find(key);
      it != map->end() && !handle_of_other_generation(it->second, data_dir, key, generation)) {
    co_return it->second;
  }
  co_return std::nullopt;
}

// The open of `get_or_open_db` once the caller holds the key's open lock.
platform::Task<Result<DbHandle>> open_under_path_lock(SharedDbHandleMap handles,
                                                      std::filesystem::path data_dir, std::string key,
                                                      std::uint32_t generation, OpenHooks hooks) {
  {
    // The caller's own lookup came before it waited for the open lock. Whoever held the lock in
    // the meantime may have opened this database, and then that handle is the answer.
    auto looking = cached_handle(handles, data_dir, key, generation);
    if (auto cached = co_await std::move(looking)) co_return std::move(*cached);
  }

  const std::string dir = index_generation_dir(data_dir, key, generation).string();
  // Claimed before open_db runs, so a directory refused here is neither created nor opened on
  // behalf of this key.
  if (auto st = dir_owners().claim(dir, key); !st) co_return std::unexpected(st.error());
  // Given up however this frame ends without a handle; once the open has a handle, the
  // directory is held for as long as any copy of it lives.
  DirClaim claim(dir, key);
  // Awaited tasks are scoped: their frames (and the handle clones their jobs captured) go as soon
  // as they are done.
  Result<DbHandle> opened = std::unexpected(Error());
  {
    auto open_task = open_db(data_dir, key, generation, std::move(hooks));
    opened = co_await std::move(open_task);
  }
  if (!opened) co_return std::unexpected(opened.error());
  DbHandle handle = std::move(*opened);
  claim.opened(handle);
  std::uint32_t version = 1;
  {
    auto job5 = platform::spawn_blocking([db = handle]() mutable {
      const DbHandle own = std::move(db);
      return blocking::read_db_schema_version(*own);
    });
    version = co_await std::move(job5);
  }

  {
    // The write lock is taken only now, after the slow open and the version read, so lookups of
    // other repositories were not held up by them.
    auto map = co_await handles->write();
    if (auto it = map->find(key); it != map->end()) {
      if (!handle_of_other_generation(it->second, data_dir, key, generation)) {
        // An entry of the right generation wins over the new handle, so that callers go on sharing
        // one database. It is copied out while the map is still locked.
        DbHandle existing = it->second;
        handle.reset();  // closes the new database
        co_return existing;
      }
      it->second = handle;  // an entry of another generation is stale
    } else {
      map->emplace(key, handle);
    }
  }
  // Started after the block above has released the map's write lock and with the handle already in
  // the map. The two early returns skip it, so a caller that is given an existing handle starts no
  // migration.
  spawn_schema_migration(handles, key, version);
  co_return handle;
}

}  // namespace

platform::Task<Result<DbHandle>> get_or_open_db(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                std::string repo, std::uint32_t generation, OpenHooks hooks) {
  // Normalised once here; the map, the open lock and the directory must all use this same key, or
  // two spellings of one path would get separate locks and handles.
  const std::string key = repo_key::normalize_repo_path(repo);
  {
    auto looking = cached_handle(handles, data_dir, key, generation);
    if (auto cached = co_await std::move(looking)) co_return std::move(*cached);
  }
  // Checked only after a miss, and before a lock is created, so a refused key adds no entry to the
  // lock table.
  if (auto st = repo_key::check_repo_key(key); !st) co_return std::unexpected(st.error());

  auto path_lock = db_path_locks(key);
  // The guard lives in this frame until the awaited open has finished. It is declared after
  // path_lock and so is destroyed first, while the mutex still exists.
  auto guard = co_await path_lock->lock();
  auto opening =
      open_under_path_lock(std::move(handles), std::move(data_dir), key, generation, std::move(hooks));
  co_return co_await std::move(opening);
}

namespace {

// Both forms of the open in the live generation; `create` false opens only a directory that exists.
platform::Task<Result<std::optional<DbHandle>>> open_current_db(SharedDbHandleMap handles,
                                                                std::filesystem::path data_dir,
                                                                std::string repo, GenerationSource current,
                                                                bool create) {
  const std::string key = repo_key::normalize_repo_path(repo);
  {
    // The quick path for a database that is already open: it takes no open lock. The generation
    // read here serves this lookup only and is not carried over to the open.
    auto reading = current();
    const std::uint32_t generation = co_await std::move(reading);
    auto looking = cached_handle(handles, data_dir, key, generation);
    if (auto cached = co_await std::move(looking)) co_return std::move(cached);
  }
  if (auto st = repo_key::check_repo_key(key); !st) {
    // A key that cannot name an index directory has no index to read.
    if (!create) co_return std::optional<DbHandle>();
    co_return std::unexpected(st.error());
  }

  auto path_lock = db_path_locks(key);
  auto guard = co_await path_lock->lock();
  // Read again under the open lock: an index removal moves the generation while it holds it.
  auto reading = current();
  const std::uint32_t generation = co_await std::move(reading);
  // This has to come before the open, because open_db creates a missing directory. An error from
  // status, whether the directory is absent or cannot be examined, answers nullopt.
  if (!create) {
    std::error_code ec;
    (void)std::filesystem::status(index_generation_dir(data_dir, key, generation), ec);
    if (ec) co_return std::optional<DbHandle>();
  }
  OpenHooks hooks;
  auto opening =
      open_under_path_lock(std::move(handles), std::move(data_dir), key, generation, std::move(hooks));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::optional<DbHandle>(std::move(*opened));
}

}  // namespace

platform::Task<Result<DbHandle>> get_or_open_current_db(SharedDbHandleMap handles,
                                                        std::filesystem::path data_dir, std::string repo,
                                                        GenerationSource current) {
  auto opening =
      open_current_db(std::move(handles), std::move(data_dir), std::move(repo), std::move(current), true);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  // The double dereference is valid because with create set to true open_current_db returns either
  // an error or a filled optional; each of its nullopt answers requires create to be false.
  co_return std::move(**opened);
}

platform::Task<Result<std::optional<DbHandle>>> open_current_db_if_present(SharedDbHandleMap handles,
                                                                           std::filesystem::path data_dir,
                                                                           std::string repo,
                                                                           GenerationSource current) {
  auto opening =
      open_current_db(std::move(handles), std::move(data_dir), std::move(repo), std::move(current), false);
  co_return co_await std::move(opening);
}

// Reads the generation back out of the handle's directory path. Two shapes are recognised, with P
// the parent of the generation 0 directory: P/name is generation 0 and P/7/name is generation 7.
// So P/7/name gives false when asked about 7 and true when asked about 8. An empty handle or a
// path of another shape gives false, which makes callers keep the map entry.
bool handle_of_other_generation(const DbHandle& handle, const std::filesystem::path& data_dir,
                                std::string_view key, std::uint32_t generation) {
  if (!handle) return false;
  const std::filesystem::path first = index_generation_dir(data_dir, key, 0);
  const std::filesystem::path& dir = (*handle).dir();
  if (dir.filename() != first.filename()) return false;
  const std::filesystem::path rocks = first.parent_path();
  std::uint64_t g = 0;
  if (dir.parent_path() != rocks) {
    if (dir.parent_path().parent_path() != rocks) return false;
    const std::string n = dir.parent_path().filename().string();
    // Ten digits are enough for the largest 32-bit generation, 4294967295, and keep stoull far
    // from overflow. A ten-digit number above that still fits in g and simply differs from every
    // generation.
    if (n.empty() || n.size() > 10 || n.find_first_not_of("0123456789") != std::string::npos) return false;
    g = std::stoull(n);
  }
  return g != generation;
}

platform::Task<Result<OpenedDb>> open_db_with_reset(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                    std::string repo, std::uint32_t generation,
                                                    ResetHooks hooks) {
  // A placeholder that the block below overwrites. The block ends the awaited task's frame at
  // once, so no handle copy kept there can make the directory look in use further down.
  Result<DbHandle> first = std::unexpected(Error());
  {
    auto task = get_or_open_db(handles, data_dir, repo, generation, hooks.open);
    first = co_await std::move(task);
  }
  if (first) co_return OpenedDb{std::move(*first), false};
  // Only a damaged database is thrown away: a refusal (the directory is open for another
  // repository), a held lock or a failed disk says nothing about the index and must keep it.
  if (first.error().kind() != ErrorKind::kCorrupt) co_return std::unexpected(first.error());

  const std::string key = repo_key::normalize_repo_path(repo);
  {
    // The map's own copy of a handle would keep the directory in use. The write lock is released
    // again before the open lock is taken, which keeps to the order of open lock first, map lock
    // second.
    auto map = co_await handles->write();
    map->erase(key);
  }
  bool gone = false;
  {
    // Held across the in-use test and the removal, so no open of this key through get_or_open_db
    // can start between the two. The block must end before the second open, which takes the same
    // lock itself.
    auto path_lock = db_path_locks(key);
    auto guard = co_await path_lock->lock();
    auto dir = checked_index_dir(data_dir, key, generation);
    if (!dir) co_return std::unexpected(dir.error());
    if (dir_owners().in_use(dir->string())) {
      // Removing it under a live handle would delete files RocksDB still writes, and the reopen
      // would fail on the live handle's lock anyway.
      co_return std::unexpected(Error::labelled(
          "index directory " + quote_text(dir->string()) + " is still in use; not reset", first.error()));
    }
    auto task = remove_index_dir(data_dir, *dir, key, hooks.remove);
    gone = co_await std::move(task);
  }
  // The directory survived, so opening again would meet the same files; the caller gets the
  // original corruption error.
  if (!gone) co_return std::unexpected(first.error());
  Result<DbHandle> second = std::unexpected(Error());
  {
    // The open hooks are moved here as this is their last use; the first open was given a copy.
    // There is no loop: a second failure is returned, even if it is corruption again.
    auto task = get_or_open_db(handles, data_dir, repo, generation, std::move(hooks.open));
    second = co_await std::move(task);
  }
  if (!second) {
    co_return std::unexpected(Error::labelled("reopen after index reset", second.error()));
  }
  co_return OpenedDb{std::move(*second), true};
}

platform::Task<Result<OpenedDb>> open_db_with_reset(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                    std::string repo, std::uint32_t generation) {
  // Hooks left empty give the ordinary behaviour, since fill_defaults supplies the real sleep
  // inside open_db. The shorter overloads below work the same way.
  ResetHooks hooks;
  auto task = open_db_with_reset(std::move(handles), std::move(data_dir), std::move(repo), generation,
                                 std::move(hooks));
  co_return co_await std::move(task);
}

platform::Task<Result<DbHandle>> open_db(std::filesystem::path data_dir, std::string key,
                                         std::uint32_t generation) {
  OpenHooks hooks;
  auto task = open_db(std::move(data_dir), std::move(key), generation, std::move(hooks));
  co_return co_await std::move(task);
}

platform::Task<Result<DbHandle>> get_or_open_db(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                std::string repo, std::uint32_t generation) {
  OpenHooks hooks;
  auto task =
      get_or_open_db(std::move(handles), std::move(data_dir), std::move(repo), generation, std::move(hooks));
  co_return co_await std::move(task);
}

}  // namespace orvane::store
