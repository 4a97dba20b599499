// Indexes a real corpus (C headers of /usr/include and the Python standard library by default) into
// a fresh database through `streaming_index`, with the fake embedding server answering at once, and
// compares the whole with its stages measured alone on the same files in the same run:
//   stage 1 alone: read + parse_file on the data-parallel pool;
//   stage 3 alone: the same rows (with vectors) written straight to the store in the same batches.
// The stages overlap, so the whole should stay close to the slower of the two.
//
// Usage: pipeline_bench [max_files=6000] [corpus_dir ...]
#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/repo_key.h"
#include "indexing/pipeline/pipeline.h"
#include "store/db.h"
#include "store/metadata.h"
#include "store/migrations.h"
#include "store/store.h"
#include "tests/fakes/fake_voyage.h"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// The fake server's vectors and the ones built for the store-only run share this length, so both
// databases receive rows of the same width.
constexpr std::size_t kDim = 256;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Walks each root on its own, keeps regular files with C or Python suffixes, then thins the joined
// list down to `max_files`. `bytes` is overwritten with the total size of the files returned, not
// of those found.
std::vector<std::string> corpus(const std::vector<std::string>& roots, std::size_t max_files,
                                std::uint64_t& bytes) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    std::vector<std::string> here;
    std::error_code ec;
    // With an error code instead of exceptions, a root that does not exist gives the end iterator
    // at once and simply adds no files.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      // A separate code for the file check: an entry that cannot be examined is skipped, while an
      // error in `ec` ends the walk of this root.
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      const auto ext = it->path().extension().string();
      if (ext == ".h" || ext == ".c" || ext == ".py" || ext == ".hpp") here.push_back(it->path().string());
    }
    // Directory order is unspecified, so sorting keeps the later selection the same from run to
    // run on an unchanged tree.
    std::sort(here.begin(), here.end());
    out.insert(out.end(), here.begin(), here.end());
  }
  // Interleave the roots' files evenly by taking every k-th file when there are too many.
  if (out.size() > max_files) {
    std::vector<std::string> picked;
    // The step is above 1 here, so no index repeats and the last one stays in range. With 9000
    // files and a limit of 6000 it is 1.5, which picks indices 0, 1, 3, 4, 6 and so on.
    const double step = static_cast<double>(out.size()) / static_cast<double>(max_files);
    for (std::size_t i = 0; i < max_files; ++i) picked.push_back(out[static_cast<std::size_t>(i * step)]);
    out = std::move(picked);
  }
  bytes = 0;
  for (const auto& f : out) {
    std::error_code ec;
    bytes += fs::file_size(f, ec);
  }
  return out;
}

// Linux reports `ru_maxrss` in kilobytes, hence the division. It is a high-water mark that never
// falls during the process.
long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

struct Opened {
  store::SharedDbHandleMap handles = std::make_shared<store::DbHandleMap>();
  store::DbHandle db;
  std::string repo;
};

// `o` is held by reference across the suspension, so it must outlive the task. A failed open ends
// the process, so callers can use `o.db` without a check.
platform::Task<void> open_fresh(Opened& o, fs::path data, std::string repo) {
  o.repo = repo;
  auto t = store::get_or_open_db(o.handles, data, repo, 0);
  auto h = co_await std::move(t);
  if (!h) {
    std::fprintf(stderr, "open failed: %s\n", h.error().full().c_str());
    std::exit(1);
  }
  o.db = *h;
}

}  // namespace

int main(int argc, char** argv) {
  log::install(*log::Filter::parse("orvaned=warn,orvaned::indexing::pipeline=info"), false);
  std::size_t max_files = argc > 1 ? std::stoul(argv[1]) : 6000;
  std::vector<std::string> roots;
  for (int i = 2; i < argc; ++i) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/usr/include", "/usr/lib/python3.11"};
  std::uint64_t bytes = 0;
  const auto files = corpus(roots, max_files, bytes);
  std::printf("corpus: %zu files, %.1f MB\n", files.size(), bytes / 1e6);
  if (files.empty()) return 1;

  // The process id keeps runs at the same time apart, and the two databases get separate
  // subdirectories below it.
  const fs::path tmp = fs::temp_directory_path() / ("orvane-pipeline-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  platform::Runtime rt(0, 0);
  fakes::FakeVoyage fake(fakes::FakeVoyage::Options{.dim = kDim});
  auto client = std::make_shared<const embedding::VoyageClient>(
      *embedding::VoyageClient::create("voyage-bench", {"k1", "k2"}, fake.base_url() + "/v1/"));
  const std::size_t concurrency = 8;

  // ---- the whole
  Opened whole;
  indexing::StageThreeResult result;
  double whole_s = 0;
  // The lambda is a temporary that lives until `block_on` returns, which keeps its captures valid
  // while the coroutine is suspended.
  rt.block_on([&]() -> platform::Task<void> {
    auto o = open_fresh(whole, tmp / "whole", "/bench/whole");
    co_await std::move(o);
    // The corpus spans several folders: its files are read beneath "/".
    auto pipeline = indexing::IndexPipeline::make("/", client, concurrency, nullptr);
    indexing::StreamingOptions opts;
    opts.detect_files = indexing::PathSet();
    for (const auto& f : files) opts.detect_files->insert(f);
    std::vector<std::string> hints;
    // The clock starts after the database is open and the path set is filled, so neither is
    // counted in the whole.
    const auto t0 = Clock::now();
    auto t = indexing::streaming_index(pipeline, whole.db, files, hints, std::nullopt, std::nullopt,
                                       platform::CancellationToken(), false, opts);
    auto r = co_await std::move(t);
    whole_s = secs(Clock::now() - t0);
    if (!r) {
      std::fprintf(stderr, "streaming_index failed: %s\n", r.error().full().c_str());
      std::exit(1);
    }
    result = std::move(*r);
  }());
  // Read before the isolated stages run, since their memory would otherwise raise the same
  // process-wide peak.
  const long whole_peak = peak_rss_mb();
  // Only the statistics are needed from here on, so the gathered vectors are dropped before the
  // other measurements.
  result.vector_rows = vector::GatheredRows();

  // ---- stage 1 alone
  std::vector<indexing::PreparedFile> prepared(files.size());
  const auto registry = indexing::frameworks::new_framework_registry();
  const platform::RepoFileReader reader(indexing::preparation_reader_options("/"));
  double s1 = 0;
  {
    const auto t0 = Clock::now();
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      prepared[i] = indexing::prepare_file(files[i], registry, reader);
    });
    s1 = secs(Clock::now() - t0);
  }

  // ---- stage 3 alone: the same rows, vectors made beforehand, written in the stage's batches
  std::vector<std::vector<std::vector<float>>> vectors(prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (auto* p = std::get_if<indexing::Prepared>(&prepared[i])) {
      for (const auto& c : p->chunks) vectors[i].push_back(fakes::FakeVoyage::vector_for(c.content, kDim));
    }
  }
  Opened alone;
  double s3 = 0;
  rt.block_on([&]() -> platform::Task<void> {
    auto o = open_fresh(alone, tmp / "alone", "/bench/alone");
    co_await std::move(o);
  }());
  {
    namespace isync = indexing::sync;
    const auto t0 = Clock::now();
    std::vector<parsing::Symbol> symbols;
    std::vector<store::ChunkRecord> chunks;
    std::vector<store::FileMeta> metas;
    auto fail = [](const Status& st) {
      if (!st) {
        std::fprintf(stderr, "write failed: %s\n", st.error().full().c_str());
        std::exit(1);
      }
    };
    // Runs after a chunk flush: pending symbols go first, then the metadata. A file's metadata is
    // queued only once all its chunks are, so its row is never written ahead of its chunks or
    // symbols.
    auto write_metas = [&] {
      fail(isync::flush_symbol_batch_native(alone.db, symbols));
      symbols.clear();
      for (auto& m : metas) fail(store::blocking::upsert_file_meta(*alone.db, m));
      metas.clear();
    };
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      auto* p = std::get_if<indexing::Prepared>(&prepared[i]);
      if (p == nullptr) continue;
      for (auto& s : p->symbols) symbols.push_back(s);
      if (symbols.size() >= indexing::SYMBOL_BATCH_FLUSH) {
        fail(isync::flush_symbol_batch_native(alone.db, symbols));
        symbols.clear();
      }
      if (!p->raw_edges.empty()) fail(isync::flush_raw_edge_batch_native(alone.db, p->raw_edges));
      for (std::size_t k = 0; k < p->chunks.size(); ++k) {
        const auto& c = p->chunks[k];
        chunks.push_back(store::ChunkRecord{
            c.file, c.start_line, c.end_line, c.content, store::pack_embedding(vectors[i][k]),
            c.symbol ? std::optional(indexing::symbol_ref_of(*c.symbol)) : std::nullopt});
        // Tested per chunk, so one file may be split over two batches. Its metadata then waits for
        // the later flush.
        if (chunks.size() >= indexing::CHUNK_BATCH_ROWS) {
          fail(isync::flush_chunk_batch(alone.db, std::move(chunks)));
          // A moved-from vector has an unspecified state; clearing it makes it empty for the next
          // batch.
          chunks.clear();
          write_metas();
        }
      }
      metas.push_back(store::FileMeta{p->path, static_cast<std::int64_t>(p->mtime),
                                      static_cast<std::int64_t>(p->size), "/bench/alone",
                                      static_cast<std::int64_t>(p->chunks.size()), 2});
    }
    // Writes the last partial batch and the metadata still waiting, inside the timed span.
    fail(isync::flush_chunk_batch(alone.db, std::move(chunks)));
    write_metas();
    s3 = secs(Clock::now() - t0);
  }

  // Both databases go through this while still open; only then are the handles and maps released
  // and the directory deleted.
  rt.block_on([&]() -> platform::Task<void> {
    for (const auto* o : {&whole, &alone}) {
      auto t = store::stop_schema_migration(repo_key::normalize_repo_path(o->repo));
      co_await std::move(t);
    }
  }());
  whole.db.reset();
  alone.db.reset();
  whole.handles->try_write().value()->clear();
  alone.handles->try_write().value()->clear();

  const auto& st = result.stats;
  const double slower = std::max(s1, s3);
  std::printf("whole streaming_index : %8.2f s  %8.1f files/s  %6.2f MB/s  peak RSS %ld MB\n", whole_s,
              files.size() / whole_s, bytes / 1e6 / whole_s, whole_peak);
  std::printf("stage 1 alone (parse) : %8.2f s  %8.1f files/s\n", s1, files.size() / s1);
  std::printf("stage 3 alone (store) : %8.2f s  %8.1f files/s\n", s3, files.size() / s3);
  std::printf("whole / slower stage  : %8.2f  (aim: <= 1.5)\n", whole_s / slower);
  // Summed milliseconds over the slot time available: 8000 ms in a 10 s run with 8 slots is 8000 /
  // 80000, or 10%.
  std::printf("embedding stage share : %llu ms summed over files (%.1f%% of %zu slots x whole)\n",
              static_cast<unsigned long long>(st.embed_total_ms),
              100.0 * st.embed_total_ms / (1000.0 * whole_s * concurrency), concurrency);
  std::printf(
      "PERF SUMMARY stage3_total_ms=%llu sym_ms=%llu rawedge_ms=%llu chunk_ms=%llu chunk_db_ms=%llu "
      "chunk_cpu_ms=%llu filemeta_ms=%llu embed_total_ms=%llu cache_hit_chunks=%llu cache_miss_chunks=%llu "
      "files=%llu chunks=%llu symbols=%llu edges=%llu\n",
      (unsigned long long)st.stage3_total_ms, (unsigned long long)st.sym_ms,
      (unsigned long long)st.rawedge_ms, (unsigned long long)st.chunk_ms, (unsigned long long)st.chunk_db_ms,
      (unsigned long long)st.chunk_cpu_ms, (unsigned long long)st.filemeta_ms,
      (unsigned long long)st.embed_total_ms, (unsigned long long)st.cache_hit_chunks,
      (unsigned long long)st.cache_miss_chunks, (unsigned long long)st.files, (unsigned long long)st.chunks,
      (unsigned long long)st.symbols, (unsigned long long)st.edges);
  // Failure to delete the directory is ignored and does not change the exit status.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
