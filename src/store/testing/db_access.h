// Test-only: what tests of other folders need of a database beyond the store's operations. The
// engine itself (records, scans, counts) is reachable through `*handle` once this header is
// included; fault injection and the engine's own open are named here.
//
// Thread safety: as the engine's members.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "store/db_handle.h"
#include "store/db_handle_access.h"
#include "store/testing/engine.h"

namespace orvane::store::testing {

// While set, every write of the handle's database fails with this I/O error text.
inline void inject_write_failure(const DbHandle& db, std::optional<std::string> message) {
  (*db).inject_write_failure(std::move(message));
}

// A handle of a bare engine database in `dir` (no namespace selected, no schema applied).
inline Result<DbHandle> open_bare_db(const std::filesystem::path& dir) {
  auto db = engine::Database::open(dir);
  if (!db) return std::unexpected(db.error());
  return DbHandle(std::move(*db));
}

// Watches the handle's database without keeping it open.
inline std::weak_ptr<engine::Database> watch(const DbHandle& db) { return DbHandleAccess::weak(db); }

}  // namespace orvane::store::testing
