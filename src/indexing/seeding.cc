#include "indexing/seeding.h"

#include <utility>

#include "base/base.h"
#include "store/store.h"

namespace orvane::indexing {

namespace {
constexpr const char* kTarget = "orvaned::indexing";

// One repository's seed; the caller holds its lock. The database handle is dropped when this
// returns, before the lock is released.
platform::Task<void> seed_one(std::shared_ptr<IndexEngine> engine, std::string key,
                              std::uint32_t generation) {
  // A repository that was never indexed has no index to seed from: opening would only create an
  // empty database for it.
  auto probe = [dir = store::index_generation_dir(engine->data_dir, key, generation)] {
    std::error_code ec;
    return std::filesystem::exists(dir, ec) || ec;
  };
  auto probing = platform::spawn_blocking(std::move(probe));
  if (!co_await std::move(probing)) co_return;
  auto opening = store::get_or_open_db(engine->db_handles, engine->data_dir, key, generation);
  auto opened = co_await std::move(opening);
  if (!opened) {
    log::warn(kTarget, "failed to open DB for status seed; skipping repo",
              {{"repo", key}, {"error", opened.error().full()}});
    co_return;
  }
  store::DbHandle db = std::move(*opened);
  auto counting = store::count_indexed_files(db, key);
  auto counted = co_await std::move(counting);
  if (!counted) {
    log::warn(kTarget, "failed to count indexed files for status seed; skipping repo",
              {{"repo", key}, {"error", counted.error().full()}});
    co_return;
  }
  const auto count = static_cast<std::uint64_t>(*counted);
  if (count == 0) co_return;
  std::optional<time::UtcTime> last;
  auto reading = store::get_index_meta(db, store::META_LAST_INDEXED_AT);
  auto stored = co_await std::move(reading);
  if (stored && stored->has_value()) {
    if (auto t = time::parse_rfc3339(**stored)) last = *t;
  }
  auto table = co_await engine->statuses->write();
  RepoStatus& status = (*table)[key];
  if (status.state == IndexState::Idle && status.indexed_files == 0) {
    status.indexed_files = count;
    status.last_indexed_at = last;
  }
}
}  // namespace

platform::Task<void> seed_repo_statuses(std::shared_ptr<IndexEngine> engine, std::vector<std::string> repos) {
  for (const std::string& repo : repos) {
    const std::string key = repo_key::normalize_repo_path(repo);
    // The repository's lock, for the whole of its seed: an index removal holds it while it drops
    // the registry's handle and moves the repository to a new generation, so the seed neither opens
    // (and holds) the directory that a removal is deleting nor writes its count over the status
    // that the removal reset. The generation is the live one under the lock, not the start-up one.
    auto locking = engine->repo_lock(key);
    IndexEngine::RepoMutex mutex = co_await std::move(locking);
    auto held = co_await mutex->lock();
    std::uint32_t generation = 0;
    {
      auto live = co_await engine->settings->read();
      generation = live->repo_generation(key);
    }
    auto seeding = seed_one(engine, key, generation);
    co_await std::move(seeding);
  }
}

}  // namespace orvane::indexing
