// A full index run, through the real pipeline and store, of 10 files of 64 KB of nested definitions
// (Java, C#, Swift, Rust: one nesting level per line, thousands deep) beside one of 10 ordinary
// files of the same languages and sizes (the same definitions side by side). Each run is a child
// process of its own, so that each peak RSS is its own; the fake embedding server answers at once.
// Aim: the nested run within 2x the ordinary run in peak RSS and in time.
//
// Usage: nesting_bench [file_bytes=65536]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/repo_key.h"
#include "indexing/pipeline/pipeline.h"
#include "store/migrations.h"
#include "store/store.h"
#include "tests/fakes/fake_voyage.h"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// One language's definition as a line that opens a level (`open`, a definition whose body holds
// a call and, nested, the next level) and the line that closes it; `flat` is the same definition
// closed on its own line, for the ordinary files. %d is replaced by the level.
struct Shape {
  const char* ext;
  const char* prefix;
  const char* open;
  const char* close;
  const char* flat_prefix;
  const char* flat;
  const char* flat_suffix;
};

constexpr Shape kShapes[] = {
    {".java", "", "class A%d{void f(){g();}\n", "}\n", "class Outer{\n", "class A%d{void f(){g();}}\n",
     "}\n"},
    {".cs", "", "class A%d{void F(){G();}\n", "}\n", "class Outer{\n", "class A%d{void F(){G();}}\n", "}\n"},
    {".swift", "", "struct S%d{func f(){g()}\n", "}\n", "", "struct S%d{func f(){g()}}\n", ""},
    {".rs", "", "mod m%d{fn f(){g();}\n", "}\n", "", "mod m%d{fn f(){g();}}\n", ""},
};

std::string fill(const char* pattern, std::size_t level) {
  std::string out;
  for (const char* p = pattern; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(level);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string nested_file(const Shape& s, std::size_t bytes) {
  std::string head = s.prefix, tail;
  for (std::size_t level = 0; head.size() + tail.size() < bytes; ++level) {
    head += fill(s.open, level);
    tail += s.close;
  }
  return head + tail;
}

std::string ordinary_file(const Shape& s, std::size_t bytes) {
  std::string out = s.flat_prefix;
  for (std::size_t level = 0; out.size() < bytes; ++level) out += fill(s.flat, level);
  return out + s.flat_suffix;
}

void write_tree(const fs::path& tree, bool nested, std::size_t bytes) {
  fs::create_directories(tree);
  for (std::size_t i = 0; i < 10; ++i) {
    const Shape& s = kShapes[i % std::size(kShapes)];
    std::ofstream out(tree / ("f" + std::to_string(i) + s.ext), std::ios::binary);
    out << (nested ? nested_file(s, bytes) : ordinary_file(s, bytes));
  }
}

struct Figures {
  double seconds = 0;
  long peak_rss_kb = 0;
  unsigned long long symbols = 0, chunks = 0;
};

// In a child process: one full index run of `tree`; writes its counters to the pipe.
[[noreturn]] void index_in_child(const fs::path& tree, const fs::path& data, int out_fd) {
  log::install(*log::Filter::parse("orvaned=warn"), false);
  Figures f;
  {
    platform::Runtime rt(0, 0);
    fakes::FakeVoyage fake(fakes::FakeVoyage::Options{.dim = 256});
    auto client = std::make_shared<const embedding::VoyageClient>(
        *embedding::VoyageClient::create("voyage-bench", {"k1"}, fake.base_url() + "/v1/"));
    auto handles = std::make_shared<store::DbHandleMap>();
    const std::string repo = tree.string();
    auto vi = std::make_shared<platform::AsyncRwLock<vector::VectorIndex>>(std::in_place, 0);
    auto pipeline = indexing::IndexPipeline::make(repo, client, 8, nullptr);
    rt.block_on([&]() -> platform::Task<void> {
      auto open = store::get_or_open_db(handles, data, repo, 0);
      auto h = co_await std::move(open);
      if (!h) {
        std::fprintf(stderr, "open failed: %s\n", h.error().full().c_str());
        std::_Exit(1);
      }
      store::DbHandle db = *h;
      const auto t0 = Clock::now();
      auto t = indexing::run_pipeline(pipeline, db, std::nullopt, false, std::nullopt, std::nullopt, vi,
                                      platform::CancellationToken(), {});
      auto r = co_await std::move(t);
      f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r) {
        std::fprintf(stderr, "index run failed: %s\n", r.error().full().c_str());
        std::_Exit(1);
      }
      f.symbols = r->counters.symbols;
      f.chunks = r->counters.chunks;
      auto m = store::stop_schema_migration(repo_key::normalize_repo_path(repo));
      co_await std::move(m);
    }());
    handles->try_write().value()->clear();
  }
  if (::write(out_fd, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::_Exit(1);
  std::_Exit(0);
}

Figures index_tree(const fs::path& tree, const fs::path& data) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    index_in_child(tree, data, fds[1]);
  }
  ::close(fds[1]);
  Figures f;
  const bool got = ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the index run of %s failed\n", tree.c_str());
    std::exit(1);
  }
  f.peak_rss_kb = usage.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::stoul(argv[1]) : 65536;
  const fs::path tmp = fs::temp_directory_path() / ("orvane-nesting-bench-" + std::to_string(::getpid()));
  // No thread exists before the forks: the trees are written and each run forked from here.
  write_tree(tmp / "ordinary", false, bytes);
  write_tree(tmp / "nested", true, bytes);
  const Figures plain = index_tree(tmp / "ordinary", tmp / "data-ordinary");
  const Figures deep = index_tree(tmp / "nested", tmp / "data-nested");
  std::printf("10 files of %zu bytes (Java, C#, Swift, Rust)\n", bytes);
  std::printf("ordinary : %8.3f s   peak RSS %8ld KB   (symbols %llu, chunks %llu)\n", plain.seconds,
              plain.peak_rss_kb, plain.symbols, plain.chunks);
  std::printf("nested   : %8.3f s   peak RSS %8ld KB   (symbols %llu, chunks %llu)\n", deep.seconds,
              deep.peak_rss_kb, deep.symbols, deep.chunks);
  std::printf("ratio    : time %.2f, peak RSS %.2f (aim <= 2 each)\n", deep.seconds / plain.seconds,
              static_cast<double>(deep.peak_rss_kb) / static_cast<double>(plain.peak_rss_kb));
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
