// The engine's background tasks at start-up: the status seeding of the configured repositories and
// one watcher task per repository.
//
// Thread safety: call once, from a task on the runtime; the tasks run detached beside everything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "indexing/engine.h"
#include "indexing/watcher.h"
#include "platform/runtime.h"

namespace orvane::indexing {

struct EngineTasks {
  // Repositories whose watcher batch found the trigger channel full.
  std::shared_ptr<DirtyRepos> dirty;
};

// One masked text per embedding API key, in order: a key of 32 bytes or more shows its first four
// bytes, "..." and its last four; a shorter key shows "****". A cut that would fall inside a UTF-8
// character moves outwards to the character's boundary.
std::vector<std::string> key_hints(const std::vector<std::string>& keys);

// Starts `seed_repo_statuses` over the snapshot's repositories, then `watch_repo` for each of them.
EngineTasks start_engine_tasks(std::shared_ptr<IndexEngine> engine, const config::Settings& snapshot,
                               platform::Executor ex, WatchTiming timing = {});

}  // namespace orvane::indexing
