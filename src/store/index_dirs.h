// Index directories of repositories: one per repository and index generation under the data
// directory's "rocksdb" folder (generation 0 directly inside it, generation g inside "rocksdb/g"),
// the start-up sweep of stale generations and the retrying removal used by index resets.
//
// Removal is guarded: only a directory strictly inside the data directory's "rocksdb" folder (or
// "rocksdb/<g>"), reached without a link, whose name is a valid repository directory name is ever
// deleted.
//
// Thread safety: all functions may be called from any thread; `remove_index_dir` must run on the
// runtime (it sleeps and uses the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::store {

inline constexpr std::uint32_t REMOVE_ATTEMPTS = 20;

// min(200 × attempt, 1800) + 200 milliseconds: the delay after failed attempt `attempt` (from 0) of
// opening a database or removing an index directory.
std::chrono::milliseconds retry_delay(std::uint32_t attempt);

// data_dir/rocksdb[/g]/sanitize_repo_name(key). Pure; touches no file.
std::filesystem::path index_generation_dir(const std::filesystem::path& data_dir, std::string_view key,
                                           std::uint32_t generation);

// The same, refusing a key whose directory name would be the "rocksdb" folder itself or a
// generation folder (see `check_repo_key`).
Result<std::filesystem::path> checked_index_dir(const std::filesystem::path& data_dir, std::string_view key,
                                                std::uint32_t generation);

// True when `dir` is "data_dir/rocksdb/<name>" or "data_dir/rocksdb/<g>/<name>" with a valid
// repository directory name and g a decimal number without leading zeros above 0, and on disk its
// parent resolves to that same folder of the data directory (no link on the way) and `dir` itself
// is no link.
bool is_removable_index_dir(const std::filesystem::path& data_dir, const std::filesystem::path& dir);

// Deletes, in one attempt each, the existing directories of generations 0 .. current-1 of every
// repository in `repos` (the configured repositories) and of every key in `also_swept` (keys of
// repositories no longer configured), keys taken with `normalize_repo_path`, current generation
// from `generations` (0 when absent). Logs each deletion or failure; never fails. Reads the
// "rocksdb" folder once and visits only the generation folders present, whatever the generation
// numbers. A directory that is the current index directory of a configured repository (two keys
// may give one directory name), or that a live database handle holds, is left alone and logged.
void sweep_stale_generations(const std::filesystem::path& data_dir, const std::vector<std::string>& repos,
                             const std::map<std::string, std::uint32_t>& generations,
                             const std::vector<std::string>& also_swept = {});

// The configured repository other than `key` whose current index directory is `dir` (keys of
// `repos` taken with `normalize_repo_path`, generations from `generations`), if any: a deletion for
// `key` must leave that directory alone.
std::optional<std::string> other_repo_of_index_dir(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& dir, std::string_view key,
                                                   const std::vector<std::string>& repos,
                                                   const std::map<std::string, std::uint32_t>& generations);

// Injectable pieces of `remove_index_dir` (tests replace the clock and the deleter).
struct RemoveHooks {
  std::function<platform::Task<void>(std::chrono::milliseconds)> sleep;  // default: sleep_for
  std::function<std::error_code(const std::filesystem::path&)> remove;   // default: remove_all
};

// Deletes `dir`, an index directory of repository `key`, with everything in it on the blocking
// pool, retrying up to 20 times with `retry_delay` between attempts. Returns whether the directory
// is gone. A directory that `is_removable_index_dir` refuses for `data_dir` is left alone (logged)
// and gives false. An attempt is made only while no database handle holds the directory (a handle
// of `key` still closing counts as a failed attempt: the removal waits for its last owner), and
// opens of the directory are refused while it is deleted; a directory held open for another
// repository key is left alone at once (logged) and gives false.
platform::Task<bool> remove_index_dir(std::filesystem::path data_dir, std::filesystem::path dir,
                                      std::string key, RemoveHooks hooks);
platform::Task<bool> remove_index_dir(std::filesystem::path data_dir, std::filesystem::path dir,
                                      std::string key);

}  // namespace orvane::store
