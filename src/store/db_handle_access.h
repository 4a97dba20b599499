// Internal to src/store (and its test helpers): the engine behind a handle, shared or watched.
#pragma once

#include <memory>

#include "store/db_handle.h"
#include "store/engine/database.h"

namespace orvane::store {

struct DbHandleAccess {
  static const std::shared_ptr<engine::Database>& shared(const DbHandle& h) { return h.db_; }
  static std::weak_ptr<engine::Database> weak(const DbHandle& h) { return h.db_; }
};

}  // namespace orvane::store
