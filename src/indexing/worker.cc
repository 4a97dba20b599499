#include "indexing/worker.h"

#include <utility>

#include "indexing/seeding.h"
#include "store/repo_key.h"

namespace orvane::indexing {

namespace {
constexpr std::size_t kHintMinLength = 32;
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::vector<std::string> key_hints(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    if (key.size() < kHintMinLength) {
      out.emplace_back("****");
      continue;
    }
    std::size_t head = 4;
    while (head < key.size() && continuation(key[head])) ++head;
    std::size_t tail = key.size() - 4;
    while (tail > head && continuation(key[tail])) --tail;
    out.push_back(key.substr(0, head) + "..." + key.substr(tail));
  }
  return out;
}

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
