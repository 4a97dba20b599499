#include "vector/shared_index.h"

#include <utility>

namespace orvane::vector {

namespace {

// Frees a shard that left the index (returning hundreds of megabytes to the system takes a while)
// on the blocking pool, neither under the index's lock nor on an I/O thread.
platform::Task<void> free_shard(VectorShard shard) {
  if (shard.data.capacity() == 0 && shard.rows.capacity() == 0 && shard.files.empty()) co_return;
  auto job = [shard = std::move(shard)]() mutable { VectorShard gone = std::move(shard); };
  co_await platform::spawn_blocking(std::move(job));
}

// Installs a built shard under the write lock, then frees the one it replaced off the lock.
platform::Task<void> install(SharedVectorIndex index, std::string key, VectorShard shard,
                             std::vector<std::string> protected_keys) {
  VectorShard replaced;
  {
    auto guard = co_await index->write();
    // What `replace_repo_shard` does once its shard is built.
    replaced = guard->install_shard(key, std::move(shard), protected_keys);
  }
  auto freeing = free_shard(std::move(replaced));
  co_await std::move(freeing);
}

}  // namespace

platform::Task<void> replace_repo_shard(SharedVectorIndex index, std::string key, std::vector<VectorRow> rows,
                                        std::vector<std::string> protected_keys, ChangeHooks hooks) {
  auto build = [rows = std::move(rows), before = std::move(hooks.before_build)]() mutable {
    if (before) before();
    VectorShard shard;
    add_rows(shard, std::move(rows));
    return shard;
  };
  VectorShard shard = co_await platform::spawn_blocking(std::move(build));
  auto installing = install(std::move(index), std::move(key), std::move(shard), std::move(protected_keys));
  co_await std::move(installing);
}

platform::Task<PreparedRows> prepare_shard_rows(GatheredRows rows, ChangeHooks hooks) {
  auto prepare = [rows = std::move(rows), before = std::move(hooks.before_build)]() mutable {
    if (before) before();
    return std::move(rows).take();
  };
  co_return co_await platform::spawn_blocking(std::move(prepare));
}

platform::Task<void> replace_repo_shard(SharedVectorIndex index, std::string key, PreparedRows rows,
                                        std::vector<std::string> protected_keys) {
  auto build = [rows = std::move(rows)]() mutable {
    VectorShard shard;
    add_prepared_rows(shard, std::move(rows));
    return shard;
  };
  VectorShard shard = co_await platform::spawn_blocking(std::move(build));
  auto installing = install(std::move(index), std::move(key), std::move(shard), std::move(protected_keys));
  co_await std::move(installing);
}

platform::Task<void> update_repo_files(SharedVectorIndex index, std::string key,
                                       std::vector<std::string> files, GatheredRows rows,
                                       std::vector<std::string> protected_keys, ChangeHooks hooks) {
  auto prepare = [rows = std::move(rows), before = std::move(hooks.before_build)]() mutable {
    if (before) before();
    return std::move(rows).take();
  };
  PreparedRows prepared = co_await platform::spawn_blocking(std::move(prepare));
  auto guard = co_await index->write();
  guard->update_repo_files_prepared(key, files, std::move(prepared), protected_keys);
}

platform::Task<void> drop_repo_shard(SharedVectorIndex index, std::string key) {
  VectorShard dropped;
  {
    auto guard = co_await index->write();
    dropped = guard->install_shard(key, VectorShard{});
  }
  auto freeing = free_shard(std::move(dropped));
  co_await std::move(freeing);
}

platform::Task<VectorIndex::SearchResult> search_resident_shards(SharedVectorIndex index,
                                                                 std::vector<float> query, std::size_t k,
                                                                 std::optional<std::string> repo,
                                                                 std::vector<std::string> wanted,
                                                                 SearchHooks hooks) {
  auto guard = co_await index->read();
  // The job owns the guard and the lock's owner: should this task be cancelled while the scan
  // runs, the shards stay locked (and alive) until the scan has ended.
  auto scan = [index, guard = std::move(guard), query = std::move(query), k, repo = std::move(repo),
               wanted = std::move(wanted), before = std::move(hooks.before_scan)]() mutable {
    if (before) before();
    auto result = guard->search_resident_shards(query, k, repo, wanted);
    { auto release = std::move(guard); }
    return result;
  };
  co_return co_await platform::spawn_blocking(std::move(scan));
}

}  // namespace orvane::vector
