// The indexing engine: the process's registry of repository statuses, the trigger channel that
// serialises index runs, the vector index and the index event bus.
//
// This is the engine's start-up core: the objects start-up builds and hands on. The status seeding,
// watcher and worker tasks grow on it.
//
// Thread safety: the engine is shared by reference counting; each field is guarded by its own
// asynchronous lock as noted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/settings.h"
#include "platform/cancel.h"
#include "platform/channel.h"
#include "platform/sync.h"
#include "store/db.h"
#include "vector/vector_index.h"

namespace orvane::indexing {

using SharedSettings = platform::AsyncRwLock<config::Settings>;

enum class IndexState { Idle, Indexing, Error };

struct RepoStatus {
  IndexState state = IndexState::Idle;
  std::uint64_t indexed_files = 0;
  std::uint64_t total_files = 0;
  std::optional<std::int64_t> last_indexed_at;  // unix seconds
  std::optional<std::string> error;
};

// A request for one index run of one repository.
struct IndexTrigger {
  std::string repo;  // repository key
  bool full_rebuild = false;
};

// A progress or lifecycle event of an index run: a JSON object tagged by "type".
struct IndexEvent {
  config::Json body;
};
using EventBus = platform::BroadcastSender<IndexEvent>;

inline constexpr std::size_t TRIGGER_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t EVENT_BUS_CAPACITY = 1024;

// The broadcast channel for index events (its first receiver dropped).
EventBus new_event_bus();

// `vector_resident_cap_mb` in bytes; saturates at the largest 64-bit value from 2^44 MiB on.
std::uint64_t vector_cap_bytes(std::uint64_t cap_mb);

class IndexEngine {
 public:
  // Builds the engine from the start-up snapshot: the trigger channel, the vector index with its
  // cap, the status table with an idle status per configured repository, the event bus.
  static platform::Task<std::shared_ptr<IndexEngine>> create(std::filesystem::path data_dir,
                                                             std::filesystem::path embeddings_dir,
                                                             const config::Settings& snapshot,
                                                             std::shared_ptr<store::DbHandleMap> dbs,
                                                             std::shared_ptr<SharedSettings> settings);

  const std::filesystem::path data_dir;
  const std::filesystem::path embeddings_dir;
  // repository key -> status
  std::shared_ptr<platform::AsyncRwLock<std::map<std::string, RepoStatus>>> statuses;
  // repository key -> the lock held while that repository is indexed; guarded by repo_locks_mu
  platform::AsyncMutex repo_locks_mu;
  std::unordered_map<std::string, std::shared_ptr<platform::AsyncMutex>> repo_locks;
  platform::Sender<IndexTrigger> trigger_tx;
  std::shared_ptr<platform::AsyncRwLock<vector::VectorIndex>> vectors;
  // repository key -> the lock held while that repository's vector shard loads; guarded by
  // shard_locks_mu
  platform::AsyncMutex shard_locks_mu;
  std::unordered_map<std::string, std::shared_ptr<platform::AsyncMutex>> shard_locks;
  std::shared_ptr<store::DbHandleMap> dbs;
  EventBus events;
  // repository key -> the cancel token of its running index run; guarded by cancel_tokens_mu
  platform::AsyncMutex cancel_tokens_mu;
  std::unordered_map<std::string, std::shared_ptr<platform::CancellationToken>> cancel_tokens;
  std::shared_ptr<SharedSettings> settings;

  // The receiving end of the trigger channel, kept until the index worker takes it.
  std::optional<platform::Receiver<IndexTrigger>> take_trigger_receiver();

  IndexEngine(std::filesystem::path data_dir, std::filesystem::path embeddings_dir, std::uint64_t cap_bytes,
              platform::Sender<IndexTrigger> tx, platform::Receiver<IndexTrigger> rx,
              std::shared_ptr<store::DbHandleMap> dbs, std::shared_ptr<SharedSettings> settings);

 private:
  std::optional<platform::Receiver<IndexTrigger>> trigger_rx_;
};

}  // namespace orvane::indexing
