#include "indexing/seeding.h"

#include <utility>

#include "base/base.h"
#include "store/store.h"

namespace orvane::indexing {

namespace {
constexpr const char* kTarget = "orvaned::indexing";
}

platform::Task<void> seed_repo_statuses(std::filesystem::path data_dir, std::vector<std::string> repos,
                                        std::unordered_map<std::string, std::uint32_t> generations,
                                        store::SharedDbHandleMap db_handles,
                                        std::shared_ptr<StatusTable> statuses) {
  for (const std::string& repo : repos) {
    const std::string key = repo_key::normalize_repo_path(repo);
    const auto gen_it = generations.find(key);
    const std::uint32_t generation = gen_it == generations.end() ? 0 : gen_it->second;
    // A repository that was never indexed has no index to seed from: opening would only create an
    // empty database for it.
    auto probe = [dir = store::index_generation_dir(data_dir, key, generation)] {
      std::error_code ec;
      return std::filesystem::exists(dir, ec) || ec;
    };
    auto probing = platform::spawn_blocking(std::move(probe));
    if (!co_await std::move(probing)) continue;
    auto opening = store::get_or_open_db(db_handles, data_dir, key, generation);
    auto opened = co_await std::move(opening);
    if (!opened) {
      log::warn(kTarget, "failed to open DB for status seed; skipping repo",
                {{"repo", key}, {"error", opened.error().full()}});
      continue;
    }
    store::DbHandle db = std::move(*opened);
    auto counting = store::count_indexed_files(db, key);
    auto counted = co_await std::move(counting);
    if (!counted) {
      log::warn(kTarget, "failed to count indexed files for status seed; skipping repo",
                {{"repo", key}, {"error", counted.error().full()}});
      continue;
    }
    const auto count = static_cast<std::uint64_t>(*counted);
    if (count == 0) continue;
    std::optional<time::UtcTime> last;
    auto reading = store::get_index_meta(db, store::META_LAST_INDEXED_AT);
    auto stored = co_await std::move(reading);
    if (stored && stored->has_value()) {
      if (auto t = time::parse_rfc3339(**stored)) last = *t;
    }
    auto table = co_await statuses->write();
    RepoStatus& status = (*table)[key];
    if (status.state == IndexState::Idle && status.indexed_files == 0) {
      status.indexed_files = count;
      status.last_indexed_at = last;
    }
  }
}

}  // namespace orvane::indexing
