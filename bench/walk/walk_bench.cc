// Walk figures: one large tree (hard-linked copies of /usr/include, /usr/lib/python3 and the
// project's node_modules, made a git working tree with a few ignore files) is listed by
//   find <tree> -type f                                   (baseline: no ignore rules at all)
//   git ls-files --others --exclude-standard              (git's own ignore matching)
//   walk_repo                                             (ours: pruning, extensions, ignore rules)
// each the best of a few runs, printed as files per second and as a ratio to both others. Aim:
// walk_repo no slower than git. Usage: walk_bench [--runs N] [--keep]   (default 5 runs)
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "indexing/walker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `cmd`, returns the number of NUL- or newline-terminated records it printed.
std::size_t count_records(const std::string& cmd, char sep) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  std::array<char, 1 << 16> buf;
  std::size_t n, count = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    for (std::size_t i = 0; i < n; ++i) count += buf[i] == sep;
  }
  ::pclose(f);
  return count;
}

struct Figure {
  double best_seconds = 1e300;
  std::size_t files = 0;
};

template <class F>
Figure best_of(int runs, F f) {
  Figure fig;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fig.files = f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < fig.best_seconds) fig.best_seconds = s;
  }
  return fig;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  std::random_device rd;
  const fs::path tree = fs::temp_directory_path() / ("orvane-walk-bench-" + std::to_string(rd()));
  fs::create_directories(tree);
  // Sources: the system headers, the Python library and the project's node_modules (followed
  // once here, since the walk itself never follows a link).
  std::vector<std::pair<std::string, fs::path>> sources = {{"include", "/usr/include"},
                                                           {"python3", "/usr/lib/python3"}};
  std::error_code ec;
  const fs::path nm = fs::canonical(fs::path(ORVANE_SOURCE_DIR) / "node_modules", ec);
  if (!ec) sources.emplace_back("node_modules_copy", nm);
  for (const auto& [name, src] : sources) {
    if (!fs::is_directory(src)) continue;
    // Hard links when the tree shares the file system, else a copy.
    const std::string dst = quote((tree / name).string());
    const std::string cmd = "cp -al " + quote(src.string()) + " " + dst + " 2>/dev/null || cp -a " +
                            quote(src.string()) + " " + dst + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warning: could not copy %s\n", src.c_str());
  }
  if (std::system(("git init -q " + quote(tree.string()) + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }
  // A few ignore files, as a repository has them.
  write(tree / ".gitignore", "*.pyc\n*.map\n__pycache__/\n/include/linux/\n!include/linux/types.h\n*.tmp\n");
  write(tree / "include" / ".gitignore", "x86_64-linux-gnu/bits/\n**/asm*/\n*.hpp\n!c++/**/vector\n");
  write(tree / "python3" / ".gitignore", "test/\ntests/\n[a-c]*.py\n");
  write(tree / ".ignore", "*.d.ts\n");

  const std::string root = tree.string();
  const std::vector<std::string> custom;
  const std::unordered_set<std::string> none;
  const Figure find =
      best_of(runs, [&] { return count_records("find " + quote(root) + " -type f -print0", '\0'); });
  const Figure git = best_of(runs, [&] {
    return count_records("git -C " + quote(root) + " ls-files -z --others --exclude-standard", '\0');
  });
  const Figure walk = best_of(runs, [&] {
    auto r = orvane::indexing::walk_repo(root, custom, none, none);
    return r ? r->size() : std::size_t{0};
  });

  auto rate = [](const Figure& f) { return static_cast<double>(f.files) / f.best_seconds; };
  std::printf("tree: %s (best of %d runs)\n", root.c_str(), runs);
  std::printf("%-44s %8zu files %9.1f ms %12.0f files/s\n", "find -type f (baseline)", find.files,
              find.best_seconds * 1e3, rate(find));
  std::printf("%-44s %8zu files %9.1f ms %12.0f files/s\n", "git ls-files --others --exclude-standard",
              git.files, git.best_seconds * 1e3, rate(git));
  std::printf("%-44s %8zu files %9.1f ms %12.0f files/s\n", "walk_repo", walk.files, walk.best_seconds * 1e3,
              rate(walk));
  std::printf("walk_repo time / find time: %.2f\n", walk.best_seconds / find.best_seconds);
  std::printf("walk_repo time / git time:  %.2f  (aim: at most 1.00)\n",
              walk.best_seconds / git.best_seconds);
  std::printf("entries per second over the whole tree (find's count / walk time): %.0f\n",
              static_cast<double>(find.files) / walk.best_seconds);
  if (!keep) fs::remove_all(tree, ec);
  return 0;
}
