// The bulk load of `calls` as a full rebuild's edge resolution does it: the four indexes dropped,
// the rows inserted in batches of 16,384, the indexes built again over them in one pass and the
// degree summary (`call_degree`) counted from them. Beside it, plain RocksDB writes the same keys
// and values (records and index entries of both tables, read back from the store's database) in
// key order, in batches of 16,384 keys, with the engine's own options.
// Usage: calls_bulk_bench [--rows N]   (default 500,000 rows, about what 10,000 C files resolve to)
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/call_graph.h"
#include "store/call_degrees.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/schema.h"
#include "store/testing/engine.h"

namespace {

namespace engine = orvane::store::engine;
namespace blocking = orvane::store::blocking;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "calls_bulk_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Rows shaped like a C tree's resolved calls: callers and callees spread over files and names
// with the skew of real code (a few helpers called from everywhere).
std::vector<orvane::store::CallRow> make_rows(std::size_t n) {
  std::mt19937_64 rng(42);
  const std::size_t files = std::max<std::size_t>(n / 45, 1);
  const std::size_t names = std::max<std::size_t>(n / 4, 1);
  std::uniform_int_distribution<std::size_t> file(0, files - 1), line(1, 4000);
  std::geometric_distribution<std::size_t> hot(0.0005);
  std::vector<orvane::store::CallRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t in_file = file(rng), out_file = hot(rng) % files;
    const std::size_t in_name = file(rng) * 4 % names, out_name = hot(rng) * 7 % names;
    const std::string in_path = "drivers/net/ethernet/vendor/file_" + std::to_string(in_file) + ".c";
    const std::string out_path = "include/linux/header_" + std::to_string(out_file) + ".h";
    const std::string in_sym = "function_name_" + std::to_string(in_name);
    const std::string out_sym = "helper_name_" + std::to_string(out_name);
    rows.push_back(orvane::store::CallRow{in_path + "::" + in_sym, out_path + "::" + out_sym,
                                          static_cast<std::int64_t>(line(rng)), in_path, out_path, in_sym,
                                          out_sym});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 500000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else {
      die("usage: calls_bulk_bench [--rows N]");
    }
  }
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("orvane-calls-bench-" + std::to_string(rd()));
  const fs::path store_dir = root / "store", plain_dir = root / "plain";
  const auto rows = make_rows(n);
  double insert_s = 0, build_s = 0, degree_s = 0;
  {
    auto opened = engine::Database::open(store_dir);
    must(opened, "open");
    auto& db = **opened;
    must(db.use(orvane::store::DB_NAMESPACE, "bench"), "use");
    must(orvane::store::apply_schema(db), "schema");
    // A database of the current schema, as the service opens one: the summary is counted.
    must(blocking::set_index_meta(db, orvane::store::META_DB_SCHEMA_VERSION,
                                  std::to_string(orvane::store::DB_SCHEMA_VERSION)),
         "schema version");
    must(blocking::drop_calls_indexes(db), "drop indexes");
    const auto t0 = Clock::now();
    constexpr std::size_t kBatch = 16384;
    for (std::size_t i = 0; i < rows.size(); i += kBatch) {
      std::vector<orvane::store::CallRow> batch(rows.begin() + i, rows.begin() + std::min(rows.size(), i + kBatch));
      must(blocking::insert_call_rows(db, batch), "insert");
    }
    insert_s = since(t0);
    const auto t1 = Clock::now();
    must(blocking::define_calls_indexes(db), "build indexes");
    build_s = since(t1);
    const auto t2 = Clock::now();
    must(blocking::rebuild_call_degrees(db), "count degrees");
    degree_s = since(t2);
  }
  // The same keys and values, plain, in key order.
  std::vector<std::pair<std::string, std::string>> kvs;
  {
    rocksdb::DB* raw = nullptr;
    if (auto s = rocksdb::DB::OpenForReadOnly(engine::engine_rocksdb_options(), store_dir.string(), &raw); !s.ok()) {
      die("read back: " + s.ToString());
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (const std::string& p : {std::string("Rcall_degree") + '\0', std::string("Rcalls") + '\0',
                                 std::string("Xcall_degree") + '\0', std::string("Xcalls") + '\0'}) {
      for (it->Seek(p); it->Valid() && it->key().starts_with(p); it->Next()) {
        kvs.emplace_back(it->key().ToString(), it->value().ToString());
      }
    }
  }
  double plain_s = 0;
  {
    rocksdb::DB* raw = nullptr;
    if (auto s = rocksdb::DB::Open(engine::engine_rocksdb_options(), plain_dir.string(), &raw); !s.ok()) {
      die("plain open: " + s.ToString());
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    const auto t0 = Clock::now();
    rocksdb::WriteBatch batch;
    for (std::size_t i = 0; i < kvs.size(); ++i) {
      batch.Put(kvs[i].first, kvs[i].second);
      if (batch.Count() == 16384 || i + 1 == kvs.size()) {
        if (auto s = db->Write(rocksdb::WriteOptions(), &batch); !s.ok()) die("plain write: " + s.ToString());
        batch.Clear();
      }
    }
    plain_s = since(t0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("calls bulk load, %zu rows, %zu keys\n", n, kvs.size());
  std::printf("  store: insert %.2f s + index build %.2f s = %.2f s (%.0f rows/s)\n", insert_s, build_s,
              insert_s + build_s, n / (insert_s + build_s));
  std::printf("  of the index build, the degree summary counted again alone: %.2f s\n", degree_s);
  std::printf("  plain RocksDB, the same keys in key order: %.2f s (%.0f rows/s)\n", plain_s, n / plain_s);
  std::printf("  ratio store / plain: %.2fx\n", (insert_s + build_s) / plain_s);
  return 0;
}
