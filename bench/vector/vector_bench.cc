// Vector search and embedding-cache figures, each beside a baseline measured in the same run:
//   search_shard over N rows of dimension 1024, on 1 thread and on all threads, against a plain
//   sum over the same floats (the memory-bandwidth baseline);
//   EmbeddingCache::get_many for 128 entries of dimension 1024, against reading the same files.
// Usage: vector_bench [--max-rows N]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "embedding/cache.h"
#include "vector/score_kernel.h"
#include "vector/vector_index.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 1024;

template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

orvane::vector::VectorShard make_shard(std::size_t rows) {
  orvane::vector::VectorShard s;
  s.dim = kDim;
  s.data.resize(rows * kDim);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](auto r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      std::uint32_t x = static_cast<std::uint32_t>(i * 2654435761u + 1);
      for (std::size_t j = 0; j < kDim; ++j) {
        x = x * 1664525u + 1013904223u;
        s.data[i * kDim + j] = static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f;
      }
    }
  });
  s.entries.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) s.entries[i] = {"src/file" + std::to_string(i % 997), 1, 2};
  return s;
}

float parallel_sum(const std::vector<float>& data) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, data.size() / kDim, 512), 0.0f,
      [&](const tbb::blocked_range<std::size_t>& r, float acc) {
        return acc + orvane::vector::kernel::sum_floats(data.data() + r.begin() * kDim,
                                                        r.size() * kDim);
      },
      [](float a, float b) { return a + b; });
}

void bench_search(std::size_t rows) {
  orvane::vector::VectorShard shard = make_shard(rows);
  std::vector<float> query(kDim);
  for (std::size_t j = 0; j < kDim; ++j) query[j] = std::sin(static_cast<float>(j));
  const double gb = static_cast<double>(shard.float_bytes()) / 1e9;
  const int all = tbb::this_task_arena::max_concurrency();
  for (int threads : {1, all}) {
    tbb::task_arena arena(threads);
    volatile float sink = 0;
    const int reps = rows >= 1'000'000 ? 3 : 5;
    const double base = best_seconds(reps, [&] { arena.execute([&] { sink = sink + parallel_sum(shard.data); }); });
    std::size_t hits = 0;
    const double search = best_seconds(reps, [&] {
      arena.execute([&] { hits += orvane::vector::search_shard(shard, query, 30).size(); });
    });
    std::printf(
        "search_shard rows=%zu dim=%zu threads=%d: %.2f ms (%.2f GB/s) | baseline sum: %.2f ms "
        "(%.2f GB/s) | ratio %.0f%%\n",
        rows, kDim, threads, search * 1e3, gb / search, base * 1e3, gb / base,
        100.0 * base / search);
  }
}

void bench_cache() {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("orvane-cache-bench-" + std::to_string(::getpid()));
  auto cache = orvane::embedding::EmbeddingCache::open(root, "voyage-bench");
  if (!cache) return;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 128; ++i) {
    texts.push_back("chunk text number " + std::to_string(i));
    vectors.emplace_back(kDim, static_cast<float>(i));
  }
  cache->put_many(texts, vectors);
  std::size_t got = 0;
  const double t = best_seconds(20, [&] { got += cache->get_many(texts).hits.size(); });
  std::vector<fs::path> paths;
  for (const auto& text : texts) paths.push_back(cache->entry_path(orvane::embedding::cache_key(text)));
  std::size_t bytes = 0;
  const double base = best_seconds(20, [&] {
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += s.size();
    }
  });
  std::printf(
      "cache get_many 128 entries dim=%zu: %.3f ms (%.1f us/entry) | baseline plain reads: %.3f "
      "ms | ratio %.0f%%\n",
      kDim, t * 1e3, t * 1e6 / 128, base * 1e3, 100.0 * base / t);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_rows = 1'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--max-rows") == 0) max_rows = std::strtoull(argv[i + 1], nullptr, 10);
  }
  for (std::size_t rows : {std::size_t{100'000}, std::size_t{1'000'000}}) {
    if (rows <= max_rows) bench_search(rows);
  }
  bench_cache();
  std::printf("shard load from the store: not measured in this build (the store's chunk reader is not available yet)\n");
  return 0;
}
