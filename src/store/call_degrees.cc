/*
 * Counts, stores and reads back how many `calls` rows name each callee and each caller. Readers go
 * through `current_stamp` and return nothing when it finds no match, so that their caller counts
 * the rows instead. A full count drops the stamp, gathers the names and ends in `write_summary`; a
 * single write instead runs `begin`, then `count` or `count_removed`, then `commit`. The state
 * these paths share is the stamp record in the table itself. It is written last, so an early
 * return on an error leaves a summary that readers pass over.
 */
#include "store/call_degrees.h"

#include <algorithm>
#include <map>

#include "store/engine/value.h"
#include "store/metadata.h"

namespace orvane::store::blocking {

namespace {

using engine::Object;
using engine::Record;
using engine::RecordId;
using engine::Value;

// The stamp and the names share one table and are told apart by the first byte of the key: a
// function called `s` is stored under `ns`, so it cannot collide with the stamp.
constexpr std::string_view kStampKey = "s";
constexpr char kNamePrefix = 'n';
// The most records handed to the database in one insert or put: 10000 rows go in as 4096, 4096 and
// 1808.
constexpr std::size_t kWriteBatch = 4096;

// Together with `std::equal_to<>` this lets `find` take a `string_view` without building a string.
// It works because the standard gives a string and a view of the same text equal hashes.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameCounts = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

// Copies the name only the first time it is seen; a repeated name costs one lookup and no
// allocation.
void count_name(NameCounts& counts, std::string_view name) {
  if (auto it = counts.find(name); it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(name), 1);
  }
}

// At most `limit` names, most frequent first, equal counts by name ascending.
std::vector<NameCount> ranked(NameCounts counts, std::size_t limit) {
  // Names are unique here, being map keys, so the comparison leaves no two entries equal and the
  // result doesn't depend on the hash order. With b:2, a:2, c:5 and a limit of 2 the result is c,
  // a.
  std::vector<NameCount> out;
  out.reserve(counts.size());
  for (auto& [name, n] : counts) out.push_back(NameCount{name, n});
  std::sort(out.begin(), out.end(), [](const NameCount& a, const NameCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  // The size is tested first because `resize` would otherwise pad a short list with empty names up
  // to the limit.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The table counts as present only with both indexes. Without them `current_stamp` reports no
// stamp, `require_summary` fails, and resetting or invalidating succeeds without doing anything.
bool has_summary(const engine::Database& db) {
  const auto* t = db.catalogue()->table(CALL_DEGREE_TABLE);
  return t != nullptr && t->index(CALL_DEGREE_CALLEE_INDEX) != nullptr &&
         t->index(CALL_DEGREE_CALLER_INDEX) != nullptr;
}

// `foo` becomes `nfoo` and the empty name becomes `n`, which is still a valid key. `top_of` undoes
// this by cutting the first byte.
std::string name_key(std::string_view name) {
  std::string k(1, kNamePrefix);
  k.append(name);
  return k;
}

// The stamp's row count; none when there is no stamp.
Result<std::optional<std::int64_t>> read_stamp(const engine::Database& db) {
  std::string bytes;
  auto found = db.get_raw(RecordId{CALL_DEGREE_TABLE, std::string(kStampKey)}, bytes);
  if (!found) return std::unexpected(found.error());
  // The outer result carries a database failure, the inner optional a missing stamp; callers have
  // to test both.
  if (!*found) return std::optional<std::int64_t>();
  engine::FieldReader fields(bytes);
  std::string_view key, value;
  while (fields.next(key, value)) {
    std::int64_t n = 0;
    if (key == "calls" && engine::read_int(value, n)) return std::optional<std::int64_t>(n);
  }
  return std::optional<std::int64_t>();  // a stamp without a count stamps nothing
}

// The stamp when it names the row count of `calls` now.
Result<std::optional<std::int64_t>> current_stamp(const engine::Database& db) {
  // The comparison sees only the number of rows. A write that replaces one row by another leaves
  // that number alone, so it has to go through `CallDegreeUpdate` for the summary to follow it.
  if (!has_summary(db)) return std::optional<std::int64_t>();
  auto stamp = read_stamp(db);
  // Returns for a failure as well as for a missing stamp, so the double dereference below has a
  // value to read.
  if (!stamp || !*stamp) return stamp;
  auto rows = db.count("calls");
  if (!rows) return std::unexpected(rows.error());
  if (static_cast<std::uint64_t>(**stamp) != *rows) return std::optional<std::int64_t>();
  return stamp;
}

Status drop_stamp(engine::Database& db) {
  // Only a failure of the removal matters; whether a stamp was there is ignored, since a rebuild
  // also starts from tables that have none.
  auto gone = db.remove(RecordId{CALL_DEGREE_TABLE, std::string(kStampKey)});
  if (!gone) return std::unexpected(gone.error());
  return ok();
}

// Takes the number from `calls` at the moment of the call, so it must run after both the rows and
// their counts are written.
Status write_stamp(engine::Database& db) {
  auto rows = db.count("calls");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Record> stamp;
  stamp.push_back(Record{RecordId{CALL_DEGREE_TABLE, std::string(kStampKey)},
                         Object{{"calls", Value(static_cast<std::int64_t>(*rows))}}});
  return db.put(CALL_DEGREE_TABLE, std::move(stamp));
}

// A zero is left out rather than stored, because `top_of` and `commit` both report a stored value
// of zero or more as corrupt. Counts 3 and 0 give just `callee` = -3.
Object degree_fields(std::int64_t callee, std::int64_t caller) {
  Object o;
  if (callee > 0) o.emplace_back("callee", Value(-callee));
  if (caller > 0) o.emplace_back("caller", Value(-caller));
  return o;
}

// The first `limit` entries of one of the summary's indexes, through `cursor`.
Result<std::vector<NameCount>> top_of(const engine::Database& db, engine::Database::IndexCursor& cursor,
                                      const char* index, std::size_t limit) {
  std::vector<NameCount> out;
  // The scan below adds an entry before it tests the size, so a limit of zero would otherwise
  // return one name.
  if (limit == 0) return out;
  bool bad = false;
  auto st = db.scan_index(cursor, CALL_DEGREE_TABLE, index, {},
                          [&](std::string_view rest, std::string_view key) {
                            std::string_view first;
                            std::int64_t negated = 0;
                            // A valid entry holds a negative integer and a key that begins with
                            // the name prefix. The stamp has neither degree field, so it is not
                            // expected among these entries.
                            if (!engine::next_index_value(rest, first) || !engine::index_int(first, negated) ||
                                negated >= 0 || key.empty() || key.front() != kNamePrefix) {
                              bad = true;
                              return false;
                            }
                            out.push_back(NameCount{std::string(key.substr(1)), -negated});
                            // Index order is ascending, so stored values -7, -7, -2 come out as
                            // counts 7, 7, 2, and the scan stops as soon as the list is full.
                            return out.size() < limit;
                          });
  if (!st) return std::unexpected(st.error());
  // The callback can only stop the scan, not fail it, so a malformed entry is carried out in the
  // flag and turned into an error here.
  if (bad) return std::unexpected(Error("malformed call degree entry", ErrorKind::kCorrupt));
  return out;
}

// Rows per name of one `calls` name index, one run of entries per name.
Status count_index(const engine::Database& db, engine::Database::IndexCursor& cursor, const char* index,
                   const std::function<void(std::string_view name, std::int64_t n)>& found) {
  // Equal values lie next to each other in the index, so one run in memory is enough. It is
  // compared in encoded form and decoded once when it ends: entries a, a, b report (a, 2) when b
  // arrives and (b, 1) from the last flush.
  std::string run;  // the encoded value of the current run
  std::int64_t n = 0;
  bool bad = false;
  auto flush = [&] {
    // Before the first entry there is no run, and nothing is reported for it.
    if (n == 0) return;
    std::string name;
    // Only texts are counted, as a count of the records counts them.
    if (engine::index_text(run, name)) found(name, n);
    n = 0;
  };
  auto st = db.scan_index(cursor, "calls", index, {}, [&](std::string_view rest, std::string_view) {
    std::string_view value;
    if (!engine::next_index_value(rest, value)) {
      bad = true;
      return false;
    }
    if (n > 0 && value == run) {
      ++n;
      return true;
    }
    // The finished run has to be reported before `run` is overwritten, because `flush` decodes the
    // name from it.
    flush();
    run.assign(value);
    n = 1;
    return true;
  });
  if (!st) return st;
  if (bad) return std::unexpected(Error("malformed calls index entry", ErrorKind::kCorrupt));
  // The last run has no following entry to end it. On an error it is not reported, though earlier
  // runs already were, so callers must discard what they gathered.
  flush();
  return ok();
}

// Both names of every stored `calls` record, in one sequential pass that reads only those two
// fields: `callee` for each `out_name`, `caller` for each `in_name` that is a text.
template <class Callee, class Caller>
Status scan_call_names(const engine::Database& db, engine::CacheFill fill, Callee&& callee, Caller&& caller) {
  std::optional<Error> bad;
  auto st = db.scan_raw("calls", [&](std::string_view, std::string_view bytes) {
    engine::FieldReader fields(bytes);
    std::string_view key, value, text;
    while (fields.next(key, value)) {
      if (key == "out_name" && engine::read_text_view(value, text)) callee(text);
      if (key == "in_name" && engine::read_text_view(value, text)) caller(text);
    }
    // A damaged record is decoded once more in full just to obtain a more exact error; the general
    // message stands in when that decoding succeeds. Names read before the damage have already
    // reached the callbacks, so counts from a failed scan are incomplete.
    if (!fields.failed()) return true;
    auto decoded = engine::decode_value(bytes);
    bad = decoded ? Error("malformed stored record") : decoded.error();
    return false;
  }, fill);
  if (!st) return st;
  if (bad) return std::unexpected(*bad);
  return ok();
}

}  // namespace

// Neither reads nor changes the summary, so it also works while that is not current. The limit
// only cuts the final lists: every distinct name is held in memory during the scan.
Result<DegreeLists> count_call_degrees(const engine::Database& db, std::size_t limit) {
  NameCounts callee, caller;
  auto st = scan_call_names(
      db, engine::CacheFill::kFill, [&](std::string_view name) { count_name(callee, name); },
      [&](std::string_view name) { count_name(caller, name); });
  if (!st) return std::unexpected(st.error());
  return DegreeLists{ranked(std::move(callee), limit), ranked(std::move(caller), limit)};
}

Result<bool> call_degrees_current(const engine::Database& db) {
  auto stamp = current_stamp(db);
  if (!stamp) return std::unexpected(stamp.error());
  return stamp->has_value();
}

Result<std::optional<DegreeLists>> top_call_degrees(const engine::Database& db, std::size_t limit) {
  auto before = current_stamp(db);
  if (!before) return std::unexpected(before.error());
  // None is not an error: it tells the caller to count the rows itself.
  if (!*before) return std::optional<DegreeLists>();
  auto cursor = db.index_cursor();
  DegreeLists lists;
  auto callee = top_of(db, cursor, CALL_DEGREE_CALLEE_INDEX, limit);
  if (!callee) return std::unexpected(callee.error());
  auto caller = top_of(db, cursor, CALL_DEGREE_CALLER_INDEX, limit);
  if (!caller) return std::unexpected(caller.error());
  // A write that began after the first read has dropped or replaced the stamp.
  auto after = current_stamp(db);
  if (!after) return std::unexpected(after.error());
  // If the stamp said 120 before the reads and a writer has since added 50 rows and committed, it
  // now says 170, and the two lists may mix both states.
  if (*after != *before) return std::optional<DegreeLists>();
  lists.callee = std::move(*callee);
  lists.caller = std::move(*caller);
  return std::optional<DegreeLists>(std::move(lists));
}

namespace {

// A full count needs somewhere to write, so here a missing table is an error, unlike in
// `reset_call_degrees` and `invalidate_call_degrees`.
Status require_summary(const engine::Database& db) {
  if (has_summary(db)) return ok();
  return make_error("The table '" + std::string(CALL_DEGREE_TABLE) + "' or its indexes do not exist",
                    ErrorKind::kNotFound);
}

// The summary's rows replaced by `rows` (by name ascending), then stamped.
Status write_summary(engine::Database& db, std::span<const NameDegrees> rows) {
  // The summary's only writer is the one writer of `calls`: once emptied, the table holds none of
  // the names, and the rows go in without a read of the records the deletion removed.
  if (auto n = db.delete_all(CALL_DEGREE_TABLE); !n) return std::unexpected(n.error());
  std::vector<Record> batch;
  batch.reserve(std::min(rows.size(), kWriteBatch));
  for (const auto& row : rows) {
    // A name with neither count gets no record, the same rule by which `commit` removes one that
    // has dropped to zero.
    if (row.callee <= 0 && row.caller <= 0) continue;
    batch.push_back(Record{RecordId{CALL_DEGREE_TABLE, name_key(row.name)}, degree_fields(row.callee, row.caller)});
    if (batch.size() == kWriteBatch) {
      if (auto st = db.insert_into_emptied(CALL_DEGREE_TABLE, std::move(batch)); !st) return st;
      // A moved-from vector is valid but its contents are unspecified; clearing it makes it empty
      // again for the next batch.
      batch.clear();
    }
  }
  // Inserts the remainder, which is empty when there are no rows or their number is a multiple of
  // the batch size. A failure here returns before the stamp is written.
  if (auto st = db.insert_into_emptied(CALL_DEGREE_TABLE, std::move(batch)); !st) return st;
  return write_stamp(db);
}

}  // namespace

Status rebuild_call_degrees(engine::Database& db) {
  if (auto st = require_summary(db); !st) return st;
  // The stamp goes before the version test, so that a database of version 1 returns success with
  // the summary marked as not current.
  if (auto st = drop_stamp(db); !st) return st;
  // The v1→v2 migration names the rows of an older database in the background and stamps its
  // version once every row is named: counted before that, the summary could miss names it adds.
  if (read_db_schema_version(db) < 2) return ok();
  // Ordered by name because `write_summary` takes its rows in that order; `std::less<>` lets
  // `find` take a view.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> counts;
  {
    // The inner scope ends the cursor before the summary is written.
    auto cursor = db.index_cursor(engine::CacheFill::kPass);
    // Each name forms a single run per index, so its count is assigned, not added. The caller
    // count stays zero until the second index is read.
    auto st = count_index(db, cursor, "idx_calls_out_name",
                          [&](std::string_view name, std::int64_t n) { counts[std::string(name)].first = n; });
    if (!st) return st;
    st = count_index(db, cursor, "idx_calls_in_name", [&](std::string_view name, std::int64_t n) {
      // A name already seen as a callee keeps its entry; one that only calls gets a new entry with
      // a callee count of zero.
      auto it = counts.find(name);
      if (it == counts.end()) it = counts.emplace(std::string(name), std::pair<std::int64_t, std::int64_t>{}).first;
      it->second.second = n;
    });
    if (!st) return st;
  }
  std::vector<NameDegrees> rows;
  rows.reserve(counts.size());
  for (auto& [name, c] : counts) rows.push_back(NameDegrees{name, c.first, c.second});
  return write_summary(db, rows);
}

Result<std::vector<NameDegrees>> count_call_degree_records(const engine::Database& db) {
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>, TextHash, std::equal_to<>> counts;
  // Finds or creates the pair for a name. A row in which `f` calls `f` comes through here twice
  // and leaves the pair 1, 1.
  auto at = [&](std::string_view name) -> std::pair<std::int64_t, std::int64_t>& {
    if (auto it = counts.find(name); it != counts.end()) return it->second;
    return counts.emplace(std::string(name), std::pair<std::int64_t, std::int64_t>{}).first->second;
  };
  auto st = scan_call_names(
      db, engine::CacheFill::kPass, [&](std::string_view name) { ++at(name).first; },
      [&](std::string_view name) { ++at(name).second; });
  if (!st) return std::unexpected(st.error());
  std::vector<NameDegrees> rows;
  rows.reserve(counts.size());
  for (auto& [name, c] : counts) rows.push_back(NameDegrees{name, c.first, c.second});
  // Records don't arrive in name order, so the rows are sorted once at the end, by the same string
  // order as the map in `rebuild_call_degrees`.
  std::sort(rows.begin(), rows.end(), [](const NameDegrees& a, const NameDegrees& b) { return a.name < b.name; });
  return rows;
}

// The number in the stamp comes from `calls`, not from `rows`: counts taken before a later write
// of `calls` would be stamped as current all the same.
Status write_call_degrees(engine::Database& db, std::span<const NameDegrees> rows) {
  if (auto st = require_summary(db); !st) return st;
  if (auto st = drop_stamp(db); !st) return st;
  if (read_db_schema_version(db) < 2) return ok();  // as rebuild_call_degrees
  return write_summary(db, rows);
}

// Success does not mean that the summary is current: below schema version 2 the rebuild returns
// without a stamp.
Status ensure_call_degrees(engine::Database& db) {
  auto current = call_degrees_current(db);
  if (!current) return std::unexpected(current.error());
  if (*current) return ok();
  return rebuild_call_degrees(db);
}

// Deleting all records takes the old stamp with them, so a new one is written. `calls` must
// already be empty, since its row count goes into that stamp beside an empty summary.
Status reset_call_degrees(engine::Database& db) {
  if (!has_summary(db)) return ok();
  if (auto n = db.delete_all(CALL_DEGREE_TABLE); !n) return std::unexpected(n.error());
  return write_stamp(db);
}

Status invalidate_call_degrees(engine::Database& db) {
  if (!has_summary(db)) return ok();
  return drop_stamp(db);
}

Result<CallDegreeUpdate> CallDegreeUpdate::begin(engine::Database& db) {
  CallDegreeUpdate u;
  auto stamp = current_stamp(db);
  if (!stamp) return std::unexpected(stamp.error());
  // With `keeps_` still false, `count`, `count_removed` and `commit` do nothing, so writers can
  // call them without asking first.
  if (!*stamp) return u;
  if (auto st = drop_stamp(db); !st) return std::unexpected(st.error());
  u.keeps_ = true;
  return u;
}

// Sums the changes per name, so a row removed and added again under the same name comes to zero
// and `commit` skips it.
void CallDegreeUpdate::add(std::string_view name, std::int64_t callee, std::int64_t caller) {
  auto it = delta_.find(name);
  if (it == delta_.end()) it = delta_.emplace(std::string(name), std::pair<std::int64_t, std::int64_t>{}).first;
  it->second.first += callee;
  it->second.second += caller;
}

// A row from `a` to `b` with sign 1 adds one to the callee count of `b` and one to the caller
// count of `a`. An absent name counts nowhere, as in the scans.
void CallDegreeUpdate::count(const std::optional<std::string>& in_name,
                             const std::optional<std::string>& out_name, int sign) {
  if (!keeps_) return;
  if (out_name) add(*out_name, sign, 0);
  if (in_name) add(*in_name, 0, sign);
}

// Reads the rows from the database, so it has to run before they are deleted; it deletes nothing
// itself.
Status CallDegreeUpdate::count_removed(const engine::Database& db, std::string_view field,
                                       std::span<const Value> values) {
  if (!keeps_ || values.empty()) return ok();
  std::optional<Error> bad;
  auto cursor = db.index_cursor();
  auto st = db.select_eq_raw_many(cursor, "calls", field, values,
                                  [&](std::size_t, std::string_view key, std::string_view bytes) {
                                    // A row whose two ends lie in the same file is found once by
                                    // each file field. Its key is remembered until `commit`, so
                                    // the second match changes nothing.
                                    if (!removed_.emplace(key).second) return true;
                                    engine::FieldReader fields(bytes);
                                    std::string_view name, value, text;
                                    while (fields.next(name, value)) {
                                      if (name == "out_name" && engine::read_text_view(value, text))
                                        add(text, -1, 0);
                                      if (name == "in_name" && engine::read_text_view(value, text))
                                        add(text, 0, -1);
                                    }
                                    // The names read before the failure are already in `delta_`,
                                    // so after this error the update must be abandoned, not
                                    // committed.
                                    if (fields.failed()) {
                                      bad = Error("malformed stored record", ErrorKind::kCorrupt);
                                      return false;
                                    }
                                    return true;
                                  });
  if (!st) return st;
  if (bad) return std::unexpected(*bad);
  return ok();
}

Status CallDegreeUpdate::commit(engine::Database& db) {
  if (!keeps_) return ok();
  // Cleared before any work, so a second `commit` does nothing, and a failure below leaves the
  // stamp dropped for a later rebuild.
  keeps_ = false;
  std::vector<std::string> names, keys;
  for (const auto& [name, d] : delta_) {
    if (d.first == 0 && d.second == 0) continue;
    names.push_back(name);
    keys.push_back(name_key(name));
  }
  // Runs parallel to `names` and `keys`; a name without a record keeps the zeros set here.
  std::vector<std::pair<std::int64_t, std::int64_t>> stored(keys.size());
  bool bad = false;
  auto read = db.get_raw_many(CALL_DEGREE_TABLE, keys, [&](std::size_t i, std::optional<std::string_view> bytes) {
    if (!bytes) return;
    engine::FieldReader fields(*bytes);
    std::string_view key, value;
    while (fields.next(key, value)) {
      std::int64_t n = 0;
      if (key != "callee" && key != "caller") continue;
      // Stored counts are negated, so -5 is read as 5, and a value of zero or more cannot have
      // come from `degree_fields`.
      if (!engine::read_int(value, n) || n >= 0) bad = true;
      (key == "callee" ? stored[i].first : stored[i].second) = -n;
    }
    if (fields.failed()) bad = true;
  });
  if (!read) return read;
  if (bad) return std::unexpected(Error("malformed call degree record", ErrorKind::kCorrupt));
  // The outcome for each name is worked out before anything is written, so an early return from
  // this loop leaves the stored records as they were.
  std::vector<Record> kept;
  std::vector<std::string> emptied;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& d = delta_.find(names[i])->second;
    // A stored count of 5 with a change of -2 gives 3 and is written back as -3. With 2 and -2 it
    // gives 0, and the record goes if the other count is zero too.
    const std::int64_t callee = stored[i].first + d.first;
    const std::int64_t caller = stored[i].second + d.second;
    // A count below zero means the summary did not hold these rows: it stays without a stamp,
    // for the next run to count again.
    if (callee < 0 || caller < 0) return ok();
    if (callee == 0 && caller == 0) {
      emptied.push_back(std::move(keys[i]));
    } else {
      kept.push_back(Record{RecordId{CALL_DEGREE_TABLE, std::move(keys[i])}, degree_fields(callee, caller)});
    }
  }
  // Moves the records out in slices of at most one batch; `kept` is not read again afterwards.
  for (std::size_t at = 0; at < kept.size(); at += kWriteBatch) {
    const auto end = std::min(kept.size(), at + kWriteBatch);
    std::vector<Record> part(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
    if (auto st = db.put(CALL_DEGREE_TABLE, std::move(part)); !st) return st;
  }
  for (auto& key : emptied) {
    auto gone = db.remove(RecordId{CALL_DEGREE_TABLE, std::move(key)});
    if (!gone) return std::unexpected(gone.error());
  }
  delta_.clear();
  removed_.clear();
  // Comes after the last changed record, and takes in the rows the caller has written since
  // `begin`.
  return write_stamp(db);
}

}  // namespace orvane::store::blocking
