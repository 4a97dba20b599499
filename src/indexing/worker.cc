#include "indexing/worker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/base.h"
#include "indexing/seeding.h"
#include "store/store.h"

namespace orvane::indexing {

namespace {
constexpr std::size_t kHintMinLength = 32;
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
constexpr const char* kTarget = "orvaned::indexing";

// A failure before the run: status Error with `text`, one "failed" event, the token cleared, all
// under the status table's write lock.
platform::Task<void> fail_before_run(const std::shared_ptr<IndexEngine>& engine, const std::string& key,
                                     std::string text) {
  auto table = co_await engine->statuses->write();
  RepoStatus& st = (*table)[key];
  st.state = IndexState::Error;
  st.error = text;
  emit_event(engine->event_bus, IndexEvent::Failed{key, text});
  auto clearing = engine->clear_cancel_token(key);
  co_await std::move(clearing);
}

// Runs `task` on `ex` once the caller has moved on. A spawned task runs its first steps on the
// spawning thread, and a watcher's set-up (watching the whole tree) must not hold up the start-up
// sequence or the request that registered the repository.
platform::Task<void> after_a_turn(platform::Executor ex, platform::Task<void> task) {
  co_await platform::asio::post(ex, platform::asio::use_awaitable);
  co_await std::move(task);
}

void spawn_later(platform::Executor ex, platform::Task<void> task) {
  auto later = after_a_turn(ex, std::move(task));
  platform::spawn_detached(ex, std::move(later));
}

// The watcher of one key, with the change filter of `settings` (built here, in the task, since
// it reads the repository's ignore files), kept in `filters` so that a settings change rebuilds it.
platform::Task<void> watch_key(std::shared_ptr<const config::Settings> settings, std::string key,
                               platform::Sender<IndexTrigger> tx, std::shared_ptr<DirtyRepos> dirty,
                               std::shared_ptr<WatchFilters> filters, WatchTiming timing) {
  std::shared_ptr<WatchFilter> filter = filters->add(key, *settings);
  WatchContext ctx{std::move(key), std::move(tx), std::move(dirty), std::move(filter)};
  auto watching = watch_repo(std::move(ctx), timing);
  co_await std::move(watching);
}

// The watcher of a repository registered after start-up, with the settings of that moment.
platform::Task<void> watch_registered(std::shared_ptr<SharedSettings> live, std::string key,
                                      platform::Sender<IndexTrigger> tx, std::shared_ptr<DirtyRepos> dirty,
                                      std::shared_ptr<WatchFilters> filters, WatchTiming timing) {
  auto snapshot = std::make_shared<config::Settings>();
  if (live) {
    auto guard = co_await live->read();
    *snapshot = *guard;
  }
  auto watching = watch_key(std::move(snapshot), std::move(key), std::move(tx), std::move(dirty),
                            std::move(filters), timing);
  co_await std::move(watching);
}
}  // namespace

platform::Task<void> run_index_job(std::shared_ptr<IndexEngine> engine, IndexTrigger trigger,
                                   WorkerOptions options) {
  // 2. Key, force flag, start instant.
  const std::string key = trigger.repo;
  bool force = trigger.force_rebuild;
  const auto started = std::chrono::steady_clock::now();
  if (!can_name_repo(key)) {
    log::error(kTarget, "indexing refused", {{"repo", key}, {"error", "the key names no directory"}});
    co_return;
  }

  // 3. The repository's lock, held for the whole job.
  auto mutex = co_await engine->repo_lock(key);
  auto held = co_await mutex->lock();

  // 1. The settings copy, taken with the lock held: an index removal that held the lock meanwhile
  // may have taken the repository out of `repos` or moved it to a new generation, and whether it
  // is configured and which generation it has are decided from the settings of now.
  config::Settings settings;
  {
    auto guard = co_await engine->settings->read();
    settings = *guard;
  }

  // 4. A fresh cancel token.
  platform::CancellationToken token;
  {
    auto setting = engine->set_cancel_token(key, token);
    co_await std::move(setting);
  }

  // 5. Indexing, counters 0, error cleared.
  {
    auto table = co_await engine->statuses->write();
    RepoStatus& st = (*table)[key];
    st.state = IndexState::Indexing;
    ++st.run;
    st.indexed_files = 0;
    st.total_files = 0;
    st.error.reset();
  }

  // Only configured repositories are indexed: a trigger must not make the service walk and upload
  // an arbitrary directory.
  const bool configured = std::ranges::any_of(
      settings.repos, [&](const std::string& r) { return repo_key::normalize_repo_path(r) == key; });
  if (!configured) {
    log::error(kTarget, "indexing refused", {{"repo", key}, {"error", REPO_NOT_CONFIGURED_ERROR}});
    auto failing = fail_before_run(engine, key, REPO_NOT_CONFIGURED_ERROR);
    co_await std::move(failing);
    co_return;
  }

  // 6. No keys.
  if (settings.embedding.api_keys.empty()) {
    log::error(kTarget, NO_KEYS_ERROR, {{"repo", key}});
    auto failing = fail_before_run(engine, key, NO_KEYS_ERROR);
    co_await std::move(failing);
    co_return;
  }

  // 7. The client.
  auto client = embedding::VoyageClient::create(settings.embedding.model, settings.embedding.api_keys,
                                                settings.embedding.voyage_base_url);
  if (!client) {
    log::error(kTarget, "failed to create voyage client", {{"repo", key}, {"error", client.error().text()}});
    auto failing = fail_before_run(engine, key, client.error().text());
    co_await std::move(failing);
    co_return;
  }
  auto shared_client = std::make_shared<const embedding::VoyageClient>(*client);

  // 8-10. Progress handle, generation, database.
  ProgressHandle progress = engine->progress_handle(key);
  const std::uint32_t generation = settings.repo_generation(key);
  auto opening = store::open_db_with_reset(engine->db_handles, engine->data_dir, key, generation);
  auto opened = co_await std::move(opening);
  if (!opened) {
    log::error(kTarget, "failed to open repo DB", {{"repo", key}, {"error", opened.error().text()}});
    auto failing = fail_before_run(engine, key, opened.error().text());
    co_await std::move(failing);
    co_return;
  }
  if (opened->reset) {
    log::warn(kTarget, "index directory failed to open and was reset; rebuilding from scratch",
              {{"repo", key}});
  }
  store::DbHandle db = opened->db;

  // A schema migration of this database runs to its end before its flags are read.
  {
    auto waiting = store::wait_schema_migration(key);
    co_await std::move(waiting);
  }

  // 11-13. Ignored paths, key hints, the force flag.
  std::vector<std::string> ignored;
  {
    auto reading = store::get_ignored_paths(db);
    auto paths = co_await std::move(reading);
    if (paths) ignored = std::move(*paths);
  }
  std::vector<std::string> hints = key_hints(settings.embedding.api_keys);
  if (!force) {
    auto reading = store::get_index_meta(db, "needs_rebuild");
    auto flag = co_await std::move(reading);
    if (flag && *flag && **flag == "1") {
      log::info(kTarget, "needs_rebuild flag set \u2014 forcing full rebuild", {{"repo", key}});
      force = true;
    }
  }

  // 14-16. The pipeline.
  const std::size_t concurrency =
      std::max<std::size_t>(1, settings.embedding.api_keys.size()) * settings.embedding.embed_concurrency;
  std::shared_ptr<const embedding::EmbeddingCache> cache;
  if (auto c = embedding::EmbeddingCache::open(engine->embeddings_dir, shared_client->model())) {
    cache = std::make_shared<const embedding::EmbeddingCache>(std::move(*c));
  }
  IndexPipeline pipeline = IndexPipeline::make(key, shared_client, concurrency, cache)
                               .with_custom_extensions(settings.custom_extensions)
                               .with_ignore_filenames(settings.index_ignore_filenames)
                               .with_ignored_paths(ignored);

  // 17. The run.
  auto running = run_pipeline(std::move(pipeline), db, std::move(trigger.changes), force, Progress(progress),
                              Events(engine->event_bus), engine->vector_index, token, hints, options.run);
  auto outcome = co_await std::move(running);

  // 18. Bookkeeping.
  if (outcome) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    log::info(kTarget, "indexing complete", {{"repo", key}, {"indexed", outcome->indexed_files}});
    auto table = co_await engine->statuses->write();
    const time::UtcTime now = time::utc_now();
    RepoStatus& st = (*table)[key];
    st.state = IndexState::Idle;
    st.indexed_files = outcome->indexed_files;
    st.total_files = outcome->total_files;
    st.last_indexed_at = now;
    st.error.reset();
    {
      auto writing = store::set_index_meta(db, "last_indexed_at",
                                           time::format_rfc3339(now, time::UtcSuffix::kNumericOffset));
      (void)co_await std::move(writing);
    }
    if (force) {
      auto deleting = store::delete_index_meta(db, "needs_rebuild");
      (void)co_await std::move(deleting);
    }
    emit_event(engine->event_bus,
               IndexEvent::Completed{key, outcome->indexed_files, outcome->total_files, elapsed_ms});
  } else if (auto pe = pipeline_error_of(outcome.error()); pe && pe->kind == PipelineErrorKind::Cancelled) {
    log::info(kTarget, "indexing cancelled by user", {{"repo", key}});
    auto table = co_await engine->statuses->write();
    RepoStatus& st = (*table)[key];
    st.state = IndexState::Idle;
    st.error.reset();
    emit_event(engine->event_bus, IndexEvent::Cancelled{key});
  } else {
    const std::string chain = outcome.error().full();
    log::error(kTarget, "indexing failed", {{"repo", key}, {"error", chain}});
    {
      auto writing = store::set_index_meta(db, "needs_rebuild", "1");
      (void)co_await std::move(writing);
    }
    auto table = co_await engine->statuses->write();
    RepoStatus& st = (*table)[key];
    st.state = IndexState::Error;
    st.error = chain;
    emit_event(engine->event_bus, IndexEvent::Failed{key, chain});
  }

  // 19. The token goes; the lock is released when `held` goes.
  auto clearing = engine->clear_cancel_token(key);
  co_await std::move(clearing);
}

platform::Task<void> index_worker(std::shared_ptr<IndexEngine> engine, platform::Receiver<IndexTrigger> rx,
                                  std::shared_ptr<DirtyRepos> dirty, WorkerOptions options) {
  while (true) {
    auto receiving = rx.recv();
    std::optional<IndexTrigger> trigger = co_await std::move(receiving);
    if (!trigger) co_return;
    auto job = run_index_job(engine, std::move(*trigger), options);
    co_await std::move(job);
    // The job freed a slot: repositories whose watcher batch found the channel full walk now.
    if (dirty) {
      platform::Sender<IndexTrigger> tx = engine->trigger_sender();
      dirty->requeue(tx);
    }
  }
}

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
  auto seeding = seed_repo_statuses(engine, snapshot.repos);
  spawn_later(ex, std::move(seeding));
  auto shared_snapshot = std::make_shared<const config::Settings>(snapshot);
  auto filters = std::make_shared<WatchFilters>();
  for (const std::string& repo : snapshot.repos) {
    if (!can_name_repo(repo_key::normalize_repo_path(repo))) continue;  // names no directory to watch
    auto watching = watch_key(shared_snapshot, repo_key::normalize_repo_path(repo), engine->trigger_sender(),
                              tasks.dirty, filters, timing);
    spawn_later(ex, std::move(watching));
  }
  // Repositories registered later get their watcher when they are registered.
  engine->set_watch_starter([settings = engine->settings, tx = engine->trigger_sender(), dirty = tasks.dirty,
                             filters, ex, timing](const std::string& key) {
    auto watching = watch_registered(settings, key, tx, dirty, filters, timing);
    spawn_later(ex, std::move(watching));
  });
  engine->set_watch_refilter([filters](const config::Settings& settings) { filters->refresh(settings); });
  if (auto rx = engine->take_trigger_receiver()) {
    auto working = index_worker(engine, std::move(*rx), tasks.dirty);
    platform::spawn_detached(ex, std::move(working));
  }
  return tasks;
}

}  // namespace orvane::indexing
