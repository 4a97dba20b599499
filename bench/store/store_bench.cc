// Store write and read figures, each beside plain RocksDB doing the same work on the same bytes:
//   fresh open: open a new database and apply the schema / open a new RocksDB and write the same
//     catalogue in one batch;
//   chunks: batches of 95 chunk rows with packed 1024-dimension embeddings;
//   symbols: 27,000 symbol rows (pieces of 4096) into a database that already holds chunks;
//   file_meta writes: 100,000 `upsert_file_meta` calls / 100,000 single-record batches;
//   get_all_file_meta: every row of 100,000 / an iterator copying every record's bytes.
// The plain side writes exactly the keys and values the store wrote (records, index entries and
// the record count), read back from the store's database, in batches of the same sizes, with the
// engine's own RocksDB options. Each figure is the best of a few runs; the ratio is what to compare.
// Usage: store_bench [--scale F]   (row counts times F; default 1)
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/chunk_rows.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/testing/engine.h"

namespace {

namespace engine = orvane::store::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kv = std::pair<std::string, std::string>;

// Floats per embedding. At 4 bytes each, one chunk row carries 4,096 bytes of floats beside its
// 600 characters of text.
constexpr std::size_t kDim = 1024;
constexpr std::size_t kChunkBatch = 95;
// Both sides cut the symbols at this size, so they commit the same number of batches: 27,000 rows
// make six pieces of 4096 and a last one of 2424.
constexpr std::size_t kSymbolPiece = 4096;
constexpr std::size_t kFileMetaBatch = 512;

// Times one call on the steady clock, which never steps backwards. Whatever the callable destroys
// before it returns is counted too, so setup that should stay out of a figure has to be done
// before the call.
double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Works on any result that tests as true on success and has `error().full()`. It takes the result
// by reference and leaves it alone, so the caller can go on to use the value inside.
template <class R>
void must(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
}

// Owns one temporary directory for the whole run and hands out numbered paths below it. It has to
// outlive every database opened in there, because its destructor deletes the tree.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("orvane-store-bench-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  // The `error_code` form reports a failed removal through `ec` where the other form would throw,
  // and an exception leaving a destructor would end the program.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Returns root/0, root/1 and so on, never the same path twice. Only the name is made here; the
  // directory is left to whoever opens it.
  fs::path fresh() { return root_ / std::to_string(n_++); }

 private:
  fs::path root_;
  int n_ = 0;
};

// Opens the directory, selects the namespace and database, then applies the schema, in that order,
// and stops the program if a step fails. The returned pointer owns the database. Reset it before
// `open_plain` is used on the same directory, because RocksDB locks a directory for one open
// handle at a time.
std::unique_ptr<engine::Database> open_store(const fs::path& dir) {
  auto db = engine::Database::open(dir);
  must(db, "open");
  must((*db)->use(orvane::store::DB_NAMESPACE, "bench"), "use");
  must(orvane::store::apply_schema(**db), "schema");
  // `*db` is a named object inside the result and a `unique_ptr` cannot be copied, so ownership
  // has to be moved out explicitly.
  return std::move(*db);
}

std::unique_ptr<rocksdb::DB> open_plain(const fs::path& dir) {
  rocksdb::DB* raw = nullptr;
  // The same options as the store's engine, so that a difference in the figures does not come from
  // RocksDB tuning.
  auto s = rocksdb::DB::Open(engine::engine_rocksdb_options(), dir.string(), &raw);
  if (!s.ok()) die("plain open: " + s.ToString());
  return std::unique_ptr<rocksdb::DB>(raw);
}

// Every key and value of a closed store database whose key starts with one of `prefixes`.
std::vector<Kv> read_kvs(const fs::path& dir, const std::vector<std::string>& prefixes) {
  // Goes through plain RocksDB, so the store's own handle on `dir` must already be closed.
  auto db = open_plain(dir);
  std::vector<Kv> out;
  // Declared after `db` and therefore destroyed before it; RocksDB needs its iterators gone before
  // the database closes.
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  for (const auto& p : prefixes) {
    // Seek lands on the first key not below the prefix, and the loop ends at the first key without
    // it. Output follows the order of `prefixes`, then key order, so overlapping prefixes would
    // return the same entry twice.
    for (it->Seek(p); it->Valid() && it->key().starts_with(p); it->Next()) {
      out.emplace_back(it->key().ToString(), it->value().ToString());
    }
  }
  return out;
}

// A table's records with their index entries, in the order `keys` lists the records.
std::vector<std::vector<Kv>> record_groups(const fs::path& dir, const std::string& table,
                                           const std::vector<std::string>& keys) {
  // A record's key is "R", the table name, a zero byte and the record key; index entries start
  // with "X" in the same way. The zero byte ends the name, so "chunk" does not also match a table
  // called "chunks".
  const std::string rp = "R" + table + std::string(1, '\0');
  const std::string xp = "X" + table + std::string(1, '\0');
  std::map<std::string, std::vector<Kv>> by_key;
  // The record prefix is read first, so in each group the record itself comes before its index
  // entries.
  for (auto& [k, v] : read_kvs(dir, {rp, xp})) {
    if (k.starts_with(rp)) {
      // `substr` makes a copy, which is needed because `k` is moved away on the next line.
      auto key = k.substr(rp.size());
      by_key[key].emplace_back(std::move(k), std::move(v));
    } else {
      // The map lookup copies `v` as its key before `emplace_back` moves from it, so the stored
      // pair still gets the full value.
      by_key[v].emplace_back(std::move(k), std::move(v));  // an index entry names its record
    }
  }
  std::vector<std::vector<Kv>> out;
  out.reserve(keys.size());
  // The order of `keys` decides which records later share a batch. Groups are moved out, so a key
  // listed twice would get an empty group the second time, as would a key that was not found.
  for (const auto& key : keys) out.push_back(std::move(by_key[key]));
  return out;
}

std::string varint(std::uint64_t v) {
  std::string out;
  engine::put_varint(out, v);
  return out;
}

// Writes the groups in batches of `per_batch` records, each batch with the table's count.
void write_plain(rocksdb::DB& db, const std::string& table, const std::vector<std::vector<Kv>>& groups,
                 std::size_t per_batch, std::uint64_t count_before = 0) {
  // Running record total, stored anew with each batch. With 250 groups, 95 per batch and a start
  // of 0, the batches store 95, 190 and 250.
  std::uint64_t n = count_before;
  // `per_batch` must be at least 1, or `i` would never advance.
  for (std::size_t i = 0; i < groups.size(); i += per_batch) {
    rocksdb::WriteBatch batch;
    const std::size_t end = std::min(groups.size(), i + per_batch);
    n += end - i;
    // The count goes into the same batch as its records, and RocksDB applies a batch as a whole,
    // so the two cannot drift apart. With one record per batch this means one count write per
    // record.
    batch.Put("N" + table, varint(n));
    for (std::size_t j = i; j < end; ++j) {
      for (const auto& [k, v] : groups[j]) batch.Put(k, v);
    }
    auto s = db.Write(rocksdb::WriteOptions(), &batch);
    if (!s.ok()) die("plain write: " + s.ToString());
  }
}

std::string text_of(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kAlpha[] = "abcdefghijklmnopqrstuvwxyz _(){};\n";
  std::string s(n, ' ');
  // `sizeof` counts the literal's closing zero byte, so one is taken off: the index runs from 0 to
  // 33 over 34 characters and the zero byte never gets into the text.
  for (auto& c : s) c = kAlpha[rng() % (sizeof(kAlpha) - 1)];
  return s;
}

std::vector<engine::Record> chunk_rows(std::mt19937_64& rng, std::size_t n, std::size_t first) {
  std::vector<engine::Record> rows;
  rows.reserve(n);
  std::vector<float> emb(kDim);
  for (std::size_t i = 0; i < n; ++i) {
    // Gives values from 0.000 to 0.999 in steps of a thousandth.
    for (auto& x : emb) x = static_cast<float>(rng() % 1000) / 1000.0f;
    const std::string file = "src/file_" + std::to_string((first + i) / 20) + ".rs";
    rows.push_back(
        {engine::RecordId{"chunk", engine::generate_key()},
         engine::Object{{"file", file},
                        {"line_start", static_cast<std::int64_t>(i * 10)},
                        {"line_end", static_cast<std::int64_t>(i * 10 + 9)},
                        {"content", text_of(rng, 600)},
                        {"embedding", engine::Value(engine::Bytes{orvane::store::pack_embedding(emb)})},
                        {"symbol_ref", engine::Value(engine::Null{})}}});
  }
  return rows;
}

std::vector<engine::Record> symbol_rows(std::size_t n) {
  std::vector<engine::Record> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string file = "src/mod_" + std::to_string(i / 30) + ".rs";
    const std::string name = "function_" + std::to_string(i);
    rows.push_back({engine::RecordId{"symbol", file + "::" + name},
                    engine::Object{{"name", name},
                                   {"kind", "function"},
                                   {"file", file},
                                   {"line_start", static_cast<std::int64_t>(i % 30 * 20)},
                                   {"line_end", static_cast<std::int64_t>(i % 30 * 20 + 15)},
                                   {"signature", "fn " + name + "(a: i32, b: &str) -> Result<()>"},
                                   {"parent", engine::Value(engine::Null{})}}});
  }
  return rows;
}

// Copies the keys in row order. Call it before the rows are moved into an insert, since the chunk
// keys are generated and cannot be worked out again.
std::vector<std::string> keys_of(const std::vector<engine::Record>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id.key);
  return out;
}

// Depends on `i` alone, so the write loops and the later lookup by path can each rebuild the same
// row without keeping a list. Row 250 is dir_2/file_250.rs, and no two rows share a path.
orvane::store::FileMeta file_meta(std::size_t i) {
  return orvane::store::FileMeta{
      "/work/repo/src/dir_" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".rs",
      1700000000 + static_cast<std::int64_t>(i),
      4096 + static_cast<std::int64_t>(i % 5000),
      "/work/repo",
      static_cast<std::int64_t>(i % 17),
      3};
}

// Takes seconds and prints milliseconds. A ratio above 1 means the store was slower: 0.003 s
// against 0.002 s prints 1.50.
void print(const char* what, double store, double plain) {
  std::printf("%-34s store %9.2f ms   plain %9.2f ms   ratio %5.2f\n", what, store * 1e3, plain * 1e3,
              store / plain);
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  // Stops one short of the end so that `argv[i + 1]` exists; a `--scale` with nothing after it is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(argv[i + 1]);
  }
  // The product is cut to a whole number and kept at 1 or more, so no figure runs on zero rows. A
  // scale of 0.5 gives 50 chunk batches, 13,500 symbols and 50,000 file_meta rows.
  auto scaled = [&](std::size_t n) { return std::max<std::size_t>(1, n * scale); };
  const std::size_t chunk_batches = scaled(100);
  const std::size_t symbols = scaled(27000);
  const std::size_t metas = scaled(100000);
  constexpr int kReps = 3;
  Scratch scratch;

  // The catalogue a schema leaves behind, for the plain side of every figure.
  fs::path schema_dir = scratch.fresh();
  // Closed at once, because `read_kvs` opens the same directory on the next line.
  open_store(schema_dir).reset();
  const auto catalogue = read_kvs(schema_dir, {"C", "M", "N"});
  // Opens a plain database and writes the catalogue in one batch. The "N" keys among it are the
  // ones `write_plain` overwrites with its own counts.
  auto plain_with_schema = [&](const fs::path& dir) {
    auto db = open_plain(dir);
    rocksdb::WriteBatch batch;
    for (const auto& [k, v] : catalogue) batch.Put(k, v);
    if (auto s = db->Write(rocksdb::WriteOptions(), &batch); !s.ok()) die(s.ToString());
    return db;
  };

  {
    double store = 1e30, plain = 1e30;
    for (int r = 0; r < kReps; ++r) {
      // Both sides get a new directory on each run, so each open creates a database and never
      // finds an old one.
      const auto a = scratch.fresh(), b = scratch.fresh();
      // The `reset()` is inside the clock on both sides, so closing the database counts as part of
      // the figure.
      store = std::min(store, seconds_of([&] { open_store(a).reset(); }));
      plain = std::min(plain, seconds_of([&] { plain_with_schema(b).reset(); }));
    }
    print("fresh open with schema", store, plain);
  }

  // Chunks, then symbols into the databases that hold them.
  {
    double chunk_store = 1e30, chunk_plain = 1e30, sym_store = 1e30, sym_plain = 1e30;
    for (int r = 0; r < kReps; ++r) {
      // A new seed for each run: 7, 8, then 9. Rows are built again each time because the inserts
      // move them away.
      std::mt19937_64 rng(7 + r);
      std::vector<std::vector<engine::Record>> batches;
      std::vector<std::string> chunk_keys;
      for (std::size_t b = 0; b < chunk_batches; ++b) {
        batches.push_back(chunk_rows(rng, kChunkBatch, b * kChunkBatch));
        // The keys are saved now, while the rows still hold them; `record_groups` needs them later
        // to put the plain batches together in the same order.
        for (auto& k : keys_of(batches.back())) chunk_keys.push_back(std::move(k));
      }
      auto syms = symbol_rows(symbols);
      const auto sym_keys = keys_of(syms);
      const auto a = scratch.fresh(), b = scratch.fresh();
      {
        // This handle lives only in the inner block, so the store is closed before `record_groups`
        // opens `a`.
        auto db = open_store(a);
        chunk_store = std::min(chunk_store, seconds_of([&] {
                                 for (auto& batch : batches)
                                   must(db->insert("chunk", std::move(batch)), "insert chunks");
                               }));
        sym_store =
            std::min(sym_store, seconds_of([&] {
                       for (std::size_t i = 0; i < syms.size(); i += kSymbolPiece) {
                         const auto end = std::min(syms.size(), i + kSymbolPiece);
                         // Move iterators hand the rows over without copying their strings. The
                         // cutting into pieces happens inside the clock.
                         std::vector<engine::Record> piece(std::make_move_iterator(syms.begin() + i),
                                                           std::make_move_iterator(syms.begin() + end));
                         must(db->insert("symbol", std::move(piece)), "insert symbols");
                       }
                     }));
      }
      const auto chunk_groups = record_groups(a, "chunk", chunk_keys);
      const auto sym_groups = record_groups(a, "symbol", sym_keys);
      // Opened outside the clock, so the plain figures below cover only the batch writes. The same
      // handle then takes the symbols, which therefore land beside the chunks as they do in the
      // store.
      auto db = plain_with_schema(b);
      chunk_plain =
          std::min(chunk_plain, seconds_of([&] { write_plain(*db, "chunk", chunk_groups, kChunkBatch); }));
      sym_plain =
          std::min(sym_plain, seconds_of([&] { write_plain(*db, "symbol", sym_groups, kSymbolPiece); }));
    }
    char label[64];
    std::snprintf(label, sizeof label, "chunks (%zu batches of %zu)", chunk_batches, kChunkBatch);
    print(label, chunk_store, chunk_plain);
    std::snprintf(label, sizeof label, "symbols (%zu, beside chunks)", symbols);
    print(label, sym_store, sym_plain);
  }

  // file_meta writes, then reading them all back.
  {
    double write_store = 1e30, write_plain_s = 1e30, read_store = 1e30, read_plain = 1e30;
    std::vector<std::string> meta_keys;
    const auto a = scratch.fresh();
    for (int r = 0; r < kReps; ++r) {
      // Run 0 writes to `a`, which is kept for the key lookup, the plain groups and both read
      // figures; later runs use directories of their own.
      const auto dir = r == 0 ? a : scratch.fresh();
      auto db = open_store(dir);
      write_store =
          std::min(write_store, seconds_of([&] {
                     for (std::size_t i = 0; i < metas; ++i) {
                       must(orvane::store::blocking::upsert_file_meta(*db, file_meta(i)), "upsert file_meta");
                     }
                   }));
    }
    {
      // The record keys in write order: the path index names each record.
      auto db = open_store(a);
      for (std::size_t i = 0; i < metas; ++i) {
        // The upsert does not hand back the record key, so it is looked up by path. One row is
        // enough, as each path was written once.
        auto rows = db->select_eq("file_meta", "path", engine::Value(file_meta(i).path), 1);
        must(rows, "select");
        meta_keys.push_back(rows->front().id.key);
      }
    }
    const auto groups = record_groups(a, "file_meta", meta_keys);
    for (int r = 0; r < kReps; ++r) {
      auto db = plain_with_schema(scratch.fresh());
      write_plain_s = std::min(write_plain_s, seconds_of([&] { write_plain(*db, "file_meta", groups, 1); }));
    }
    {
      // Opened once outside the clock, so the repeats time only the reading and the later ones can
      // profit from warm caches. The plain read below is set up the same way.
      auto db = open_store(a);
      for (int r = 0; r < kReps + 2; ++r) {
        read_store = std::min(read_store, seconds_of([&] {
                                auto rows = orvane::store::blocking::get_all_file_meta(*db, "/work/repo");
                                must(rows, "get_all_file_meta");
                                // A short read would look fast, so a wrong count stops the program
                                // before any figure is printed.
                                if (rows->size() != metas) die("get_all_file_meta: wrong row count");
                              }));
      }
    }
    {
      auto db = open_plain(a);
      // The zero byte is added as a separate character because a string built from a literal ends
      // at its first zero byte.
      const std::string rp = std::string("Rfile_meta") + '\0';
      for (int r = 0; r < kReps + 2; ++r) {
        read_plain =
            std::min(read_plain, seconds_of([&] {
                       std::vector<std::string> values;
                       values.reserve(metas);
                       std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
                       for (it->Seek(rp); it->Valid() && it->key().starts_with(rp); it->Next()) {
                         values.push_back(it->value().ToString());
                       }
                       if (values.size() != metas) die("plain read: wrong row count");
                     }));
      }
    }
    // The same rows as an index run writes them: `upsert_file_metas` of 512 rows at a time.
    double batch_store = 1e30, batch_plain = 1e30;
    for (int r = 0; r < kReps; ++r) {
      auto db = open_store(scratch.fresh());
      batch_store = std::min(batch_store, seconds_of([&] {
                               std::vector<orvane::store::FileMeta> rows;
                               for (std::size_t i = 0; i < metas; ++i) {
                                 rows.push_back(file_meta(i));
                                 // Hands over a full batch, or whatever is left at the last row:
                                 // 100,000 rows make 195 batches of 512 and one of 160.
                                 if (rows.size() == kFileMetaBatch || i + 1 == metas) {
                                   must(orvane::store::blocking::upsert_file_metas(*db, rows), "upsert file_metas");
                                   rows.clear();
                                 }
                               }
                             }));
      auto plain = plain_with_schema(scratch.fresh());
      batch_plain = std::min(batch_plain, seconds_of([&] { write_plain(*plain, "file_meta", groups, kFileMetaBatch); }));
    }
    char label[64];
    std::snprintf(label, sizeof label, "file_meta writes (%zu)", metas);
    print(label, write_store, write_plain_s);
    std::snprintf(label, sizeof label, "file_meta batches of %zu (%zu)", kFileMetaBatch, metas);
    print(label, batch_store, batch_plain);
    std::snprintf(label, sizeof label, "get_all_file_meta (%zu rows)", metas);
    print(label, read_store, read_plain);
  }
  return 0;
}
