// The plain anchors of bench/scale, printed as one JSON object on standard output.
//
//   scale_anchor rocks SRC_DB_DIR WORK_DIR
//     Opens a repository's database (the service stopped) read-only with the engine's own RocksDB
//     options, scans every key once (the full scan rate), then for each table (symbol, raw_edge,
//     file_meta, chunk, calls) writes the same keys and bytes, its records ("R" table \0 key) and
//     its index entries ("X" table \0 ...), into a fresh RocksDB under WORK_DIR with the same
//     options, in WriteBatches of 1,000 keys, WAL on, and a final flush. Only the writes and the
//     flush are timed. rows/s counts the table's records; the index entries ride along.
//
//   scale_anchor scan ROWS DIM THREADS
//     The plain pass of an exact vector search: dot products of one random query against ROWS
//     random DIM-float vectors, split over THREADS threads (0: the hardware's), best of 5 passes.
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/engine/options.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int fail(const std::string& what, const rocksdb::Status& s) {
  std::fprintf(stderr, "scale_anchor: %s: %s\n", what.c_str(), s.ToString().c_str());
  return 1;
}

struct WriteFigures {
  std::uint64_t rows = 0;      // "R" records
  std::uint64_t keys = 0;      // records and index entries
  std::uint64_t bytes = 0;     // keys and values
  double write_s = 0;
};

// Copies every key under `prefix` of `src` into `dst` in batches of 1,000 keys; adds to `f`.
int copy_prefix(rocksdb::DB* src, rocksdb::DB* dst, const std::string& prefix, bool records, WriteFigures& f) {
  std::unique_ptr<rocksdb::Iterator> it(src->NewIterator(rocksdb::ReadOptions()));
  rocksdb::WriteBatch batch;
  rocksdb::WriteOptions wo;
  std::size_t in_batch = 0;
  auto flush_batch = [&]() -> rocksdb::Status {
    const auto t0 = Clock::now();
    auto s = dst->Write(wo, &batch);
    f.write_s += secs_since(t0);
    batch.Clear();
    in_batch = 0;
    return s;
  };
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const auto t0 = Clock::now();
    batch.Put(it->key(), it->value()).PermitUncheckedError();
    f.write_s += secs_since(t0);
    f.keys += 1;
    f.rows += records ? 1 : 0;
    f.bytes += it->key().size() + it->value().size();
    if (++in_batch == 1000) {
      if (auto s = flush_batch(); !s.ok()) return fail("write", s);
    }
  }
  if (!it->status().ok()) return fail("scan " + prefix, it->status());
  if (in_batch > 0) {
    if (auto s = flush_batch(); !s.ok()) return fail("write", s);
  }
  return 0;
}

int rocks(const std::string& src_dir, const std::string& work_dir) {
  rocksdb::Options opts = orvane::store::engine::engine_rocksdb_options();
  opts.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::OpenForReadOnly(opts, src_dir, &raw);
  if (!s.ok()) return fail("open " + src_dir, s);
  std::unique_ptr<rocksdb::DB> src(raw);

  // The full scan: every key and value of the database, once.
  std::uint64_t scan_keys = 0, scan_bytes = 0;
  {
    const auto t0 = Clock::now();
    std::unique_ptr<rocksdb::Iterator> it(src->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++scan_keys;
      scan_bytes += it->key().size() + it->value().size();
    }
    if (!it->status().ok()) return fail("scan", it->status());
    const double t = secs_since(t0);
    std::printf("{\"scan\":{\"keys\":%llu,\"bytes\":%llu,\"s\":%.4f,\"keys_per_s\":%.0f,\"mb_per_s\":%.1f},\"tables\":{",
                static_cast<unsigned long long>(scan_keys), static_cast<unsigned long long>(scan_bytes), t,
                t > 0 ? scan_keys / t : 0.0, t > 0 ? scan_bytes / 1e6 / t : 0.0);
  }

  const std::vector<std::string> tables = {"symbol", "raw_edge", "file_meta", "chunk", "calls"};
  bool first = true;
  for (const auto& table : tables) {
    const std::filesystem::path dir = std::filesystem::path(work_dir) / table;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    rocksdb::Options wopts = orvane::store::engine::engine_rocksdb_options();
    wopts.create_if_missing = true;
    rocksdb::DB* rd = nullptr;
    if (auto st = rocksdb::DB::Open(wopts, dir.string(), &rd); !st.ok()) return fail("open " + dir.string(), st);
    std::unique_ptr<rocksdb::DB> dst(rd);
    WriteFigures f;
    const std::string r_prefix = std::string("R") + table + std::string(1, '\0');
    const std::string x_prefix = std::string("X") + table + std::string(1, '\0');
    if (int rc = copy_prefix(src.get(), dst.get(), r_prefix, true, f); rc != 0) return rc;
    std::uint64_t record_keys = f.keys;
    if (int rc = copy_prefix(src.get(), dst.get(), x_prefix, false, f); rc != 0) return rc;
    {
      const auto t0 = Clock::now();
      if (auto st = dst->Flush(rocksdb::FlushOptions()); !st.ok()) return fail("flush", st);
      f.write_s += secs_since(t0);
    }
    std::printf("%s\"%s\":{\"rows\":%llu,\"index_keys\":%llu,\"bytes\":%llu,\"s\":%.4f,\"rows_per_s\":%.0f,"
                "\"keys_per_s\":%.0f}",
                first ? "" : ",", table.c_str(), static_cast<unsigned long long>(f.rows),
                static_cast<unsigned long long>(f.keys - record_keys), static_cast<unsigned long long>(f.bytes),
                f.write_s, f.write_s > 0 ? f.rows / f.write_s : 0.0, f.write_s > 0 ? f.keys / f.write_s : 0.0);
    first = false;
    dst.reset();
    std::filesystem::remove_all(dir);
  }
  std::printf("}}\n");
  return 0;
}

// A plain dot product, vectorised by the compiler at -O3 (AVX2 where the CPU has it).
__attribute__((target_clones("avx2,fma", "default"))) float dot(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += a[j + k] * b[j + k];
  }
  float s = 0;
  for (; j < n; ++j) s += a[j] * b[j];
  for (float v : acc) s += v;
  return s;
}

int scan(std::size_t rows, std::size_t dim, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<float> data(rows * dim);
  std::vector<float> query(dim);
  {
    // Filled in parallel: a few hundred million floats take a while from one thread.
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937 rng(1234 + t);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const std::size_t lo = rows * t / threads, hi = rows * (t + 1) / threads;
        for (std::size_t i = lo * dim; i < hi * dim; ++i) data[i] = u(rng);
      });
    }
    for (auto& th : pool) th.join();
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& q : query) q = u(rng);
  }
  std::vector<float> out(rows);
  double best = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const std::size_t lo = rows * t / threads, hi = rows * (t + 1) / threads;
        for (std::size_t r = lo; r < hi; ++r) out[r] = dot(&data[r * dim], query.data(), dim);
      });
    }
    for (auto& th : pool) th.join();
    best = std::min(best, secs_since(t0));
  }
  float check = 0;
  for (float v : out) check += v;
  const double bytes = static_cast<double>(rows) * dim * sizeof(float);
  std::printf("{\"rows\":%zu,\"dim\":%zu,\"threads\":%u,\"ms\":%.2f,\"gb_per_s\":%.2f,\"check\":%.3f}\n", rows, dim,
              threads, best * 1e3, bytes / 1e9 / best, check);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rocks" && argc == 4) return rocks(argv[2], argv[3]);
  if (mode == "scan" && argc == 5) {
    return scan(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  }
  std::fprintf(stderr, "usage: scale_anchor rocks SRC_DB_DIR WORK_DIR | scale_anchor scan ROWS DIM THREADS\n");
  return 2;
}
