// A search of a repository while its shard is replaced by a full rebuild, beside the same search on
// an idle index, in one run. The shard holds N rows of dimension 1024 (default 150,000, 600 MB of
// floats) and the rebuild hands over as many new rows. Two forms of the replace and the search:
//   off the lock (what the index run and the query do): the new shard is built on the blocking
//   pool and only installed under the write lock; the search scans on the blocking pool under the
//   read lock;
//   under the lock (the way it was done before): the shard is built while the write lock is held,
//   and the search scans on the calling I/O thread.
// Prints p50 and the worst latency of the searches made while the replace was under way.
// Usage: rebuild_search_bench [--rows N]
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "platform/sync.h"
#include "vector/vector.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using platform::Task;
constexpr std::size_t kDim = 1024;
constexpr std::size_t kTopK = 60;
const std::string kRepo = "/bench/repo";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::vector<vector::VectorRow> make_rows(std::size_t n, std::uint32_t seed) {
  std::vector<vector::VectorRow> rows(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](auto r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      rows[i].file =
          "/bench/repo/src/folder" + std::to_string(i % 97) + "/file" + std::to_string(i % 9973) + ".rs";
      rows[i].line_start = static_cast<std::uint32_t>(i % 5000);
      rows[i].line_end = rows[i].line_start + 20;
      rows[i].embedding.resize(kDim);
      std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + seed;
      for (float& f : rows[i].embedding) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f;
      }
    }
  });
  return rows;
}

struct Form {
  const char* name;
  bool off_lock;
};

Task<std::size_t> search_once(vector::SharedVectorIndex index, std::vector<float> query, bool off_lock) {
  if (off_lock) {
    auto searching = vector::search_resident_shards(index, std::move(query), kTopK, kRepo);
    auto result = co_await std::move(searching);
    co_return result.hits.size();
  }
  auto guard = co_await index->read();
  co_return guard->search_resident_shards(query, kTopK, kRepo).hits.size();
}

// The replace in the given form; `begun` is set once its heavy part has started.
Task<void> replace(vector::SharedVectorIndex index, std::vector<vector::VectorRow> rows, bool off_lock,
                   std::shared_ptr<std::atomic<bool>> begun) {
  // Resumed from the io_context (not inline in the spawning task), as an index run's task is.
  co_await platform::sleep_for(std::chrono::milliseconds(0));
  if (off_lock) {
    vector::ChangeHooks hooks{[begun] { *begun = true; }};
    auto replacing = vector::replace_repo_shard(index, kRepo, std::move(rows), {}, hooks);
    co_await std::move(replacing);
    co_return;
  }
  auto guard = co_await index->write();
  *begun = true;
  guard->replace_repo_shard(kRepo, rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 150'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
  }
  platform::Runtime rt(0, 0);
  auto index = std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, std::uint64_t{0});
  std::vector<float> query(kDim);
  for (std::size_t j = 0; j < kDim; ++j) query[j] = static_cast<float>((j * 7) % 13) - 6.0f;

  std::printf("shard: %zu rows x %zu floats (%.0f MB of floats)\n", rows, kDim,
              static_cast<double>(rows * kDim * 4) / 1e6);
  for (const Form form : {Form{"under the lock (before)", false}, Form{"off the lock (now)", true}}) {
    {
      auto initial = make_rows(rows, 1);
      auto guard = index->try_write();
      guard.value()->replace_repo_shard(kRepo, initial);
    }
    std::vector<double> idle;
    std::vector<double> during;
    double replace_ms = 0;
    double alone_ms = 0;
    // The replace alone, with no search beside it.
    auto first = make_rows(rows, 3);
    rt.block_on([&]() -> Task<void> {
      const auto r0 = Clock::now();
      auto replacing =
          replace(index, std::move(first), form.off_lock, std::make_shared<std::atomic<bool>>(false));
      co_await std::move(replacing);
      alone_ms = ms_since(r0);
    }());
    auto fresh = make_rows(rows, 2);
    rt.block_on([&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        auto searching = search_once(index, query, form.off_lock);
        co_await std::move(searching);
        idle.push_back(ms_since(t0));
      }
      auto begun = std::make_shared<std::atomic<bool>>(false);
      const auto r0 = Clock::now();
      auto handle =
          platform::spawn_abortable(rt.executor(), replace(index, std::move(fresh), form.off_lock, begun));
      while (!*begun) co_await platform::sleep_for(std::chrono::microseconds(200));
      // A query every 20 ms while the replace runs (the first at once).
      while (!handle.is_finished()) {
        const auto t0 = Clock::now();
        auto searching = search_once(index, query, form.off_lock);
        co_await std::move(searching);
        during.push_back(ms_since(t0));
        co_await platform::sleep_for(std::chrono::milliseconds(20));
      }
      co_await handle.wait();
      replace_ms = ms_since(r0);
    }());
    std::printf(
        "%-24s replace alone %.0f ms, beside the searches %.0f ms | search while it ran: %zu searches, p50 "
        "%.1f ms, worst %.1f ms | idle search: "
        "p50 %.1f ms, worst %.1f ms | worst/idle p50 %.0fx\n",
        form.name, alone_ms, replace_ms, during.size(), pct(during, 0.5), pct(during, 1.0), pct(idle, 0.5),
        pct(idle, 1.0), pct(during, 1.0) / std::max(pct(idle, 0.5), 1e-3));
  }
  return 0;
}
