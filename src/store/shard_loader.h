// Loading a repository's vector shard from its database: the repository's handle is obtained (the
// database is opened when no handle is registered), every stored chunk embedding is read with its
// file and line range, a fresh shard is built from the rows and installed into the vector index,
// which may then evict other shards to stay under its cap.
//
// A load never replaces fresher rows: the repository's write epoch is read before the rows are
// read, and the shard is installed only when nothing was written under the repository's text since
// then (an index run's shard update, another install, a removal). A stale load is discarded.
//
// Failures never reach the caller: an open or read failure is logged as a warning naming the
// repository and the repository stays without a (new) shard; the next caller tries again.
//
// Lock order: the store's locks (inside `get_or_open_db`) are released before the vector index's
// lock is taken; the index's read lock is held only to read the epoch, its write lock only while
// the shard is installed (no suspension in between). The database read and the building of the
// shard run on the runtime's blocking pool, never on an I/O thread.
//
// Thread safety: `load_repo_shard` may run from any task, beside searches and other loads; callers
// that must not load one repository twice at once serialise on their own per-repository lock.
// `read_repo_shard` is a plain function over one database that may run beside its writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db.h"
#include "vector/vector.h"

namespace orvane::store {

// A shard built from a database's chunk rows.
struct LoadedShard {
  vector::VectorShard shard;
  // Rows read from the database (those with an embedding), rows that the shard skipped included.
  std::uint64_t rows_read = 0;
};

// Reads every chunk that has an embedding (packed or array form) and adds the rows, in the
// database's order, to a new shard (empty embeddings skipped, the first non-empty one fixes the
// dimension, other lengths skipped with a warning each, vectors normalised). Blocks on RocksDB.
// Errors: a failed read, labelled "load embeddings from chunk table", or the first row that does
// not decode (unlabelled); nothing of a failed read is kept.
Result<LoadedShard> read_repo_shard(const engine::Database& db);

// How a load ended. Callers need not look: every outcome has been logged.
enum class ShardLoadOutcome {
  kOpenFailed,  // the database could not be opened
  kReadFailed,  // the rows could not be read or decoded
  kNoRows,      // no usable row: nothing installed, a resident shard left as it was
  kStale,       // something was written under the repository meanwhile: the load was discarded
  kInstalled,
};

// Seams for tests.
struct ShardLoadHooks {
  OpenHooks open;  // handed to `get_or_open_db`
  // Awaited after the shard is built and before the index's write lock is taken.
  std::function<platform::Task<void>()> before_install;
};

// Loads `repo`'s shard from its database and installs it under exactly the text `repo`.
// `generation` chooses the database directory only when the database has to be opened; a handle
// already registered under the repository key is used whatever generation it was opened for.
// `protected_keys` are shards that the eviction after the install must not remove.
//
// Log lines: warn `orvaned::indexing` "warm: failed to open DB; skipping repo" and
// "warm: failed to load shard from DB; skipping repo" (fields `repo`, `error`: the error's own
// text); info `orvaned::vector` "loaded embeddings into VectorIndex" (`count`: rows read); info
// `orvaned::indexing` "warm: installed vector shard" (`repo`, `count`: entries installed) or, for a
// stale load, "warm: vector shard changed while loading; discarding the loaded shard" (`repo`,
// `count`).
//
// Abandoning the task at a suspension point installs nothing; once the write lock is held the
// install runs to its end.
platform::Task<ShardLoadOutcome> load_repo_shard(std::filesystem::path data_dir, std::string repo,
                                                 std::uint32_t generation, vector::SharedVectorIndex vectors,
                                                 SharedDbHandleMap handles,
                                                 std::vector<std::string> protected_keys,
                                                 ShardLoadHooks hooks = {});
// The same in the generation that `current` gives at the moment of opening
// (`get_or_open_current_db`); `hooks.open` is not used.
platform::Task<ShardLoadOutcome> load_repo_shard(std::filesystem::path data_dir, std::string repo,
                                                 GenerationSource current, vector::SharedVectorIndex vectors,
                                                 SharedDbHandleMap handles,
                                                 std::vector<std::string> protected_keys,
                                                 ShardLoadHooks hooks = {});

}  // namespace orvane::store
