// The engine's background tasks at start-up: the status seeding of the configured repositories,
// one watcher task per repository, and the index worker.
//
// The index worker is the one receiver of the trigger channel: each trigger becomes one job, in
// arrival order. A job locks the repository, marks it indexing, refuses a key that is not in its
// settings copy's `repos` ("repository not configured") and a settings copy without embedding keys
// before it opens any database, opens the database (resetting its index directory once when it
// cannot be opened), waits for a running schema migration of it, settles the force flag from
// "needs_rebuild", runs `run_pipeline` and records the outcome in the status table, `index_meta`
// and one final event. After each job, repositories marked dirty by a watcher whose batch found
// the channel full are sent again as plain triggers while there is room.
//
// Thread safety: call once, from a task on the runtime; the tasks run detached beside everything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "indexing/engine.h"
#include "indexing/pipeline/run.h"
#include "indexing/watcher.h"
#include "platform/platform.h"

namespace orvane::indexing {

inline constexpr const char* NO_KEYS_ERROR =
    "no embedding API keys configured \u2014 cannot index without embeddings";
inline constexpr const char* REPO_NOT_CONFIGURED_ERROR = "repository not configured";

struct WorkerOptions {
  RunOptions run;  // handed to every run (test points)
};

// One job for one trigger (exposed for tests; the worker loop calls it).
platform::Task<void> run_index_job(std::shared_ptr<IndexEngine> engine, IndexTrigger trigger,
                                   WorkerOptions options = {});

// The worker loop: ends when every sender of the channel is gone.
platform::Task<void> index_worker(std::shared_ptr<IndexEngine> engine, platform::Receiver<IndexTrigger> rx,
                                  std::shared_ptr<DirtyRepos> dirty, WorkerOptions options = {});

struct EngineTasks {
  // Repositories whose watcher batch found the trigger channel full.
  std::shared_ptr<DirtyRepos> dirty;
};

// One masked text per embedding API key, in order: a key of 32 bytes or more shows its first four
// bytes, "..." and its last four; a shorter key shows "****". A cut that would fall inside a UTF-8
// character moves outwards to the character's boundary.
std::vector<std::string> key_hints(const std::vector<std::string>& keys);

// Starts `seed_repo_statuses` over the snapshot's repositories, then `watch_repo` for each of them,
// then the index worker on the engine's trigger receiver (when it has not been taken yet).
EngineTasks start_engine_tasks(std::shared_ptr<IndexEngine> engine, const config::Settings& snapshot,
                               platform::Executor ex, WatchTiming timing = {});

}  // namespace orvane::indexing
