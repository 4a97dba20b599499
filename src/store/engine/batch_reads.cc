// The batched reads of database.h: records by batches of keys through MultiGet (those of an index
// lookup that lie side by side through one iterator walked forward), index lookups through one
// iterator kept by the reader.
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "store/engine/database.h"
#include "store/engine/keys.h"
#include "store/engine/options.h"

namespace orvane::store::engine {

namespace {
// Keys of one MultiGet: enough that a stage's lookups take few calls, few enough that the values
// pinned at once stay small.
constexpr std::size_t kMultiGetBatch = 128;

// Record keys that share this many bytes past their table's prefix are taken to lie side by side
// (the symbols of one file, keyed by its path); generated keys, random letters, share a byte or two.
constexpr std::size_t kNearKeyBytes = 12;
// Steps an iterator takes towards the next wanted key before it seeks it instead.
constexpr int kMaxSteps = 16;

bool near_keys(const rocksdb::Slice& a, const rocksdb::Slice& b, std::size_t prefix) {
  if (a.size() < prefix + kNearKeyBytes || b.size() < prefix + kNearKeyBytes) return false;
  return std::memcmp(a.data() + prefix, b.data() + prefix, kNearKeyBytes) == 0 && a.compare(b) < 0;
}

// The records of `keys` (full keys of one table, whose prefix is `prefix` bytes long), read as
// they are now: a key that follows a near key before it (records that lie side by side) through
// one iterator walked forward, the others by MultiGet. Status j is OK or NotFound; value j holds
// the record when found.
rocksdb::Status read_records(rocksdb::DB& db, std::span<const rocksdb::Slice> keys, std::size_t prefix,
                             std::vector<rocksdb::PinnableSlice>& values,
                             std::vector<rocksdb::Status>& statuses) {
  const std::size_t n = keys.size();
  values = std::vector<rocksdb::PinnableSlice>(n);
  statuses.assign(n, rocksdb::Status());
  const rocksdb::ReadOptions ro;
  std::unique_ptr<rocksdb::Iterator> walk;  // made on first use
  bool walked_prev = false;                 // `walk` is at key j-1 or at the first key past it
  std::vector<std::size_t> rest;            // the keys read by MultiGet
  for (std::size_t j = 0; j < n; ++j) {
    const rocksdb::Slice& key = keys[j];
    const bool after_prev = walked_prev && near_keys(keys[j - 1], key, prefix);
    const bool before_next = j + 1 < n && near_keys(key, keys[j + 1], prefix);
    bool placed = false;
    if (after_prev) {
      for (int steps = 0; walk->Valid() && walk->key().compare(key) < 0 && steps < kMaxSteps; ++steps) {
        walk->Next();
      }
      if (!walk->status().ok()) return walk->status();
      placed = !walk->Valid() || walk->key().compare(key) >= 0;
    }
    if (!placed && (after_prev || before_next)) {
      if (!walk) walk.reset(db.NewIterator(ro));
      walk->Seek(key);
      if (!walk->status().ok()) return walk->status();
      placed = true;
    }
    if (!placed) {
      walked_prev = false;
      rest.push_back(j);
      continue;
    }
    walked_prev = true;
    if (walk->Valid() && walk->key() == key) {
      values[j].PinSelf(walk->value());
    } else {
      statuses[j] = rocksdb::Status::NotFound();
    }
  }
  if (rest.empty()) return rocksdb::Status::OK();
  std::vector<rocksdb::Slice> slices;
  slices.reserve(rest.size());
  for (std::size_t j : rest) slices.push_back(keys[j]);
  std::vector<rocksdb::PinnableSlice> got(rest.size());
  std::vector<rocksdb::Status> got_status(rest.size());
  db.MultiGet(ro, db.DefaultColumnFamily(), rest.size(), slices.data(), got.data(), got_status.data());
  for (std::size_t r = 0; r < rest.size(); ++r) {
    if (!got_status[r].ok() && !got_status[r].IsNotFound()) return got_status[r];
    statuses[rest[r]] = got_status[r];
    if (got_status[r].ok()) values[rest[r]].PinSelf(got[r]);
  }
  return rocksdb::Status::OK();
}
}  // namespace

struct Database::IndexCursor::State {
  std::unique_ptr<rocksdb::Iterator> it;
};

Database::IndexCursor::IndexCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::IndexCursor::IndexCursor(IndexCursor&&) noexcept = default;
Database::IndexCursor& Database::IndexCursor::operator=(IndexCursor&&) noexcept = default;
Database::IndexCursor::~IndexCursor() = default;

Database::IndexCursor Database::index_cursor(CacheFill fill) const {
  auto state = std::make_unique<IndexCursor::State>();
  state->it.reset(db_->NewIterator(read_options(fill)));
  return IndexCursor(std::move(state));
}

Status Database::get_raw_many(std::string_view table, std::span<const std::string> keys,
                              const BatchVisitor& visit) const {
  const std::string prefix = record_prefix(table);
  const rocksdb::ReadOptions ro;
  std::vector<std::string> full;
  std::vector<rocksdb::Slice> slices;
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  for (std::size_t from = 0; from < keys.size(); from += kMultiGetBatch) {
    const std::size_t n = std::min(kMultiGetBatch, keys.size() - from);
    full.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::string k = prefix;
      k.append(keys[from + i]);
      full.push_back(std::move(k));
    }
    slices.assign(full.begin(), full.end());
    values = std::vector<rocksdb::PinnableSlice>(n);
    statuses.assign(n, rocksdb::Status());
    db_->MultiGet(ro, db_->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data());
    for (std::size_t i = 0; i < n; ++i) {
      if (!statuses[i].ok() && !statuses[i].IsNotFound()) return std::unexpected(db_error(statuses[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (statuses[i].IsNotFound()) {
        visit(from + i, std::nullopt);
      } else {
        visit(from + i, std::string_view(values[i].data(), values[i].size()));
      }
    }
  }
  return ok();
}

Status Database::scan_index(
    IndexCursor& cursor, std::string_view table, std::string_view index, std::span<const Value> leading,
    const std::function<bool(std::string_view rest, std::string_view key)>& visit) const {
  const auto cat = catalogue();
  const TableState* t = cat->table(table);
  const IndexDef* idx = t ? t->index(index) : nullptr;
  if (idx == nullptr) {
    return make_error("The index '" + std::string(index) + "' does not exist", ErrorKind::kNotFound);
  }
  if (leading.size() > idx->then.size() + 1) {
    return make_error("The index '" + std::string(index) + "' has fewer fields", ErrorKind::kInvalidArgument);
  }
  std::string prefix = index_prefix(table, index);
  for (const auto& v : leading) encode_index_value(v, prefix);
  rocksdb::Iterator& it = *cursor.state_->it;
  for (it.Seek(prefix); it.Valid() && it.key().starts_with(prefix); it.Next()) {
    const std::string_view key(it.key().data(), it.key().size());
    const std::string_view rkey(it.value().data(), it.value().size());
    if (key.size() < prefix.size() + rkey.size())
      return make_error("malformed index entry", ErrorKind::kCorrupt);
    if (!visit(key.substr(prefix.size(), key.size() - prefix.size() - rkey.size()), rkey)) return ok();
  }
  if (!it.status().ok()) return std::unexpected(db_error(it.status()));
  return ok();
}

Status Database::select_eq_raw_many(IndexCursor& cursor, std::string_view table, std::string_view field,
                                    std::span<const Value> values, const ManyVisitor& visit,
                                    std::size_t limit) const {
  if (limit == 0 || values.empty()) return ok();
  const auto cat = catalogue();
  const TableState* t = cat->table(table);
  const IndexDef* idx = t ? t->index_on(field) : nullptr;

  // The lookup of one value through the index: where its entries resume, how many of its records
  // were handed over, and whether it is finished.
  struct Lookup {
    std::string prefix;
    std::string resume;  // the last entry taken; empty before the first round
    std::size_t seen = 0;
    bool exhausted = false;  // no entry left after those taken
    bool stopped = false;    // the visitor passed over the rest
    bool active() const { return !exhausted && !stopped; }
  };
  std::vector<Lookup> lookups(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (idx == nullptr || values[i].is_none()) {
      // Read as the one-at-a-time lookup reads it (a scan of the table).
      auto st = select_eq_raw(
          table, field, values[i],
          [&](std::string_view key, std::string_view bytes) { return visit(i, key, bytes); }, limit);
      if (!st) return st;
      lookups[i].exhausted = true;
      continue;
    }
    lookups[i].prefix = index_value_prefix(table, idx->name, values[i]);
  }

  rocksdb::Iterator& it = *cursor.state_->it;
  const std::string rprefix = record_prefix(table);
  // The record keys of one round, each with the index of its value.
  std::vector<std::pair<std::size_t, std::string>> wanted;
  std::vector<rocksdb::Slice> slices;
  std::vector<rocksdb::PinnableSlice> found;
  std::vector<rocksdb::Status> statuses;
  while (true) {
    wanted.clear();
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      Lookup& l = lookups[i];
      if (!l.active()) continue;
      const std::size_t want = limit == kNoLimit ? kNoLimit : limit - l.seen;
      std::size_t taken = 0;
      if (l.resume.empty()) {
        it.Seek(l.prefix);
      } else {
        it.Seek(l.resume);
        if (it.Valid() && it.key() == rocksdb::Slice(l.resume)) it.Next();
      }
      for (; taken < want && it.Valid() && it.key().starts_with(l.prefix); it.Next()) {
        std::string k = rprefix;
        k.append(it.value().data(), it.value().size());
        wanted.emplace_back(i, std::move(k));
        l.resume.assign(it.key().data(), it.key().size());
        ++taken;
      }
      if (!it.status().ok()) return std::unexpected(db_error(it.status()));
      if (taken < want || !it.Valid() || !it.key().starts_with(l.prefix)) l.exhausted = true;
    }
    if (wanted.empty()) return ok();
    for (std::size_t from = 0; from < wanted.size(); from += kMultiGetBatch) {
      const std::size_t n = std::min(kMultiGetBatch, wanted.size() - from);
      slices.clear();
      for (std::size_t j = 0; j < n; ++j) slices.emplace_back(wanted[from + j].second);
      if (auto rs = read_records(*db_, slices, rprefix.size(), found, statuses); !rs.ok()) {
        return std::unexpected(db_error(rs));
      }
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = wanted[from + j].first;
        Lookup& l = lookups[i];
        if (l.stopped || l.seen >= limit) continue;
        if (statuses[j].IsNotFound()) continue;  // entry of a record deleted since the cursor was made
        const std::string_view key = std::string_view(wanted[from + j].second).substr(rprefix.size());
        if (!visit(i, key, std::string_view(found[j].data(), found[j].size()))) {
          l.stopped = true;
          continue;
        }
        ++l.seen;
      }
    }
    bool more = false;
    for (auto& l : lookups) {
      if (l.seen >= limit) l.stopped = true;
      more = more || l.active();
    }
    if (!more) return ok();
  }
}

}  // namespace orvane::store::engine
