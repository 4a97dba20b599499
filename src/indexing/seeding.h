// Start-up status seeding: once after start, each configured repository's status learns how many
// files its existing index holds and when it was last indexed, so the status shows the state of
// the indexes on disk before any new run. It never starts a run.
//
// Thread safety: one task, run beside everything else; it holds a repository's lock while it seeds
// that repository, and the status table's write lock only for the update of one entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "indexing/engine.h"
#include "store/store.h"

namespace orvane::indexing {

// For each repository in order, holding the repository's lock (`engine->repo_lock`) and with the
// generation the live settings give under it: opens (or reuses) its database, counts its
// `file_meta` rows and, when there are some, reads "last_indexed_at" (RFC 3339, "Z" or a numeric
// offset; a value that does not parse gives no time). The entry (inserted with the default status
// when missing) is changed only while it is idle with no indexed files: indexed_files := count,
// last_indexed_at := the time. A database that cannot be opened or counted is logged at WARN and
// skipped; a repository without an index directory in that generation is skipped silently. The
// handle is dropped before the lock is released.
platform::Task<void> seed_repo_statuses(std::shared_ptr<IndexEngine> engine, std::vector<std::string> repos);

}  // namespace orvane::indexing
