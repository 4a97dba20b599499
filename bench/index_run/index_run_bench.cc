// Index runs of one repository over a real corpus (a copy of C headers from /usr/include and the
// Python standard library), with the fake embedding server answering at once, measured in one run
// beside two baselines over the same tree:
//   full rebuild (first run)          vs  ctags -R over the tree (all cores' wall time)
//   no-change run                     vs  git status over a git copy of the tree
//   incremental run, one file changed vs  the no-change run
//   incremental runs, 50 and 500 files vs  the full rebuild
//   Phase 2 alone (resolve_edges_phase2 over the stored raw edges)
// Aims: rebuild faster than ctags -R; no-change within 2x git status; one-file run within 2x no-change;
// no incremental run slower than the full rebuild. Each figure is printed as soon as it is measured.
// Memory: the peak resident size of the full rebuild and the resident size once the runs are over
// (idle), beside the size of the repository's shard (its floats), with the allocator's figures
// (bytes in use, bytes free but kept).
//
// Usage: index_run_bench [max_files=6000] [corpus_dir ...]   (ORVANE_BENCH_DIM: vector length, 256)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/repo_key.h"
#include "indexing/pipeline/pipeline.h"
#include "platform/memory.h"
#include "store/migrations.h"
#include "store/store.h"
#include "tests/fakes/fake_voyage.h"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"), 0 when absent.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts a new peak for VmHWM (Linux: writing 5 to clear_refs resets it).
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// The largest allocator in-use figure seen by `sample_in_use` since the last reset, in bytes.
std::atomic<std::size_t> g_in_use_peak{0};
std::atomic<bool> g_sampling{true};
void sample_in_use() {
  while (g_sampling) {
    const struct mallinfo2 m = ::mallinfo2();
    const std::size_t used = m.uordblks + m.hblkhd;
    std::size_t seen = g_in_use_peak.load();
    while (used > seen && !g_in_use_peak.compare_exchange_weak(seen, used)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void print_memory(const char* when, double shard_mb) {
  const struct mallinfo2 m = ::mallinfo2();
  std::printf(
      "memory %-22s: RSS %7.1f MB, peak %7.1f MB | shard floats %6.1f MB | malloc in use %7.1f MB (peak %7.1f "
      "MB), free kept %7.1f MB\n",
      when, status_mb("VmRSS"), status_mb("VmHWM"), shard_mb, static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0,
      static_cast<double>(g_in_use_peak.exchange(0)) / 1048576.0, static_cast<double>(m.fordblks) / 1048576.0);
}

double timed_shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warning: `%s` failed\n", cmd.c_str());
  return secs(Clock::now() - t0);
}

// Copies up to max_files .h/.c/.py files of the roots into `tree`, keeping relative paths.
std::size_t make_tree(const std::vector<std::string>& roots, std::size_t max_files, const fs::path& tree) {
  std::vector<std::pair<fs::path, fs::path>> all;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      const auto ext = it->path().extension().string();
      if (ext != ".h" && ext != ".c" && ext != ".py") continue;
      all.emplace_back(it->path(), fs::path(fs::path(root).filename()) / fs::relative(it->path(), root));
    }
  }
  std::sort(all.begin(), all.end());
  if (all.size() > max_files) {
    std::vector<std::pair<fs::path, fs::path>> picked;
    const double step = static_cast<double>(all.size()) / static_cast<double>(max_files);
    for (std::size_t i = 0; i < max_files; ++i) picked.push_back(all[static_cast<std::size_t>(i * step)]);
    all = std::move(picked);
  }
  for (const auto& [src, rel] : all) {
    std::error_code ec;
    fs::create_directories((tree / rel).parent_path(), ec);
    fs::copy_file(src, tree / rel, fs::copy_options::overwrite_existing, ec);
  }
  return all.size();
}

}  // namespace

int main(int argc, char** argv) {
  platform::limit_allocator_arenas();  // as the service does
  log::install(*log::Filter::parse("orvaned=warn"), false);
  const std::size_t max_files = argc > 1 ? std::stoul(argv[1]) : 6000;
  std::vector<std::string> roots;
  for (int i = 2; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/include", "/usr/lib/python3.11"};

  const fs::path tmp = fs::temp_directory_path() / ("orvane-index-run-bench-" + std::to_string(::getpid()));
  const fs::path tree = tmp / "tree";
  fs::create_directories(tree);
  const std::size_t copied = make_tree(roots, max_files, tree);
  std::printf("corpus: %zu files copied to %s\n", copied, tree.c_str());

  // Baselines over the same tree.
  const double ctags_s = timed_shell("ctags -R -f - " + quote(tree.string()) + " >/dev/null 2>&1");
  const fs::path git_copy = tmp / "git";
  timed_shell(
      "cp -a " + quote(tree.string()) + " " + quote(git_copy.string()) + " && cd " +
      quote(git_copy.string()) +
      " && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm c >/dev/null");
  timed_shell("git -C " + quote(git_copy.string()) + " status --porcelain >/dev/null");  // warm
  const double git_s = timed_shell("git -C " + quote(git_copy.string()) + " status --porcelain >/dev/null");

  platform::Runtime rt(0, 0);
  const char* dim_env = std::getenv("ORVANE_BENCH_DIM");
  const std::size_t dim = dim_env != nullptr ? std::stoul(dim_env) : 256;
  fakes::FakeVoyage fake(fakes::FakeVoyage::Options{.dim = dim});
  auto client = std::make_shared<const embedding::VoyageClient>(
      *embedding::VoyageClient::create("voyage-bench", {"k1", "k2"}, fake.base_url() + "/v1/"));
  auto handles = std::make_shared<store::DbHandleMap>();
  const std::string repo = tree.string();
  store::DbHandle db;
  auto vi = std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, 0);
  auto pipeline = indexing::IndexPipeline::make(repo, client, 8, nullptr);

  auto one_run = [&](const char* what) {
    double s = 0;
    indexing::PipelineOutcome outcome;
    rt.block_on([&]() -> platform::Task<void> {
      const auto t0 = Clock::now();
      auto t = indexing::run_pipeline(pipeline, db, std::nullopt, false, std::nullopt, std::nullopt, vi,
                                      platform::CancellationToken(), {});
      auto r = co_await std::move(t);
      s = secs(Clock::now() - t0);
      if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().full().c_str());
        std::exit(1);
      }
      outcome = *r;
    }());
    return std::pair{s, outcome};
  };

  rt.block_on([&]() -> platform::Task<void> {
    auto t = store::get_or_open_db(handles, tmp / "data", repo, 0);
    auto h = co_await std::move(t);
    if (!h) {
      std::fprintf(stderr, "open failed: %s\n", h.error().full().c_str());
      std::exit(1);
    }
    db = *h;
  }());

  auto shard_mb = [&] {
    double mb = 0;
    rt.block_on([&]() -> platform::Task<void> {
      auto g = co_await vi->read();
      if (const auto* shard = g->shard(repo)) mb = static_cast<double>(shard->float_bytes()) / 1048576.0;
    }());
    return mb;
  };
  std::thread sampler(sample_in_use);
  print_memory("before the rebuild", shard_mb());
  reset_peak();
  auto [rebuild_s, rebuilt] = one_run("full rebuild");
  print_memory("after the rebuild", shard_mb());
  std::printf("full rebuild          : %8.3f s   ctags -R: %8.3f s   ratio %.2f (aim < 1)\n", rebuild_s,
              ctags_s, rebuild_s / ctags_s);
  std::fflush(stdout);
  auto [nochange_s, same] = one_run("no-change run");
  (void)same;
  std::printf("no-change run         : %8.3f s   git status: %6.3f s   ratio %.2f (aim <= 2)\n", nochange_s,
              git_s, nochange_s / git_s);
  std::fflush(stdout);

  // The files an edit may touch: every copied file, sorted, so that a run of n edits spreads its
  // files over the whole tree (Python and C alike).
  std::vector<fs::path> editable;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) editable.push_back(e.path());
  }
  std::sort(editable.begin(), editable.end());
  std::size_t edit_round = 0;
  // Appends a definition that calls common names to n files spread over the tree.
  auto edit_files = [&](std::size_t n) {
    ++edit_round;
    n = std::min(n, editable.size());
    for (std::size_t i = 0; i < n; ++i) {
      const fs::path& f = editable[i * editable.size() / n];
      std::ofstream out(f, std::ios::app);
      const std::string name = "bench_added_" + std::to_string(edit_round) + "_" + std::to_string(i);
      if (f.extension() == ".py") {
        out << "\n\ndef " << name << "():\n    return len(str([]))\n";
      } else {
        out << "\nstatic inline int " << name << "(void) { return abs(0); }\n";
      }
    }
  };

  // One file changed: a function appended to the first indexed Python file.
  fs::path changed;
  for (const auto& f : editable) {
    if (f.extension() == ".py") {
      changed = f;
      break;
    }
  }
  {
    std::ofstream out(changed, std::ios::app);
    out << "\n\ndef bench_added_function():\n    return len([])\n";
  }
  auto [incr_s, incr] = one_run("incremental run");
  (void)incr;
  std::printf("one-file incremental  : %8.3f s   no-change: %7.3f s   ratio %.2f (aim <= 2)\n", incr_s,
              nochange_s, incr_s / nochange_s);
  std::printf("   1-file incremental : %8.3f s   full rebuild: %6.3f s   ratio %.2f (aim <= 1)\n", incr_s,
              rebuild_s, incr_s / rebuild_s);
  std::fflush(stdout);
  for (const std::size_t n : {std::size_t{50}, std::size_t{500}}) {
    edit_files(n);
    const double s = one_run("incremental run").first;
    std::printf("%4zu-file incremental : %8.3f s   full rebuild: %6.3f s   ratio %.2f (aim <= 1)\n", n, s,
                rebuild_s, s / rebuild_s);
    std::fflush(stdout);
  }
  print_memory("after the runs (idle)", shard_mb());
  g_sampling = false;
  sampler.join();
  double phase2_s = 0;
  rt.block_on([&]() -> platform::Task<void> {
    const auto t0 = Clock::now();
    auto t = indexing::resolve_edges_phase2(repo, db, std::nullopt);
    auto st = co_await std::move(t);
    phase2_s = secs(Clock::now() - t0);
    if (!st) std::fprintf(stderr, "phase 2 failed: %s\n", st.error().full().c_str());
    auto m = store::stop_schema_migration(repo_key::normalize_repo_path(repo));
    co_await std::move(m);
  }());
  const auto edges = store::blocking::count_raw_edges(*db).value_or(0);
  db.reset();
  handles->try_write().value()->clear();

  std::printf("indexed files         : %llu (chunks %llu, symbols %llu, raw edges %llu)\n",
              (unsigned long long)rebuilt.indexed_files, (unsigned long long)rebuilt.counters.chunks,
              (unsigned long long)rebuilt.counters.symbols, (unsigned long long)edges);
  std::printf("Phase 2 alone         : %8.3f s   (in the rebuild: %llu ms)\n", phase2_s,
              (unsigned long long)rebuilt.counters.phase2_ms);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
