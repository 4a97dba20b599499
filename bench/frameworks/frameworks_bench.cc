// frameworks_bench: framework detection over a real source tree beside a plain walk that only
// lists the same files, and framework edge extraction beside a plain scan of the same bytes.
//
//   frameworks_bench [--repeat R] [DIR]      (default DIR: /usr/lib/python3.11, R: 5)
//
// Every figure is the median of R runs after one warm-up run (so the page cache is warm for both
// sides); the ratios are what to watch, since the machines are noisy.
//
//   walk             recursive listing of DIR into a file set (the baseline of detection)
//   read .py         opening and reading every .py file with no checks (what detection cannot avoid)
//   detect           detect_frameworks over that set with the bounded repository reader; with no
//                    framework present every detector visits the whole set, and the Django rule
//                    reads every .py file
//   extract          each of the five extraction rules over every file of a handled extension, from
//                    memory, under a path that the rule handles
//   scan             counting the line breaks of the same bytes once per rule (the baseline)
//   spring-worst     a file of many bare mappings before one method, beside a scan of it
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "indexing/frameworks/frameworks.h"

namespace fs = std::filesystem;
using namespace orvane::indexing;
using namespace orvane::indexing::frameworks;

namespace {

template <class F>
double median_ms(int repeat, F&& f) {
  f();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

PathSet walk(const fs::path& root) {
  PathSet files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) files.insert(it->path().lexically_relative(root).string());
  }
  return files;
}

struct Loaded {
  std::string path;
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  fs::path root = "/usr/lib/python3.11";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      root = arg;
    }
  }
  orvane::log::install(*orvane::log::Filter::parse("error"), false);

  PathSet files = walk(root);
  std::printf("tree: %s, %zu files\n", root.c_str(), files.size());

  double walk_ms = median_ms(repeat, [&] { benchmark::DoNotOptimize(walk(root).size()); });
  std::vector<std::size_t> active;
  double detect_ms = median_ms(repeat, [&] {
    orvane::platform::RepoFileReader reader(detection_reader_options(root.string()));
    TextReader text_reader = text_reader_of(reader);
    FrameworkRegistry registry = new_framework_registry();
    detect_frameworks(registry, {files, text_reader});
    active = registry.active;
  });
  // What detection cannot avoid: reading every .py file once, with no checks.
  double read_ms = median_ms(repeat, [&] {
    std::size_t total = 0;
    std::string buffer(1 << 16, '\0');
    for (const std::string& p : files) {
      if (!p.ends_with(".py")) continue;
      int fd = ::open((root / p).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  });
  std::string names;
  FrameworkRegistry named = new_framework_registry();
  for (std::size_t i : active)
    names += std::string(names.empty() ? "" : ",") + std::string(named.detectors[i]->name());
  std::printf("walk          %10.2f ms\n", walk_ms);
  std::printf("read .py      %10.2f ms   read/walk = %.2f\n", read_ms, read_ms / walk_ms);
  std::printf("detect        %10.2f ms   detect/walk = %.2f   (walk+detect)/walk = %.2f   active: %s\n",
              detect_ms, detect_ms / walk_ms, (walk_ms + detect_ms) / walk_ms,
              names.empty() ? "none" : names.c_str());

  // Extraction from memory over every file a detector handles.
  orvane::platform::RepoFileReader reader(detection_reader_options(root.string()));
  std::vector<Loaded> sources;
  std::size_t bytes = 0;
  for (const std::string& p : files) {
    bool handled = p.ends_with(".py") || p.ends_with(".js") || p.ends_with(".ts") || p.ends_with(".tsx") ||
                   p.ends_with(".jsx") || p.ends_with(".java") || p.ends_with(".go") || p.ends_with(".kt") ||
                   p.ends_with(".mjs") || p.ends_with(".cjs");
    if (!handled) continue;
    if (auto text = reader.read(p)) {
      bytes += text->size();
      sources.push_back({p, std::move(*text)});
    }
  }
  // Every rule runs over every file, under a path of the extension it handles, so that each
  // pattern scans real text whatever the tree's language.
  using Rule = std::vector<orvane::parsing::RawEdge> (*)(std::string_view, std::string_view,
                                                         std::span<const orvane::parsing::Symbol>);
  const std::pair<const char*, Rule> rules[] = {{"x.tsx", extract_react_usages},
                                                {"x.js", extract_express_routes},
                                                {"urls.py", extract_django_routes},
                                                {"X.java", extract_spring},
                                                {"x.go", extract_gin_routes}};
  std::size_t edge_count = 0;
  double extract_ms = median_ms(repeat, [&] {
    edge_count = 0;
    for (const Loaded& s : sources) {
      for (const auto& [path, rule] : rules) edge_count += rule(path, s.text, {}).size();
    }
  });
  double scan_ms = median_ms(repeat, [&] {
    std::size_t lines = 0;
    for (const Loaded& s : sources) {
      for (std::size_t k = 0; k < std::size(rules); ++k) {
        lines += std::count(s.text.begin(), s.text.end(), '\n');
      }
    }
    benchmark::DoNotOptimize(lines);
  });
  std::printf("extract       %10.2f ms   5 rules x %zu files, %.1f MB, %zu edges, %.1f MB/s over all rules\n",
              extract_ms, sources.size(), bytes / 1e6, edge_count,
              bytes * std::size(rules) / 1e3 / extract_ms);
  std::printf("scan          %10.2f ms   extract/scan = %.1f\n", scan_ms, extract_ms / scan_ms);

  // Many mapping annotations before a single method: each annotation's method search must not
  // rescan the rest of the file.
  std::string worst;
  while (worst.size() < (1u << 20)) worst += "@GetMapping\n";
  worst += "public void last() {}\n";
  std::size_t worst_edges = 0;
  double worst_ms = median_ms(repeat, [&] { worst_edges = extract_spring("Worst.java", worst, {}).size(); });
  double worst_scan_ms =
      median_ms(repeat, [&] { benchmark::DoNotOptimize(std::count(worst.begin(), worst.end(), '\n')); });
  std::printf("spring-worst  %10.2f ms   1 MB, %zu edges, spring-worst/scan = %.1f\n", worst_ms, worst_edges,
              worst_ms / worst_scan_ms);
  return 0;
}
