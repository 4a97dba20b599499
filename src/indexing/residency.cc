#include "indexing/residency.h"

#include <utility>

#include "base/base.h"
#include "store/store.h"

namespace orvane::indexing {

platform::Task<void> ensure_shard_loaded(std::shared_ptr<IndexEngine> engine, std::string key) {
  auto locking = engine->shard_lock(key);
  IndexEngine::RepoMutex mu = co_await std::move(locking);
  auto guard = co_await mu->lock();
  {
    auto index = co_await engine->vector_index->read();
    if (index->is_resident(key)) co_return;
  }
  // The shard lock is not the repository's lock (a load does not wait for a run), so the generation
  // is read where the open happens, under the store's open lock that an index removal holds while
  // it moves the generation.
  store::GenerationSource current = live_generation(engine->settings, key);
  auto loading = store::load_repo_shard(engine->data_dir, key, std::move(current), engine->vector_index,
                                        engine->db_handles, {});
  co_await std::move(loading);
}

void warm_repo(std::shared_ptr<IndexEngine> engine, std::string key) {
  auto ex = platform::Runtime::current()->executor();
  auto warming = [](std::shared_ptr<IndexEngine> e, std::string k) -> platform::Task<void> {
    auto ensuring = ensure_shard_loaded(std::move(e), std::move(k));
    co_await std::move(ensuring);
  };
  auto task = warming(std::move(engine), std::move(key));
  platform::spawn_detached(ex, std::move(task));
}

platform::Task<std::vector<vector::VectorHit>> search_resident_vectors(std::shared_ptr<IndexEngine> engine,
                                                                       std::optional<std::string> repo,
                                                                       std::vector<float> query,
                                                                       std::size_t k,
                                                                       std::chrono::milliseconds load_limit,
                                                                       vector::SearchHooks hooks) {
  std::vector<std::string> wanted;
  if (repo) {
    repo = repo_key::normalize_repo_path(*repo);
    bool resident = false;
    {
      auto index = co_await engine->vector_index->read();
      resident = index->is_resident(*repo);
    }
    if (!resident) {
      auto ensuring = ensure_shard_loaded(engine, *repo);
      co_await platform::with_timeout(load_limit, std::move(ensuring));
    }
    wanted.push_back(*repo);
  } else {
    auto table = co_await engine->statuses->read();
    for (const auto& [key, status] : *table) wanted.push_back(key);
  }
  // Scored on the blocking pool under the read lock, never on this I/O thread.
  auto searching = vector::search_resident_shards(engine->vector_index, std::move(query), k, std::move(repo),
                                                  std::move(wanted), std::move(hooks));
  vector::VectorIndex::SearchResult result = co_await std::move(searching);
  for (std::string& key : result.missing) warm_repo(engine, std::move(key));
  co_return std::move(result.hits);
}

}  // namespace orvane::indexing
