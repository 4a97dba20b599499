// Vector search and embedding-cache figures, each beside a baseline measured in the same run:
//   search_shard over N rows of dimension 1024, on 1 thread and on all threads, against a plain
//   sum over the same floats (the memory-bandwidth baseline);
//   EmbeddingCache::get_many for 128 entries of dimension 1024, against reading the same files;
//   the exclusive-lock part of an index update (1,000 changed files on a 200,000-row shard) and of
//   a shard replace, against doing the same work the way it was done before (one pass per file,
//   rows normalised under the lock).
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

// Fills the shard's fields directly, without `add_rows`. Row `i` owns the `kDim` floats from `i *
// kDim`, so `data` and `rows` must stay the same length in rows.
orvane::vector::VectorShard make_shard(std::size_t rows) {
  orvane::vector::VectorShard s;
  s.dim = kDim;
  s.data.resize(rows * kDim);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](auto r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      // Each row seeds its generator from its own index, so the data is the same however TBB
      // splits the range. The product is cut to 32 bits, and row 0 starts from 1.
      std::uint32_t x = static_cast<std::uint32_t>(i * 2654435761u + 1);
      for (std::size_t j = 0; j < kDim; ++j) {
        x = x * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Scaling by 1/2^24 gives 0 up to
        // but not including 1, and the subtraction centres that on zero.
        s.data[i * kDim + j] = static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f;
      }
    }
  });
  s.rows.resize(rows);
  // Kept on one thread because each `add` changes the file table that all rows share.
  for (std::size_t i = 0; i < rows; ++i)
    s.rows[i] = {s.files.add("src/file" + std::to_string(i % 997)), 1, 2};
  return s;
}

// The range counts rows, not floats, so both offset and length are multiplied by `kDim`. The grain
// of 512 rows is 2 MB of floats. Threads may add in a different order each time, so the last
// digits of the sum can vary.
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
  // On a machine with a single thread this list is {1, 1} and the same measurement is printed
  // twice.
  for (int threads : {1, all}) {
    // Work started inside `execute` is held to this many threads, which puts the sum and the
    // search on equal terms.
    tbb::task_arena arena(threads);
    volatile float sink = 0;
    const int reps = rows >= 1'000'000 ? 3 : 5;
    const double base = best_seconds(reps, [&] { arena.execute([&] { sink = sink + parallel_sum(shard.data); }); });
    std::size_t hits = 0;
    const double search = best_seconds(reps, [&] {
      arena.execute([&] { hits += orvane::vector::search_shard(shard, query, 30).size(); });
    });
    // The ratio here is baseline over search, so higher is better and 100% means as fast as the
    // plain sum. A sum of 10 ms against a search of 12.5 ms prints 80%.
    std::printf(
        "search_shard rows=%zu dim=%zu threads=%d: %.2f ms (%.2f GB/s) | baseline sum: %.2f ms "
        "(%.2f GB/s) | ratio %.0f%%\n",
        rows, kDim, threads, search * 1e3, gb / search, base * 1e3, gb / base,
        100.0 * base / search);
  }
}

// The work an index change does while it holds the index exclusively, new form beside old form.
void bench_update() {
  using namespace orvane::vector;
  constexpr std::size_t kRows = 200'000;
  constexpr std::size_t kUpdDim = 256;
  constexpr std::size_t kFiles = 2'000;  // 100 rows each
  constexpr std::size_t kChanged = 1'000;
  // The generator runs on from row to row, so the content depends on the seed and the row order. A
  // file's rows are spread out: with 2,000 files, file5 has rows 5, 2005, 4005 and so on, and
  // removing it touches the whole shard.
  auto make_rows = [&](std::size_t n, std::size_t file_mod, std::uint32_t seed) {
    std::vector<VectorRow> rows(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
      rows[i].file = "src/some/folder/file" + std::to_string(i % file_mod) + ".rs";
      rows[i].line_start = static_cast<std::uint32_t>(i);
      rows[i].line_end = static_cast<std::uint32_t>(i + 3);
      rows[i].embedding.resize(kUpdDim);
      for (float& f : rows[i].embedding) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f;
      }
    }
    return rows;
  };
  const std::vector<VectorRow> all_rows = make_rows(kRows, kFiles, 7);
  VectorShard base;
  add_rows(base, all_rows);
  std::vector<std::string> changed;
  // These names must match the ones `make_rows` builds, or nothing would be removed. They are the
  // first 1,000 of the 2,000 files, so 100,000 of the 200,000 rows are replaced.
  for (std::size_t i = 0; i < kChanged; ++i) changed.push_back("src/some/folder/file" + std::to_string(i) + ".rs");
  // The changed files come back with as many rows as they had.
  const std::vector<VectorRow> new_rows = make_rows(kChanged * (kRows / kFiles), kChanged, 11);

  const int reps = 3;
  double old_update = 1e30;
  double new_update = 1e30;
  double prepare = 1e30;
  for (int r = 0; r < reps; ++r) {
    // Copied before the clock starts, because removing files changes the shard and the next repeat
    // needs `base` whole.
    VectorShard a = base;
    auto t0 = Clock::now();
    for (const auto& f : changed) remove_file(a, f);
    add_rows(a, new_rows);
    old_update = std::min(old_update, std::chrono::duration<double>(Clock::now() - t0).count());

    VectorIndex idx(0);
    idx.install_shard("r", base);
    // `prepare_rows` is given the rows to keep, so each repeat works on a copy, made before the
    // clock starts.
    std::vector<VectorRow> copy = new_rows;
    t0 = Clock::now();
    PreparedRows ready = prepare_rows(std::move(copy));
    // Splits the new form in two: t0 to t1 is preparation that needs no lock, and from t1 on is
    // the update that would run under it. Only the second part enters the ratio.
    const auto t1 = Clock::now();
    idx.update_repo_files_prepared("r", changed, std::move(ready));
    new_update = std::min(new_update, std::chrono::duration<double>(Clock::now() - t1).count());
    prepare = std::min(prepare, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf(
      "update %zu files on %zu rows dim=%zu, under the lock: %.1f ms (+ %.1f ms prepared outside) | "
      "baseline one pass per file: %.1f ms | ratio %.1fx\n",
      kChanged, kRows, kUpdDim, new_update * 1e3, prepare * 1e3, old_update * 1e3, old_update / new_update);

  double old_replace = 1e30;
  double new_replace = 1e30;
  double build = 1e30;
  for (int r = 0; r < reps; ++r) {
    VectorIndex a(0);
    auto t0 = Clock::now();
    // This one call both builds the shard and puts it in place, so all of it counts as time under
    // the lock.
    a.replace_repo_shard("r", all_rows);
    old_replace = std::min(old_replace, std::chrono::duration<double>(Clock::now() - t0).count());

    VectorIndex b(0);
    std::vector<VectorRow> copy = all_rows;
    t0 = Clock::now();
    VectorShard shard;
    add_rows(shard, std::move(copy));
    const auto t1 = Clock::now();
    // The shard is already built and is moved in, so the time from t1 covers the installation
    // alone.
    b.install_shard("r", std::move(shard));
    new_replace = std::min(new_replace, std::chrono::duration<double>(Clock::now() - t1).count());
    build = std::min(build, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf(
      "replace %zu rows dim=%zu, under the lock: %.3f ms (+ %.1f ms built outside) | baseline built "
      "under the lock: %.1f ms | ratio %.0fx\n",
      kRows, kUpdDim, new_replace * 1e3, build * 1e3, old_replace * 1e3, old_replace / new_replace);
}

void bench_cache() {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("orvane-cache-bench-" + std::to_string(::getpid()));
  auto cache = orvane::embedding::EmbeddingCache::open(root, "voyage-bench");
  // Without a cache there is nothing to measure, so the function returns and prints no cache line.
  if (!cache) return;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 128; ++i) {
    texts.push_back("chunk text number " + std::to_string(i));
    vectors.emplace_back(kDim, static_cast<float>(i));
  }
  // Has to come before both timings: the lookups and the plain reads use the entries written here.
  cache->put_many(texts, vectors);
  std::size_t got = 0;
  const double t = best_seconds(20, [&] { got += cache->get_many(texts).hits.size(); });
  std::vector<fs::path> paths;
  // Paths are worked out from the same key the text is stored under, and outside the clock, so the
  // baseline times only opening and reading the files.
  for (const auto& text : texts) paths.push_back(cache->entry_path(orvane::embedding::cache_key(text)));
  std::size_t bytes = 0;
  const double base = best_seconds(20, [&] {
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      // The extra parentheses around the first argument matter: without them this line would
      // declare a function named `s`.
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += s.size();
    }
  });
  // The time per entry divides by the 128 texts: 1.28 ms for a call is 10 us each.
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
  // The limit applies to the search sizes only. With `--max-rows 500000` the million-row shard,
  // about 4.1 GB of floats, is skipped; below 100,000 no search runs, while the update and cache
  // figures still do.
  for (std::size_t rows : {std::size_t{100'000}, std::size_t{1'000'000}}) {
    if (rows <= max_rows) bench_search(rows);
  }
  bench_update();
  bench_cache();
  std::printf("shard load from the store: not measured in this build (the store's chunk reader is not available yet)\n");
  return 0;
}
