// Schema migrations: the chain v1→v2→v3→v4→v5 that brings a repository database to
// DB_SCHEMA_VERSION, run as a background task after a fresh open, and the registry of running
// migrations (`MIGRATION_TASKS`) through which an index reset stops one.
//
// Each step writes its version only when its work is complete; the long steps walk their table in
// keyset pages of MIGRATION_PAGE_SIZE rows and persist a resume cursor after every page, so an
// interrupted run continues after its last completed page. A row update is one locked
// read-modify-write: it never creates a row and applies only if the row still holds what the page
// read, so a concurrent index write always wins.
//
// Thread safety: every function may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db.h"

namespace orvane::store {

inline constexpr std::size_t MIGRATION_PAGE_SIZE = 512;

// Test hooks of the chain.
struct MigrationHooks {
  // Called after a backfill page's cursor has been persisted; returning false stops the chain at
  // that page boundary (as an abort there would), failing the step with a cancelled error.
  std::function<bool(std::string_view cursor_key)> after_page;
  // Called (on a blocking thread, in the job that then updates the page's rows) between reading a
  // page and updating its rows: a test writes here what a concurrent index run would.
  std::function<void(std::string_view cursor_key)> before_page_work;
};

// Runs the steps whose target is above `stored_version`, in order; the first failure is returned
// under its step label ("v1→v2", "v2→v3", "v3→v4", "v4→v5").
platform::Task<Status> migrate_db_schema(DbHandle db, std::uint32_t stored_version, MigrationHooks hooks);
platform::Task<Status> migrate_db_schema(DbHandle db, std::uint32_t stored_version);

// Starts the chain as a detached task when `stored_version` is below DB_SCHEMA_VERSION and
// registers it under `key`; a task already registered under `key` is aborted and replaced.
// Returns at once; does nothing for a current version.
void spawn_schema_migration(SharedDbHandleMap handles, std::string key, std::uint32_t stored_version);

// Stops the key's running migration, if any: removes its registry entry, aborts it and waits until
// it has ended and every blocking job it started has let go of the database (it then no longer
// holds the database open).
platform::Task<void> stop_schema_migration(std::string key);

// Waits until the key's registered migration, if any, has ended; stops nothing.
platform::Task<void> wait_schema_migration(std::string key);

// Whether a migration is registered under `key` (tests and diagnostics).
bool migration_registered(const std::string& key);
// Migration tasks of `key` spawned and not yet ended, registered or not (tests and diagnostics).
std::size_t live_migration_tasks(const std::string& key);
// Test hook: called by `spawn_schema_migration` between registering a task and spawning it.
void set_migration_registered_hook(std::function<void(const std::string& key)> hook);
// Test hook: the hooks of the chain that spawned tasks run (none by default).
void set_migration_task_hooks(MigrationHooks hooks);

}  // namespace orvane::store
