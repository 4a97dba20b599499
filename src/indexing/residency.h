// Vector shard residency: the engine's entry point for vector search. A search makes sure its
// repository's shard is resident (waiting at most its load limit), searches the resident shards,
// and warms every wanted shard it did not find in the background.
//
// Loads of one repository serialise on its shard lock (separate from the repository's index
// lock), so concurrent searches load a shard once; a load abandoned at its caller's limit installs
// nothing, and a load that began before a fresher shard was written is discarded (the vector
// index's write epochs).
//
// Thread safety: all functions may be called from any task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "indexing/engine.h"

namespace orvane::indexing {

// Returns once the repository's shard is resident or one load attempt has ended; `key` is a
// repository key.
platform::Task<void> ensure_shard_loaded(std::shared_ptr<IndexEngine> engine, std::string key);

// Starts a detached `ensure_shard_loaded` without a time limit.
void warm_repo(std::shared_ptr<IndexEngine> engine, std::string key);

// The best `k` hits, best first. With a repository (a path, normalised here), its shard is loaded
// first when it is not resident, for at most `load_limit`; without, every registered repository is
// wanted and nothing waits. Every wanted repository without a resident shard is warmed. Never fails.
// The scan runs on the blocking pool under the index's read lock (`vector::search_resident_shards`);
// `hooks` is a seam for tests.
platform::Task<std::vector<vector::VectorHit>> search_resident_vectors(
    std::shared_ptr<IndexEngine> engine, std::optional<std::string> repo, std::vector<float> query,
    std::size_t k, std::chrono::milliseconds load_limit, vector::SearchHooks hooks = {});

}  // namespace orvane::indexing
