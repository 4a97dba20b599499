// The degree summary of `calls`: for each name, how many `calls` rows name it as the callee
// (`out_name`) and how many as the caller (`in_name`), kept in the table `call_degree` so that the
// call-graph view reads the most called and the most calling names as the first entries of two
// indexes instead of counting every row.
//
// Records of `call_degree`:
//   key "n" + name -> `callee` and `caller`, each the name's count negated (absent when zero; a
//                     name with neither has no record), so that the index on each field lists the
//                     names by count descending, then by record key, that is by name, ascending;
//   key "s"        -> the stamp: `calls`, how many `calls` rows the summary has counted.
//
// The summary is current while its stamp stands and names as many rows as `calls` holds. Every
// write of `calls` in the store goes through a `CallDegreeUpdate`: begun before the write, it drops
// the stamp of a current summary; told the rows the write adds and removes, it applies their counts
// and stamps the summary again when committed after the write. A write begun while the summary is
// not current leaves it so, and a process stopped between a write and its commit leaves no stamp:
// a summary that is not current is never read, and `rebuild_call_degrees` counts it again from the
// `calls` name indexes (after a bulk load, or in a database written before the summary existed).
//
// All functions block on the database; run them on a blocking pool or in tests. Errors are the
// database's own.
//
// Thread safety: as the database. One writer of `calls` at a time (index runs of a repository are
// serialised), so no other write of `calls` falls between an update's reads and its commit; a
// reader beside a write sees the summary not current and counts the rows itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base.h"
#include "store/engine/database.h"

namespace orvane::store::blocking {

inline constexpr const char* CALL_DEGREE_TABLE = "call_degree";
inline constexpr const char* CALL_DEGREE_CALLEE_INDEX = "idx_call_degree_callee";
inline constexpr const char* CALL_DEGREE_CALLER_INDEX = "idx_call_degree_caller";

struct NameCount {
  std::string name;
  std::int64_t count = 0;
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

// Callee degrees (rows per `out_name`) and caller degrees (rows per `in_name`), each ordered by
// count descending, then by name ascending; a row whose name is absent or not a text is not
// counted for that end.
struct DegreeLists {
  std::vector<NameCount> callee;
  std::vector<NameCount> caller;
  friend bool operator==(const DegreeLists&, const DegreeLists&) = default;
};

// Both lists cut at `limit`, counted from every stored `calls` record in one sequential pass
// that reads only the two name fields of each.
Result<DegreeLists> count_call_degrees(const engine::Database& db, std::size_t limit);

// Whether the summary is current (its stamp stands and names the row count of `calls`).
Result<bool> call_degrees_current(const engine::Database& db);

// Both lists cut at `limit`, read from the summary through one iterator; none when the summary is
// not current before the read or not the same one after it.
Result<std::optional<DegreeLists>> top_call_degrees(const engine::Database& db, std::size_t limit);

// Counts the summary again from the `calls` indexes on `in_name` and `out_name` (which must exist)
// and stamps it; in a database whose migration has not yet named every row (schema version 1), it
// leaves the summary without a stamp.
Status rebuild_call_degrees(engine::Database& db);
// One name's counts in the summary.
struct NameDegrees {
  std::string name;
  std::int64_t callee = 0;  // rows whose `out_name` it is
  std::int64_t caller = 0;  // rows whose `in_name` it is
  friend bool operator==(const NameDegrees&, const NameDegrees&) = default;
};
// The summary's counts, by name ascending, from every stored `calls` record in one sequential
// pass: what `rebuild_call_degrees` reads back from the name indexes, counted instead beside their
// build.
Result<std::vector<NameDegrees>> count_call_degree_records(const engine::Database& db);
// Replaces the summary by `rows` (by name ascending, counted from `calls` as it stands) and stamps
// it; as `rebuild_call_degrees` in a database of schema version 1.
Status write_call_degrees(engine::Database& db, std::span<const NameDegrees> rows);
// `rebuild_call_degrees` unless the summary is current.
Status ensure_call_degrees(engine::Database& db);
// After every `calls` row was deleted: the empty summary, stamped.
Status reset_call_degrees(engine::Database& db);
// Drops the stamp: before a bulk load, which `rebuild_call_degrees` counts whole afterwards.
Status invalidate_call_degrees(engine::Database& db);

// Keeps the summary through one write of `calls` (see the header comment).
class CallDegreeUpdate {
 public:
  // Before the write: drops the stamp when the summary is current, and then keeps it.
  static Result<CallDegreeUpdate> begin(engine::Database& db);

  bool keeps() const { return keeps_; }
  // A row the write adds (`sign` 1) or removes (`sign` -1), by its two names.
  void count(const std::optional<std::string>& in_name, const std::optional<std::string>& out_name,
             int sign);
  // The stored rows whose `field` is one of `values`, as rows the write removes: each row once,
  // however many values (of this call or an earlier one) match it.
  Status count_removed(const engine::Database& db, std::string_view field,
                       std::span<const engine::Value> values);
  // After the write: the changed counts and a new stamp, when the update keeps the summary.
  Status commit(engine::Database& db);

 private:
  CallDegreeUpdate() = default;
  void add(std::string_view name, std::int64_t callee, std::int64_t caller);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  bool keeps_ = false;
  // name -> changes of its callee and caller counts
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>, TextHash, std::equal_to<>> delta_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> removed_;  // record keys counted as removed
};

}  // namespace orvane::store::blocking
