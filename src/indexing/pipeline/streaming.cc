/*
 * Runs one indexing pass as a three-stage pipeline. It first detects the repository's frameworks,
 * then starts file preparation and embedding as detached tasks, and stores the embedded files
 * itself as they arrive on the second channel. Storage state sits in one shared object whose
 * methods run inside blocking jobs, awaited one at a time, so its buffers need no lock. Rows
 * gather in buffers across files and are flushed by size, with a last flush after the channel is
 * drained. Cancellation or a failed write returns before that last flush, leaving buffered rows
 * unwritten.
 */
#include "indexing/pipeline/streaming.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "base/base.h"
#include "indexing/walker.h"
#include "parsing/parsing.h"
#include "store/store.h"

namespace orvane::indexing {

namespace {

namespace asio = platform::asio;
using platform::Task;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvaned::indexing::pipeline";

// Elapsed nanoseconds since `t`. A negative difference becomes 0, because the cast to unsigned
// would otherwise turn it into a huge value and spoil the sums it is added to.
std::uint64_t ns_since(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Exact, case-sensitive match on the whole name: "go.mod" matches, "Go.mod" and "sub/go.mod" do
// not, so callers must pass a bare file name.
bool is_manifest(std::string_view name) {
  for (const char* m : FRAMEWORK_MANIFESTS) {
    if (name == m) return true;
  }
  return false;
}

// Takes its arguments by value because the task is spawned detached and may outlive the caller's
// variables; the job then takes them over by move.
Task<void> stage_one_task(std::vector<std::string> paths,
                          std::shared_ptr<const frameworks::FrameworkRegistry> registry, std::string root,
                          platform::Sender<PreparedFile> tx) {
  // `mutable` lets the body move the captures on into the stage, so this job can run just once.
  auto job = [paths = std::move(paths), registry = std::move(registry), root = std::move(root),
              tx = std::move(tx)]() mutable {
    // Built here, off the I/O threads: the reader resolves and opens the root.
    auto reader =
        std::make_shared<const platform::RepoFileReader>(preparation_reader_options(std::move(root)));
    run_stage_one(std::move(paths), std::move(registry), std::move(reader), std::move(tx));
  };
  co_await platform::spawn_blocking(std::move(job));
}

// Stage 3's state and writes. Its members run on the blocking pool, one file (or the tail) per
// hop, so a file costs one thread switch however many writes it sets off.
class Store3 {
 public:
  // `sink` must outlive the store stage's blocking jobs (the default sink is static).
  Store3(IndexPipeline p, store::DbHandle db, RowSink& sink, bool keep_in_ram, std::size_t ram_cap)
      : p_(std::move(p)), db_(std::move(db)), sink_(sink), keep_in_ram_(keep_in_ram), ram_cap_(ram_cap) {
    // Reserves room for a usual batch up front. The symbol buffer can still grow past this, since
    // it is checked for flushing after a whole file has been added.
    symbols_.reserve(SYMBOL_BATCH_FLUSH);
    chunks_.reserve(CHUNK_BATCH_ROWS);
    if (keep_in_ram_) ram_edges_.reserve(4096);
  }

  // Writes out the waiting symbols, if any. The buffer is emptied before the write, so a failed
  // batch is not kept for a retry; the error, tagged with `label`, is expected to end the run.
  Status symbols(const char* label) {
    if (symbols_.empty()) return ok();
    const auto t0 = Clock::now();
    // Moving the rows out and then clearing gives the member a known empty state, as a moved-from
    // vector has unspecified contents.
    std::vector<parsing::Symbol> batch = std::move(symbols_);
    symbols_.clear();
    symbols_.reserve(SYMBOL_BATCH_FLUSH);
    auto st = sync::flush_symbol_batch_native(db_, batch, sink_);
    stats.sym_ms += ns_since(t0);
    if (!st) return std::unexpected(Error::labelled(label, std::move(st.error())));
    return ok();
  }

  // Writes the given rows at once without buffering. The caller still owns them, which lets the
  // same method serve one file's edges and the whole in-memory buffer.
  Status edges(std::span<const RawEdgeRecord> rows, const char* label) {
    const auto t0 = Clock::now();
    auto st = sync::flush_raw_edge_batch_native(db_, rows, sink_);
    stats.rawedge_ms += ns_since(t0);
    if (!st) return std::unexpected(Error::labelled(label, std::move(st.error())));
    return ok();
  }

  Status chunks(const char* label) {
    if (chunks_.empty()) return ok();
    const auto t0 = Clock::now();
    std::vector<ChunkRecord> batch = std::move(chunks_);
    chunks_.clear();
    chunks_.reserve(CHUNK_BATCH_ROWS);
    auto st = sync::flush_chunk_batch(db_, std::move(batch), sink_);
    const auto ns = ns_since(t0);
    // The same span goes into both the database total and the overall chunk total. `store_file`
    // adds its packing time to the overall total too, so 3 ms of packing and 5 ms of writing give
    // 8 ms overall.
    stats.chunk_db_ms += ns;
    stats.chunk_ms += ns;
    if (!st) return std::unexpected(Error::labelled(label, std::move(st.error())));
    return ok();
  }

  // The deferred file_meta rows: every file among them has its chunks stored; its symbols go
  // first, so that no file counts as indexed while its symbols are missing.
  Status file_metas(const char* symbol_label, const char* label) {
    // Must be called right after a successful `chunks` call: pending files may still have rows in
    // the chunk buffer until then. This method flushes the symbols itself but not the chunks.
    if (pending_.empty()) return ok();
    if (auto st = symbols(symbol_label); !st) return st;
    const auto t0 = Clock::now();
    std::vector<store::FileMeta> rows = std::move(pending_);
    pending_.clear();
    auto st = sink_.file_metas(db_, std::move(rows));
    stats.filemeta_ms += ns_since(t0);
    if (!st) return std::unexpected(Error::labelled(label, std::move(st.error())));
    return ok();
  }

  // Buffers one file's rows and flushes whichever buffer has filled up. It moves symbols, chunks
  // and vectors out of `f` but copies the path, which the caller still reads for its events.
  Status store_file(EmbeddedFile& f) {
    stats.embed_total_ms += f.embed_ms;
    stats.cache_hit_chunks += f.cache_hits;
    stats.cache_miss_chunks += f.cache_misses;

    stats.symbols += f.symbols.size();
    {
      const auto t0 = Clock::now();
      for (auto& s : f.symbols) symbols_.push_back(std::move(s));
      stats.sym_ms += ns_since(t0);
    }
    // Checked once per file, so batches may exceed the threshold: 2,000 waiting symbols plus 100
    // from this file go out as one batch of 2,100.
    if (symbols_.size() >= SYMBOL_BATCH_FLUSH) {
      if (auto st = symbols("streaming_index: cross-file symbol batch"); !st) return st;
    }

    const std::size_t n = f.raw_edges.size();
    stats.edges += n;
    // In-memory edges are all or nothing. With a cap of 200,000 and 199,990 buffered, a file with
    // 20 edges would reach 200,010, so the buffer is written first, then those 20, and later files
    // write straight to the table.
    if (keep_in_ram_ && !overflowed_) {
      if (ram_edges_.size() + n <= ram_cap_) {
        for (auto& e : f.raw_edges) ram_edges_.push_back(std::move(e));
      } else {
        log::info(kTarget, "stage3: RAM raw_edge buffer full — flushing to DB",
                  {{"buffered", ram_edges_.size()}, {"new_edges", n}});
        if (!ram_edges_.empty()) {
          if (auto st = edges(ram_edges_, "streaming_index: ram_raw_edges flush on overflow"); !st) return st;
          ram_edges_.clear();
          ram_edges_.shrink_to_fit();
        }
        if (auto st = edges(f.raw_edges, "streaming_index: raw_edges (overflow)"); !st) return st;
        // Set after both writes succeed. From here on the buffer stays empty, and the result tells
        // the caller to look for the edges in the table.
        overflowed_ = true;
      }
    } else if (n > 0) {
      if (auto st = edges(f.raw_edges, "streaming_index: raw_edges"); !st) return st;
    }

    stats.chunks += f.chunks.size();
    for (std::size_t i = 0; i < f.chunks.size(); ++i) {
      const auto t0 = Clock::now();
      auto& c = f.chunks[i];
      std::vector<float> vec;
      // There may be fewer embeddings than chunks; a chunk past the end keeps an empty vector and
      // its text is still stored.
      if (i < f.embeddings.size()) vec = std::move(f.embeddings[i]);
      ChunkRecord rec;
      rec.embedding = store::pack_embedding(vec);
      rec.file = std::move(c.file);
      rec.line_start = c.start_line;
      rec.line_end = c.end_line;
      rec.content = std::move(c.content);
      if (c.symbol) rec.symbol_ref = symbol_ref_of(*c.symbol);
      // Reads `rec.file`, not `c.file`, which was moved from a few lines above.
      vector_rows.add(rec.file, c.start_line, c.end_line, vec);
      chunks_.push_back(std::move(rec));
      const auto cpu = ns_since(t0);
      stats.chunk_cpu_ms += cpu;
      stats.chunk_ms += cpu;
      // Can fire in the middle of a file: with 500 chunks waiting, a file of 30 triggers the flush
      // at its 12th chunk and leaves 18 buffered. The metadata written here belongs to earlier
      // files, since this one joins the pending list after its last chunk.
      if (chunks_.size() >= CHUNK_BATCH_ROWS) {
        if (auto st = chunks("streaming_index: cross-file chunk batch"); !st) return st;
        if (auto st = file_metas("streaming_index: cross-file symbol batch",
                                 "streaming_index: upsert_file_meta (deferred)");
            !st) {
          return st;
        }
      }
    }

    // Without an embedding client missing vectors are expected, so the file is recorded anyway.
    if (p_.client && !f.all_vectors) {
      // Stored, but not recorded: the next run embeds the file again.
      ++stats.files_unrecorded;
    } else {
      pending_.push_back(store::FileMeta{
          f.path, static_cast<std::int64_t>(f.mtime), static_cast<std::int64_t>(f.size), p_.root,
          static_cast<std::int64_t>(f.chunks.size()), static_cast<std::int64_t>(parsing::CHUNKER_VERSION)});
    }
    return ok();
  }

  // Flushes what is left once no more files will come. Chunks go before the metadata rows, so a
  // failure in either earlier step leaves the remaining files unrecorded.
  Status tail() {
    if (auto st = symbols("streaming_index: tail symbol batch"); !st) return st;
    if (auto st = chunks("streaming_index: tail chunk batch"); !st) return st;
    return file_metas("streaming_index: tail symbol batch", "streaming_index: upsert_file_meta (tail)");
  }

  // The public members are read by `streaming_index` after the tail job has finished, when no
  // blocking job touches them any more.
  StageThreeStats stats;
  vector::GatheredRows vector_rows;
  std::vector<RawEdgeRecord> ram_edges_;
  bool overflowed_ = false;

 private:
  const IndexPipeline p_;
  store::DbHandle db_;
  RowSink& sink_;
  const bool keep_in_ram_;
  const std::size_t ram_cap_;
  std::vector<parsing::Symbol> symbols_;
  std::vector<ChunkRecord> chunks_;
  std::vector<store::FileMeta> pending_;
};

// Rounds down: 1,999,999 ns is reported as 1 ms.
std::uint64_t ms_of(std::uint64_t ns) { return ns / 1'000'000; }

// The files one hop of stage 3 stores, and what each one's events report.
struct StoreBatch {
  std::vector<EmbeddedFile> files;
  // Has one entry per file in the batch, while `stored_ms` may be shorter when the job stops
  // early.
  std::vector<std::uint64_t> queue_wait_ms;
  std::vector<std::uint64_t> stored_ms;  // of the files stored, in order
};

}  // namespace

std::vector<std::string> find_manifest_files(const IndexPipeline& pipeline) {
  const std::function<bool(std::string_view)> wanted = is_manifest;
  auto found = walk_repo_matching(pipeline.root, wanted, pipeline.ignore_filenames, pipeline.ignored_paths);
  if (!found) return {};  // the run's own walk reports a root it cannot walk
  return std::move(*found);
}

// Returns the gathered vectors, edges and statistics, or an error on a failed write or a
// cancellation. `pipeline` is held by reference across suspensions, so it must outlive the awaited
// call.
Task<Result<StageThreeResult>> streaming_index(const IndexPipeline& pipeline, store::DbHandle db,
                                               std::vector<std::string> files,
                                               std::vector<std::string> key_hints, Progress progress,
                                               Events events,
                                               std::optional<platform::CancellationToken> cancel,
                                               bool keep_raw_edges_in_ram, StreamingOptions options) {
  const std::uint64_t total = files.size();
  // An empty run still reports a total and a count of 0, and returns before detection or any stage
  // starts.
  if (total == 0) {
    if (progress) {
      auto a = set_total_files(*progress, 0);
      co_await std::move(a);
      auto b = bump_indexed_files(*progress, 0);
      co_await std::move(b);
    }
    co_return StageThreeResult{};
  }
  if (progress) {
    auto a = set_total_files(*progress, total);
    co_await std::move(a);
  }

  // Framework detection over the whole repository, not only this run's files: an incremental run
  // over one route file still needs the manifest that marks its framework.
  auto registry = std::make_shared<frameworks::FrameworkRegistry>(frameworks::new_framework_registry());
  {
    PathSet set;
    if (options.detect_files) {
      set = std::move(*options.detect_files);
    } else {
      for (const auto& f : files) set.insert(f);
      // Copies the pipeline into the job, which walks the directory tree on the blocking pool.
      auto job = [pipeline] { return find_manifest_files(pipeline); };
      auto manifests = co_await platform::spawn_blocking(std::move(job));
      for (const auto& m : manifests) set.insert(m);
    }
    auto job = [registry, set = std::move(set), root = pipeline.root] {
      const platform::RepoFileReader files(frameworks::detection_reader_options(root));
      const TextReader reader = text_reader_of(files);
      frameworks::detect_frameworks(*registry, frameworks::DetectInput{set, reader});
    };
    // Awaited before stage 1 starts: detection modifies the registry, and preparation then shares
    // it as read-only.
    co_await platform::spawn_blocking(std::move(job));
  }

  const auto ex = co_await asio::this_coro::executor;
  // The bound gives back pressure: when a later stage falls behind, the earlier one has to wait
  // instead of piling up files in memory.
  auto [tx1, rx1] = platform::make_channel<PreparedFile>(STAGE_CHANNEL_CAPACITY);
  {
    auto s1 = stage_one_task(files, registry, pipeline.root, std::move(tx1));
    platform::spawn_detached(ex, std::move(s1));
  }
  auto [tx2, rx2] = platform::make_channel<EmbeddedFile>(STAGE_CHANNEL_CAPACITY);
  auto shared = std::make_shared<RunShared>();
  {
    StageTwo two{.key_hints = std::move(key_hints),
                 .progress = progress,
                 .rx = std::move(rx1),
                 .shared = shared,
                 .tx = std::move(tx2),
                 .cancel = cancel,
                 .client = pipeline.client,
                 .cache = pipeline.cache,
                 .events = events,
                 .concurrency = pipeline.concurrency,
                 .cache_hooks = options.cache_hooks};
    auto s2 = embed_batches(std::move(two));
    platform::spawn_detached(ex, std::move(s2));
  }

  const auto stage3_start = Clock::now();
  RowSink& sink = options.sink ? *options.sink : default_row_sink();
  // The blocking jobs own the stage's state: a cancelled caller may resume while one still runs.
  auto s3_owner = std::make_shared<Store3>(pipeline, db, sink, keep_raw_edges_in_ram, options.ram_edge_cap);
  Store3& s3 = *s3_owner;
  s3.stats.files = total;
  platform::Receiver<EmbeddedFile> rx = std::move(rx2);
  bool cancelled = false;
  for (;;) {
    std::optional<EmbeddedFile> got;
    if (cancel) {
      // Checked before each wait too, so a run already cancelled does not pick up another file
      // that happens to be ready.
      if (cancel->is_cancelled()) {
        log::info(kTarget, "indexing cancelled — stopping pipeline", {{"repo", pipeline.root}});
        cancelled = true;
        break;
      }
      using namespace asio::experimental::awaitable_operators;
      // Waits for whichever comes first; index 0 is a received file, or an empty optional at the
      // end of the channel, and index 1 is the cancellation.
      auto either = platform::on_strand(rx.recv() || cancel->cancelled());
      auto which = co_await std::move(either);
      if (which.index() == 1) {
        log::info(kTarget, "indexing cancelled — stopping pipeline", {{"repo", pipeline.root}});
        cancelled = true;
        break;
      }
      got = std::move(std::get<0>(which));
    } else {
      got = co_await rx.recv();
    }
    // An empty optional means that the channel is closed and drained, which is the normal end of
    // the loop.
    if (!got) break;
    // A file and a cancellation can arrive together; the file just received is then dropped
    // unstored.
    if (cancel && cancel->is_cancelled()) {
      log::info(kTarget, "indexing cancelled — stopping pipeline", {{"repo", pipeline.root}});
      cancelled = true;
      break;
    }
    // The files already waiting go with this one, in their order, in one job: a hop to the blocking
    // pool per file queued behind the embedding cache's reads and writes there and cost stage 3 about
    // as much as its writes.
    auto batch = std::make_shared<StoreBatch>();
    batch->files.push_back(std::move(*got));
    // Takes what is already queued without waiting, so a lone file is stored at once instead of
    // being held back for a fuller batch.
    while (batch->files.size() < STORE_BATCH_FILES) {
      auto more = rx.try_recv();
      if (!more) break;
      batch->files.push_back(std::move(*more));
    }
    const auto picked = Clock::now();
    // All files are measured against the same instant, so the wait excludes time spent behind
    // others in this batch.
    for (const auto& f : batch->files) batch->queue_wait_ms.push_back(whole_ms(picked - f.embedded_at));
    // The job shares ownership of the state and the batch. On cancellation it returns success with
    // fewer `stored_ms` entries, and the checks outside the job turn that into a cancelled run.
    auto job = [s3_owner, batch, cancel]() -> Status {
      for (auto& f : batch->files) {
        // A cancellation is seen between files, as between hops.
        if (cancel && cancel->is_cancelled()) return ok();
        const auto t0 = Clock::now();
        if (auto st = s3_owner->store_file(f); !st) return st;
        batch->stored_ms.push_back(whole_ms(Clock::now() - t0));
      }
      return ok();
    };
    const Status stored = co_await platform::spawn_blocking(std::move(job));
    // Goes by the files actually stored: if the third of five fails, the first two still get their
    // events and progress before the error is returned below.
    for (std::size_t i = 0; i < batch->stored_ms.size(); ++i) {
      const EmbeddedFile& f = batch->files[i];
      const auto total_elapsed = whole_ms(Clock::now() - f.prepared_at);
      publish(events, IndexEvent::FileStored{f.path, batch->stored_ms[i], batch->queue_wait_ms[i]});
      // `fetch_add` returns the old value, so the first stored file reports 1 when the counter
      // starts at 0.
      const std::uint64_t indexed = shared->files_done.fetch_add(1) + 1;
      if (progress) {
        auto b = bump_indexed_files(*progress, indexed);
        co_await std::move(b);
      }
      publish(events, IndexEvent::FileIndexed{f.path, indexed, total, total_elapsed,
                                              f.no_embeddings ? "no_embeddings" : "ok"});
    }
    if (!stored) co_return std::unexpected(stored.error());
  }
  // Catches a cancellation during the last batch: its job may have skipped files, yet the channel
  // ends normally. Without this check the tail would be written and the run reported as complete.
  if (!cancelled && cancel && cancel->is_cancelled()) {
    log::info(kTarget, "indexing cancelled — channel drained after cancel", {{"repo", pipeline.root}});
    cancelled = true;
  }
  if (cancelled) {
    // The lock guards the error slot shared with the embedding stage. An embedding error recorded
    // there is returned in preference to the plain cancellation error.
    std::lock_guard lock(shared->mu);
    if (shared->first_error) co_return std::unexpected(embedding_failed_error(*shared->first_error));
    co_return std::unexpected(cancelled_error());
  }
  {
    auto job = [s3_owner] { return s3_owner->tail(); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(std::move(st.error()));
    }
  }
  StageThreeStats& st = s3.stats;
  st.stage3_total_ms = ns_since(stage3_start);
  // Durations were summed in nanoseconds; report whole milliseconds.
  for (auto* v : {&st.stage3_total_ms, &st.sym_ms, &st.rawedge_ms, &st.chunk_ms, &st.chunk_db_ms,
                  &st.chunk_cpu_ms, &st.filemeta_ms}) {
    *v = ms_of(*v);
  }
  // Logged before the result is built, because moving the edges out would make the buffered count
  // read wrongly.
  log::info(kTarget, "PERF SUMMARY streaming_index stage3",
            {{"stage3_total_ms", st.stage3_total_ms},
             {"sym_ms", st.sym_ms},
             {"rawedge_ms", st.rawedge_ms},
             {"chunk_ms", st.chunk_ms},
             {"chunk_db_ms", st.chunk_db_ms},
             {"chunk_cpu_ms", st.chunk_cpu_ms},
             {"filemeta_ms", st.filemeta_ms},
             {"embed_total_ms", st.embed_total_ms},
             {"ram_edges_buffered", s3.ram_edges_.size()},
             {"ram_edges_overflowed", s3.overflowed_},
             {"cache_hit_chunks", st.cache_hit_chunks},
             {"cache_miss_chunks", st.cache_miss_chunks},
             {"files", st.files},
             {"chunks", st.chunks},
             {"symbols", st.symbols},
             {"edges", st.edges}});
  StageThreeResult result;
  result.vector_rows = std::move(s3.vector_rows);
  result.raw_edges_overflowed = s3.overflowed_;
  // After an overflow the list stays empty and `raw_edges_overflowed` is set, which tells it apart
  // from a run that found no edges.
  if (keep_raw_edges_in_ram && !s3.overflowed_) result.raw_edges = std::move(s3.ram_edges_);
  result.stats = st;
  co_return result;
}

}  // namespace orvane::indexing
