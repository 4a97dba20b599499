// Start-up status seeding: once after start, each configured repository's status learns how many
// files its existing index holds and when it was last indexed, so the status shows the state of
// the indexes on disk before any new run. It never starts a run.
//
// Thread safety: one task, run beside everything else; it holds the status table's write lock only
// for the update of one entry.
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

// For each repository in order: opens (or reuses) its database of its generation, counts its
// `file_meta` rows and, when there are some, reads "last_indexed_at" (RFC 3339, "Z" or a numeric
// offset; a value that does not parse gives no time). The entry (inserted with the default status
// when missing) is changed only while it is idle with no indexed files: indexed_files := count,
// last_indexed_at := the time. A database that cannot be opened or counted is logged at WARN and
// skipped.
platform::Task<void> seed_repo_statuses(std::filesystem::path data_dir, std::vector<std::string> repos,
                                        std::unordered_map<std::string, std::uint32_t> generations,
                                        store::SharedDbHandleMap db_handles,
                                        std::shared_ptr<StatusTable> statuses);

}  // namespace orvane::indexing
