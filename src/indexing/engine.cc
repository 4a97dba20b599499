#include "indexing/engine.h"

#include <limits>

#include "base/log.h"
#include "store/repo_key.h"

namespace orvane::indexing {

EventBus new_event_bus() {
  // The channel is created with a receiver; dropping it leaves only the sender, and listeners
  // subscribe as they come.
  return platform::make_broadcast<IndexEvent>(EVENT_BUS_CAPACITY);
}

std::uint64_t vector_cap_bytes(std::uint64_t cap_mb) {
  constexpr std::uint64_t kLargestMultiplied = (std::uint64_t{1} << 44) - 1;
  if (cap_mb > kLargestMultiplied) return std::numeric_limits<std::uint64_t>::max();
  return cap_mb * 1048576u;
}

IndexEngine::IndexEngine(std::filesystem::path data_dir_in, std::filesystem::path embeddings_dir_in,
                         std::uint64_t cap_bytes, platform::Sender<IndexTrigger> tx,
                         platform::Receiver<IndexTrigger> rx, std::shared_ptr<store::DbHandleMap> dbs_in,
                         std::shared_ptr<SharedSettings> settings_in)
    : data_dir(std::move(data_dir_in)),
      embeddings_dir(std::move(embeddings_dir_in)),
      statuses(std::make_shared<platform::AsyncRwLock<std::map<std::string, RepoStatus>>>()),
      trigger_tx(std::move(tx)),
      vectors(std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, cap_bytes)),
      dbs(std::move(dbs_in)),
      events(new_event_bus()),
      settings(std::move(settings_in)),
      trigger_rx_(std::move(rx)) {}

platform::Task<std::shared_ptr<IndexEngine>> IndexEngine::create(std::filesystem::path data_dir,
                                                                std::filesystem::path embeddings_dir,
                                                                const config::Settings& snapshot,
                                                                std::shared_ptr<store::DbHandleMap> dbs,
                                                                std::shared_ptr<SharedSettings> settings) {
  auto [tx, rx] = platform::make_channel<IndexTrigger>(TRIGGER_CHANNEL_CAPACITY);
  auto engine = std::make_shared<IndexEngine>(std::move(data_dir), std::move(embeddings_dir),
                                              vector_cap_bytes(snapshot.vector_resident_cap_mb), tx, std::move(rx),
                                              std::move(dbs), std::move(settings));
  {
    auto table = co_await engine->statuses->write();
    for (const auto& repo : snapshot.repos) table->emplace(store::normalize_repo_path(repo), RepoStatus{});
  }
  co_return engine;
}

std::optional<platform::Receiver<IndexTrigger>> IndexEngine::take_trigger_receiver() {
  return std::exchange(trigger_rx_, std::nullopt);
}

}  // namespace orvane::indexing
