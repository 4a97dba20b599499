// parse_bench: throughput of parse_file (parse, extract, chunk) beside a plain tree-sitter parse of
// the same files, single-threaded and on the TBB pool.
//
//   parse_bench [--max-mb N] [--threads 1,2,4] [--repeat R] [--sections files,nesting,hostile] DIR...
//
// Every file under each DIR whose language has a grammar is read into memory (sorted by path, up to
// N MB per DIR; default 16). The baseline is one fresh parse per file with the same grammar and
// nothing else; the ratio parse_file / baseline is what to watch (the machines are noisy, absolute
// figures are not). Defaults: /usr/lib/python3.11, /usr/include (C and C++) and the parser tests'
// real-world files (Go, Rust, Java and the other languages).
//
// Section "nesting": definitions nested 4000 and 8000 levels deep (one per line) in several
// languages; parse_file beside the plain parse of the same text, and how much parse_file's time
// grows when the depth doubles (2 is linear; 4 would be quadratic).
// Section "hostile": inputs on which some grammar scanners are quadratic; parse_file with its
// default budget beside a plain parse stopped at the same deadline, and whether it fell back.
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/syntax.h"
#include "parsing/ts_handles.h"

namespace fs = std::filesystem;
using namespace orvane::parsing;

namespace {

struct SourceFile {
  std::string path;
  std::string text;
  Language language;
};

std::vector<SourceFile> load(const std::vector<std::string>& dirs, double max_mb) {
  std::vector<SourceFile> files;
  for (const std::string& dir : dirs) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      const Language l = detect_language(it->path().string());
      if (grammar_for(l) != nullptr) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::size_t budget = static_cast<std::size_t>(max_mb * 1e6);
    std::size_t used = 0;
    for (const fs::path& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (used + text.size() > budget) continue;
      used += text.size();
      files.push_back({p.string(), std::move(text), detect_language(p.string())});
    }
    std::printf("loaded %-24s %6.2f MB\n", dir.c_str(), used / 1e6);
  }
  return files;
}

double total_mb(const std::vector<SourceFile>& files) {
  double bytes = 0;
  for (const SourceFile& f : files) bytes += static_cast<double>(f.text.size());
  return bytes / 1e6;
}

// Plain parse: a parser per thread, one parse per file, the tree released.
std::size_t plain_parse(TSParser* parser, const SourceFile& f) {
  ParseOutcome o = parse_source_with(parser, grammar_for(f.language), f.text);
  return o.tree ? ts_node_child_count(ts_tree_root_node(o.tree.get())) : 0;
}

std::size_t full_parse(FileParser& parser, const SourceFile& f) {
  ParseResult r = parser.parse(f.path, f.text);
  return r.chunks.size() + r.symbols.size() + r.edges.size();
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
  double plain_s = 0;
  double full_s = 0;
};

Figures run(const std::vector<SourceFile>& files, int threads, int repeat) {
  Figures best{1e100, 1e100};
  std::atomic<std::size_t> sink{0};
  tbb::task_arena arena(threads);
  for (int r = 0; r < repeat; ++r) {
    // Alternate the order so that neither side always runs on a warm cache.
    for (int side = 0; side < 2; ++side) {
      const bool plain = (side + r) % 2 == 0;
      const double s = seconds([&] {
        arena.execute([&] {
          if (plain) {
            tbb::enumerable_thread_specific<ParserPtr> parsers([] { return ParserPtr(ts_parser_new()); });
            tbb::parallel_for(std::size_t{0}, files.size(),
                              [&](std::size_t i) { sink += plain_parse(parsers.local().get(), files[i]); });
          } else {
            tbb::enumerable_thread_specific<FileParser> parsers;
            tbb::parallel_for(std::size_t{0}, files.size(),
                              [&](std::size_t i) { sink += full_parse(parsers.local(), files[i]); });
          }
        });
      });
      (plain ? best.plain_s : best.full_s) = std::min(plain ? best.plain_s : best.full_s, s);
    }
  }
  if (sink.load() == 0) std::printf("(nothing parsed)\n");
  return best;
}

// Definitions nested `depth` levels deep, one level per line.
std::string nested(std::string_view open, std::string_view close, std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

void run_nesting(int repeat) {
  struct Case {
    const char* file;
    const char* open;
    const char* close;
  };
  const Case cases[] = {
      {"n.js", "function f(){g();\n", "}\n"},
      {"n.rs", "fn f(){g();\n", "}\n"},
      {"n.cc", "struct S{void f(){g();}\n", "};\n"},
      {"n.java", "class A{void f(){g();}\n", "}\n"},
      {"n.php", "function f(){g();\n", "}\n"},
      {"n.lua", "function f() g()\n", "end\n"},
      {"n.kt", "fun f(){g()\n", "}\n"},
      {"n.swift", "func f(){g()\n", "}\n"},
  };
  std::printf("\nnested definitions (best of %d)\n", repeat);
  std::printf("%-8s %6s %9s %11s %12s %8s %8s\n", "file", "depth", "KB", "plain ms", "parse_file ms", "ratio",
              "growth");
  ParserPtr plain_parser(ts_parser_new());
  FileParser parser;
  for (const Case& c : cases) {
    double previous = 0;
    for (std::size_t depth : {std::size_t{4000}, std::size_t{8000}}) {
      const std::string text =
          std::string(std::string_view(c.file) == "n.php" ? "<?php\n" : "") + nested(c.open, c.close, depth);
      const SourceFile f{c.file, text, detect_language(c.file)};
      double plain = 1e100;
      double full = 1e100;
      for (int r = 0; r < repeat; ++r) {
        plain = std::min(plain, seconds([&] { plain_parse(plain_parser.get(), f); }));
        full = std::min(full, seconds([&] { full_parse(parser, f); }));
      }
      std::printf("%-8s %6zu %9.1f %11.1f %12.1f %8.2f", c.file, depth, text.size() / 1e3, plain * 1e3,
                  full * 1e3, full / plain);
      if (previous > 0) {
        std::printf(" %7.2fx\n", full / previous);
      } else {
        std::printf(" %8s\n", "");
      }
      previous = full;
    }
  }
  std::printf("ratio = parse_file / plain parse; growth = parse_file time at 8000 over 4000 levels\n");
}

void run_hostile() {
  struct Case {
    std::string file;
    std::string text;
  };
  std::string chain = "void main() {\n  a";
  while (chain.size() < 64 * 1024) chain += ".b";
  chain += ";\n}\n";
  // Printable garbage from a fixed generator, the same every run.
  auto garbage = [](std::size_t size) {
    std::string out;
    std::uint32_t state = 12345;
    while (out.size() < size) {
      state = state * 1103515245u + 12345u;
      out += static_cast<char>(' ' + (state >> 16) % 95);
      if ((state >> 8) % 40 == 0) out += '\n';
    }
    return out;
  };
  const Case cases[] = {
      {"chain.dart", chain},
      {"brackets.lua", std::string(32 * 1024, '[')},
      {"brackets.luau", std::string(32 * 1024, '[')},
      {"brackets.svelte", std::string(32 * 1024, '[')},
      {"garbage.rb", garbage(63 * 1024)},
      {"garbage.mm", garbage(63 * 1024)},
  };
  const ParseBudget budget;
  std::printf("\nhostile inputs (default budget: %.0f ms + %.0f us per byte)\n",
              std::chrono::duration<double, std::milli>(budget.base).count(),
              std::chrono::duration<double, std::micro>(budget.per_byte).count());
  std::printf("%-16s %7s %10s %14s %13s %8s %10s\n", "file", "KB", "budget s", "stopped plain s",
              "parse_file s", "ratio", "fell back");
  for (const Case& c : cases) {
    const Language language = detect_language(c.file);
    const std::chrono::nanoseconds allowed = budget.for_size(c.text.size());
    const double plain = seconds([&] {
      ParserPtr p(ts_parser_new());
      parse_source_with(p.get(), grammar_for(language), c.text, std::chrono::steady_clock::now() + allowed);
    });
    ParseResult r;
    const double full = seconds([&] { r = parse_file(c.file, c.text); });
    std::printf("%-16s %7.1f %10.2f %14.2f %13.2f %8.2f %10s\n", c.file.c_str(), c.text.size() / 1e3,
                std::chrono::duration<double>(allowed).count(), plain, full, full / plain,
                r.symbols.empty() && r.chunks == chunk_lines(c.file, c.text, {}) ? "yes" : "no");
  }
  std::printf("ratio = parse_file / plain parse stopped at the same deadline\n");
}

std::vector<int> parse_threads(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::max(1, std::atoi(item.c_str())));
  return out;
}

void run_files(const std::vector<std::string>& dirs, double max_mb, const std::vector<int>& threads,
               int repeat);

}  // namespace

int main(int argc, char** argv) {
  double max_mb = 16;
  int repeat = 3;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> threads;
  for (int t = 1; t < cores; t *= 2) threads.push_back(t);
  threads.push_back(cores);
  std::vector<std::string> dirs;
  std::string sections = "files,nesting,hostile";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-mb" && i + 1 < argc) {
      max_mb = std::atof(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = parse_threads(argv[++i]);
    } else if (a == "--sections" && i + 1 < argc) {
      sections = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      dirs.push_back(a);
    }
  }
  if (dirs.empty()) dirs = {"/usr/lib/python3.11", "/usr/include", ORVANE_PARSING_TESTDATA};
  orvane::log::install(*orvane::log::Filter::parse("error"), false);
  auto wanted = [&](std::string_view section) { return sections.find(section) != std::string::npos; };
  if (wanted("files")) run_files(dirs, max_mb, threads, repeat);
  if (wanted("nesting")) run_nesting(repeat);
  if (wanted("hostile")) run_hostile();
  return 0;
}

namespace {

void run_files(const std::vector<std::string>& dirs, double max_mb, const std::vector<int>& threads,
               int repeat) {
  const std::vector<SourceFile> files = load(dirs, max_mb);
  const double mb = total_mb(files);
  std::map<Language, std::pair<std::size_t, double>> by_language;
  for (const SourceFile& f : files) {
    auto& e = by_language[f.language];
    ++e.first;
    e.second += static_cast<double>(f.text.size()) / 1e6;
  }
  for (const auto& [l, e] : by_language) {
    std::printf("  %-10s %6zu files %8.2f MB\n", std::string(language_display(l)).c_str(), e.first, e.second);
  }
  std::printf("%zu files, %.2f MB, best of %d runs\n\n", files.size(), mb, repeat);
  std::printf("%8s %16s %16s %8s %10s\n", "threads", "plain MB/s/core", "parse_file MB/s/core", "ratio",
              "scaling");
  double full_1 = 0;
  for (int t : threads) {
    const Figures f = run(files, t, repeat);
    const double plain_rate = mb / f.plain_s / t;
    const double full_rate = mb / f.full_s / t;
    if (full_1 == 0) full_1 = full_rate * t;
    std::printf("%8d %16.2f %16.2f %8.2f %9.2fx\n", t, plain_rate, full_rate, f.full_s / f.plain_s,
                (mb / f.full_s) / full_1);
  }
  std::printf(
      "\nratio = parse_file time / plain parse time (target <= 1.6); scaling = parse_file "
      "throughput over the 1-thread figure\n");
}

}  // namespace
