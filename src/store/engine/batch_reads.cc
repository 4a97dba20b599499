// The batched reads of database.h: records by batches of keys through MultiGet, index lookups
// through one iterator kept by the reader.
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>

#include "store/engine/database.h"
#include "store/engine/keys.h"

namespace orvane::store::engine {

namespace {
// Keys of one MultiGet: enough that a stage's lookups take few calls, few enough that the values
// pinned at once stay small.
constexpr std::size_t kMultiGetBatch = 128;
}  // namespace

struct Database::IndexCursor::State {
  std::unique_ptr<rocksdb::Iterator> it;
};

Database::IndexCursor::IndexCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::IndexCursor::IndexCursor(IndexCursor&&) noexcept = default;
Database::IndexCursor& Database::IndexCursor::operator=(IndexCursor&&) noexcept = default;
Database::IndexCursor::~IndexCursor() = default;

Database::IndexCursor Database::index_cursor() const {
  auto state = std::make_unique<IndexCursor::State>();
  state->it.reset(db_->NewIterator(rocksdb::ReadOptions()));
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
  const rocksdb::ReadOptions ro;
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
      found = std::vector<rocksdb::PinnableSlice>(n);
      statuses.assign(n, rocksdb::Status());
      db_->MultiGet(ro, db_->DefaultColumnFamily(), n, slices.data(), found.data(), statuses.data());
      for (std::size_t j = 0; j < n; ++j) {
        if (!statuses[j].ok() && !statuses[j].IsNotFound()) return std::unexpected(db_error(statuses[j]));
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
