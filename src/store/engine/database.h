// One database of the document-and-graph layer: a RocksDB instance in one directory (one column
// family), holding a catalogue, records of tables and their secondary index entries.
//
// Key layout (one keyspace, prefixed by kind, table and index):
//   "C" "T" table                      -> table definition
//   "C" "F" table \0 field             -> field definition
//   "C" "I" table \0 index             -> index definition
//   "R" table \0 key                   -> record (compact value encoding of its fields)
//   "X" table \0 index \0 value key    -> index entry (value: the record key); `value` is the
//                                         order-preserving encoding of the indexed field
//   "M" name                           -> database metadata (selected namespace and database)
//   "N" table                          -> the table's record count, kept by every write batch
//
// Every write validates against the catalogue (types of defined fields, defaults, schemaful tables
// keep only defined fields, relation endpoints, unique indexes) and commits record and index
// entries in one atomic batch. A rejected write is an error returned to the caller; nothing is
// rolled back silently and no partial batch is committed.
//
// Thread safety: all members may be called from any thread. Writes are serialised by one mutex,
// which also makes `update_if` a locked read-modify-write; reads run without it on RocksDB's own
// consistency. Calls block on disk: run them on a blocking pool, never on an io thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base.h"
#include "store/engine/catalogue.h"
#include "store/engine/value.h"

namespace rocksdb {
class DB;
class EventListener;
class WriteBatch;
}

namespace orvane::store::engine {

class IndexPiece;  // the entries of one piece of an index build (definitions.cc)

struct Record {
  RecordId id;
  Object fields;  // without the id; relation records hold `in` and `out`
};

// Sees one stored record undecoded: its key and its bytes (both valid only during the call).
// Returns false to stop.
using RawVisitor = std::function<bool(std::string_view key, std::string_view bytes)>;

// Decides a conditional update: the fields to set on `current`, or nullopt to leave it unchanged.
using Updater = std::function<std::optional<Object>(const Record& current)>;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The entries of a new index over stored records are written in pieces of about this size, not in
// one batch that holds them all (millions of entries at once, as large again in the memtable); every
// full piece is a table file ingested into the store, the rest goes with the index's definition.
inline constexpr std::size_t INDEX_BUILD_BATCH_BYTES = std::size_t{32} << 20;
// The full pieces of an index build that are sorted and ingested at once, beside its scan.
inline constexpr std::size_t INDEX_BUILD_PIECES_IN_FLIGHT = 2;

// Whether a read keeps the data blocks it reads in the shared block cache. A pass over a whole table
// or index that an index run makes (a bulk load, an index build, a count) reads blocks no later
// read is likely to want: it passes them by, so it neither evicts what queries read nor leaves the
// cache full of them when the run is over. Index and filter blocks stay where they are either way.
enum class CacheFill { kFill, kPass };

class Database {
 public:
  // Opens (creating when missing) the database in `dir`. Fails while another handle of this or
  // another process holds the directory's LOCK file.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& dir);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Selects the namespace and the database; both must be non-empty. Required before `apply_each`.
  Status use(std::string_view ns, std::string_view db);
  std::string selected_ns() const;
  std::string selected_db() const;

  // Applies definition statements in order, each on its own (not atomically): fails when no
  // namespace and database are selected; otherwise every statement has its own result, and a
  // failed statement neither undoes the earlier ones nor stops the later ones.
  Result<std::vector<Status>> apply_each(std::span<const ddl::Statement> statements);
  Status apply(const ddl::Statement& statement);

  // The current catalogue (an immutable snapshot).
  std::shared_ptr<const Catalogue> catalogue() const;

  // ---- reads

  Result<std::optional<Object>> get(const RecordId& id) const;
  // The stored bytes of the record `id` into `bytes`, undecoded; false when it does not exist.
  Result<bool> get_raw(const RecordId& id, std::string& bytes) const;
  // Visits the table's records in key order after `after_key` (exclusive; empty = from the start)
  // until `visit` returns false.
  Status scan(std::string_view table, const std::function<bool(Record&&)>& visit,
              std::string_view after_key = {}, CacheFill fill = CacheFill::kFill) const;
  // Like `scan`, handing over the record key and the stored bytes undecoded.
  Status scan_raw(std::string_view table,
                  const std::function<bool(std::string_view key, std::string_view bytes)>& visit,
                  CacheFill fill = CacheFill::kFill) const;
  // Up to `limit` records in key order whose key is greater than `after_key`.
  Result<std::vector<Record>> page_after_key(std::string_view table, std::string_view after_key,
                                             std::size_t limit) const;
  // Records whose `field` equals `v` (through an index on the field when there is one).
  Result<std::vector<Record>> select_eq(std::string_view table, std::string_view field, const Value& v,
                                        std::size_t limit = kNoLimit) const;
  // The same records in the same order, handed to `visit` undecoded, until it returns false or
  // `limit` were seen. Through an index, the matched records are read in batches (one MultiGet for
  // many index entries), so a reader that takes a few fields of each decodes only those.
  Status select_eq_raw(std::string_view table, std::string_view field, const Value& v,
                       const RawVisitor& visit, std::size_t limit = kNoLimit) const;
  // Visits in index order the entries of the index `index` of `table` whose first fields equal
  // `leading` (one value each), as the encoded values of the entry's other fields (split them with
  // `next_index_value`) and the record key, until `visit` returns false. An entry is read as it
  // stands: its record may be gone by the time the caller reads it. Fails when there is no such
  // index or `leading` names more fields than it has.
  Status scan_index(std::string_view table, std::string_view index, std::span<const Value> leading,
                    const std::function<bool(std::string_view rest, std::string_view key)>& visit) const;
  // Up to `limit` records whose `field` is a text greater than `after`, ordered by that field.
  Result<std::vector<Record>> page_by_text_field(std::string_view table, std::string_view field,
                                                 std::string_view after, std::size_t limit) const;
  Result<std::uint64_t> count(std::string_view table) const;
  Result<std::uint64_t> count_eq(std::string_view table, std::string_view field, const Value& v) const;

  // ---- batched reads
  //
  // The reads of one reader that makes many lookups in a row (a query stage): records read by
  // batches of keys (one MultiGet for many), index lookups through one iterator that the reader
  // keeps (`IndexCursor`) instead of a new iterator per lookup. Each gives what the one-at-a-time
  // read of the same name gives. A read error fails the whole call.

  // One iterator of the database, kept for the index lookups of one reader: each lookup seeks it.
  // It sees the index entries as they were when it was made (the records are read as they are
  // now, as `select_eq_raw` reads them). One thread at a time; drop it before the database.
  class IndexCursor {
   public:
    IndexCursor(IndexCursor&&) noexcept;
    IndexCursor& operator=(IndexCursor&&) noexcept;
    ~IndexCursor();

   private:
    friend class Database;
    struct State;
    explicit IndexCursor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  IndexCursor index_cursor(CacheFill fill = CacheFill::kFill) const;

  // The stored bytes of the records `keys` of `table` (record keys, not whole ids), read by
  // batches: `visit(i, bytes)` for every key in order, none for a key that names no record. The
  // bytes are valid only during the call.
  using BatchVisitor = std::function<void(std::size_t i, std::optional<std::string_view> bytes)>;
  Status get_raw_many(std::string_view table, std::span<const std::string> keys,
                      const BatchVisitor& visit) const;
  // `scan_index` through `cursor`.
  Status scan_index(IndexCursor& cursor, std::string_view table, std::string_view index,
                    std::span<const Value> leading,
                    const std::function<bool(std::string_view rest, std::string_view key)>& visit) const;
  // For each of `values` in order, `select_eq_raw(table, field, values[i], ..., limit)`: its
  // records handed to `visit(i, key, bytes)` in the same order; `visit` returning false passes over
  // the rest of value i's records. Through an index on `field`, the entries of every value are read
  // through `cursor` and the records of all of them in batches; a value without one (or NONE) is
  // read as `select_eq_raw` reads it.
  using ManyVisitor = std::function<bool(std::size_t i, std::string_view key, std::string_view bytes)>;
  Status select_eq_raw_many(IndexCursor& cursor, std::string_view table, std::string_view field,
                            std::span<const Value> values, const ManyVisitor& visit,
                            std::size_t limit = kNoLimit) const;

  // ---- writes

  // Inserts records atomically; a record with an empty key gets a generated one. Fails as a whole
  // when any record exists already or is rejected.
  Status insert(std::string_view table, std::vector<Record> rows);
  // `insert` of rows whose keys no stored record holds, as the caller knows (it has just emptied
  // the table and is its only writer): the stored records are not read. A key given twice in
  // `rows` still fails the whole write.
  Status insert_into_emptied(std::string_view table, std::vector<Record> rows);
  // Creates one record with a generated key.
  Result<RecordId> create(std::string_view table, Object fields);
  // Sets `set` on every record whose `field` equals `v`, or creates one record from `set` when
  // there is none. Returns the id of the first record written.
  Result<RecordId> upsert_eq(std::string_view table, std::string_view field, const Value& v, Object set);
  // `upsert_eq` for many values in one atomic write: each (value, set) pair in order, a later pair
  // of an equal value updating what the earlier one matched or created.
  Status upsert_eq_many(std::string_view table, std::string_view field,
                        std::vector<std::pair<Value, Object>> items);
  // Writes each record whole under its key in one atomic write: a new key is inserted, a stored
  // record replaced (its fields become exactly the row's, its index entries follow). A key given
  // twice keeps the later row's fields; an empty key gets a generated one. One batched read of
  // the stored records.
  Status put(std::string_view table, std::vector<Record> rows);
  // Locked read-modify-write of one record: never creates it. Returns whether it was changed.
  Result<bool> update_if(const RecordId& id, const Updater& fn);
  // The same for every record whose `field` equals `v`; returns how many were changed.
  Result<std::size_t> update_eq(std::string_view table, std::string_view field, const Value& v,
                                const Updater& fn);
  Result<bool> remove(const RecordId& id);
  Result<std::size_t> delete_eq(std::string_view table, std::string_view field, const Value& v);
  // Deletes every record whose `field` equals any of `values`; a record matched by several values
  // is deleted (and counted) once.
  Result<std::size_t> delete_in(std::string_view table, std::string_view field,
                                std::span<const Value> values);
  Result<std::size_t> delete_all(std::string_view table);

  // The engine options in effect: table files kept open, the memtable budget (whose manager every
  // database of the process shares), the memtables and the shared block cache.
  struct EngineOptions {
    int max_open_files = 0;
    std::uint64_t write_buffer_budget = 0;
    const void* write_buffer_manager = nullptr;
    std::uint64_t write_buffer_size = 0;  // one memtable
    int max_write_buffers = 0;
    std::uint64_t block_cache_capacity = 0;  // of the cache every database shares
  };
  EngineOptions engine_options() const;

  // Record writes of a bulk load that a stored marker already makes redoable (a full rebuild: while
  // its marker stands, every next run rebuilds from nothing) skip the write-ahead log between
  // `begin_unlogged_writes` and `end_unlogged_writes`: a kill loses what the memtables held, which
  // the rebuild that follows writes again. Ending flushes the memtables and waits for them, so that
  // every record written is in the store's files before the caller removes its marker; a run that
  // fails only calls `stop_unlogged_writes` (its marker stays, and so does the next rebuild).
  // Only the records of `tables` are written so; definitions, the removal of a whole table and
  // index builds are logged either way.
  void begin_unlogged_writes(std::vector<std::string> tables);
  Status end_unlogged_writes();
  void stop_unlogged_writes();

  // Fault injection for tests: while set, every write fails with this I/O error text.
  void inject_write_failure(std::optional<std::string> message);
  // For tests: the size of an index build's pieces (INDEX_BUILD_BATCH_BYTES unless set), so that a
  // small table shows a build of many pieces.
  void set_index_build_piece_bytes(std::size_t bytes) { index_piece_bytes_ = bytes; }

 private:
  Database(std::filesystem::path dir, rocksdb::DB* db);
  struct Change;
  Status load_catalogue();
  Status check_writable() const;
  Result<std::uint64_t> scan_count(std::string_view table) const;
  Result<const TableState*> table_or_error(const Catalogue& cat, std::string_view table) const;
  Result<Object> prepare(const TableState& t, const RecordId& id, Object fields) const;
  Status insert_rows(std::string_view table, std::vector<Record> rows, bool read_stored);
  // `checked_free`: unique index value prefixes the caller found holding no live record under the
  // write lock, so its check is not repeated.
  Status commit(const TableState& t, std::vector<Change> changes,
                const std::unordered_set<std::string>& checked_free = {});
  static std::vector<Change> coalesce(std::vector<Change> changes);
  Result<std::uint64_t> count_locked(std::string_view table) const;
  Result<std::optional<Object>> get_locked(const RecordId& id) const;
  Result<std::vector<Record>> matching(const Catalogue& cat, std::string_view table, std::string_view field,
                                       const Value& v, std::size_t limit) const;
  Status matching_raw(const Catalogue& cat, std::string_view table, std::string_view field, const Value& v,
                      const RawVisitor& visit, std::size_t limit) const;
  Status apply_locked(const ddl::Statement& s);
  // New indexes of one table, none of them unique, defined together: their entries are built in one
  // pass over its records and their definitions published in one batch. Each statement's result.
  std::vector<Status> apply_new_indexes(std::span<const ddl::Statement> statements);
  // The entries of `defs` over the table's records into `batch` (with `in_pieces`, written in pieces
  // of the build's piece size first, and removed again when the build fails).
  Status build_index_entries(std::string_view table, std::span<const IndexDef> defs, bool in_pieces,
                             rocksdb::WriteBatch& batch);
  void remove_index_entries(std::string_view table, std::span<const IndexDef> defs);
  // The entries of one piece of an index build, sorted, written into a table file (with `by_index`,
  // one for each index, side by side) and ingested into the store; the files go either way.
  Status ingest_piece(IndexPiece& piece, bool by_index);
  // Where the table files of an index build are written before they are ingested: emptied on open,
  // since a build cut short by a kill can leave a file there.
  std::filesystem::path ingest_dir() const;
  void clear_ingest_dir() const;
  void publish(Catalogue next);

  const std::filesystem::path dir_;
  std::unique_ptr<rocksdb::DB> db_;

  mutable std::mutex write_mu_;  // guards every write to db_ and the catalogue's replacement
  mutable std::mutex state_mu_;  // guards catalogue_, ns_, db_name_, write_fault_
  // Record counts of the tables written since the open, as stored; guarded by write_mu_.
  mutable std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::shared_ptr<const Catalogue> catalogue_;
  std::string ns_;
  std::string db_name_;
  std::optional<std::string> write_fault_;
  std::size_t index_piece_bytes_ = INDEX_BUILD_BATCH_BYTES;  // read under write_mu_
  std::unordered_set<std::string> unlogged_;  // guarded by write_mu_
  // Gives the shared block cache back the blocks of the table files compactions delete; held off
  // while unlogged writes run.
  std::shared_ptr<rocksdb::EventListener> replaced_blocks_;
};

// The fields `names` of a stored record (the first occurrence of each, in the order of `names`;
// absent ones left out), the others passed over undecoded. Fails as decoding the whole record
// would: with the same error for malformed bytes, and "malformed stored record" for a value that
// is not an object.
Result<Object> decode_record_fields(std::string_view bytes, std::span<const std::string_view> names);

// A random record key of 20 lower-case letters and digits.
std::string generate_key();

}  // namespace orvane::store::engine
