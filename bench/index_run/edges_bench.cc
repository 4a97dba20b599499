// Call-edge resolution of incremental runs, measured beside a forced full rebuild of the same
// repository in the same run, with the fake embedding server answering at once:
//   a real corpus (C headers from /usr/include and the Python standard library), 1, 50, 100 and
//     500 files edited (a function appended that calls common names);
//   a dense generated graph: 3,000 Python files, each calling 20 functions of other files, 1, 50,
//     100 and 500 files rewritten to call other functions.
// For every run: its wall time, its Phase 2 (resolution of call edges) and the ratio to the forced full
// rebuild. Aims: on the real corpus one file at most 5% of the rebuild, 100 files at most 30%; on the dense
// graph no incremental run slower than the rebuild. After the edits the `calls` relations are compared with
// those of a forced rebuild of the final tree.
//
// Usage: edges_bench [max_files=3500] [corpus_dir ...]   (ORVANE_BENCH_DIM: vector length, 256;
// ORVANE_BENCH_LOG: log filter, orvaned=warn)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/repo_key.h"
#include "bench/index_run/corpus.h"
#include "indexing/pipeline/pipeline.h"
#include "platform/memory.h"
#include "store/engine/database.h"
#include "store/migrations.h"
#include "store/store.h"
#include "tests/fakes/fake_voyage.h"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::size_t kDenseFiles = 3000;
constexpr std::size_t kDenseDefs = 5;
constexpr std::size_t kDenseCalls = 20;

// File i of the dense graph: kDenseDefs functions of its own, and one that calls kDenseCalls
// functions of other files, chosen by the generation.
void write_dense_file(const fs::path& root, std::size_t i, std::size_t generation) {
  const fs::path p = root / ("pkg" + std::to_string(i % 30)) / ("m" + std::to_string(i) + ".py");
  fs::create_directories(p.parent_path());
  std::ofstream out(p);
  for (std::size_t k = 0; k < kDenseDefs; ++k) {
    out << "def f" << i << "_" << k << "():\n    return " << (k + generation) << "\n\n";
  }
  out << "def g" << i << "():\n";
  for (std::size_t t = 0; t < kDenseCalls; ++t) {
    std::size_t j = (i * 7919 + t * 104729 + generation * 31337) % kDenseFiles;
    if (j == i) j = (j + 1) % kDenseFiles;
    out << "    f" << j << "_" << ((t + generation) % kDenseDefs) << "()\n";
  }
}

// The `calls` relations as sorted text rows (generated keys left out).
std::vector<std::string> calls_rows(const store::engine::Database& db) {
  std::vector<std::string> out;
  (void)db.scan("calls", [&](store::engine::Record&& r) {
    std::string row;
    for (const auto& [name, value] : r.fields) {
      if (!value.is_none()) row += name + "=" + value.render() + ";";
    }
    out.push_back(std::move(row));
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Gives `n` of `files`, spread over the list, a later modification time and the same bytes.
void touch_files(const std::vector<fs::path>& files, std::size_t n) {
  static std::int64_t next = 2'000'000'000;
  next += 10;
  n = std::min(n, files.size());
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& f = files[(i * files.size() / n + 7) % files.size()];
    struct timespec times[2] = {{static_cast<time_t>(next), 0}, {static_cast<time_t>(next), 0}};
    ::utimensat(AT_FDCWD, f.c_str(), times, 0);
  }
}

class Bench {
 public:
  Bench(platform::Runtime& rt, std::shared_ptr<const embedding::VoyageClient> client, fs::path data,
        std::string repo)
      : rt_(rt), repo_(std::move(repo)), pipeline_(indexing::IndexPipeline::make(repo_, client, 8, nullptr)) {
    rt_.block_on([&]() -> platform::Task<void> {
      auto t = store::get_or_open_db(handles_, data, repo_, 0);
      auto h = co_await std::move(t);
      if (!h) {
        std::fprintf(stderr, "open failed: %s\n", h.error().full().c_str());
        std::exit(1);
      }
      db_ = *h;
    }());
  }
  ~Bench() {
    rt_.block_on([&]() -> platform::Task<void> {
      auto m = store::stop_schema_migration(repo_key::normalize_repo_path(repo_));
      co_await std::move(m);
    }());
    db_.reset();
    handles_->try_write().value()->clear();
  }

  struct Figures {
    double total_s = 0;
    double phase2_s = 0;  // Phase 2 alone
    indexing::RunMode mode{};
  };
  Figures run(bool force, const char* what) {
    Figures f;
    indexing::RunOptions options;
    options.mode_out = &f.mode;
    std::optional<indexing::EventBus> bus = indexing::new_event_bus();
    auto rx = indexing::subscribe_events(*bus);
    rt_.block_on([&]() -> platform::Task<void> {
      const auto t0 = Clock::now();
      auto t = indexing::run_pipeline(pipeline_, db_, std::nullopt, force, std::nullopt, bus, vi_,
                                      platform::CancellationToken(), {}, options);
      auto r = co_await std::move(t);
      f.total_s = secs(Clock::now() - t0);
      if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().full().c_str());
        std::exit(1);
      }
      // Phase 2's own figure, from its event (the last ones survive a receiver that lags).
      bus.reset();
      for (;;) {
        auto got = co_await rx.recv();
        if (std::holds_alternative<platform::Closed>(got)) break;
        const auto* e = std::get_if<indexing::IndexEvent>(&got);
        if (e == nullptr) continue;
        if (const auto* done = std::get_if<indexing::IndexEvent::Phase2Done>(&e->kind)) {
          f.phase2_s = static_cast<double>(done->elapsed_ms) / 1000.0;
        }
      }
    }());
    return f;
  }
  // The two ways an incremental run builds its candidate map: every symbol in one scan, or the
  // symbols of the names its raw edges call, looked up name by name. Prints each one's cost and the
  // ratio at which they cost the same (the run loads every symbol when names x ratio >= symbols).
  void lookup_costs(const char* corpus) const {
    const auto t0 = Clock::now();
    auto all = store::blocking::load_all_symbols(*db_);
    const double whole_s = secs(Clock::now() - t0);
    if (!all || all->empty()) return;
    std::vector<std::string> names;
    for (const auto& r : *all) names.push_back(r.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<std::string> some;
    for (std::size_t i = 0; i < names.size(); i += std::max<std::size_t>(1, names.size() / 2000)) {
      some.push_back(names[i]);
    }
    const auto t1 = Clock::now();
    auto found = store::blocking::find_symbols_by_names_with_pos(*db_, some);
    const double names_s = secs(Clock::now() - t1);
    if (!found) return;
    const double per_symbol_us = whole_s * 1e6 / static_cast<double>(all->size());
    const double per_name_us = names_s * 1e6 / static_cast<double>(some.size());
    std::printf(
        "[%s] candidate maps: every symbol %.3f s (%zu, %.2f us each); %zu names looked up %.3f s "
        "(%.1f us a name, %zu symbols): one name costs %.1f symbols of the scan\n",
        corpus, whole_s, all->size(), per_symbol_us, some.size(), names_s, per_name_us, found->size(),
        per_name_us / per_symbol_us);
  }
  const store::engine::Database& db() const { return *db_; }
  std::uint64_t count(const char* table) const { return (*db_).count(table).value_or(0); }

 private:
  platform::Runtime& rt_;
  std::string repo_;
  indexing::IndexPipeline pipeline_;
  std::shared_ptr<store::DbHandleMap> handles_ = std::make_shared<store::DbHandleMap>();
  store::DbHandle db_;
  std::shared_ptr<platform::AsyncRwLock<vector::VectorIndex>> vi_ =
      std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, 0);
};

// The rebuild baseline, the edits of 1, 50, 100 and 500 files, and the final comparison.
void measure(const char* corpus, Bench& bench, const std::function<void(std::size_t n)>& edit,
             const std::function<void(std::size_t n)>& touch) {
  const auto first = bench.run(false, "first run");
  std::printf("[%s] first run (full)      : %8.3f s\n", corpus, first.total_s);
  const auto rebuild = bench.run(true, "forced rebuild");
  std::printf(
      "[%s] forced full rebuild   : %8.3f s   (Phase 2 %6.3f s)   files %llu, symbols %llu, "
      "raw edges %llu, calls %llu\n",
      corpus, rebuild.total_s, rebuild.phase2_s, (unsigned long long)bench.count("file_meta"),
      (unsigned long long)bench.count("symbol"), (unsigned long long)bench.count("raw_edge"),
      (unsigned long long)bench.count("calls"));
  std::fflush(stdout);
  for (const std::size_t n : {std::size_t{1}, std::size_t{50}, std::size_t{100}, std::size_t{500}}) {
    edit(n);
    const auto f = bench.run(false, "incremental run");
    if (f.mode != indexing::RunMode::Incremental) std::printf("  (run was not incremental)\n");
    std::printf(
        "[%s] %4zu-file incremental : %8.3f s   (Phase 2 %6.3f s)   full rebuild %6.3f s   "
        "ratio %.3f\n",
        corpus, n, f.total_s, f.phase2_s, rebuild.total_s, f.total_s / rebuild.total_s);
    std::fflush(stdout);
  }
  // Touched files: a new modification time, the same bytes.
  for (const std::size_t n : {std::size_t{1}, std::size_t{100}}) {
    touch(n);
    const auto f = bench.run(false, "incremental run");
    if (f.mode != indexing::RunMode::Incremental) std::printf("  (run was not incremental)\n");
    std::printf(
        "[%s] %4zu touched files    : %8.3f s   (Phase 2 %6.3f s)   full rebuild %6.3f s   ratio %.3f\n",
        corpus, n, f.total_s, f.phase2_s, rebuild.total_s, f.total_s / rebuild.total_s);
    std::fflush(stdout);
  }
  bench.lookup_costs(corpus);
  const auto after_edits = calls_rows(bench.db());
  const auto fresh = bench.run(true, "final forced rebuild");
  const auto rebuilt = calls_rows(bench.db());
  std::printf("[%s] calls after the edits %zu, after a forced rebuild %zu (%.3f s): %s\n", corpus,
              after_edits.size(), rebuilt.size(), fresh.total_s,
              after_edits == rebuilt ? "identical" : "DIFFERENT");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_env = std::getenv("ORVANE_BENCH_LOG");
  log::install(*log::Filter::parse(log_env != nullptr ? log_env : "orvaned=warn"), false);
  const std::size_t max_files = argc > 1 ? std::stoul(argv[1]) : 3500;
  std::vector<std::string> roots;
  for (int i = 2; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/include", "/usr/lib/python3.11"};

  const fs::path tmp = fs::temp_directory_path() / ("orvane-edges-bench-" + std::to_string(::getpid()));
  platform::Runtime rt(0, 0);
  const char* dim_env = std::getenv("ORVANE_BENCH_DIM");
  const std::size_t dim = dim_env != nullptr ? std::stoul(dim_env) : 256;
  fakes::FakeVoyage fake(fakes::FakeVoyage::Options{.dim = dim});
  auto client = std::make_shared<const embedding::VoyageClient>(
      *embedding::VoyageClient::create("voyage-bench", {"k1", "k2"}, fake.base_url() + "/v1/"));

  {
    const fs::path tree = tmp / "real";
    fs::create_directories(tree);
    const std::size_t copied = bench::make_tree(roots, max_files, tree);
    std::printf("[real] corpus: %zu files copied to %s\n", copied, tree.c_str());
    std::vector<fs::path> editable;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (e.is_regular_file()) editable.push_back(e.path());
    }
    std::sort(editable.begin(), editable.end());
    // The first edit takes the first Python file; later ones spread over the whole tree.
    std::size_t round = 0;
    auto edit = [&](std::size_t n) {
      ++round;
      n = std::min(n, editable.size());
      for (std::size_t i = 0; i < n; ++i) {
        fs::path f = editable[i * editable.size() / n];
        if (n == 1) {
          for (const auto& p : editable) {
            if (p.extension() == ".py") {
              f = p;
              break;
            }
          }
        }
        std::ofstream out(f, std::ios::app);
        const std::string name = "bench_added_" + std::to_string(round) + "_" + std::to_string(i);
        if (f.extension() == ".py") {
          out << "\n\ndef " << name << "():\n    return len(str([]))\n";
        } else {
          out << "\nstatic inline int " << name << "(void) { return abs(0); }\n";
        }
      }
    };
    Bench bench(rt, client, tmp / "data-real", tree.string());
    measure("real", bench, edit, [&](std::size_t n) { touch_files(editable, n); });
  }
  {
    const fs::path tree = tmp / "dense";
    for (std::size_t i = 0; i < kDenseFiles; ++i) write_dense_file(tree, i, 0);
    std::printf("[dense] graph: %zu Python files, each calling %zu functions of others\n", kDenseFiles,
                kDenseCalls);
    std::size_t round = 0;
    auto edit = [&](std::size_t n) {
      ++round;
      for (std::size_t i = 0; i < n; ++i)
        write_dense_file(tree, (i * kDenseFiles / n + round) % kDenseFiles, round);
    };
    std::vector<fs::path> dense_files;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (e.is_regular_file()) dense_files.push_back(e.path());
    }
    std::sort(dense_files.begin(), dense_files.end());
    Bench bench(rt, client, tmp / "data-dense", tree.string());
    measure("dense", bench, edit, [&](std::size_t n) { touch_files(dense_files, n); });
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
