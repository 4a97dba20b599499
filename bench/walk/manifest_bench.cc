// Manifest search figures: a repository of 1,000 source files (with a package.json and a go.mod)
// beside a build output folder target/ of 100,000 files, as a Rust or Java project has one. It
// prints, each the best of a few runs:
//   walk_repo                        (baseline: the run's own walk of the same tree)
//   full-tree manifest search        (every folder entered, only dot-folders and node_modules
//                                     skipped: how the manifests were searched before)
//   find_manifest_files              (the walk's rules: target/ and the other pruned folders never
//                                     entered)
// and the ratio of each search to the walk. Usage: manifest_bench [--runs N] [--keep]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "indexing/pipeline/pipeline.h"
#include "indexing/walker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool is_manifest(std::string_view name) {
  for (const char* m : orvane::indexing::FRAMEWORK_MANIFESTS) {
    if (name == m) return true;
  }
  return false;
}

// The earlier search, kept here as the reference: the whole tree but dot-folders and node_modules.
std::vector<std::string> full_tree_search(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    std::error_code tec;
    if (it->is_directory(tec)) {
      if (name.starts_with('.') || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    if (is_manifest(name) && it->is_regular_file(tec)) out.push_back(it->path().string());
  }
  return out;
}

struct Figure {
  double best_seconds = 1e300;
  std::size_t found = 0;
};

template <class F>
Figure best_of(int runs, F f) {
  Figure fig;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fig.found = f();
    fig.best_seconds = std::min(fig.best_seconds, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  std::random_device rd;
  const fs::path tree = fs::temp_directory_path() / ("orvane-manifest-bench-" + std::to_string(rd()));
  // 1,000 source files in 50 folders, two manifests.
  for (int d = 0; d < 50; ++d) {
    const fs::path dir = tree / "src" / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 20; ++f) write(dir / ("f" + std::to_string(f) + ".rs"), "fn f() {}\n");
  }
  write(tree / "package.json", "{\"dependencies\": {\"react\": \"18\"}}\n");
  write(tree / "src" / "go.mod", "module example.com/x\n");
  // target/: 100,000 build outputs in 1,000 folders, a manifest among them.
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = tree / "target" / "debug" / ("deps" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) write(dir / ("o" + std::to_string(f) + ".rs"), "");
  }
  write(tree / "target" / "debug" / "package.json", "{}\n");

  const std::string root = tree.string();
  const std::vector<std::string> custom;
  const std::unordered_set<std::string> none;
  const auto pipeline = orvane::indexing::IndexPipeline::make(root, nullptr, 1, nullptr);
  const Figure walk = best_of(runs, [&] {
    auto r = orvane::indexing::walk_repo(root, custom, none, none);
    return r ? r->size() : std::size_t{0};
  });
  const Figure before = best_of(runs, [&] { return full_tree_search(root).size(); });
  const Figure after = best_of(runs, [&] { return orvane::indexing::find_manifest_files(pipeline).size(); });

  std::printf("tree: %s: 1,000 source files beside a 100,000-file target/ (best of %d runs)\n", root.c_str(),
              runs);
  std::printf("%-48s %7zu files     %9.1f ms\n", "walk_repo (baseline)", walk.found, walk.best_seconds * 1e3);
  std::printf("%-48s %7zu manifests %9.1f ms  %6.2f x the walk\n", "before: full-tree manifest search",
              before.found, before.best_seconds * 1e3, before.best_seconds / walk.best_seconds);
  std::printf("%-48s %7zu manifests %9.1f ms  %6.2f x the walk\n", "after: find_manifest_files (walk's rules)",
              after.found, after.best_seconds * 1e3, after.best_seconds / walk.best_seconds);
  std::error_code ec;
  if (!keep) fs::remove_all(tree, ec);
  return 0;
}
