#include "store/engine/database.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <rocksdb/write_buffer_manager.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "store/engine/keys.h"
#include "store/engine/options.h"
#include "store/tuning.h"

namespace orvane::store::engine {

namespace {

// ---- process-wide resources

struct SharedResources {
  std::shared_ptr<rocksdb::Cache> block_cache;
  std::shared_ptr<const rocksdb::FilterPolicy> bloom;
  // One memtable budget for every database of the process: past it, RocksDB flushes memtables
  // instead of letting each idle database keep its own buffers for the life of the process.
  std::shared_ptr<rocksdb::WriteBufferManager> write_buffers;
};

const SharedResources& shared_resources() {
  static const SharedResources res = [] {
    const Tuning& t = process_tuning();
    SharedResources r;
    r.block_cache = rocksdb::NewLRUCache(t.block_cache_size);
    r.bloom.reset(rocksdb::NewBloomFilterPolicy(10));
    r.write_buffers = std::make_shared<rocksdb::WriteBufferManager>(shared_write_buffer_budget(t));
    return r;
  }();
  return res;
}

// Gives the shared block cache back the blocks of table files that compactions replaced. An open
// table's index and filter blocks are pinned in the cache; when a compaction deletes the table,
// they stay behind as ordinary entries, in the high-priority pool that data blocks do not evict,
// until the cache is full. The many compactions of a large index run leave the whole cache full of
// such blocks: 63 of the 87 MB it held after a 28,646-file index were of deleted tables.
//
// When a table file is deleted and no other compaction of its database is running, the entries
// that nothing holds (those blocks, and data blocks no read holds at that moment) leave the cache.
// Index and filter blocks of open tables stay, pinned; a data block read again afterwards comes
// from the file system's cache. A compaction's input files are deleted once it has ended (and at
// close, files left over), so the count of running compactions is kept here from the listener's
// own events: a deletion can come while the database is closing, when it answers no queries.
// While a bulk load writes (unlogged writes, a full rebuild) nothing is erased: the cache is given
// back once, when it ends, and then by the compactions that follow.
class ReplacedTableBlocks : public rocksdb::EventListener {
 public:
  explicit ReplacedTableBlocks(std::shared_ptr<rocksdb::Cache> cache) : cache_(std::move(cache)) {}
  const char* Name() const override { return "ReplacedTableBlocks"; }

  void OnCompactionBegin(rocksdb::DB*, const rocksdb::CompactionJobInfo&) override { running_.fetch_add(1); }
  void OnCompactionCompleted(rocksdb::DB*, const rocksdb::CompactionJobInfo&) override { running_.fetch_sub(1); }

  void OnTableFileDeleted(const rocksdb::TableFileDeletionInfo&) override {
    if (!held_.load() && running_.load() <= 0) cache_->EraseUnRefEntries();
  }

  void hold(bool on) {
    held_.store(on);
    if (!on && running_.load() <= 0) cache_->EraseUnRefEntries();
  }

 private:
  std::shared_ptr<rocksdb::Cache> cache_;
  std::atomic<int> running_{0};
  std::atomic<bool> held_{false};
};

void hold_replaced_blocks(const std::shared_ptr<rocksdb::EventListener>& listener, bool on) {
  if (auto* l = dynamic_cast<ReplacedTableBlocks*>(listener.get())) l->hold(on);
}

rocksdb::Options make_options() {
  const Tuning& t = process_tuning();
  const SharedResources& res = shared_resources();
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = t.write_buffer_size;
  o.max_write_buffer_number = t.max_write_buffers;
  o.write_buffer_manager = res.write_buffers;
  rlimit lim{};
  const std::uint64_t soft =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<std::uint64_t>(lim.rlim_cur) : 1024;
  o.max_open_files = max_open_files_for(soft);
  o.keep_log_file_num = 2;
  o.info_log_level = rocksdb::WARN_LEVEL;
  // Flushes and compactions of a large first index run beside each other instead of queueing.
  o.max_background_jobs = 4;
  // Values of at least BLOB_MIN_SIZE (chunk records, which carry a packed vector of kilobytes)
  // live in blob files beside the tables: compactions move only their references, and the blocks
  // that hold symbols, edges, file rows and index entries stay small enough for the cache. Blob
  // values are stored uncompressed (packed floats do not compress) and their files are collected
  // as the references to them are compacted away.
  o.enable_blob_files = true;
  o.min_blob_size = BLOB_MIN_SIZE;
  o.blob_compression_type = rocksdb::kNoCompression;
  o.enable_blob_garbage_collection = true;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = res.block_cache;
  table.filter_policy = res.bloom;
  // Index and filter blocks are charged to the shared cache but pinned there for as long as their
  // table is open: data blocks no longer evict them, so a seek or a point read finds them in memory
  // instead of reading and decompressing them again for each new iterator.
  table.cache_index_and_filter_blocks = true;
  table.cache_index_and_filter_blocks_with_high_priority = true;
  table.metadata_cache_options.top_level_index_pinning = rocksdb::PinningTier::kAll;
  table.metadata_cache_options.partition_pinning = rocksdb::PinningTier::kAll;
  table.metadata_cache_options.unpartitioned_pinning = rocksdb::PinningTier::kAll;
  // Index blocks hold one separator key per data block; written with a restart every 16 entries,
  // the keys after each restart keep only what differs from the one before (the store's keys share
  // long table and index prefixes), so the pinned index blocks of a large repository take about a
  // third of the memory. A seek then scans at most 15 entries past its binary search.
  table.index_block_restart_interval = 16;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  o.listeners.push_back(std::make_shared<ReplacedTableBlocks>(res.block_cache));
  return o;
}

Result<Record> decode_record(std::string_view table, std::string_view key, std::string_view bytes) {
  auto v = decode_value(bytes);
  if (!v) return std::unexpected(v.error());
  auto* o = v->get_if<Object>();
  if (o == nullptr) return make_error("malformed stored record", ErrorKind::kCorrupt);
  return Record{RecordId{std::string(table), std::string(key)}, std::move(*o)};
}

Object merge(Object base, Object set) {
  for (auto& [k, v] : set) set_field(base, k, std::move(v));
  return base;
}

}  // namespace

rocksdb::Options engine_rocksdb_options() { return make_options(); }

rocksdb::ReadOptions read_options(CacheFill fill) {
  rocksdb::ReadOptions ro;
  ro.fill_cache = fill == CacheFill::kFill;
  return ro;
}

std::string generate_key() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string key(20, 'a');
  for (auto& c : key) c = kAlphabet[pick(rng)];
  return key;
}

// One record write of a batch: the stored old record (when it exists) and the new fields (none to
// delete the record).
struct Database::Change {
  RecordId id;
  std::optional<Object> old_fields;
  std::optional<Object> new_fields;
};

Database::Database(std::filesystem::path dir, rocksdb::DB* db)
    : dir_(std::move(dir)), db_(db), catalogue_(std::make_shared<const Catalogue>()) {}

Database::~Database() {
  if (db_) db_->Close().PermitUncheckedError();
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  rocksdb::DB* raw = nullptr;
  const rocksdb::Options options = make_options();
  const auto s = rocksdb::DB::Open(options, dir.string(), &raw);
  if (!s.ok()) return std::unexpected(db_error(s));
  std::unique_ptr<Database> db(new Database(dir, raw));
  db->replaced_blocks_ = options.listeners.back();
  db->clear_ingest_dir();
  if (auto st = db->load_catalogue(); !st) return std::unexpected(st.error());
  return db;
}

Status Database::load_catalogue() {
  Catalogue cat;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek("C"); it->Valid() && it->key().starts_with("C"); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    const std::string_view val(it->value().data(), it->value().size());
    if (key.starts_with("CT")) {
      auto t = decode_table_spec(val);
      if (!t) return std::unexpected(t.error());
      cat.tables[t->name].spec = *t;
    } else if (key.starts_with("CF") || key.starts_with("CI")) {
      const auto table = key.substr(2, key.find('\0', 2) - 2);
      auto& state = cat.tables[std::string(table)];
      if (key.starts_with("CF")) {
        auto f = decode_field_def(val);
        if (!f) return std::unexpected(f.error());
        state.fields.push_back(std::move(*f));
      } else {
        auto i = decode_index_def(val);
        if (!i) return std::unexpected(i.error());
        state.indexes.push_back(std::move(*i));
      }
    }
  }
  if (!it->status().ok()) return std::unexpected(db_error(it->status()));
  std::string ns, name;
  if (db_->Get(rocksdb::ReadOptions(), "Mns", &ns).ok() &&
      db_->Get(rocksdb::ReadOptions(), "Mdb", &name).ok()) {
    std::lock_guard lock(state_mu_);
    ns_ = ns;
    db_name_ = name;
  }
  publish(std::move(cat));
  return ok();
}

void Database::publish(Catalogue next) {
  auto snap = std::make_shared<const Catalogue>(std::move(next));
  std::lock_guard lock(state_mu_);
  catalogue_ = std::move(snap);
}

std::shared_ptr<const Catalogue> Database::catalogue() const {
  std::lock_guard lock(state_mu_);
  return catalogue_;
}

void Database::begin_unlogged_writes(std::vector<std::string> tables) {
  std::lock_guard wlock(write_mu_);
  unlogged_ = std::unordered_set<std::string>(tables.begin(), tables.end());
  hold_replaced_blocks(replaced_blocks_, true);
}

void Database::stop_unlogged_writes() {
  std::lock_guard wlock(write_mu_);
  unlogged_.clear();
  hold_replaced_blocks(replaced_blocks_, false);
}

Status Database::end_unlogged_writes() {
  {
    // Every write after this one is logged; every one before it is in a memtable, which the flush
    // below writes out.
    std::lock_guard wlock(write_mu_);
    unlogged_.clear();
  }
  rocksdb::FlushOptions fo;
  fo.wait = true;
  // The flush goes ahead even while level 0 holds as many files as slow writes down. A bulk load
  // ends with that many (the table files of an index build go there), and waiting for the
  // compaction that takes them below it added 2-5 s to the end of the index run of a tree of
  // 28,646 files. The writes after it are few, and slowed only until that compaction has run.
  fo.allow_write_stall = true;
  const auto s = db_->Flush(fo);
  hold_replaced_blocks(replaced_blocks_, false);
  if (!s.ok()) return std::unexpected(db_error(s));
  return ok();
}

void Database::inject_write_failure(std::optional<std::string> message) {
  std::lock_guard lock(state_mu_);
  write_fault_ = std::move(message);
}

Status Database::check_writable() const {
  std::lock_guard lock(state_mu_);
  if (write_fault_) return make_error(*write_fault_, ErrorKind::kIo);
  return ok();
}

Status Database::use(std::string_view ns, std::string_view db) {
  if (ns.empty() || db.empty()) {
    return make_error("namespace and database names must not be empty", ErrorKind::kInvalidArgument);
  }
  std::lock_guard wlock(write_mu_);
  if (auto st = check_writable(); !st) return st;
  rocksdb::WriteBatch batch;
  batch.Put("Mns", rocksdb::Slice(ns.data(), ns.size()));
  batch.Put("Mdb", rocksdb::Slice(db.data(), db.size()));
  if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
    return std::unexpected(db_error(s));
  }
  std::lock_guard lock(state_mu_);
  ns_ = ns;
  db_name_ = db;
  return ok();
}

std::string Database::selected_ns() const {
  std::lock_guard lock(state_mu_);
  return ns_;
}

std::string Database::selected_db() const {
  std::lock_guard lock(state_mu_);
  return db_name_;
}

// ---- reads

Result<const TableState*> Database::table_or_error(const Catalogue& cat, std::string_view table) const {
  const TableState* t = cat.table(table);
  if (t == nullptr) {
    return make_error("The table '" + std::string(table) + "' does not exist", ErrorKind::kNotFound);
  }
  return t;
}

Result<std::optional<Object>> Database::get(const RecordId& id) const { return get_locked(id); }

Result<bool> Database::get_raw(const RecordId& id, std::string& bytes) const {
  const auto s = db_->Get(rocksdb::ReadOptions(), record_key(id.table, id.key), &bytes);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return std::unexpected(db_error(s));
  return true;
}

Result<Object> decode_record_fields(std::string_view bytes, std::span<const std::string_view> names) {
  std::vector<std::optional<std::string_view>> found(names.size());
  FieldReader reader(bytes);
  std::string_view key, value;
  while (reader.next(key, value)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!found[i] && names[i] == key) {
        found[i] = value;
        break;
      }
    }
  }
  Object out;
  out.reserve(names.size());
  if (reader.failed()) {
    // The whole decode names the fault, as a reader of the whole record meets it.
    auto whole = decode_record({}, {}, bytes);
    if (!whole) return std::unexpected(whole.error());
    for (auto name : names) {
      if (const Value* v = find_field(whole->fields, name)) out.emplace_back(std::string(name), *v);
    }
    return out;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!found[i]) continue;
    auto v = decode_field_value(*found[i]);
    if (!v) return std::unexpected(v.error());
    out.emplace_back(std::string(names[i]), std::move(*v));
  }
  return out;
}

Result<std::optional<Object>> Database::get_locked(const RecordId& id) const {
  std::string bytes;
  const auto s = db_->Get(rocksdb::ReadOptions(), record_key(id.table, id.key), &bytes);
  if (s.IsNotFound()) return std::optional<Object>();
  if (!s.ok()) return std::unexpected(db_error(s));
  auto r = decode_record(id.table, id.key, bytes);
  if (!r) return std::unexpected(r.error());
  return std::optional<Object>(std::move(r->fields));
}

Status Database::scan_raw(std::string_view table,
                          const std::function<bool(std::string_view key, std::string_view bytes)>& visit,
                          CacheFill fill) const {
  const auto prefix = record_prefix(table);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_options(fill)));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const std::string_view key(it->key().data() + prefix.size(), it->key().size() - prefix.size());
    if (!visit(key, std::string_view(it->value().data(), it->value().size()))) break;
  }
  if (!it->status().ok()) return std::unexpected(db_error(it->status()));
  return ok();
}

Status Database::scan(std::string_view table, const std::function<bool(Record&&)>& visit,
                      std::string_view after_key, CacheFill fill) const {
  const auto prefix = record_prefix(table);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_options(fill)));
  it->Seek(prefix + std::string(after_key));
  for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const std::string_view key(it->key().data() + prefix.size(), it->key().size() - prefix.size());
    if (!after_key.empty() && key == after_key) continue;
    auto r = decode_record(table, key, std::string_view(it->value().data(), it->value().size()));
    if (!r) return std::unexpected(r.error());
    if (!visit(std::move(*r))) return ok();
  }
  if (!it->status().ok()) return std::unexpected(db_error(it->status()));
  return ok();
}

Result<std::vector<Record>> Database::page_after_key(std::string_view table, std::string_view after_key,
                                                     std::size_t limit) const {
  std::vector<Record> out;
  if (limit == 0) return out;
  auto st = scan(
      table,
      [&](Record&& r) {
        out.push_back(std::move(r));
        return out.size() < limit;
      },
      after_key);
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {
// Index entries whose records one MultiGet reads: enough to cover a file's chunks or a name's edges
// in one call, few enough that a lookup with a small limit reads little past it.
constexpr std::size_t kReadBatch = 64;
}  // namespace

Status Database::matching_raw(const Catalogue& cat, std::string_view table, std::string_view field,
                              const Value& v, const RawVisitor& visit, std::size_t limit) const {
  if (limit == 0) return ok();
  const TableState* t = cat.table(table);
  const IndexDef* idx = t ? t->index_on(field) : nullptr;
  if (idx != nullptr && !v.is_none()) {
    const auto prefix = index_value_prefix(table, idx->name, v);
    const auto rprefix = record_prefix(table);
    const rocksdb::ReadOptions ro;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
    std::vector<std::string> keys;
    std::vector<rocksdb::Slice> slices;
    std::size_t seen = 0;
    it->Seek(prefix);
    while (true) {
      keys.clear();
      const std::size_t want = std::min(kReadBatch, limit - seen);
      for (; keys.size() < want && it->Valid() && it->key().starts_with(prefix); it->Next()) {
        std::string k = rprefix;
        k.append(it->value().data(), it->value().size());
        keys.push_back(std::move(k));
      }
      if (!it->status().ok()) return std::unexpected(db_error(it->status()));
      if (keys.empty()) return ok();
      slices.assign(keys.begin(), keys.end());
      std::vector<rocksdb::PinnableSlice> values(keys.size());
      std::vector<rocksdb::Status> statuses(keys.size());
      db_->MultiGet(ro, db_->DefaultColumnFamily(), slices.size(), slices.data(), values.data(),
                    statuses.data());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (statuses[i].IsNotFound()) continue;  // entry of a record deleted since the iterator's view began
        if (!statuses[i].ok()) return std::unexpected(db_error(statuses[i]));
        const std::string_view key = std::string_view(keys[i]).substr(rprefix.size());
        if (!visit(key, std::string_view(values[i].data(), values[i].size()))) return ok();
        if (++seen >= limit) return ok();
      }
    }
  }
  // No index: every record, compared on the one field (the first of its name, NONE when absent).
  std::optional<Error> bad;
  std::size_t seen = 0;
  const std::string_view names[] = {field};
  auto st = scan_raw(table, [&](std::string_view key, std::string_view bytes) {
    auto fields = decode_record_fields(bytes, names);
    if (!fields) {
      bad = fields.error();
      return false;
    }
    const Value* fv = find_field(*fields, field);
    const bool eq = fv ? *fv == v : v.is_none();
    if (!eq) return true;
    if (!visit(key, bytes)) return false;
    return ++seen < limit;
  });
  if (!st) return st;
  if (bad) return std::unexpected(*bad);
  return ok();
}

Result<std::vector<Record>> Database::matching(const Catalogue& cat, std::string_view table,
                                               std::string_view field, const Value& v,
                                               std::size_t limit) const {
  std::vector<Record> out;
  std::optional<Error> bad;
  auto st = matching_raw(
      cat, table, field, v,
      [&](std::string_view key, std::string_view bytes) {
        auto r = decode_record(table, key, bytes);
        if (!r) {
          bad = r.error();
          return false;
        }
        out.push_back(std::move(*r));
        return true;
      },
      limit);
  if (!st) return std::unexpected(st.error());
  if (bad) return std::unexpected(*bad);
  return out;
}

Status Database::select_eq_raw(std::string_view table, std::string_view field, const Value& v,
                               const RawVisitor& visit, std::size_t limit) const {
  return matching_raw(*catalogue(), table, field, v, visit, limit);
}

Result<std::vector<Record>> Database::select_eq(std::string_view table, std::string_view field,
                                                const Value& v, std::size_t limit) const {
  return matching(*catalogue(), table, field, v, limit);
}

Status Database::scan_index(
    std::string_view table, std::string_view index, std::span<const Value> leading,
    const std::function<bool(std::string_view rest, std::string_view key)>& visit) const {
  auto cursor = index_cursor();
  return scan_index(cursor, table, index, leading, visit);
}

Result<std::vector<Record>> Database::page_by_text_field(std::string_view table, std::string_view field,
                                                         std::string_view after, std::size_t limit) const {
  std::vector<Record> out;
  if (limit == 0) return out;
  const auto cat = catalogue();
  const TableState* t = cat->table(table);
  const IndexDef* idx = t ? t->index_on(field) : nullptr;
  if (idx != nullptr) {
    const auto all = index_prefix(table, idx->name);
    // Text values share one tag, so their entries form one ordered run inside the index.
    std::string text_run = all;
    encode_index_value(Value(std::string()), text_run);
    text_run.resize(text_run.size() - 2);  // the tag alone
    const auto after_prefix = index_value_prefix(table, idx->name, Value(std::string(after)));
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(after_prefix); it->Valid() && it->key().starts_with(text_run); it->Next()) {
      if (it->key().starts_with(after_prefix)) continue;  // equal to `after`
      const RecordId id{std::string(table), it->value().ToString()};
      auto rec = get_locked(id);
      if (!rec) return std::unexpected(rec.error());
      if (!*rec) continue;
      out.push_back(Record{id, std::move(**rec)});
      if (out.size() >= limit) break;
    }
    if (!it->status().ok()) return std::unexpected(db_error(it->status()));
    return out;
  }
  // No index: scan, filter and order in memory.
  auto st = scan(table, [&](Record&& r) {
    const Value* fv = find_field(r.fields, field);
    const auto* s = fv ? fv->get_if<std::string>() : nullptr;
    if (s != nullptr && *s > after) out.push_back(std::move(r));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  std::stable_sort(out.begin(), out.end(), [&](const Record& a, const Record& b) {
    return *find_field(a.fields, field)->get_if<std::string>() <
           *find_field(b.fields, field)->get_if<std::string>();
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<std::uint64_t> Database::count(std::string_view table) const {
  std::string stored;
  const auto s = db_->Get(rocksdb::ReadOptions(), count_key(table), &stored);
  if (s.ok()) {
    std::string_view in(stored);
    std::uint64_t n = 0;
    if (get_varint(in, n) && in.empty()) return n;
  } else if (!s.IsNotFound()) {
    return std::unexpected(db_error(s));
  }
  return scan_count(table);
}

Result<std::uint64_t> Database::scan_count(std::string_view table) const {
  std::uint64_t n = 0;
  auto st = scan_raw(table, [&](std::string_view, std::string_view) {
    ++n;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

Result<std::uint64_t> Database::count_eq(std::string_view table, std::string_view field,
                                         const Value& v) const {
  auto rows = select_eq(table, field, v);
  if (!rows) return std::unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->size());
}

// ---- writes

Result<Object> Database::prepare(const TableState& t, const RecordId& id, Object fields) const {
  erase_field(fields, "id");
  if (t.spec.relation) {
    for (const auto* end : {"in", "out"}) {
      const Value* v = find_field(fields, end);
      const auto* r = v ? v->get_if<RecordId>() : nullptr;
      const std::string& want = std::string_view(end) == "in" ? t.spec.in_table : t.spec.out_table;
      if (r == nullptr || (!want.empty() && r->table != want)) {
        return make_error("Found " + (v ? v->render() : std::string("NONE")) + " for field `" + end +
                              "`, with record `" + id.to_string() + "`, but expected a record<" +
                              (want.empty() ? "any" : want) + ">",
                          ErrorKind::kInvalidArgument);
      }
    }
  }
  for (const auto& f : t.fields) {
    const Value* v = find_field(fields, f.name);
    if (v == nullptr || v->is_none()) {
      if (f.default_value) {
        set_field(fields, f.name, *f.default_value);
        continue;
      }
      if (f.type.optional || f.type.kind == TypeKind::kAny) {
        if (v != nullptr) erase_field(fields, f.name);
        continue;
      }
      return make_error("Found NONE for field `" + f.name + "`, with record `" + id.to_string() +
                            "`, but expected a " + f.type.to_string(),
                        ErrorKind::kInvalidArgument);
    }
    if (!f.type.accepts(*v)) {
      return make_error("Found " + v->render() + " for field `" + f.name + "`, with record `" +
                            id.to_string() + "`, but expected a " + f.type.to_string(),
                        ErrorKind::kInvalidArgument);
    }
  }
  if (t.spec.mode == TableMode::kSchemafull) {
    std::erase_if(fields, [&](const auto& kv) {
      if (t.spec.relation && (kv.first == "in" || kv.first == "out")) return false;
      return t.field(kv.first) == nullptr;
    });
  }
  // A record the reader cannot decode would make every later scan of its table fail.
  for (const auto& [name, v] : fields) {
    if (!fits_stored_nesting_as_field(v)) {
      return make_error("Found a value nested deeper than 64 levels for field `" + name + "`, with record `" +
                            id.to_string() + "`",
                        ErrorKind::kInvalidArgument);
    }
  }
  return fields;
}

Result<std::uint64_t> Database::count_locked(std::string_view table) const {
  if (auto it = counts_.find(table); it != counts_.end()) return it->second;
  auto n = count(table);
  if (!n) return n;
  counts_.emplace(std::string(table), *n);
  return n;
}

// One change per record: a record matched twice (two matches of one delete, a repeated id) keeps
// its stored state from the first change and its final state from the last one.
std::vector<Database::Change> Database::coalesce(std::vector<Change> changes) {
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(changes.size());
  std::vector<Change> out;
  out.reserve(changes.size());
  for (auto& c : changes) {
    auto [pos, fresh] = at.emplace(c.id.key, out.size());
    if (fresh) {
      out.push_back(std::move(c));
    } else {
      out[pos->second].new_fields = std::move(c.new_fields);
    }
  }
  return out;
}

Status Database::commit(const TableState& t, std::vector<Change> changes,
                        const std::unordered_set<std::string>& checked_free) {
  if (auto st = check_writable(); !st) return st;
  changes = coalesce(std::move(changes));
  // The batch's writes go in key order: the memtable inserts each next to the one before, where in
  // the callers' order (generated keys, records beside their index entries) every insert searched
  // its skip list anew. The order is stable, so that a key written twice (an index entry removed
  // and written again) ends as the later write left it.
  struct Op {
    std::string key;
    std::string value;
    bool del = false;
  };
  std::vector<Op> ops;
  ops.reserve(changes.size() * (1 + t.indexes.size()) + 1);
  std::uint64_t added = 0;
  std::uint64_t dropped = 0;
  for (const auto& c : changes) {
    if (c.new_fields && !c.old_fields) ++added;
    if (c.old_fields && !c.new_fields) ++dropped;
  }
  std::optional<std::uint64_t> next_count;
  if (added != dropped) {
    auto n = count_locked(t.spec.name);
    if (!n) return std::unexpected(n.error());
    std::uint64_t before = *n;
    if (before + added < dropped) {
      // The stored count is behind the records: count them again instead of wrapping.
      auto scanned = scan_count(t.spec.name);
      if (!scanned) return std::unexpected(scanned.error());
      before = *scanned;
    }
    next_count = before + added >= dropped ? before + added - dropped : 0;
    std::string enc;
    put_varint(enc, *next_count);
    ops.push_back(Op{count_key(t.spec.name), std::move(enc)});
  }
  std::set<std::string> removed;                     // index entries removed in this batch
  std::map<std::string, std::string> unique_claims;  // unique value prefix -> record key
  std::unique_ptr<rocksdb::Iterator> unique_it;      // one view for every unique check
  for (auto& c : changes) {
    if (c.old_fields) {
      for (const auto& idx : t.indexes) {
        const auto ev = index_entry_value(idx, *c.old_fields);
        if (!ev) continue;
        auto entry = index_prefix(t.spec.name, idx.name) + *ev + c.id.key;
        removed.insert(entry);
        ops.push_back(Op{std::move(entry), {}, true});
      }
    }
  }
  for (auto& c : changes) {
    auto rkey = record_key(t.spec.name, c.id.key);
    if (!c.new_fields) {
      ops.push_back(Op{std::move(rkey), {}, true});
      continue;
    }
    for (const auto& idx : t.indexes) {
      const Value* v = find_field(*c.new_fields, idx.field);
      const auto ev = index_entry_value(idx, *c.new_fields);
      if (!ev) continue;
      auto prefix = index_prefix(t.spec.name, idx.name) + *ev;
      if (idx.unique) {
        auto conflict = [&](const std::string& other) {
          return make_error("Database index `" + idx.name + "` already contains " + v->render() +
                                ", with record `" + RecordId{t.spec.name, other}.to_string() + "`",
                            ErrorKind::kInvalidArgument);
        };
        auto [pos, inserted] = unique_claims.emplace(prefix, c.id.key);
        if (!inserted && pos->second != c.id.key) return conflict(pos->second);
        // A record keeping its value keeps the one entry of that value: nothing to look up.
        bool kept = false;
        if (c.old_fields && idx.then.empty()) {
          const Value* old_v = find_field(*c.old_fields, idx.field);
          kept = old_v != nullptr && *old_v == *v;
        } else if (c.old_fields) {
          kept = index_entry_value(idx, *c.old_fields) == ev;
        }
        if (!kept && !checked_free.contains(prefix)) {
          if (!unique_it) unique_it.reset(db_->NewIterator(rocksdb::ReadOptions()));
          for (unique_it->Seek(prefix); unique_it->Valid() && unique_it->key().starts_with(prefix);
               unique_it->Next()) {
            const std::string other = unique_it->value().ToString();
            if (other != c.id.key && !removed.contains(unique_it->key().ToString())) {
              return conflict(other);
            }
          }
          if (!unique_it->status().ok()) return std::unexpected(db_error(unique_it->status()));
        }
      }
      ops.push_back(Op{prefix + c.id.key, c.id.key});
    }
    std::string encoded;
    encode_value(Value(std::move(*c.new_fields)), encoded);
    ops.push_back(Op{std::move(rkey), std::move(encoded)});
  }
  unique_it.reset();
  std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.key < b.key; });
  rocksdb::WriteBatch batch;
  for (const auto& op : ops) {
    if (op.del) {
      batch.Delete(op.key);
    } else {
      batch.Put(op.key, op.value);
    }
  }
  rocksdb::WriteOptions wo;
  wo.disableWAL = unlogged_.contains(t.spec.name);
  if (auto s = db_->Write(wo, &batch); !s.ok()) {
    return std::unexpected(db_error(s));
  }
  if (next_count) counts_[t.spec.name] = *next_count;
  return ok();
}

Status Database::insert(std::string_view table, std::vector<Record> rows) {
  return insert_rows(table, std::move(rows), true);
}

Status Database::insert_into_emptied(std::string_view table, std::vector<Record> rows) {
  return insert_rows(table, std::move(rows), false);
}

Status Database::insert_rows(std::string_view table, std::vector<Record> rows, bool read_stored) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  std::vector<Change> changes;
  changes.reserve(rows.size());
  std::unordered_set<std::string_view> keys;
  keys.reserve(rows.size());
  std::vector<std::string> rkeys;
  rkeys.reserve(rows.size());
  // Rows that name their key are checked against the stored records; a generated key is 20
  // random letters and digits (about 2^103 of them), which no stored record holds, so the rows
  // of a bulk load cost no read.
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    r.id.table = std::string(table);
    if (r.id.key.empty()) {
      r.id.key = generate_key();
    } else if (read_stored) {
      named.push_back(i);
    }
    rkeys.push_back(record_key(table, r.id.key));
  }
  // One batched existence check for the named rows instead of a point read per row.
  std::vector<rocksdb::Status> statuses(rows.size(), rocksdb::Status::NotFound());
  if (!named.empty()) {
    std::vector<rocksdb::Slice> slices;
    slices.reserve(named.size());
    for (auto i : named) slices.emplace_back(rkeys[i]);
    std::vector<rocksdb::PinnableSlice> found(named.size());
    std::vector<rocksdb::Status> got(named.size());
    db_->MultiGet(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slices.size(), slices.data(),
                  found.data(), got.data());
    for (std::size_t j = 0; j < named.size(); ++j) statuses[named[j]] = std::move(got[j]);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    if (!statuses[i].ok() && !statuses[i].IsNotFound()) {
      return std::unexpected(db_error(statuses[i]));
    }
    if (statuses[i].ok() || !keys.insert(rkeys[i]).second) {
      return make_error("Database record `" + r.id.to_string() + "` already exists",
                        ErrorKind::kInvalidArgument);
    }
    auto fields = prepare(**t, r.id, std::move(r.fields));
    if (!fields) return std::unexpected(fields.error());
    changes.push_back(Change{std::move(r.id), std::nullopt, std::move(*fields)});
  }
  return commit(**t, std::move(changes));
}

Result<RecordId> Database::create(std::string_view table, Object fields) {
  RecordId id{std::string(table), generate_key()};
  std::vector<Record> rows;
  rows.push_back(Record{id, std::move(fields)});
  if (auto st = insert(table, std::move(rows)); !st) return std::unexpected(st.error());
  return id;
}

Result<RecordId> Database::upsert_eq(std::string_view table, std::string_view field, const Value& v,
                                     Object set) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  auto rows = matching(*cat, table, field, v, kNoLimit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Change> changes;
  if (rows->empty()) {
    RecordId id{std::string(table), generate_key()};
    auto fields = prepare(**t, id, std::move(set));
    if (!fields) return std::unexpected(fields.error());
    changes.push_back(Change{id, std::nullopt, std::move(*fields)});
  } else {
    for (auto& r : *rows) {
      auto fields = prepare(**t, r.id, merge(r.fields, set));
      if (!fields) return std::unexpected(fields.error());
      changes.push_back(Change{r.id, std::move(r.fields), std::move(*fields)});
    }
  }
  RecordId first = changes.front().id;
  // No live record holds `v` in a unique index on `field`: the new record's claim is known free.
  std::unordered_set<std::string> checked;
  if (rows->empty() && !v.is_none()) {
    if (const IndexDef* idx = (*t)->index_on(field); idx != nullptr && idx->unique) {
      const Value* nv = changes.front().new_fields ? find_field(*changes.front().new_fields, field) : nullptr;
      if (nv != nullptr && *nv == v) checked.insert(index_value_prefix(table, idx->name, v));
    }
  }
  if (auto st = commit(**t, std::move(changes), checked); !st) return std::unexpected(st.error());
  return first;
}

Status Database::upsert_eq_many(std::string_view table, std::string_view field,
                                std::vector<std::pair<Value, Object>> items) {
  if (items.empty()) return ok();
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  const IndexDef* unique_idx = nullptr;
  if (const IndexDef* idx = (*t)->index_on(field); idx != nullptr && idx->unique) unique_idx = idx;
  std::vector<Change> changes;
  changes.reserve(items.size());
  // The changes an earlier item of this call made for a value: a later item with the same value
  // updates them, as a second `upsert_eq` would update what the first one wrote.
  std::unordered_map<std::string, std::vector<std::size_t>> made;  // by the value's index encoding
  std::unordered_set<std::string> checked;
  // The stored records of every distinct value, read before any change through one iterator and
  // batched record reads, instead of a new iterator and a read per value.
  std::vector<Value> distinct;
  std::unordered_map<std::string, std::size_t> slot;  // encoding -> index in `distinct`
  std::vector<std::string> encodings;
  encodings.reserve(items.size());
  for (const auto& item : items) {
    std::string enc;
    encode_index_value(item.first, enc);
    if (slot.try_emplace(enc, distinct.size()).second) distinct.push_back(item.first);
    encodings.push_back(std::move(enc));
  }
  std::vector<std::vector<Record>> stored(distinct.size());
  {
    std::optional<Error> bad;
    auto cursor = index_cursor();
    auto st = select_eq_raw_many(cursor, table, field, distinct,
                                 [&](std::size_t i, std::string_view key, std::string_view bytes) {
                                   auto r = decode_record(table, key, bytes);
                                   if (!r) {
                                     bad = r.error();
                                     return false;
                                   }
                                   stored[i].push_back(std::move(*r));
                                   return true;
                                 });
    if (!st) return st;
    if (bad) return std::unexpected(*bad);
  }
  for (std::size_t n = 0; n < items.size(); ++n) {
    auto& [v, set] = items[n];
    const std::string& enc = encodings[n];
    if (auto at = made.find(enc); at != made.end() && !v.is_none()) {
      for (auto i : at->second) {
        auto fields = prepare(**t, changes[i].id, merge(std::move(*changes[i].new_fields), set));
        if (!fields) return std::unexpected(fields.error());
        changes[i].new_fields = std::move(*fields);
      }
      continue;
    }
    auto* rows = &stored[slot.at(enc)];
    auto& mine = made[enc];
    if (rows->empty()) {
      RecordId id{std::string(table), generate_key()};
      auto fields = prepare(**t, id, std::move(set));
      if (!fields) return std::unexpected(fields.error());
      if (unique_idx != nullptr && !v.is_none()) {
        const Value* nv = find_field(*fields, field);
        if (nv != nullptr && *nv == v) checked.insert(index_value_prefix(table, unique_idx->name, v));
      }
      mine.push_back(changes.size());
      changes.push_back(Change{std::move(id), std::nullopt, std::move(*fields)});
    } else {
      for (auto& r : *rows) {
        auto fields = prepare(**t, r.id, merge(r.fields, set));
        if (!fields) return std::unexpected(fields.error());
        mine.push_back(changes.size());
        changes.push_back(Change{r.id, std::move(r.fields), std::move(*fields)});
      }
    }
  }
  return commit(**t, std::move(changes), checked);
}

Status Database::put(std::string_view table, std::vector<Record> rows) {
  if (rows.empty()) return ok();
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  // The last row of each key, at the position of its first.
  std::unordered_map<std::string, std::size_t> at;
  std::vector<Record> unique_rows;
  unique_rows.reserve(rows.size());
  for (auto& r : rows) {
    r.id.table = std::string(table);
    if (r.id.key.empty()) r.id.key = generate_key();
    auto [pos, fresh] = at.try_emplace(r.id.key, unique_rows.size());
    if (fresh) {
      unique_rows.push_back(std::move(r));
    } else {
      unique_rows[pos->second] = std::move(r);
    }
  }
  std::vector<std::string> rkeys;
  rkeys.reserve(unique_rows.size());
  for (const auto& r : unique_rows) rkeys.push_back(record_key(table, r.id.key));
  std::vector<rocksdb::Slice> slices(rkeys.begin(), rkeys.end());
  std::vector<rocksdb::PinnableSlice> found(rkeys.size());
  std::vector<rocksdb::Status> statuses(rkeys.size());
  db_->MultiGet(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slices.size(), slices.data(),
                found.data(), statuses.data());
  std::vector<Change> changes;
  changes.reserve(unique_rows.size());
  for (std::size_t i = 0; i < unique_rows.size(); ++i) {
    auto& r = unique_rows[i];
    std::optional<Object> old;
    if (statuses[i].ok()) {
      auto stored = decode_record(table, r.id.key, std::string_view(found[i].data(), found[i].size()));
      if (!stored) return std::unexpected(stored.error());
      old = std::move(stored->fields);
    } else if (!statuses[i].IsNotFound()) {
      return std::unexpected(db_error(statuses[i]));
    }
    auto fields = prepare(**t, r.id, std::move(r.fields));
    if (!fields) return std::unexpected(fields.error());
    changes.push_back(Change{std::move(r.id), std::move(old), std::move(*fields)});
  }
  return commit(**t, std::move(changes));
}

Result<bool> Database::update_if(const RecordId& id, const Updater& fn) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, id.table);
  if (!t) return std::unexpected(t.error());
  auto current = get_locked(id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return false;
  auto set = fn(Record{id, **current});
  if (!set) return false;
  auto fields = prepare(**t, id, merge(**current, std::move(*set)));
  if (!fields) return std::unexpected(fields.error());
  std::vector<Change> changes;
  changes.push_back(Change{id, std::move(**current), std::move(*fields)});
  if (auto st = commit(**t, std::move(changes)); !st) return std::unexpected(st.error());
  return true;
}

Result<std::size_t> Database::update_eq(std::string_view table, std::string_view field, const Value& v,
                                        const Updater& fn) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  auto rows = matching(*cat, table, field, v, kNoLimit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Change> changes;
  for (auto& r : *rows) {
    auto set = fn(r);
    if (!set) continue;
    auto fields = prepare(**t, r.id, merge(r.fields, std::move(*set)));
    if (!fields) return std::unexpected(fields.error());
    changes.push_back(Change{r.id, std::move(r.fields), std::move(*fields)});
  }
  const std::size_t n = changes.size();
  if (n == 0) return n;
  if (auto st = commit(**t, std::move(changes)); !st) return std::unexpected(st.error());
  return n;
}

Result<bool> Database::remove(const RecordId& id) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, id.table);
  if (!t) return std::unexpected(t.error());
  auto current = get_locked(id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return false;
  std::vector<Change> changes;
  changes.push_back(Change{id, std::move(**current), std::nullopt});
  if (auto st = commit(**t, std::move(changes)); !st) return std::unexpected(st.error());
  return true;
}

Result<std::size_t> Database::delete_eq(std::string_view table, std::string_view field, const Value& v) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  auto rows = matching(*cat, table, field, v, kNoLimit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Change> changes;
  for (auto& r : *rows) changes.push_back(Change{r.id, std::move(r.fields), std::nullopt});
  const std::size_t n = changes.size();
  if (n == 0) return n;
  if (auto st = commit(**t, std::move(changes)); !st) return std::unexpected(st.error());
  return n;
}

Result<std::size_t> Database::delete_in(std::string_view table, std::string_view field,
                                        std::span<const Value> values) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  std::vector<Change> changes;
  for (const auto& v : values) {
    auto rows = matching(*cat, table, field, v, kNoLimit);
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) changes.push_back(Change{r.id, std::move(r.fields), std::nullopt});
  }
  changes = coalesce(std::move(changes));  // commit coalesces too; here for the count returned
  const std::size_t n = changes.size();
  if (n == 0) return n;
  if (auto st = commit(**t, std::move(changes)); !st) return std::unexpected(st.error());
  return n;
}

Database::EngineOptions Database::engine_options() const {
  const auto o = db_->GetOptions();
  EngineOptions out{o.max_open_files, o.write_buffer_manager ? o.write_buffer_manager->buffer_size() : 0,
                    o.write_buffer_manager.get()};
  out.write_buffer_size = o.write_buffer_size;
  out.max_write_buffers = o.max_write_buffer_number;
  if (o.table_factory) {
    const auto* table = o.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
    if (table != nullptr && table->block_cache) out.block_cache_capacity = table->block_cache->GetCapacity();
  }
  return out;
}

Result<std::size_t> Database::delete_all(std::string_view table) {
  std::lock_guard wlock(write_mu_);
  const auto cat = catalogue();
  auto t = table_or_error(*cat, table);
  if (!t) return std::unexpected(t.error());
  if (auto st = check_writable(); !st) return std::unexpected(st.error());
  auto n = count_locked(table);
  if (!n) return std::unexpected(n.error());
  rocksdb::WriteBatch batch;
  std::string zero;
  put_varint(zero, 0);
  batch.Put(count_key(table), zero);
  const auto rp = record_prefix(table);
  batch.DeleteRange(rp, prefix_end(rp));
  for (const auto& idx : (*t)->indexes) {
    const auto ip = index_prefix(table, idx.name);
    batch.DeleteRange(ip, prefix_end(ip));
  }
  if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
    return std::unexpected(db_error(s));
  }
  counts_[std::string(table)] = 0;
  return static_cast<std::size_t>(*n);
}

}  // namespace orvane::store::engine
