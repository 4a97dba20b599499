// A shared handle of one open repository database: the only way the rest of the system reaches a
// database, through the store's typed operations (store.h and the headers it includes), which
// take a handle (asynchronous forms) or `*handle` (blocking forms).
//
// The database engine is an incomplete type outside src/store: a handle can be copied, compared,
// tested and handed to the store's operations, nothing more. Clones address the same database,
// which closes (releasing its LOCK file) when the last clone is dropped. Tests that need to inject
// faults or look at raw records use store/testing/db_access.h.
//
// Thread safety: a handle is a value like `std::shared_ptr`; the database behind it may be used
// from any thread at once.
#pragma once

#include <cstddef>
#include <memory>

namespace orvane::store {

namespace engine {
class Database;
}

class DbHandle {
 public:
  DbHandle() = default;
  DbHandle(std::nullptr_t) {}  // NOLINT: an empty handle
  // Takes ownership of an open engine database (store-internal and test code only: nothing else
  // can name the engine).
  explicit DbHandle(std::unique_ptr<engine::Database> db);

  explicit operator bool() const noexcept { return db_ != nullptr; }
  // The database, as the store's blocking operations take it.
  engine::Database& operator*() const noexcept { return *db_; }
  // The database's identity (for comparisons and logs); never dereferenced outside the store.
  const engine::Database* get() const noexcept { return db_.get(); }
  // How many handles share the database.
  long use_count() const noexcept { return db_.use_count(); }
  void reset() noexcept { db_.reset(); }

  friend bool operator==(const DbHandle& a, const DbHandle& b) noexcept { return a.db_ == b.db_; }

 private:
  friend struct DbHandleAccess;
  std::shared_ptr<engine::Database> db_;
};

}  // namespace orvane::store
