// Index runs of one repository over a real corpus (a copy of C headers from /usr/include and the
// Python standard library), with the fake embedding server answering at once, measured under each
// candidate C allocator beside baselines over the same tree.
//
// The bench re-executes itself once per allocator, each child on its own copy of the tree:
//   glibc, 2 arenas        MALLOC_ARENA_MAX=2 and a trim after every run (the service's former setup)
//   glibc                  default arenas, the trim rule of platform::release_free_memory
//   jemalloc               Debian's libjemalloc preloaded, its default settings
//   jemalloc, tuned        preloaded with platform::JEMALLOC_CONF (what orvaned is linked with:
//                          four arenas in all)
//   jemalloc, tuned, per-CPU arenas   the same with one arena per CPU instead
//   jemalloc, tuned, default arenas   the same with jemalloc's default of four arenas per CPU
//   jemalloc, tuned, 1 s decay        the same with the dirty pages returned ten times sooner
//   mimalloc               Debian's libmimalloc preloaded, its default settings
// Each child measures, in order:
//   full rebuild (first run): wall and CPU time   vs  ctags -R over the tree
//   peak resident size during it, and the idle resident size 12 s after the last no-change run,
//     beside the size of the repository's shard (its floats)
//   no-change run (median of 5)                   vs  git status over a git copy of the tree, in turns
//   incremental run, one file changed             vs  the no-change run
//   incremental runs, 50 and 500 files            vs  the full rebuild
//   Phase 2 alone (resolve_edges_phase2 over the stored raw edges)
// and the parent prints one table of the figures that decide the allocator. Aims: the full-index
// CPU within 10% of glibc's with default arenas, the idle resident size no higher than with two
// arenas, the no-change run no slower than git status.
//
// Usage: index_run_bench [max_files=2500] [corpus_dir ...]   (ORVANE_BENCH_DIM: vector length, 256)
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/index_run/corpus.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User and system CPU time of the whole process so far, in seconds.
double cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

void print_memory(const char* when, double shard_mb) {
  std::printf("memory %-22s: RSS %7.1f MB, peak %7.1f MB | shard floats %6.1f MB", when, status_mb("VmRSS"),
              status_mb("VmHWM"), shard_mb);
  if (platform::active_allocator() == platform::Allocator::glibc) {
    const struct mallinfo2 m = ::mallinfo2();
    std::printf(" | malloc in use %7.1f MB, free kept %7.1f MB",
                static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0,
                static_cast<double>(m.fordblks) / 1048576.0);
  }
  std::printf("\n");
}

double timed_shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warning: `%s` failed\n", cmd.c_str());
  return secs(Clock::now() - t0);
}

// The figures of one child that go into the table.
struct Figures {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mb = 0;
  double idle_mb = 0;
  double shard_mb = 0;
  double nochange_s = 0;
  double git_s = 0;
};

// jemalloc's settings as the running allocator took them, or "" under another allocator.
std::string jemalloc_settings() {
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return "";
  bool bg = false;
  std::size_t len = sizeof bg;
  mallctl("opt.background_thread", &bg, &len, nullptr, 0);
  ssize_t dirty = 0;
  ssize_t muzzy = 0;
  len = sizeof dirty;
  mallctl("opt.dirty_decay_ms", &dirty, &len, nullptr, 0);
  len = sizeof muzzy;
  mallctl("opt.muzzy_decay_ms", &muzzy, &len, nullptr, 0);
  unsigned arenas = 0;
  len = sizeof arenas;
  mallctl("arenas.narenas", &arenas, &len, nullptr, 0);
  return "background_thread " + std::string(bg ? "on" : "off") + ", dirty_decay_ms " + std::to_string(dirty) +
         ", muzzy_decay_ms " + std::to_string(muzzy) + ", arenas " + std::to_string(arenas);
}

// One allocator's runs over `tree`, its database under `data`, with `git status` timed in a git copy
// of the tree between its no-change runs. Prints the detail lines and, last, one "RESULT" line with
// the figures.
int child(const fs::path& tree, const fs::path& data, const fs::path& git_copy) {
  log::install(*log::Filter::parse("orvaned=warn"), false);
  // The former setup gave the free pages back at the end of every run, inside the run's time.
  const bool trim_every_run = std::getenv("ORVANE_BENCH_TRIM_EVERY_RUN") != nullptr;
  const std::string je = jemalloc_settings();
  std::printf("allocator: %s%s%s\n",
              std::string(platform::allocator_name(platform::active_allocator())).c_str(),
              je.empty() ? "" : ", ", je.c_str());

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
      if (trim_every_run) {
        auto trim = [] { ::malloc_trim(0); };
        co_await platform::spawn_blocking(std::move(trim));
      }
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
    auto t = store::get_or_open_db(handles, data, repo, 0);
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
  Figures fig;
  print_memory("before the rebuild", shard_mb());
  reset_peak();
  const double cpu0 = cpu_seconds();
  auto [rebuild_s, rebuilt] = one_run("full rebuild");
  fig.cpu_s = cpu_seconds() - cpu0;
  fig.wall_s = rebuild_s;
  fig.peak_mb = status_mb("VmHWM");
  fig.shard_mb = shard_mb();
  print_memory("after the rebuild", fig.shard_mb);
  std::printf("full rebuild          : %8.3f s wall, %8.3f s CPU\n", rebuild_s, fig.cpu_s);
  std::fflush(stdout);

  // No-change runs and git status in turns, so that both meet the same load of the machine.
  const std::string git_status = "git -C " + quote(git_copy.string()) + " status --porcelain >/dev/null";
  one_run("no-change run");  // warm
  timed_shell(git_status);
  std::vector<double> nochange;
  std::vector<double> git;
  for (int i = 0; i < 5; ++i) {
    nochange.push_back(one_run("no-change run").first);
    git.push_back(timed_shell(git_status));
  }
  fig.nochange_s = median(nochange);
  fig.git_s = median(git);
  std::printf("no-change run         : %8.4f s (median of 5; min %.4f, max %.4f)   git status: %.4f s\n",
              fig.nochange_s, *std::min_element(nochange.begin(), nochange.end()),
              *std::max_element(nochange.begin(), nochange.end()), fig.git_s);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  print_memory("idle 3 s after", fig.shard_mb);
  std::this_thread::sleep_for(std::chrono::seconds(9));
  fig.idle_mb = status_mb("VmRSS");
  print_memory("idle 12 s after", fig.shard_mb);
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
  const double incr_s = one_run("incremental run").first;
  std::printf("one-file incremental  : %8.3f s   no-change: %7.4f s   ratio %.2f (aim <= 2)\n", incr_s,
              fig.nochange_s, incr_s / fig.nochange_s);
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
  print_memory("after the runs", shard_mb());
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
  std::printf("RESULT %.4f %.4f %.2f %.2f %.2f %.6f %.6f\n", fig.wall_s, fig.cpu_s, fig.peak_mb, fig.idle_mb,
              fig.shard_mb, fig.nochange_s, fig.git_s);
  std::fflush(stdout);
  return 0;
}

struct Candidate {
  const char* name;
  std::string env;  // assignments for env(1)
};

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) {
    std::printf("machine load %s: %.2f %.2f %.2f (1, 5, 15 min) on %u cores\n", when, load[0], load[1],
                load[2], std::thread::hardware_concurrency());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);

  const std::size_t max_files = argc > 1 ? std::stoul(argv[1]) : 2500;
  std::vector<std::string> roots;
  for (int i = 2; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/include", "/usr/lib/python3.11"};

  print_load("at the start");
  const fs::path tmp = fs::temp_directory_path() / ("orvane-index-run-bench-" + std::to_string(::getpid()));
  const fs::path tree = tmp / "tree";
  fs::create_directories(tree);
  const std::size_t copied = bench::make_tree(roots, max_files, tree);
  std::printf("corpus: %zu files copied to %s (%.1f MB)\n", copied, tree.c_str(), [&] {
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
    return static_cast<double>(bytes) / 1048576.0;
  }());

  // Baselines over the same tree.
  const double ctags_s = timed_shell("ctags -R -f - " + quote(tree.string()) + " >/dev/null 2>&1");
  const fs::path git_copy = tmp / "git";
  timed_shell(
      "cp -a " + quote(tree.string()) + " " + quote(git_copy.string()) + " && cd " +
      quote(git_copy.string()) +
      " && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm c >/dev/null");
  std::printf("ctags -R: %.3f s\n", ctags_s);
  std::fflush(stdout);

  const std::string lib = "/usr/lib/x86_64-linux-gnu/";
  // The shipped settings less their arena count (jemalloc's default: four arenas per CPU).
  std::string default_arenas = platform::JEMALLOC_CONF;
  default_arenas.erase(default_arenas.find(",narenas:"));
  const std::vector<Candidate> candidates = {
      {"glibc, 2 arenas, trim every run", "MALLOC_ARENA_MAX=2 ORVANE_BENCH_TRIM_EVERY_RUN=1"},
      {"glibc", ""},
      {"jemalloc", "LD_PRELOAD=" + lib + "libjemalloc.so.2"},
      {"jemalloc, tuned", "LD_PRELOAD=" + lib + "libjemalloc.so.2 MALLOC_CONF=" + platform::JEMALLOC_CONF},
      {"jemalloc, tuned, per-CPU arenas",
       "LD_PRELOAD=" + lib + "libjemalloc.so.2 MALLOC_CONF=" + default_arenas + ",percpu_arena:percpu"},
      {"jemalloc, tuned, default arenas", "LD_PRELOAD=" + lib + "libjemalloc.so.2 MALLOC_CONF=" + default_arenas},
      {"jemalloc, tuned, 1 s decay", "LD_PRELOAD=" + lib + "libjemalloc.so.2 MALLOC_CONF=" +
                                         platform::JEMALLOC_CONF + ",dirty_decay_ms:1000"},
      {"mimalloc", "LD_PRELOAD=" + lib + "libmimalloc.so.2"},
  };
  std::vector<std::pair<const Candidate*, Figures>> results;
  // ORVANE_BENCH_ALLOCATORS: the names of the candidates to run, separated by ';' (default: all).
  const char* only = std::getenv("ORVANE_BENCH_ALLOCATORS");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (only != nullptr &&
        (";" + std::string(only) + ";").find(";" + std::string(c.name) + ";") == std::string::npos) {
      continue;
    }
    const fs::path dir = tmp / ("run" + std::to_string(i));
    fs::create_directories(dir);
    timed_shell("cp -a " + quote(tree.string()) + " " + quote((dir / "tree").string()));
    const std::string cmd =
        "env -u MALLOC_ARENA_MAX -u MALLOC_CONF -u LD_PRELOAD -u ORVANE_BENCH_TRIM_EVERY_RUN " + c.env + " " +
        quote(fs::read_symlink("/proc/self/exe").string()) + " --child " + quote((dir / "tree").string()) +
        " " + quote((dir / "data").string()) + " " + quote(git_copy.string());
    std::printf("== %s\n", c.name);
    std::fflush(stdout);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) continue;
    char line[1024];
    Figures fig;
    bool got = false;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      if (std::sscanf(line, "RESULT %lf %lf %lf %lf %lf %lf %lf", &fig.wall_s, &fig.cpu_s, &fig.peak_mb,
                      &fig.idle_mb, &fig.shard_mb, &fig.nochange_s, &fig.git_s) == 7) {
        got = true;
      } else {
        std::printf("   %s", line);
        std::fflush(stdout);
      }
    }
    if (::pclose(p) != 0 || !got) {
      std::printf("   (the run under %s failed)\n", c.name);
      continue;
    }
    results.emplace_back(&c, fig);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::printf("\n%-32s %9s %9s %9s %9s %8s %10s %10s %7s\n", "allocator", "full wall", "full CPU", "peak RSS",
              "idle RSS", "shard", "no-change", "git status", "ratio");
  for (const auto& [c, f] : results) {
    std::printf("%-32s %7.2f s %7.2f s %6.0f MB %6.0f MB %5.0f MB %7.1f ms %7.1f ms %7.2f\n", c->name,
                f.wall_s, f.cpu_s, f.peak_mb, f.idle_mb, f.shard_mb, f.nochange_s * 1e3, f.git_s * 1e3,
                f.nochange_s / f.git_s);
  }
  std::printf("full rebuild beside ctags -R (%.2f s): aim a ratio < 1 of full wall to it\n", ctags_s);
  std::printf(
      "aims: full CPU within 10%% of \"glibc\", idle RSS at most \"glibc, 2 arenas\", no-change ratio <= "
      "1\n");
  print_load("at the end");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
