// Test-only: builds repository databases in the states that older versions of the system left
// behind, so that schema re-application and the migrations can be tested on real data.
//
//   v1: schemaful `symbol` (seven typed fields, `parent` a record link) and `chunk` (six typed
//       fields, `embedding` array<float>); `calls` relations without names; `file_meta` without
//       `chunker_version`; no stored version.
//   v2: as v1 with the version stored; v3: `chunk` schemaless, version "3".
//   v4: `symbol` and `chunk` schemaless, embeddings still arrays, version "4".
//
// Thread safety: plain functions over one database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"
#include "store/engine/database.h"

namespace orvane::store::testing {

// Defines the tables of a database of `version` (1 to 4); stores the version for 2 and above.
Status define_legacy_schema(engine::Database& db, std::uint32_t version);

// Writers that bypass nothing: each goes through the catalogue of the legacy state.
Status write_symbol(engine::Database& db, const std::string& fqn, const std::string& name,
                    const std::string& file);
// A `calls` relation without `in_name`/`out_name`; returns its record id text.
Result<std::string> write_legacy_call(engine::Database& db, const std::string& from_fqn,
                                      const std::string& to_fqn, std::int64_t line);
// A chunk whose embedding is an array of numbers (the form before schema version 5).
Status write_array_chunk(engine::Database& db, const std::string& key, const std::string& file,
                         std::int64_t line_start, std::int64_t line_end,
                         const std::vector<float>& embedding);
// A `file_meta` row without `chunker_version`.
Status write_legacy_file_meta(engine::Database& db, const std::string& path,
                              const std::string& repo, std::int64_t chunk_count);

}  // namespace orvane::store::testing
