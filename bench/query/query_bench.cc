// The non-model part of a query (hydration, graph expansion, merging, current file lines, callers
// and callees) at top_k 30 on a database of 20,000 chunks, 8,000 symbols and 40,000 calls, with the
// files on disk, beside the vector search of the same query over the same chunks, in one run.
// Prints p50/p99 of both and their ratio, the statements per query, and the throughput of 16
// queries at once beside one at a time, with the CPU time each phase got: on a shared machine the
// queries per CPU-second show whether the work itself scales when the cores do not.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <tuple>

#include "platform/runtime.h"
#include "query/reranker/merge.h"
#include "query/stages.h"
#include "store/index_ops.h"
#include "store/query_ops.h"
#include "store/schema.h"
#include "store/testing/engine.h"
#include "vector/vector_index.h"

using namespace orvane;

namespace {

using Clock = std::chrono::steady_clock;

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * v.size()))];
}

// CPU time of the process so far (user and system), in microseconds.
double cpu_us() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// The stages of the query pipeline between the vector search and the rerank, in its order.
// Per-stage times (hydration, expansion, file lines with callers and callees) are added to
// `stages` and the whole part's time to `total` when given: measured inside the task, so that the
// runtime's wake-up of a caller blocked in `block_on` is not counted.
using StageTimes = std::array<std::vector<double>, 3>;
platform::Task<void> non_model_part(const query::DbSnapshot* dbs, std::vector<vector::VectorHit> hits,
                                    StageTimes* stages = nullptr, std::vector<double>* total = nullptr) {
  auto p0 = Clock::now();
  auto hydrating = query::hydrate_hits(*dbs, hits);
  std::vector<query::Hydration> hydrated = co_await std::move(hydrating);
  auto p1 = Clock::now();
  std::vector<query::CandidateHit> cands;
  cands.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // Scores raised so that every seed is expanded as far as the graph allows.
    cands.push_back(query::CandidateHit{hits[i].file, std::move(hydrated[i].content), hydrated[i].name,
                                        hydrated[i].fqn, hydrated[i].kind, hits[i].line_start,
                                        hits[i].line_end, hits[i].score + 1.0f});
  }
  auto expanding = query::expand_graph(cands, *dbs, 5);
  auto added = co_await std::move(expanding);
  for (auto& a : added) cands.push_back(std::move(a));
  auto p2 = Clock::now();
  cands = query::merge_adjacent_hits(std::move(cands), 30);
  auto p3 = Clock::now();
  // As the pipeline reads them: the current lines and the callers and callees side by side.
  auto reading = query::read_lines_and_neighbours(cands, *dbs, 5);
  auto read = co_await std::move(reading);
  auto p4 = Clock::now();
  if (stages != nullptr) {
    for (auto [i, a, b] : {std::tuple{0, p0, p1}, {1, p1, p2}, {2, p3, p4}})
      (*stages)[i].push_back(us_between(a, b));
  }
  if (total != nullptr) total->push_back(us_between(p0, p4));
  if (read.lines.size() != cands.size() || read.neighbours.size() != cands.size()) std::abort();
}

// Every `stride`-th set of hits from `first` on; the last lane to finish fulfils `done`.
platform::Task<void> lane(const query::DbSnapshot* dbs,
                          const std::vector<std::vector<vector::VectorHit>>* sets, int first, int stride,
                          std::atomic<int>* left, std::promise<void>* done) {
  for (std::size_t q = first; q < sets->size(); q += stride) {
    auto one = non_model_part(dbs, (*sets)[q]);
    co_await std::move(one);
  }
  if (left->fetch_sub(1) == 1) done->set_value();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("query_bench_" + std::to_string(::getpid()));
  const std::string root = (dir / "repo").string();
  std::filesystem::create_directories(root);
  auto opened = store::engine::Database::open(dir / "db");
  if (!opened) return 1;
  store::DbHandle db(std::move(*opened));
  (void)(*db).use("orvane", "bench");
  (void)store::apply_schema(*db);
  constexpr int kFiles = 2000, kChunksPerFile = 10, kSymsPerFile = 4, kDim = 256;
  std::mt19937 rng(7);
  std::vector<store::ChunkRecord> chunks;
  std::vector<store::SymbolRow> syms;
  std::vector<vector::VectorRow> rows;
  std::normal_distribution<float> nd;
  auto file_of = [&](int f) { return root + "/f" + std::to_string(f) + ".rs"; };
  auto fqn = [&](int f, int s) { return file_of(f) + "::s" + std::to_string(s); };
  for (int f = 0; f < kFiles; ++f) {
    const std::string file = file_of(f);
    {
      std::ofstream out(file);
      for (int line = 1; line <= kChunksPerFile * 10; ++line) out << "    let value_" << line << " = 1;\n";
    }
    for (int s = 0; s < kSymsPerFile; ++s) {
      syms.push_back(store::SymbolRow{
          fqn(f, s), "s" + std::to_string(s), "function", file, s * 25 + 1, s * 25 + 25, {}, {}});
    }
    for (int c = 0; c < kChunksPerFile; ++c) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = nd(rng);
      // The chunk record holds its embedding as the indexer stores it.
      std::string packed(v.size() * sizeof(float), '\0');
      std::memcpy(packed.data(), v.data(), packed.size());
      chunks.push_back(store::ChunkRecord{file, std::uint64_t(c * 10 + 1), std::uint64_t(c * 10 + 10),
                                          std::string(400, 'x'), std::move(packed),
                                          "symbol:⟨" + fqn(f, c * 10 / 25) + "⟩"});
      rows.push_back(
          vector::VectorRow{file, std::uint32_t(c * 10 + 1), std::uint32_t(c * 10 + 10), std::move(v)});
    }
  }
  std::vector<store::CallRow> calls;
  std::uniform_int_distribution<int> pf(0, kFiles - 1), ps(0, kSymsPerFile - 1);
  for (int i = 0; i < 40000; ++i) {
    int f1 = pf(rng), s1 = ps(rng), f2 = pf(rng), s2 = ps(rng);
    calls.push_back(
        store::CallRow{fqn(f1, s1), fqn(f2, s2), 1, file_of(f1), file_of(f2), fqn(f1, s1), fqn(f2, s2)});
  }
  for (std::size_t i = 0; i < chunks.size(); i += 5000) {
    std::vector<store::ChunkRecord> part(chunks.begin() + i,
                                         chunks.begin() + std::min(chunks.size(), i + 5000));
    (void)store::blocking::insert_chunk_rows(*db, std::move(part));
  }
  (void)store::blocking::upsert_symbol_rows(*db, syms);
  (void)store::blocking::insert_call_rows(*db, calls);
  vector::VectorShard shard;
  vector::add_rows(shard, rows);

  platform::Runtime rt(4, 8);
  const query::DbSnapshot dbs{{root, db}};
  auto query_vector = [&] {
    std::vector<float> qv(kDim);
    for (auto& x : qv) x = nd(rng);
    return qv;
  };

  // One query at a time: the vector search, then the rest.
  std::vector<double> search_us, rest_us;
  StageTimes stages;
  std::uint64_t lookups = 0;
  constexpr int kQueries = 200;
  std::vector<std::vector<vector::VectorHit>> hit_sets;
  for (int q = 0; q < kQueries; ++q) {
    const auto qv = query_vector();
    auto t0 = Clock::now();
    auto hits = vector::search_shard(shard, qv, 60);
    auto t1 = Clock::now();
    hit_sets.push_back(hits);
    const auto before = store::query_lookups_sent();
    rt.block_on(non_model_part(&dbs, std::move(hits), &stages, &rest_us));
    search_us.push_back(us_between(t0, t1));
    lookups += store::query_lookups_sent() - before;
  }
  std::printf("vector search (baseline): p50 %.0f us  p99 %.0f us\n", pct(search_us, 0.5),
              pct(search_us, 0.99));
  std::printf("non-model part          : p50 %.0f us  p99 %.0f us  ratio p50 %.2f\n", pct(rest_us, 0.5),
              pct(rest_us, 0.99), pct(rest_us, 0.5) / pct(search_us, 0.5));
  std::printf(
      "  p50 by stage          : hydration %.0f us, expansion %.0f us, file lines with callers and "
      "callees %.0f us\n",
      pct(stages[0], 0.5), pct(stages[1], 0.5), pct(stages[2], 0.5));
  std::printf("statements per query    : %.1f\n", double(lookups) / kQueries);

  // The same non-model parts, one at a time and then 16 at once.
  auto sequential = [&]() -> platform::Task<void> {
    for (const auto& hits : hit_sets) {
      auto one = non_model_part(&dbs, hits);
      co_await std::move(one);
    }
  };
  double c0 = cpu_us();
  auto t0 = Clock::now();
  rt.block_on(sequential());
  const double one_wall = us_between(t0, Clock::now());
  const double one_cpu = cpu_us() - c0;
  const double one_qps = kQueries / (one_wall / 1e6);
  constexpr int kConcurrent = 16;
  std::atomic<int> left{kConcurrent};
  std::promise<void> all_done;
  c0 = cpu_us();
  t0 = Clock::now();
  for (int l = 0; l < kConcurrent; ++l) {
    platform::spawn_detached(rt.executor(), lane(&dbs, &hit_sets, l, kConcurrent, &left, &all_done));
  }
  all_done.get_future().wait();
  const double many_wall = us_between(t0, Clock::now());
  const double many_cpu = cpu_us() - c0;
  const double many_qps = kQueries / (many_wall / 1e6);
  std::printf("throughput              : one at a time %.0f queries/s, %d at once %.0f queries/s (x%.2f)\n",
              one_qps, kConcurrent, many_qps, many_qps / one_qps);
  std::printf(
      "  CPUs busy (cpu/wall)  : one at a time %.2f, %d at once %.2f; queries per CPU-second %.0f and %.0f "
      "(x%.2f)\n",
      one_cpu / one_wall, kConcurrent, many_cpu / many_wall, kQueries / (one_cpu / 1e6),
      kQueries / (many_cpu / 1e6), (one_cpu / many_cpu));
  db.reset();
  std::filesystem::remove_all(dir);
}
