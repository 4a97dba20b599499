// The non-model part of a query (hydration, graph expansion, callers and callees) at top_k 30 on a
// database of 20,000 chunks, 8,000 symbols and 40,000 calls, beside the vector search of the same
// query over the same chunks, in one run. Prints p50/p99 of both, their ratio and the lookups per
// query.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "platform/runtime.h"
#include "query/reranker/merge.h"
#include "query/stages.h"
#include "store/index_ops.h"
#include "store/query_ops.h"
#include "store/schema.h"
#include "store/testing/engine.h"
#include "vector/vector_index.h"

using namespace orvane;

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("query_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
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
  auto fqn = [](int f, int s) { return "/repo/f" + std::to_string(f) + ".rs::s" + std::to_string(s); };
  for (int f = 0; f < kFiles; ++f) {
    const std::string file = "/repo/f" + std::to_string(f) + ".rs";
    for (int s = 0; s < kSymsPerFile; ++s) {
      syms.push_back(store::SymbolRow{
          fqn(f, s), "s" + std::to_string(s), "function", file, s * 25 + 1, s * 25 + 25, {}, {}});
    }
    for (int c = 0; c < kChunksPerFile; ++c) {
      chunks.push_back(store::ChunkRecord{file, std::uint64_t(c * 10 + 1), std::uint64_t(c * 10 + 10),
                                          std::string(400, 'x'), "", "symbol:⟨" + fqn(f, c * 10 / 25) + "⟩"});
      std::vector<float> v(kDim);
      for (auto& x : v) x = nd(rng);
      rows.push_back(
          vector::VectorRow{file, std::uint32_t(c * 10 + 1), std::uint32_t(c * 10 + 10), std::move(v)});
    }
  }
  std::vector<store::CallRow> calls;
  std::uniform_int_distribution<int> pf(0, kFiles - 1), ps(0, kSymsPerFile - 1);
  for (int i = 0; i < 40000; ++i) {
    int f1 = pf(rng), s1 = ps(rng), f2 = pf(rng), s2 = ps(rng);
    calls.push_back(store::CallRow{fqn(f1, s1), fqn(f2, s2), 1, "/repo/f" + std::to_string(f1) + ".rs",
                                   "/repo/f" + std::to_string(f2) + ".rs", fqn(f1, s1), fqn(f2, s2)});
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

  platform::Runtime rt(4, 4);
  const query::DbSnapshot dbs{{"/repo", db}};
  std::vector<double> search_us, rest_us;
  std::uint64_t lookups = 0;
  constexpr int kQueries = 200;
  for (int q = 0; q < kQueries; ++q) {
    std::vector<float> qv(kDim);
    for (auto& x : qv) x = nd(rng);
    auto t0 = std::chrono::steady_clock::now();
    auto hits = vector::search_shard(shard, qv, 60);
    auto t1 = std::chrono::steady_clock::now();
    const auto before = store::query_lookups_sent();
    auto work = [](const query::DbSnapshot* dbs,
                   std::vector<vector::VectorHit> hits) -> platform::Task<void> {
      std::vector<query::CandidateHit> cands;
      for (auto& h : hits) {
        auto hydrating = query::hydrate_hit(*dbs, h.file, h.line_start, h.line_end);
        query::Hydration hy = co_await std::move(hydrating);
        cands.push_back(query::CandidateHit{h.file, hy.content, hy.name, hy.fqn, hy.kind, h.line_start,
                                            h.line_end, h.score + 1.0f});
      }
      auto expanding = query::expand_graph(cands, *dbs, 2);
      auto added = co_await std::move(expanding);
      for (auto& a : added) cands.push_back(std::move(a));
      cands = query::merge_adjacent_hits(std::move(cands), 30);
      auto collecting = query::collect_neighbour_records(cands, *dbs, 2);
      auto n = co_await std::move(collecting);
      (void)n;
    };
    rt.block_on(work(&dbs, std::move(hits)));
    auto t2 = std::chrono::steady_clock::now();
    search_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    rest_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    lookups += store::query_lookups_sent() - before;
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * v.size()))];
  };
  std::printf("vector search (baseline): p50 %.0f us  p99 %.0f us\n", pct(search_us, 0.5),
              pct(search_us, 0.99));
  std::printf("non-model part          : p50 %.0f us  p99 %.0f us  ratio p50 %.2f\n", pct(rest_us, 0.5),
              pct(rest_us, 0.99), pct(rest_us, 0.5) / pct(search_us, 0.5));
  std::printf("lookups per query       : %.1f\n", double(lookups) / kQueries);
  db.reset();
  std::filesystem::remove_all(dir);
}
