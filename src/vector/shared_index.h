// The process's one vector index behind its asynchronous reader-writer lock, and the index changes
// and searches as tasks that keep the heavy work off both the lock and the I/O threads:
// - a replace builds (copies and normalises) the new shard on the blocking pool, then only
//   installs it under the write lock;
// - an update prepares (normalises) its rows on the blocking pool; under the write lock it makes
//   one pass over the shard, however many files it removes, and adds the prepared rows;
// - a search takes the read lock and scores on the blocking pool (which hands the scan to the
//   data-parallel pool), never on the calling I/O thread.
// The write epochs of `VectorIndex` are bumped under the write lock, as by the plain members, so a
// shard load that read the database before one of these changes is still found stale.
//
// A shard that a replace or a drop discards is freed on the blocking pool after the write lock is
// released.
//
// Abandoning (cancelling) one of these tasks while it waits changes nothing for a replace or an
// update; a cancelled search releases the read lock only once its scan on the pool has ended.
//
// Thread safety: any task may call these at any time; the lock orders them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vector/vector_index.h"

namespace orvane::vector {

using SharedVectorIndex = std::shared_ptr<platform::AsyncRwLock<VectorIndex>>;

// Seams for tests.
struct ChangeHooks {
  // Runs on the blocking-pool thread that builds the shard (or prepares the rows), before it does,
  // while no lock of the index is held.
  std::function<void()> before_build;
};

// `VectorIndex::replace_repo_shard`, with the shard built before the write lock is taken.
platform::Task<void> replace_repo_shard(SharedVectorIndex index, std::string key, std::vector<VectorRow> rows,
                                        std::vector<std::string> protected_keys = {}, ChangeHooks hooks = {});
// The same in two steps, for a caller that holds the rows a while before it installs them: the
// rows a run gathered made ready on the blocking pool (`GatheredRows::take`, after
// `hooks.before_build`), then a shard of them installed (the rows taken over, not normalised again).
platform::Task<PreparedRows> prepare_shard_rows(GatheredRows rows, ChangeHooks hooks = {});
platform::Task<void> replace_repo_shard(SharedVectorIndex index, std::string key, PreparedRows rows,
                                        std::vector<std::string> protected_keys = {});

// `VectorIndex::update_repo_files` with the rows a run gathered, made ready before the write lock
// is taken.
platform::Task<void> update_repo_files(SharedVectorIndex index, std::string key,
                                       std::vector<std::string> files, GatheredRows rows,
                                       std::vector<std::string> protected_keys = {}, ChangeHooks hooks = {});

// `VectorIndex::install_shard` of an empty shard (the repository has no rows left).
platform::Task<void> drop_repo_shard(SharedVectorIndex index, std::string key);

struct SearchHooks {
  // Runs on the thread that runs the scan, under the read lock, before the scan.
  std::function<void()> before_scan;
};

// `VectorIndex::search_resident_shards` under the read lock, scored on the blocking pool.
platform::Task<VectorIndex::SearchResult> search_resident_shards(SharedVectorIndex index,
                                                                 std::vector<float> query, std::size_t k,
                                                                 std::optional<std::string> repo,
                                                                 std::vector<std::string> wanted = {},
                                                                 SearchHooks hooks = {});

}  // namespace orvane::vector
