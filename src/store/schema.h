// The repository database schema: ten tables and eighteen secondary indexes, applied whole on
// every open. Re-applying it changes nothing on a current database; on a database written by an
// older version it turns `symbol` schemaless, keeps an older schemaful `chunk` table as it is
// (the v2→v3 migration flips it), replaces every field definition and re-creates missing indexes.
//
// Thread safety: the statement lists are immutable; `apply_schema` may run on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/base.h"
#include "store/db_handle.h"
#include "store/engine/catalogue.h"

namespace orvane::store {

// The schema version this build writes and reads; only the migrations store it.
inline constexpr std::uint32_t DB_SCHEMA_VERSION = 5;
// Every repository database is used under this namespace; its database is named by
// `sanitize_repo_name` of the repository key.
inline constexpr const char* DB_NAMESPACE = "orvane";

// The 63 schema statements, in order.
extern const std::vector<engine::ddl::Statement> SCHEMA_DDL;

// The v2→v3 request: `chunk` redefined schemaless and its six field definitions removed (plain
// removals, which fail harmlessly once a field is gone).
extern const std::vector<engine::ddl::Statement> CHUNK_SCHEMALESS_FLIP;
// The v3→v4 request: `symbol` redefined schemaless and its seven field definitions removed when
// present.
extern const std::vector<engine::ddl::Statement> SYMBOL_SCHEMALESS_FLIP;

// Applies SCHEMA_DDL statement by statement. Errors: "apply schema DDL" when no statement can run,
// "schema DDL contained errors" around the first failing statement's error.
Status apply_schema(engine::Database& db);

}  // namespace orvane::store
