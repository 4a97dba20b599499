/*
 * Coordinates indexing without running any of it: callers' paths become keys, requests become
 * messages on a bounded channel, and progress lives in a status table that other tasks read. A
 * trigger goes from a public call through `send_trigger` to whoever took the receiver, while run
 * counts come back through a `ProgressHandle` that shares the same table. Cancelling joins two
 * pieces of shared state, the status that says a run is active and the token recorded for it.
 * Releasing a repository depends on order: cancel, stop the migration, wait for the repository's
 * mutex, and only then drop the database handle.
 */
#include "indexing/engine.h"

#include <limits>
#include <utility>

#include "base/base.h"
#include "store/store.h"

namespace orvane::indexing {

// The views point at string literals, so they stay valid for the whole program.
std::string_view index_state_name(IndexState state) {
  switch (state) {
    case IndexState::Idle:
      return "idle";
    case IndexState::Indexing:
      return "indexing";
    case IndexState::Error:
      return "error";
  }
  // Reached only by a value outside the three enumerators. With no default label, a compiler can
  // warn about a new enumerator that has no name here.
  return "idle";
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json repo_status_to_json(const RepoStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = index_state_name(status.state);
  j["indexed_files"] = status.indexed_files;
  j["total_files"] = status.total_files;
  // Both branches are wrapped in the JSON type because the conditional operator needs one common
  // type for a string and a null.
  j["last_indexed_at"] = status.last_indexed_at
                             ? nlohmann::ordered_json(time::format_rfc3339(*status.last_indexed_at))
                             : nlohmann::ordered_json(nullptr);
  j["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  return j;
}

// The JSON library finds this overload by argument lookup, which is what lets a `RepoStatus` be
// assigned straight to a JSON value.
void to_json(nlohmann::ordered_json& j, const RepoStatus& status) { j = repo_status_to_json(status); }

// Checks for the NUL byte alone; an empty key passes.
bool can_name_repo(std::string_view key) { return key.find('\0') == std::string_view::npos; }

namespace {
// Takes its arguments by value so that the coroutine frame owns them while it waits for the read
// lock.
platform::Task<std::uint32_t> read_generation(std::shared_ptr<SharedSettings> settings, std::string key) {
  auto guard = co_await settings->read();
  co_return guard->repo_generation(key);
}
}  // namespace

// The lambda is no coroutine itself: each call copies the captures into the frame of
// `read_generation`, so a task already handed out does not depend on the lambda staying alive.
store::GenerationSource live_generation(std::shared_ptr<SharedSettings> settings, std::string key) {
  return [settings = std::move(settings), key = std::move(key)] { return read_generation(settings, key); };
}

// The handle is held by reference across the wait for the lock, so the caller must keep it alive
// until the task has ended.
platform::Task<void> set_total_files(const ProgressHandle& progress, std::uint64_t count) {
  auto table = co_await progress.statuses->write();
  (*table)[progress.repo].total_files = count;
}

// Compares and assigns under one write lock, so reports arriving out of order cannot lower the
// count: after 7, a late 5 changes nothing and 8 raises it.
platform::Task<void> bump_indexed_files(const ProgressHandle& progress, std::uint64_t count) {
  auto table = co_await progress.statuses->write();
  RepoStatus& s = (*table)[progress.repo];
  if (count > s.indexed_files) s.indexed_files = count;
}

std::uint64_t vector_cap_bytes(std::uint64_t cap_mb) {
  // The largest input whose product still fits: (2^44 - 1) * 2^20 is 2^64 - 2^20. One more would
  // give 2^64, which wraps to 0 and would turn a huge cap into none.
  constexpr std::uint64_t kLargestMultiplied = (std::uint64_t{1} << 44) - 1;
  if (cap_mb > kLargestMultiplied) return std::numeric_limits<std::uint64_t>::max();
  return cap_mb * 1048576u;
}

// The engine keeps both ends of the channel at first, so triggers sent before the receiver is
// taken wait in the queue instead of failing.
IndexEngine::IndexEngine(std::filesystem::path data_dir_in, std::filesystem::path embeddings_dir_in,
                         std::uint64_t cap_bytes, platform::Sender<IndexTrigger> tx,
                         platform::Receiver<IndexTrigger> rx, store::SharedDbHandleMap db_handles_in,
                         std::shared_ptr<SharedSettings> settings_in)
    : data_dir(std::move(data_dir_in)),
      embeddings_dir(std::move(embeddings_dir_in)),
      settings(std::move(settings_in)),
      statuses(std::make_shared<StatusTable>()),
      vector_index(std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, cap_bytes)),
      db_handles(std::move(db_handles_in)),
      event_bus(new_event_bus()),
      trigger_tx_(std::move(tx)),
      trigger_rx_(std::move(rx)) {}

platform::Task<std::shared_ptr<IndexEngine>> IndexEngine::create(std::filesystem::path data_dir,
                                                                 std::filesystem::path embeddings_dir,
                                                                 const config::Settings& snapshot,
                                                                 store::SharedDbHandleMap db_handles,
                                                                 std::shared_ptr<SharedSettings> settings) {
  // Both values needed from `snapshot` are read before the first wait in this body, so the
  // reference is not used after it.
  std::vector<std::string> repos = snapshot.repos;
  const std::uint64_t cap = vector_cap_bytes(snapshot.vector_resident_cap_mb);
  auto [tx, rx] = platform::make_channel<IndexTrigger>(TRIGGER_CHANNEL_CAPACITY);
  auto engine =
      std::make_shared<IndexEngine>(std::move(data_dir), std::move(embeddings_dir), cap, std::move(tx),
                                    std::move(rx), std::move(db_handles), std::move(settings));
  {
    auto table = co_await engine->statuses->write();
    for (const auto& repo : repos) {
      std::string key = repo_key::normalize_repo_path(repo);
      // `emplace` leaves an existing entry alone, so "/r/a/" and "/r/a" in the settings end as one
      // entry.
      if (can_name_repo(key)) table->emplace(std::move(key), RepoStatus{});
    }
  }
  co_return engine;
}

platform::Task<void> IndexEngine::register_repo(std::string repo_path) {
  std::string key = repo_key::normalize_repo_path(repo_path);
  if (!can_name_repo(key)) co_return;
  bool added = false;
  {
    auto table = co_await statuses->write();
    // The insertion itself decides who is first, so of two concurrent registrations of one key
    // only one starts a watcher. The key is copied into the table and stays usable below.
    added = table->try_emplace(key).second;
  }
  // Runs after the table's lock is released, so a slow starter does not hold up readers of the
  // statuses.
  if (added && watch_starter_) watch_starter_(key);
}

platform::Task<void> IndexEngine::refilter_watchers(config::Settings settings) {
  if (!watch_refilter_) co_return;
  // The job owns copies of the function and the settings, because it runs apart from this
  // coroutine's frame.
  auto job = [refilter = watch_refilter_, settings = std::move(settings)] { refilter(settings); };
  co_await platform::spawn_blocking(std::move(job));
}

// Shared end of all trigger calls. A dropped trigger reports success, so callers cannot tell it
// from one that was queued.
platform::Task<Status> IndexEngine::send_trigger(IndexTrigger trigger) {
  // No run can start for a key that names no directory: the trigger is dropped here.
  if (!can_name_repo(trigger.repo)) co_return ok();
  // Copy the sender so that the wait for a slot holds a sender of its own.
  platform::Sender<IndexTrigger> tx = trigger_tx_;
  auto sending = tx.send(std::move(trigger));
  const bool sent = co_await std::move(sending);
  if (sent) co_return ok();
  Error closed = Error::labelled(TRIGGER_CLOSED_ERROR, Error("channel closed"));
  co_return std::unexpected<Error>(std::move(closed));
}

platform::Task<Status> IndexEngine::trigger_index(std::string repo_path) {
  IndexTrigger t;
  t.repo = repo_key::normalize_repo_path(repo_path);
  auto sending = send_trigger(std::move(t));
  co_return co_await std::move(sending);
}

platform::Task<Status> IndexEngine::trigger_rebuild(std::string repo_path) {
  IndexTrigger t;
  t.repo = repo_key::normalize_repo_path(repo_path);
  t.force_rebuild = true;
  auto sending = send_trigger(std::move(t));
  co_return co_await std::move(sending);
}

// Triggers sent before a failure stay queued; nothing is taken back.
platform::Task<Status> IndexEngine::trigger_all(std::vector<std::string> repo_paths) {
  for (auto& path : repo_paths) {
    auto sending = trigger_index(std::move(path));
    Status s = co_await std::move(sending);
    if (!s) co_return s;
  }
  co_return ok();
}

platform::Task<std::optional<RepoStatus>> IndexEngine::repo_status(std::string repo_path) {
  const std::string key = repo_key::normalize_repo_path(repo_path);
  auto table = co_await statuses->read();
  auto it = table->find(key);
  if (it == table->end()) co_return std::nullopt;
  co_return it->second;
}

platform::Task<StatusMap> IndexEngine::all_statuses() {
  auto table = co_await statuses->read();
  co_return *table;
}

// Checks the state first and takes the token second, releasing one lock before taking the other. A
// job that clears its token in between makes the result false.
platform::Task<bool> IndexEngine::cancel_index(std::string repo_path) {
  const std::string key = repo_key::normalize_repo_path(repo_path);
  bool indexing = false;
  {
    auto table = co_await statuses->read();
    auto it = table->find(key);
    indexing = it != table->end() && it->second.state == IndexState::Indexing;
  }
  if (!indexing) co_return false;
  std::optional<platform::CancellationToken> token;
  {
    auto guard = co_await cancel_tokens_mu_.lock();
    auto it = cancel_tokens_.find(key);
    if (it != cancel_tokens_.end()) {
      // Moving the token out and erasing the entry under the lock gives the token to one caller
      // only; the cancelling itself happens after the lock is released.
      token = std::move(it->second);
      cancel_tokens_.erase(it);
    }
  }
  if (!token) co_return false;
  token->cancel();
  co_return true;
}

// `mu` and `map` are references held across the wait, so they must outlive the task; both callers
// pass members of the engine.
platform::Task<IndexEngine::RepoMutex> IndexEngine::entry_of(platform::AsyncMutex& mu,
                                                             std::unordered_map<std::string, RepoMutex>& map,
                                                             std::string key) {
  auto guard = co_await mu.lock();
  auto [it, inserted] = map.try_emplace(std::move(key));
  // A new entry starts as a null pointer and is filled before the guard goes, so no other caller
  // can see it null.
  if (inserted) it->second = std::make_shared<platform::AsyncMutex>();
  co_return it->second;
}

platform::Task<IndexEngine::RepoMutex> IndexEngine::repo_lock(std::string key) {
  auto looking = entry_of(repo_locks_mu_, repo_locks_, std::move(key));
  co_return co_await std::move(looking);
}

platform::Task<IndexEngine::RepoMutex> IndexEngine::shard_lock(std::string key) {
  auto looking = entry_of(shard_locks_mu_, shard_locks_, std::move(key));
  co_return co_await std::move(looking);
}

platform::Task<void> IndexEngine::release_repo(std::string repo_path) {
  std::string key = repo_key::normalize_repo_path(repo_path);
  // Cancelling comes before the mutex is taken; the other way round, this would wait for the whole
  // job to finish by itself. The result is ignored, since having no job to cancel is fine.
  auto cancelling = cancel_index(key);
  co_await std::move(cancelling);
  auto stopping = store::stop_schema_migration(key);
  co_await std::move(stopping);
  auto looking = repo_lock(key);
  RepoMutex mu = co_await std::move(looking);
  auto held = co_await mu->lock();
  store::DbHandle dropped;  // the database may close here: after the map's lock is released
  {
    auto handles = co_await db_handles->write();
    auto it = handles->find(key);
    if (it != handles->end()) {
      dropped = std::move(it->second);
      handles->erase(it);
    }
  }
  // Gives up the reference taken from the map while the repository's mutex is still held. The
  // database stays open as long as someone else keeps a handle.
  dropped.reset();
}

platform::Task<void> IndexEngine::reset_repo_state(std::string repo_path) {
  const std::string key = repo_key::normalize_repo_path(repo_path);
  {
    auto table = co_await statuses->write();
    // Uses `find`, not `[]`, so that resetting an unknown repository does not create an entry. The
    // vector rows below are removed in either case.
    auto it = table->find(key);
    if (it != table->end()) {
      // The run identity survives the reset: a caller waiting for a run still tells it apart.
      const std::uint64_t run = it->second.run;
      it->second = RepoStatus{};
      it->second.run = run;
    }
  }
  auto index = co_await vector_index->write();
  index->remove_repo_path(key);
}

// Stores the key as passed, while `cancel_index` looks up the normalised one: a token stored under
// "/r/a/" would not be found.
platform::Task<void> IndexEngine::set_cancel_token(std::string key, platform::CancellationToken token) {
  auto guard = co_await cancel_tokens_mu_.lock();
  cancel_tokens_.insert_or_assign(std::move(key), std::move(token));
}

platform::Task<void> IndexEngine::clear_cancel_token(std::string key) {
  auto guard = co_await cancel_tokens_mu_.lock();
  // Erasing a missing key does nothing, which is the normal case after `cancel_index` has taken
  // the token.
  cancel_tokens_.erase(key);
}

std::optional<platform::Receiver<IndexTrigger>> IndexEngine::take_trigger_receiver() {
  // A plain mutex is enough here because nothing suspends while it is held.
  std::lock_guard lock(trigger_rx_mu_);
  return std::exchange(trigger_rx_, std::nullopt);
}

}  // namespace orvane::indexing
