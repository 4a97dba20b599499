// Opening repository databases: the process's one map from repository key to database handle
// (`DbHandleMap`), the per-repository open locks (`db_path_locks`), `open_db` with its retry while
// RocksDB's LOCK file is still held, and `get_or_open_db`, through which every user obtains a
// repository's handle.
//
// Lock order: a repository's open lock before the map's write lock, never the other way round.
// Neither map lock is held across connecting, waiting or applying the schema.
//
// Thread safety: every function may be called from any task at any time.
//
// Callers: g++ 12 may destroy a temporary argument of a coroutine twice when the call sits inside
// a co_await expression; build non-trivial arguments (texts, paths, hooks) as named values first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db_handle.h"
#include "store/index_dirs.h"

namespace orvane::store {

// Repository key to handle, ordered by key so that every listing is deterministic, behind an
// asynchronous reader-writer lock; filled only by
// `get_or_open_db`, emptied of a key only by index resets.
using DbHandleMap = platform::AsyncRwLock<std::map<std::string, DbHandle>>;
using SharedDbHandleMap = std::shared_ptr<DbHandleMap>;

inline constexpr std::uint32_t OPEN_ATTEMPTS = 20;

// Injectable pieces of the open path (tests replace the clock and observe attempts).
struct OpenHooks {
  std::function<platform::Task<void>(std::chrono::milliseconds)> sleep;  // default: sleep_for
  // Called before each connection attempt with the directory and the attempt number.
  std::function<void(const std::filesystem::path&, std::uint32_t)> on_attempt;
};

// Whether `handle` is the database of a generation of repository `key` other than `generation`:
// such a map entry (left from before an index reset) counts as a miss.
bool handle_of_other_generation(const DbHandle& handle, const std::filesystem::path& data_dir,
                                std::string_view key, std::uint32_t generation);

// The repository's open lock: one mutex per key for the whole life of the process.
std::shared_ptr<platform::AsyncMutex> db_path_locks(const std::string& key);

// Creates the generation's directory, connects (up to 20 attempts with `retry_delay` between),
// selects namespace "orvane" and database `sanitize_repo_name(key)`, and applies the schema.
// Errors: "create db dir \"…\"", "open RocksDB", "select ns/db", "apply schema DDL",
// "schema DDL contained errors", each around its cause; a key that names no directory is refused.
platform::Task<Result<DbHandle>> open_db(std::filesystem::path data_dir, std::string key,
                                         std::uint32_t generation, OpenHooks hooks);
platform::Task<Result<DbHandle>> open_db(std::filesystem::path data_dir, std::string key,
                                         std::uint32_t generation);

// A clone of the repository's handle, opening the database (in the directory of `generation`)
// when the repository has none of that generation (an entry of another one is replaced), and then starting its schema migration when its version is old.
// `repo` is normalised here. Refuses a directory that is open for another repository key.
platform::Task<Result<DbHandle>> get_or_open_db(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                std::string repo, std::uint32_t generation, OpenHooks hooks);
platform::Task<Result<DbHandle>> get_or_open_db(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                std::string repo, std::uint32_t generation);

// The repository's generation as the live settings hold it now.
using GenerationSource = std::function<platform::Task<std::uint32_t>()>;

// `get_or_open_db` in the generation that `current` gives, read again under the repository's open
// lock before a database is opened. An index removal holds that lock from dropping the registry's
// handle until its new generation is live, so an open never brings back the directory that the
// removal is deleting (an open that read the old generation before the removal began finds no
// handle, waits, and opens the new one).
platform::Task<Result<DbHandle>> get_or_open_current_db(SharedDbHandleMap handles,
                                                        std::filesystem::path data_dir, std::string repo,
                                                        GenerationSource current);

// `get_or_open_current_db` for a reader: when the live generation's directory does not exist (it
// is not indexed yet, or a removal has just deleted it) or the key cannot name one, nothing is
// opened or created and the answer is nullopt.
platform::Task<Result<std::optional<DbHandle>>> open_current_db_if_present(SharedDbHandleMap handles,
                                                                           std::filesystem::path data_dir,
                                                                           std::string repo,
                                                                           GenerationSource current);

// A handle from `open_db_with_reset`, and whether the index directory was reset to get it.
struct OpenedDb {
  DbHandle db;
  bool reset = false;
};

struct ResetHooks {
  OpenHooks open;
  RemoveHooks remove;
};

// `get_or_open_db`; when that fails because the database is corrupt (and only then), removes the
// key's map entry, removes the generation's directory under the repository's open lock with
// `remove_index_dir`, and opens again: the outcome is then "opened after a reset", or the new
// error under "reopen after index reset". Any other failure, a directory that survives removal and
// a directory still held open by a live handle copy (refused at once, without removing anything)
// give the first error.
platform::Task<Result<OpenedDb>> open_db_with_reset(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                    std::string repo, std::uint32_t generation,
                                                    ResetHooks hooks);
platform::Task<Result<OpenedDb>> open_db_with_reset(SharedDbHandleMap handles, std::filesystem::path data_dir,
                                                    std::string repo, std::uint32_t generation);

}  // namespace orvane::store
