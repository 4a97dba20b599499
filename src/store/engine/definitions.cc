// Definition statements: tables, fields and indexes of the catalogue, each applied in one batch.
#include <rocksdb/db.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <system_error>

#include "store/engine/database.h"
#include "store/engine/keys.h"

namespace orvane::store::engine {

// The entries of one piece of an index build, in one buffer: each is its entry key (its index's
// prefix, the encoded value, the record key) followed by the record key, found by its place.
class IndexPiece {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  // `group`: the rank of the entry's index prefix among the build's prefixes (each ends in a zero
  // byte, so no prefix begins another and the rank orders whole keys); `skip`: its length.
  void add(std::uint32_t group, std::size_t skip, std::string_view entry_head, std::string_view record_key) {
    Slot slot;
    slot.at = buf_.size();
    slot.key_len = static_cast<std::uint32_t>(entry_head.size() + record_key.size());
    slot.value_len = static_cast<std::uint32_t>(record_key.size());
    buf_.append(entry_head);
    buf_.append(record_key);
    buf_.append(record_key);
    const std::string_view key(buf_.data() + slot.at, slot.key_len);
    slot.group = group;
    slot.skip = static_cast<std::uint32_t>(std::min(skip, key.size()));
    // Then eight bytes after the prefix, big-endian, so that most comparisons never read the buffer.
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = slot.skip + i;
      head = (head << 8) | (at < key.size() ? static_cast<unsigned char>(key[at]) : 0u);
    }
    slot.head = head;
    slots_.push_back(slot);
    groups_ = std::max<std::size_t>(groups_, std::size_t{group} + 1);
  }
  std::size_t bytes() const { return buf_.size(); }
  bool empty() const { return slots_.empty(); }
  // Room for a piece of `bytes` of about `entries` entries. Filled from empty by appends, the
  // buffer's growth cost as much as the scan that filled it (0.14 of 0.31 s for one piece of 30 MB).
  void reserve(std::size_t bytes, std::size_t entries) {
    buf_.reserve(bytes);
    slots_.reserve(entries);
  }
  void clear() {
    buf_.clear();
    slots_.clear();
    grouped_.clear();
    out_.clear();
    bounds_.clear();
    groups_ = 0;
  }
  // Places the entries by group, each group's together and the groups in key order; the number of
  // groups that hold entries. Then each group is sorted by sort_group, from a thread of its own if
  // need be: the groups share nothing but the buffer, which is only read.
  std::size_t split_groups() {
    std::vector<std::size_t> at(groups_ + 1, 0);
    for (const auto& s : slots_) ++at[s.group + 1];
    for (std::size_t g = 0; g < groups_; ++g) at[g + 1] += at[g];
    bounds_.clear();
    for (std::size_t g = 0; g <= groups_; ++g) {
      if (bounds_.empty() || at[g] != bounds_.back()) bounds_.push_back(at[g]);
    }
    grouped_.resize(slots_.size());
    for (const auto& s : slots_) grouped_[at[s.group]++] = s;
    out_.resize(slots_.size());
    return bounds_.size() - 1;
  }
  // The `g`th group that holds entries, in key order, as (entry key, record key); valid until the
  // next add or clear.
  std::span<const Entry> sort_group(std::size_t g) {
    auto key_tail = [&](const Slot& s) { return std::string_view(buf_.data() + s.at + s.skip, s.key_len - s.skip); };
    const auto first = grouped_.begin() + static_cast<std::ptrdiff_t>(bounds_[g]);
    const auto last = grouped_.begin() + static_cast<std::ptrdiff_t>(bounds_[g + 1]);
    std::sort(first, last, [&](const Slot& a, const Slot& b) {
      if (a.head != b.head) return a.head < b.head;
      return key_tail(a) < key_tail(b);
    });
    for (std::size_t i = bounds_[g]; i < bounds_[g + 1]; ++i) {
      const Slot& s = grouped_[i];
      out_[i] = Entry(std::string_view(buf_.data() + s.at, s.key_len),
                      std::string_view(buf_.data() + s.at + s.key_len, s.value_len));
    }
    return std::span<const Entry>(out_).subspan(bounds_[g], bounds_[g + 1] - bounds_[g]);
  }
  // Every entry in key order, sorted on this thread.
  std::span<const Entry> sorted() {
    const std::size_t n = split_groups();
    for (std::size_t g = 0; g < n; ++g) (void)sort_group(g);
    return out_;
  }

 private:
  struct Slot {
    std::uint64_t head = 0;
    std::size_t at = 0;
    std::uint32_t group = 0, key_len = 0, value_len = 0, skip = 0;
  };
  std::string buf_;
  std::vector<Slot> slots_;
  std::vector<Slot> grouped_;        // slots_ by group, then each group sorted
  std::vector<std::size_t> bounds_;  // where each group with entries begins in grouped_, then the end
  std::vector<Entry> out_;
  std::size_t groups_ = 0;
};

namespace {

// The bytes of entries after which an index build in pieces gives its piece the room of a whole one.
constexpr std::size_t kIndexPieceRoomAfter = std::size_t{1} << 20;

// Sorted entries (key order, no key twice but for adjacent equal ones) into a new table file at
// `path`; on failure the file goes.
Status write_table_file(const rocksdb::Options& options, const std::string& path,
                        std::span<const IndexPiece::Entry> entries) {
  std::error_code ec;
  auto fail = [&](const rocksdb::Status& s) -> Status {
    std::filesystem::remove(path, ec);
    return std::unexpected(db_error(s));
  };
  rocksdb::SstFileWriter writer(rocksdb::EnvOptions(options), options);
  if (auto s = writer.Open(path); !s.ok()) return fail(s);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].first == entries[i - 1].first) continue;  // the same entry twice: one key
    if (auto s = writer.Put(entries[i].first, entries[i].second); !s.ok()) return fail(s);
  }
  if (auto s = writer.Finish(); !s.ok()) return fail(s);
  return ok();
}

}  // namespace

Result<std::vector<Status>> Database::apply_each(std::span<const ddl::Statement> statements) {
  {
    std::lock_guard lock(state_mu_);
    if (ns_.empty() || db_name_.empty()) {
      return make_error("Specify a namespace and a database to use", ErrorKind::kInvalidArgument);
    }
  }
  std::vector<Status> results;
  results.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size();) {
    // Consecutive definitions of new indexes on one table are built in one pass over its records.
    std::size_t end = i;
    const auto* first = std::get_if<ddl::DefineIndex>(&statements[i]);
    while (end < statements.size()) {
      const auto* d = std::get_if<ddl::DefineIndex>(&statements[end]);
      if (d == nullptr || first == nullptr || d->table != first->table || d->index.unique) break;
      ++end;
    }
    if (end - i >= 2) {
      auto group = apply_new_indexes(statements.subspan(i, end - i));
      results.insert(results.end(), group.begin(), group.end());
      i = end;
      continue;
    }
    results.push_back(apply(statements[i]));
    ++i;
  }
  return results;
}

std::vector<Status> Database::apply_new_indexes(std::span<const ddl::Statement> statements) {
  std::lock_guard wlock(write_mu_);
  std::vector<Status> results;
  if (auto st = check_writable(); !st) return std::vector<Status>(statements.size(), st);
  Catalogue cat = *catalogue();
  std::vector<IndexDef> defs;
  bool together = true;
  auto it = cat.tables.end();
  for (const auto& statement : statements) {
    const auto& s = std::get<ddl::DefineIndex>(statement);
    if (it == cat.tables.end()) it = cat.tables.find(s.table);
    const bool fresh =
        it != cat.tables.end() && is_identifier(s.index.name) && is_identifier(s.index.field) &&
        std::all_of(s.index.then.begin(), s.index.then.end(), is_identifier) &&
        !it->second.index(s.index.name) &&
        std::none_of(defs.begin(), defs.end(), [&](const IndexDef& d) { return d.name == s.index.name; });
    if (!fresh) together = false;
    defs.push_back(s.index);
  }
  // Anything but new indexes of an existing table takes the one-by-one path, with its own errors.
  if (!together) {
    for (const auto& statement : statements) results.push_back(apply_locked(statement));
    return results;
  }
  auto& indexes = it->second.indexes;
  indexes.insert(indexes.end(), defs.begin(), defs.end());
  rocksdb::WriteBatch batch;
  Status st = build_index_entries(it->first, defs, true, batch);
  if (st) {
    for (const auto& d : defs) batch.Put(index_def_key(it->first, d.name), encode_index_def(d));
    if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
      st = std::unexpected(db_error(s));
      remove_index_entries(it->first, defs);
    } else {
      publish(std::move(cat));
    }
  }
  return std::vector<Status>(statements.size(), st);
}

void Database::remove_index_entries(std::string_view table, std::span<const IndexDef> defs) {
  rocksdb::WriteBatch undo;
  for (const auto& d : defs) {
    const auto prefix = index_prefix(table, d.name);
    undo.DeleteRange(prefix, prefix_end(prefix));
  }
  (void)db_->Write(rocksdb::WriteOptions(), &undo);
}

Status Database::build_index_entries(std::string_view table, std::span<const IndexDef> defs, bool in_pieces,
                                     rocksdb::WriteBatch& batch) {
  // A new index's entries are written in pieces of index_piece_bytes_, its definition last:
  // until the definition is stored and published no reader uses them, and the first piece clears
  // whatever a build cut short (a kill, a failed write) left under its name. A redefined index
  // is replaced in one batch, so that its old entries stay whole until the new ones are.
  for (const auto& d : defs) {
    const auto prefix = index_prefix(table, d.name);
    batch.DeleteRange(prefix, prefix_end(prefix));
  }
  bool wrote_pieces = false;
  // Full pieces are sorted, written and ingested on threads of their own while the scan goes on
  // (sorting and writing a piece took as long as scanning the records of two). At most
  // INDEX_BUILD_PIECES_IN_FLIGHT are, each in a buffer of its own; the scan waits for the oldest.
  // The pieces hold disjoint entries (one record is scanned once), so their order of ingestion
  // does not matter. Every piece has ended before the build returns, either way. A piece's buffer
  // is used again once its piece is in: grown anew for every piece, the buffers made the scan of
  // the records take three times as long.
  struct InFlight {
    std::future<Status> done;
    std::shared_ptr<IndexPiece> piece;
  };
  std::deque<InFlight> in_flight;
  std::vector<std::shared_ptr<IndexPiece>> spare;
  Status piece_failed = ok();
  auto wait_oldest = [&] {
    Status st = in_flight.front().done.get();
    in_flight.front().piece->clear();
    spare.push_back(std::move(in_flight.front().piece));
    in_flight.pop_front();
    if (!st && piece_failed) piece_failed = std::move(st);
  };
  auto drain = [&]() -> Status {
    while (!in_flight.empty()) wait_oldest();
    return piece_failed;
  };
  // Removes the pieces already written when the build fails after them.
  auto fail_build = [&](Status failed) -> Status {
    (void)drain();
    if (wrote_pieces) remove_index_entries(table, defs);
    return failed;
  };
  // Build the entries of the existing records; a unique index refuses duplicates. Only the
  // indexed fields of each record are decoded, once for every index of the pass.
  std::vector<std::string_view> names;
  for (const auto& d : defs) {
    for (std::string_view f : {std::string_view(d.field)}) names.push_back(f);
    for (const auto& f : d.then) names.push_back(f);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> prefixes;
  for (const auto& d : defs) prefixes.push_back(index_prefix(table, d.name));
  std::vector<std::uint32_t> ranks(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    for (std::size_t j = 0; j < defs.size(); ++j) ranks[i] += prefixes[j] < prefixes[i];
  }
  std::vector<std::map<std::string, std::string>> seen(defs.size());  // value prefix -> record key
  Status built = ok();
  std::string entry;
  // A piece's entries go into the batch in key order: the memtable's skip list then inserts
  // each one next to the one before, where in record order every insert searched it anew. They are
  // held in one buffer (entry key, then record key), each found by its place and sorted by the
  // first bytes after its index's prefix before any comparison of whole keys.
  IndexPiece pending;
  // A piece ends within one record's entries after index_piece_bytes_. Its room is taken once it
  // has passed a first part of that (a small table's build needs none) and again for every piece
  // that follows a full one.
  const std::size_t room_after = std::min(index_piece_bytes_ / 4, kIndexPieceRoomAfter);
  bool roomy = false;
  auto make_room = [&] {
    pending.reserve(index_piece_bytes_ + (std::size_t{64} << 10), index_piece_bytes_ / 128);
    roomy = true;
  };
  auto put_pending = [&] {
    for (const auto& [k, v] : pending.sorted()) {
      batch.Put(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()));
    }
    pending.clear();
  };
  // A full piece goes into a table file of its own, ingested beside the store's files: no log
  // record and no memtable insert per entry (in a memtable already holding earlier pieces, whose
  // entries interleave with this one's, every insert searched the skip list anew). The batch with
  // the removal of what an earlier build left is written before the first file, which is newer.
  // The last piece is written on this thread (no scan is left to overlap), beside those in flight;
  // a build's one piece is written from here in one file per index, each on a thread of its own.
  auto write_piece = [&](bool last) -> Status {
    const bool only = !wrote_pieces;  // the build's one piece: its files overlap none of an earlier one
    if (!wrote_pieces) {
      if (auto st = check_writable(); !st) return st;
      if (auto w = db_->Write(rocksdb::WriteOptions(), &batch); !w.ok()) return std::unexpected(db_error(w));
      batch.Clear();
      wrote_pieces = true;
    }
    while (in_flight.size() >= INDEX_BUILD_PIECES_IN_FLIGHT) wait_oldest();
    if (!piece_failed) return piece_failed;
    std::shared_ptr<IndexPiece> piece;
    if (spare.empty()) {
      piece = std::make_shared<IndexPiece>();
    } else {
      piece = std::move(spare.back());
      spare.pop_back();
    }
    std::swap(*piece, pending);
    roomy = false;
    if (!last) make_room();
    auto job = [this, piece, by_index = last && only]() -> Status { return ingest_piece(*piece, by_index); };
    std::future<Status> done;
    if (!last) {
      try {
        done = std::async(std::launch::async, job);
      } catch (const std::system_error&) {
      }
    }
    if (!done.valid()) {  // the last piece, or no thread to be had: this one writes it
      Status st = job();
      piece->clear();
      spare.push_back(std::move(piece));
      return st;
    }
    in_flight.push_back(InFlight{std::move(done), std::move(piece)});
    return ok();
  };
  auto st = scan_raw(table, [&](std::string_view key, std::string_view bytes) {
    auto fields = decode_record_fields(bytes, names);
    if (!fields) {
      built = std::unexpected(fields.error());
      return false;
    }
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const IndexDef& idx = defs[i];
      const auto ev = index_entry_value(idx, *fields);
      if (!ev) continue;
      entry.assign(prefixes[i]);
      entry += *ev;
      if (idx.unique) {
        auto [pos, inserted] = seen[i].emplace(entry, std::string(key));
        if (!inserted) {
          const Value* v = find_field(*fields, idx.field);
          built = make_error("Database index `" + idx.name + "` already contains " + v->render() +
                             ", with record `" + RecordId{std::string(table), pos->second}.to_string() + "`");
          return false;
        }
      }
      pending.add(ranks[i], prefixes[i].size(), entry, key);
    }
    if (in_pieces && !roomy && pending.bytes() >= room_after) make_room();
    if (in_pieces && pending.bytes() >= index_piece_bytes_) {
      if (auto w = write_piece(false); !w) {
        built = std::unexpected(w.error());
        return false;
      }
    }
    return true;
  }, CacheFill::kPass);
  if (!st) return fail_build(st);
  if (!built) return fail_build(built);
  // A rest of a quarter piece or more goes into a file too: in the batch with the definitions it
  // would land, in one write, in a memtable that already holds the table's records.
  if (in_pieces && pending.bytes() >= index_piece_bytes_ / 4) {
    if (auto w = write_piece(true); !w) return fail_build(w);
  }
  if (auto w = drain(); !w) return fail_build(w);
  put_pending();
  return ok();
}

std::filesystem::path Database::ingest_dir() const { return dir_ / "index-build"; }

void Database::clear_ingest_dir() const {
  std::error_code ec;
  std::filesystem::remove_all(ingest_dir(), ec);
}

Status Database::ingest_piece(IndexPiece& piece, bool by_index) {
  if (piece.empty()) return ok();
  if (auto st = check_writable(); !st) return st;
  std::error_code ec;
  std::filesystem::create_directories(ingest_dir(), ec);
  if (ec) return make_error("index build: " + ec.message(), ErrorKind::kIo);
  // `by_index`: one file per index of the piece, each sorted and written on a thread of its own
  // (for one piece of four indexes, sorting took 0.10 s and writing 0.12 s on one thread), all
  // ingested in one call: the indexes' entries lie in ranges of keys apart, so the files do not
  // overlap. Only a build's one piece is: the files of every piece overlap those of the pieces
  // before them and go to level 0, and four times as many there made the build of 15 pieces take
  // 40% longer; four files for its last piece alone took level 0 past the count that slows writes,
  // and the flush at the end of the index run waited 5 s for its compaction.
  const std::size_t groups = by_index ? piece.split_groups() : 1;
  std::vector<std::string> paths;
  for (std::size_t g = 0; g < groups; ++g) {
    paths.push_back((ingest_dir() / ("piece-" + generate_key() + ".sst")).string());
  }
  const rocksdb::Options options = db_->GetOptions();
  auto write_group = [&](std::size_t g) -> Status {
    return write_table_file(options, paths[g], by_index ? piece.sort_group(g) : piece.sorted());
  };
  Status st = ok();
  {
    std::vector<std::future<Status>> beside(groups);
    for (std::size_t g = 1; g < groups; ++g) {
      try {
        beside[g] = std::async(std::launch::async, write_group, g);
      } catch (const std::system_error&) {  // no thread to be had: this one writes that group too
      }
    }
    st = write_group(0);
    for (std::size_t g = 1; g < groups; ++g) {
      Status done = beside[g].valid() ? beside[g].get() : write_group(g);
      if (!done && st) st = std::move(done);
    }
  }
  auto remove_files = [&] {
    for (const auto& p : paths) std::filesystem::remove(p, ec);
  };
  if (!st) {
    remove_files();
    return st;
  }
  rocksdb::IngestExternalFileOptions io;
  io.move_files = true;           // linked into the store, not copied
  io.write_global_seqno = false;  // the sequence number lives in the manifest, not in the file
  const auto s = db_->IngestExternalFile(paths, io);
  remove_files();  // the links this build made, when the store kept its own
  if (!s.ok()) return std::unexpected(db_error(s));
  return ok();
}

Status Database::apply(const ddl::Statement& statement) {
  std::lock_guard wlock(write_mu_);
  if (auto st = check_writable(); !st) return st;
  return apply_locked(statement);
}

Status Database::apply_locked(const ddl::Statement& statement) {
  Catalogue cat = *catalogue();
  rocksdb::WriteBatch batch;
  auto commit_batch = [&]() -> Status {
    if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
      return std::unexpected(db_error(s));
    }
    publish(std::move(cat));
    return ok();
  };
  auto missing_table = [](std::string_view t) {
    return make_error("The table '" + std::string(t) + "' does not exist", ErrorKind::kNotFound);
  };

  if (const auto* s = std::get_if<ddl::DefineTable>(&statement)) {
    if (!is_identifier(s->table.name)) return make_error("invalid table name", ErrorKind::kInvalidArgument);
    auto it = cat.tables.find(s->table.name);
    if (it != cat.tables.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The table '" + s->table.name + "' already exists");
      }
    }
    cat.tables[s->table.name].spec = s->table;
    batch.Put(table_def_key(s->table.name), encode_table_spec(s->table));
    return commit_batch();
  }

  if (const auto* s = std::get_if<ddl::DefineField>(&statement)) {
    auto it = cat.tables.find(s->table);
    if (it == cat.tables.end()) return missing_table(s->table);
    if (!is_identifier(s->field.name)) return make_error("invalid field name", ErrorKind::kInvalidArgument);
    auto& fields = it->second.fields;
    auto existing = std::find_if(fields.begin(), fields.end(),
                                 [&](const FieldDef& f) { return f.name == s->field.name; });
    if (existing != fields.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The field '" + s->field.name + "' already exists");
      }
      *existing = s->field;
    } else {
      fields.push_back(s->field);
    }
    batch.Put(field_def_key(s->table, s->field.name), encode_field_def(s->field));
    return commit_batch();
  }

  if (const auto* s = std::get_if<ddl::RemoveField>(&statement)) {
    auto it = cat.tables.find(s->table);
    const bool present = it != cat.tables.end() && it->second.field(s->field) != nullptr;
    if (!present) {
      if (s->if_exists) return ok();
      return make_error("The field '" + s->field + "' does not exist", ErrorKind::kNotFound);
    }
    std::erase_if(it->second.fields, [&](const FieldDef& f) { return f.name == s->field; });
    batch.Delete(field_def_key(s->table, s->field));
    return commit_batch();
  }

  if (const auto* s = std::get_if<ddl::DefineIndex>(&statement)) {
    auto it = cat.tables.find(s->table);
    if (it == cat.tables.end()) return missing_table(s->table);
    if (!is_identifier(s->index.name) || !is_identifier(s->index.field) ||
        !std::all_of(s->index.then.begin(), s->index.then.end(), is_identifier)) {
      return make_error("invalid index definition", ErrorKind::kInvalidArgument);
    }
    auto& indexes = it->second.indexes;
    auto existing = std::find_if(indexes.begin(), indexes.end(),
                                 [&](const IndexDef& i) { return i.name == s->index.name; });
    const bool in_pieces = existing == indexes.end();
    if (existing != indexes.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The index '" + s->index.name + "' already exists");
      }
      *existing = s->index;
    } else {
      indexes.push_back(s->index);
    }
    const IndexDef defs[] = {s->index};
    if (auto built = build_index_entries(s->table, defs, in_pieces, batch); !built) return built;
    batch.Put(index_def_key(s->table, s->index.name), encode_index_def(s->index));
    if (auto done = commit_batch(); !done) {
      if (in_pieces) remove_index_entries(s->table, defs);
      return done;
    }
    return ok();
  }

  if (const auto* s = std::get_if<ddl::RemoveIndex>(&statement)) {
    auto it = cat.tables.find(s->table);
    const bool present = it != cat.tables.end() && it->second.index(s->index) != nullptr;
    if (!present) {
      if (s->if_exists) return ok();
      return make_error("The index '" + s->index + "' does not exist", ErrorKind::kNotFound);
    }
    std::erase_if(it->second.indexes, [&](const IndexDef& i) { return i.name == s->index; });
    const auto prefix = index_prefix(s->table, s->index);
    batch.DeleteRange(prefix, prefix_end(prefix));
    batch.Delete(index_def_key(s->table, s->index));
    return commit_batch();
  }
  return make_error("unknown statement");
}

}  // namespace orvane::store::engine
