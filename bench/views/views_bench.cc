// Latency of the statistics, file list, chunk and call-graph handlers on a real database holding
// 50,000 chunks, each printed beside a raw RocksDB scan of the same rows measured in the same run.
// The call graph is measured twice: first as the fixture's `calls` leave it, without a current
// degree summary (the view then counts every row), then with the summary counted, as an index run
// leaves it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/runtime.h"
#include "server/addressing.h"
#include "server/view_handlers.h"
#include "store/call_degrees.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/testing/engine.h"
#include "store/testing/temp_dir.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// kFiles must stay above 500, because the /chunks target below asks for f500.rs by name, and at or
// below 2000, or the two /files scans would stop at their limit before the last row.
constexpr int kFiles = 1000;
constexpr int kChunksPerFile = 50;
constexpr int kSymbols = 2000;
constexpr int kCalls = 20000;
constexpr int kRounds = 20;

// Takes its own copy, so sorting leaves the caller's rounds in measured order. With the 20 rounds
// used here it returns index 10, the upper of the two middle values, not their average. The vector
// must not be empty.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Written by each raw scan so that the compiler keeps the reads of the values.
volatile std::size_t scanned_bytes = 0;

// Raw scan of up to `limit` rows of `table`: the RocksDB iteration without decoding.
std::size_t raw_scan(const store::engine::Database& db, const std::string& table, std::size_t limit) {
  std::size_t n = 0, bytes = 0;
  (void)db.scan_raw(table, [&](std::string_view, std::string_view b) {
    bytes += b.size();
    // The row that reaches the limit is still counted and its bytes added before the callback
    // returns false: with a limit of 500, the 500th call ends the scan.
    return ++n < limit;
  });
  scanned_bytes = bytes;
  return n;
}

}  // namespace

int main() {
  // Declared first so that it is destroyed last: the runtime, the state and the database handle
  // below are all released before the directory they work in goes away.
  store::testing::TempDir home;
  const auto data = home.path() / "data";
  const std::string key = "/bench/views/repo";
  config::Settings s = config::default_settings();
  s.repos = {key};
  platform::Runtime rt(4, 4);
  auto state = std::make_shared<server::AppState>();
  state->home_dir = home.path();
  state->data_dir = data;
  state->embeddings_dir = home.path() / "cache";
  state->settings = std::make_shared<indexing::SharedSettings>(s);
  state->dbs = std::make_shared<store::DbHandleMap>();
  store::DbHandle db;
  // The lambda captures nothing and takes its inputs by value, so they live in the coroutine frame
  // across each suspension. Only `out` points back to main, which is blocked here until the task
  // ends.
  rt.block_on([](std::shared_ptr<server::AppState> st, config::Settings s, std::string key,
                 store::DbHandle* out) -> platform::Task<void> {
    // The engine and the open call below get the same handle map and data folder.
    auto creating = indexing::IndexEngine::create(st->data_dir, st->embeddings_dir, s, st->dbs, st->settings);
    st->engine = co_await std::move(creating);
    auto open = store::get_or_open_db(st->dbs, st->data_dir, key, 0);
    auto r = co_await std::move(open);
    // On failure the handle stays empty, which is what main tests after the block.
    if (r) *out = *r;
  }(state, s, key, &db));
  if (!db) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  const auto t0 = Clock::now();
  // Packed once and copied into each chunk, so every row carries a full 1024-float vector and the
  // raw scan passes over realistic value sizes.
  const std::string packed = store::pack_embedding(std::vector<float>(1024, 0.25f));
  for (int f = 0; f < kFiles; ++f) {
    const std::string file = key + "/src/f" + std::to_string(f) + ".rs";
    std::vector<store::ChunkRecord> rows;
    for (int c = 0; c < kChunksPerFile; ++c) {
      // Line ranges leave a gap and never overlap: chunk 0 covers 1 to 9, chunk 1 covers 11 to 19,
      // chunk 49 covers 491 to 499.
      rows.push_back({file, static_cast<std::uint64_t>(c * 10 + 1), static_cast<std::uint64_t>(c * 10 + 9),
                      "fn body " + std::to_string(c), packed,
                      "symbol:⟨" + file + "::s" + std::to_string(c) + "⟩"});
    }
    if (!store::blocking::insert_chunk_rows(*db, std::move(rows))) return 1;
    if (!store::blocking::upsert_file_meta(*db, {file, 1, 100, key, kChunksPerFile, 0})) return 1;
  }
  std::vector<store::SymbolRow> syms;
  for (int i = 0; i < kSymbols; ++i)
    syms.push_back({"s" + std::to_string(i), "s", "function", "f.rs", 1, 9, {}, {}});
  if (!store::blocking::upsert_symbol_rows(*db, syms)) return 1;
  std::vector<store::CallRow> calls;
  for (int i = 0; i < kCalls; ++i) {
    // Each of the 2000 `in` names occurs ten times, while the `out` names fall on s0 to s96 only,
    // about 206 calls each. For example, i = 14 gives s14 and s1, since 98 % 97 is 1. No pair
    // repeats within 20,000 calls, because 2000 and 97 share no factor.
    const std::string in = "s" + std::to_string(i % kSymbols), out = "s" + std::to_string((i * 7) % 97);
    calls.push_back({in, out, 1, "f.rs", "f.rs", in, out});
  }
  if (!store::blocking::insert_call_rows(*db, calls)) return 1;
  std::printf("fixture: %d chunks, %d files, %d symbols, %d calls in %.0f ms\n", kFiles * kChunksPerFile,
              kFiles, kSymbols, kCalls, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  // Must encode the same key that the settings list and the database was opened with, as it is the
  // handlers' only pointer to the repository.
  const std::string id = server::encode_base64url(key);
  // Order matters: the last entry's `before` writes the degree summary into the shared database,
  // so the "no summary" entry has to run ahead of it. `table` and `rows` describe only the raw
  // scan, not the handler.
  struct Target {
    const char* name;
    server::RouteHandler handler;
    std::vector<std::pair<std::string, std::string>> query;
    std::string table;
    std::size_t rows;
    std::function<bool()> before = [] { return true; };  // run once before the target's rounds
  } targets[] = {
      {"/index-stats", server::index_stats_handler, {}, "chunk", store::engine::kNoLimit},
      {"/files", server::list_files_handler, {}, "file_meta", 2000},
      {"/files?filter=f99", server::list_files_handler, {{"filter", "f99"}}, "file_meta", 2000},
      {"/chunks", server::list_chunks_handler, {{"file", key + "/src/f500.rs"}}, "chunk", 500},
      {"/graph (no summary)", server::call_graph_handler, {}, "calls", store::engine::kNoLimit},
      {"/graph",
       server::call_graph_handler,
       {},
       "calls",
       store::engine::kNoLimit,
       [&] {
         // A failed rebuild becomes a plain false, so the check below has one result to look at.
         auto current = store::blocking::rebuild_call_degrees(*db)
                            ? store::blocking::call_degrees_current(*db)
                            : Result<bool>(false);
         // Both parts are needed: the first says the lookup worked, the second that the summary is
         // current.
         return current && *current;
       }},
  };
  std::printf("%-20s %12s %16s %8s\n", "endpoint", "handler ms", "raw scan ms", "ratio");
  for (auto& t : targets) {
    // Runs outside the timed rounds, so building the summary is not counted in the handler's
    // figures.
    if (!t.before()) {
      std::fprintf(stderr, "%s: the fixture could not be prepared\n", t.name);
      return 1;
    }
    std::vector<double> handler_ms, scan_ms;
    unsigned status = 0;
    for (int r = 0; r < kRounds; ++r) {
      // Built anew each round because the call moves it away, and before the clock starts so that
      // its cost is left out.
      server::RouteRequest req;
      req.http.method = "GET";
      req.http.query = t.query;
      req.params.emplace_back("repo_id", id);
      const auto a = Clock::now();
      // The measured time includes handing the task to the runtime and waiting for it, while the
      // raw scan below runs directly on this thread.
      rt.block_on([](server::RouteHandler h, std::shared_ptr<server::AppState> st, server::RouteRequest rq,
                     unsigned* out) -> platform::Task<void> {
        auto task = h(st, std::move(rq));
        auto reply = co_await std::move(task);
        *out = reply.status;
      }(t.handler, state, std::move(req), &status));
      handler_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      const auto b = Clock::now();
      raw_scan(*db, t.table, t.rows);
      scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b).count());
    }
    // The ratio is taken between the two medians, not per round: 6 ms against 2 ms prints 3.00. A
    // scan median of zero prints 0.00 instead of dividing by it.
    const double h = median_ms(handler_ms), sc = median_ms(scan_ms);
    // The status is that of the last round. An error reply does not stop the benchmark, so check
    // this column before trusting a latency.
    std::printf("%-20s %12.3f %16.3f %8.2f  (status %u)\n", t.name, h, sc, sc > 0 ? h / sc : 0.0, status);
  }
  return 0;
}
