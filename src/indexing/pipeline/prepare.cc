/*
 * Turns a list of paths into parsed, stamped records or skip reasons and streams them to a
 * channel. run_stage_one spreads the paths over a TBB arena, and each iteration calls
 * prepare_file, which reads, checks and parses one file and returns its outcome as a value. The
 * iterations share only the path list, the const registry, the reader and the sender. A file that
 * fails a check becomes a Skipped result instead of ending the run.
 */
#include "indexing/pipeline/prepare.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <utility>

#include "base/base.h"
#include "indexing/pipeline/change_detection.h"
#include "platform/platform.h"

namespace orvane::indexing {

namespace {

constexpr std::string_view kTarget = "orvaned::indexing::pipeline";

}  // namespace

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative duration becomes 0, because the cast to unsigned would turn it into a huge number;
  // 1999 microseconds gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

platform::RepoFileReaderOptions preparation_reader_options(std::string root) {
  return platform::RepoFileReaderOptions{.root = std::move(root), .max_bytes = platform::REPO_FILE_NO_LIMIT};
}

PreparedFile prepare_file(std::string_view path, const frameworks::FrameworkRegistry& registry,
                          const platform::RepoFileReader& reader) {
  const Instant start = std::chrono::steady_clock::now();
  const auto before = stat_file(path);
  auto text = reader.read_text(path);
  if (!text) {
    log::warn(kTarget, "failed to read file", {{"file", path}, {"error", text.error().full()}});
    return Skipped{std::string(path), "read error: " + text.error().full()};
  }
  if (text->find('\0') != std::string::npos) {
    log::debug(kTarget, "skipping binary file (contains null byte)", {{"file", path}});
    return Skipped{std::string(path), std::string(SKIP_BINARY)};
  }
  const auto after = stat_file(path);
  if (!after) {
    log::warn(kTarget, "failed to stat file", {{"file", path}});
    return Skipped{std::string(path), std::string(SKIP_STAT_FAILED)};
  }
  // A missing first stamp counts as a change, since there is nothing to compare the second one
  // with.
  if (!before || before->mtime != after->mtime || before->size != after->size) {
    log::info(kTarget, "file changed while being read; left for the next run", {{"file", path}});
    return Skipped{std::string(path), std::string(SKIP_CHANGED)};
  }

  parsing::ParseResult parsed = parsing::parse_file(path, *text);
  Prepared out;
  out.path = std::string(path);
  out.raw_edges.reserve(parsed.edges.size());
  for (const auto& e : parsed.edges) {
    if (auto r = raw_edge_record(e)) out.raw_edges.push_back(std::move(*r));
  }
  // Measured from before the first stat, so it covers both stats, the read and the parse, but not
  // the framework detectors, which run below.
  out.parse_ms = whole_ms(std::chrono::steady_clock::now() - start);
  out.prepared_at = std::chrono::steady_clock::now();
  out.mtime = after->mtime;
  out.size = after->size;
  if (registry.detected && !registry.active.empty()) {
    // The detectors see the very text that was parsed and stamped.
    for (const auto& e : frameworks::extract_framework_edges(registry, path, *text, parsed.symbols)) {
      if (auto r = raw_edge_record(e)) out.raw_edges.push_back(std::move(*r));
    }
  }
  // Moved only now, because the detectors above still read parsed.symbols.
  out.symbols = std::move(parsed.symbols);
  out.chunks = std::move(parsed.chunks);
  return out;
}

void run_stage_one(std::vector<std::string> paths,
                   std::shared_ptr<const frameworks::FrameworkRegistry> registry,
                   std::shared_ptr<const platform::RepoFileReader> reader, platform::Sender<PreparedFile> tx) {
  // One core is left to the store and embedding stages, which otherwise queue behind the parse
  // threads and hold the whole run back.
  const Instant start = std::chrono::steady_clock::now();
  const int cores = tbb::this_task_arena::max_concurrency();
  // With 8 slots the arena gets 7. With 2 or fewer it keeps them all, as taking one away would
  // leave a single thread or none.
  tbb::task_arena arena(cores > 2 ? cores - 1 : cores);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
      PreparedFile f = prepare_file(paths[i], *registry, *reader);
      (void)tx.blocking_send(std::move(f));
    });
  });
  log::debug(kTarget, "stage1: every file prepared",
             {{"files", paths.size()}, {"elapsed_ms", whole_ms(std::chrono::steady_clock::now() - start)}});
}

}  // namespace orvane::indexing
