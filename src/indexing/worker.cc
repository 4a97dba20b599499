#include "indexing/worker.h"

#include <utility>

#include "indexing/seeding.h"
#include "store/repo_key.h"

namespace orvane::indexing {

EngineTasks start_engine_tasks(std::shared_ptr<IndexEngine> engine, const config::Settings& snapshot,
                               platform::Executor ex, WatchTiming timing) {
  EngineTasks tasks{std::make_shared<DirtyRepos>()};
  auto seeding = seed_repo_statuses(engine->data_dir, snapshot.repos, snapshot.repo_generations,
                                    engine->db_handles, engine->statuses);
  platform::spawn_detached(ex, std::move(seeding));
  for (const std::string& repo : snapshot.repos) {
    const std::string key = store::normalize_repo_path(repo);
    WatchContext ctx{key, engine->trigger_sender(), tasks.dirty, watch_filter(key, snapshot)};
    auto watching = watch_repo(std::move(ctx), timing);
    platform::spawn_detached(ex, std::move(watching));
  }
  return tasks;
}

}  // namespace orvane::indexing
