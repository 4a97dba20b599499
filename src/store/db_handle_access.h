// Internal to src/store (and its test helpers): the engine behind a handle, shared or watched.
#pragma once

#include <memory>

#include "store/db_handle.h"
#include "store/engine/database.h"

namespace orvane::store {

struct DbHandleAccess {
  static const std::shared_ptr<engine::Database>& shared(const DbHandle& h) { return h.db_; }
  static std::weak_ptr<engine::Database> weak(const DbHandle& h) { return h.db_; }
  // A handle that shares ownership of `db` in whatever way `db` does (an aliasing pointer, for
  // one whose last copy must be seen to go).
  static DbHandle from_shared(std::shared_ptr<engine::Database> db) {
    DbHandle h;
    h.db_ = std::move(db);
    return h;
  }
};

}  // namespace orvane::store
