// The indexing engine: the one coordinator of all indexing in the process.
//
// It owns the status table (one `RepoStatus` per repository key), the sending half of the trigger
// channel (the only way to ask for an index run; its one receiver is the index worker, so runs
// happen one at a time in arrival order), the per-repository locks, the cancellation tokens of
// running jobs, the vector index and the event bus. Every operation is cheap: it takes a lock,
// reads or changes a small map, or sends one message; none runs an index itself.
//
// Every operation that takes a repository path turns it into its repository key with
// `repo_key::normalize_repo_path`; `repo_lock`, `lock_repo` and `shard_lock` take a key unchanged.
//
// Thread safety: one engine is shared by reference counting; every member function may be called
// from any task. Each map is guarded by its own asynchronous lock (noted at the field); no
// operation holds two of them at once, except `release_repo` (the repository's mutex, then the
// database handle map).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "config/config.h"
#include "indexing/events.h"
#include "platform/platform.h"
#include "store/store.h"
#include "vector/vector.h"

namespace orvane::indexing {

using SharedSettings = platform::AsyncRwLock<config::Settings>;

// The repository's index generation as the live settings hold it at each call: what an opener
// that does not hold the repository's lock hands to `store::get_or_open_current_db`.
store::GenerationSource live_generation(std::shared_ptr<SharedSettings> settings, std::string key);

enum class IndexState { Idle, Indexing, Error };

// "idle", "indexing" or "error".
std::string_view index_state_name(IndexState state);

// Whether `key` can name a repository directory at all: a text with a NUL byte cannot (the system
// calls would stop at the NUL and walk another path), so nothing registers, triggers or runs it.
bool can_name_repo(std::string_view key);

// What one repository is doing. Members in JSON order.
struct RepoStatus {
  IndexState state = IndexState::Idle;
  // Files finished in the current or last run (after start-up seeding: files in the index).
  std::uint64_t indexed_files = 0;
  // Files the current or last run set out to process.
  std::uint64_t total_files = 0;
  // End of the last successful run.
  std::optional<time::UtcTime> last_indexed_at;
  // Error text of the last failed run.
  std::optional<std::string> error;
  // The identity of the latest run begun for the repository: the worker bumps it as a run sets
  // the state indexing, so two runs are told apart even when they end the same way (0: none yet).
  // Not part of the JSON form.
  std::uint64_t run = 0;

  bool operator==(const RepoStatus&) const = default;
};

// {"state":…,"indexed_files":…,"total_files":…,"last_indexed_at":null|RFC 3339 "…Z","error":null|…},
// always all five members in this order.
nlohmann::ordered_json repo_status_to_json(const RepoStatus& status);
void to_json(nlohmann::ordered_json& j, const RepoStatus& status);

enum class ChangeKind : std::uint8_t { Created = 0, Modified = 1, Removed = 2 };

// One changed path of a watcher batch, as the watcher reported it.
struct FileChange {
  std::string path;
  ChangeKind kind = ChangeKind::Modified;

  bool operator==(const FileChange&) const = default;
};

// One message on the trigger channel.
struct IndexTrigger {
  std::string repo;                                // repository key
  std::optional<std::vector<FileChange>> changes;  // a watcher batch; absent for every other sender
  bool force_rebuild = false;                      // set only by `trigger_rebuild`
};

using StatusMap = std::map<std::string, RepoStatus>;
using StatusTable = platform::AsyncRwLock<StatusMap>;

// The handle through which a run reports its file counts: the repository key and the status table.
struct ProgressHandle {
  std::string repo;
  std::shared_ptr<StatusTable> statuses;
};

// total_files of the handle's repository := count (the entry is created with the default status
// when missing).
platform::Task<void> set_total_files(const ProgressHandle& progress, std::uint64_t count);
// indexed_files of the handle's repository := max(indexed_files, count): it never goes down.
platform::Task<void> bump_indexed_files(const ProgressHandle& progress, std::uint64_t count);

inline constexpr std::size_t TRIGGER_CHANNEL_CAPACITY = 256;

// `vector_resident_cap_mb` in bytes; saturates at the largest 64-bit value from 2^44 MiB on.
std::uint64_t vector_cap_bytes(std::uint64_t cap_mb);

// The error of the trigger operations once the worker's receiving side is gone.
inline constexpr const char* TRIGGER_CLOSED_ERROR = "trigger channel closed";

class IndexEngine {
 public:
  using RepoMutex = std::shared_ptr<platform::AsyncMutex>;

  // Builds the engine from the start-up snapshot (its `repos` and `vector_resident_cap_mb`): the
  // trigger channel of 256, the vector index with its cap, the event bus, and a default status per
  // configured repository.
  static platform::Task<std::shared_ptr<IndexEngine>> create(std::filesystem::path data_dir,
                                                             std::filesystem::path embeddings_dir,
                                                             const config::Settings& snapshot,
                                                             store::SharedDbHandleMap db_handles,
                                                             std::shared_ptr<SharedSettings> settings);

  IndexEngine(std::filesystem::path data_dir, std::filesystem::path embeddings_dir, std::uint64_t cap_bytes,
              platform::Sender<IndexTrigger> tx, platform::Receiver<IndexTrigger> rx,
              store::SharedDbHandleMap db_handles, std::shared_ptr<SharedSettings> settings);

  // --- Repositories -------------------------------------------------------------------------

  // Adds the repository with the default status unless its key is already in the table, and then
  // starts its watcher through the watch starter (when one is set). Sends no trigger. A key with a
  // NUL byte names no directory and is not added.
  platform::Task<void> register_repo(std::string repo_path);
  // The function that starts the watcher task of a newly registered key. Set once, before the
  // engine is shared with anything that registers repositories.
  void set_watch_starter(std::function<void(const std::string& key)> start) {
    watch_starter_ = std::move(start);
  }
  // The function that rebuilds every watcher's change filter from new settings (blocking). Set
  // once, before the engine is shared.
  void set_watch_refilter(std::function<void(const config::Settings&)> refilter) {
    watch_refilter_ = std::move(refilter);
  }
  // After a settings change of what is indexed (custom extensions, never-indexed file names):
  // rebuilds every watcher's change filter from `settings` on the blocking pool, so that the
  // watchers pass or drop the files the new settings allow or exclude.
  platform::Task<void> refilter_watchers(config::Settings settings);

  // Sends {key, no changes, force_rebuild false}, waiting while all 256 slots are taken. Fails
  // only once the worker is gone: "trigger channel closed: channel closed".
  platform::Task<Status> trigger_index(std::string repo_path);
  // The same with force_rebuild true.
  platform::Task<Status> trigger_rebuild(std::string repo_path);
  // `trigger_index` for each path in order, stopping at the first failure.
  platform::Task<Status> trigger_all(std::vector<std::string> repo_paths);

  // A copy of the repository's status; none when the key is not in the table.
  platform::Task<std::optional<RepoStatus>> repo_status(std::string repo_path);
  // A copy of the whole table.
  platform::Task<StatusMap> all_statuses();

  // Cancels the repository's running job: true when it is indexing and a token was taken out and
  // cancelled, so a second call during the same job returns false.
  platform::Task<bool> cancel_index(std::string repo_path);

  // The repository's mutex (created on first use, never removed), not locked. The index worker
  // holds it for a whole job; handlers that work on the repository's database hold it meanwhile.
  platform::Task<RepoMutex> repo_lock(std::string key);
  platform::Task<RepoMutex> lock_repo(std::string key) { return repo_lock(std::move(key)); }
  // The same shape, a separate map: serialises the loading of one repository's vector shard.
  platform::Task<RepoMutex> shard_lock(std::string key);

  // Cancels the repository's job, stops its schema migration (waiting until it has ended), then,
  // holding the repository's mutex (so after the cancelled job has ended), drops its open
  // database handle.
  platform::Task<void> release_repo(std::string repo_path);
  platform::Task<void> close_repo_db(std::string repo_path) { return release_repo(std::move(repo_path)); }

  // The repository's status back to the default (the entry stays) and its vector shard dropped,
  // with the rows of files under its path in other shards.
  platform::Task<void> reset_repo_state(std::string repo_path);

  // --- For the index worker -----------------------------------------------------------------

  // The handle of a job of the repository with this key.
  ProgressHandle progress_handle(std::string key) const { return ProgressHandle{std::move(key), statuses}; }
  // Records the token of the key's job that is starting, replacing any left over.
  platform::Task<void> set_cancel_token(std::string key, platform::CancellationToken token);
  // Removes the key's token when the job ends.
  platform::Task<void> clear_cancel_token(std::string key);
  // A sending half of the trigger channel (for the watchers and polling tasks).
  platform::Sender<IndexTrigger> trigger_sender() const { return trigger_tx_; }
  // The receiving end of the trigger channel, handed out once.
  std::optional<platform::Receiver<IndexTrigger>> take_trigger_receiver();

  // --- Shared state -------------------------------------------------------------------------

  const std::filesystem::path data_dir;
  const std::filesystem::path embeddings_dir;
  const std::shared_ptr<SharedSettings> settings;
  // repository key -> status; shared with every ProgressHandle and the seeding task.
  const std::shared_ptr<StatusTable> statuses;
  const std::shared_ptr<platform::AsyncRwLock<vector::VectorIndex>> vector_index;
  const store::SharedDbHandleMap db_handles;
  const EventBus event_bus;

 private:
  platform::Task<Status> send_trigger(IndexTrigger trigger);
  static platform::Task<RepoMutex> entry_of(platform::AsyncMutex& mu,
                                            std::unordered_map<std::string, RepoMutex>& map, std::string key);

  platform::Sender<IndexTrigger> trigger_tx_;
  platform::AsyncMutex repo_locks_mu_;  // guards repo_locks_
  std::unordered_map<std::string, RepoMutex> repo_locks_;
  platform::AsyncMutex shard_locks_mu_;  // guards shard_locks_
  std::unordered_map<std::string, RepoMutex> shard_locks_;
  platform::AsyncMutex cancel_tokens_mu_;  // guards cancel_tokens_
  std::unordered_map<std::string, platform::CancellationToken> cancel_tokens_;
  std::function<void(const std::string&)> watch_starter_;        // set before sharing, then only read
  std::function<void(const config::Settings&)> watch_refilter_;  // set before sharing, then only read
  std::mutex trigger_rx_mu_;                                     // guards trigger_rx_
  std::optional<platform::Receiver<IndexTrigger>> trigger_rx_;
};

}  // namespace orvane::indexing
