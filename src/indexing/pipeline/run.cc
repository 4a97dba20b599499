#include "indexing/pipeline/run.h"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <system_error>

#include "base/base.h"
#include "indexing/events.h"
#include "indexing/pipeline/change_detection.h"
#include "indexing/pipeline/rows.h"
#include "indexing/walker.h"
#include "parsing/parsing.h"
#include "platform/platform.h"
#include "store/store.h"

namespace orvane::indexing {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Task;
constexpr const char* kTarget = "orvaned::indexing::pipeline";

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Error label(std::string_view l, Error e) { return Error::labelled(std::string(l), std::move(e)); }

Task<Status> set_meta(store::DbHandle db, std::string key, std::string value) {
  auto job = [db, key, value] { return store::blocking::set_index_meta(*db, key, value); };
  co_return co_await platform::spawn_blocking(std::move(job));
}

Task<Status> delete_meta(store::DbHandle db, std::string key) {
  auto job = [db, key] { return store::blocking::delete_index_meta(*db, key); };
  co_return co_await platform::spawn_blocking(std::move(job));
}

Task<Result<std::optional<std::string>>> get_meta(store::DbHandle db, std::string key) {
  auto job = [db, key] { return store::blocking::get_index_meta(*db, key); };
  co_return co_await platform::spawn_blocking(std::move(job));
}

bool is_manifest_name(std::string_view name) {
  for (const char* m : FRAMEWORK_MANIFESTS) {
    if (name == m) return true;
  }
  return false;
}

// The stored rows' stamps, and the walk when the run is to walk: the walk needs nothing stored, so
// it runs on a thread of its own while the rows are read and their stamps mapped by path.
struct RowsAndWalk {
  Result<StoredRows> rows = std::unexpected(Error("not read"));
  std::uint64_t rows_ms = 0;
  std::optional<Result<StampedWalk>> walk;
  std::uint64_t walk_ms = 0;
};

Task<RowsAndWalk> rows_and_walk(const IndexPipeline& pipeline, store::DbHandle db, bool walk) {
  auto job = [db, walk, root = pipeline.root, custom = pipeline.custom_extensions,
              names = pipeline.ignore_filenames, paths = pipeline.ignored_paths] {
    RowsAndWalk out;
    auto walk_now = [&] {
      const auto t = Clock::now();
      try {
        // Framework detection reads the manifests: this traversal lists them too.
        const std::function<bool(std::string_view)> manifest = is_manifest_name;
        out.walk = walk_repo_stamped(root, custom, names, paths, &manifest);
      } catch (const std::exception& e) {
        out.walk = std::unexpected(label("incremental walk: walk_and_filter task failed", Error(e.what())));
      }
      out.walk_ms = ms_since(t);
    };
    std::future<void> walking;
    if (walk) {
      try {
        walking = std::async(std::launch::async, walk_now);
      } catch (const std::system_error&) {
        walk_now();  // no thread to spare: one after the other
      }
    }
    const auto t = Clock::now();
    try {
      out.rows = read_stored_stamps(*db, root);
    } catch (...) {
      if (walking.valid()) walking.wait();  // it writes into `out`
      throw;
    }
    out.rows_ms = ms_since(t);
    if (walking.valid()) walking.get();
    return out;
  };
  co_return co_await platform::spawn_blocking(std::move(job));
}

// The in-memory Phase 2 of a full rebuild: the buffer against all stored symbols.
Task<Status> resolve_edges_from_ram(std::string repo, store::DbHandle db,
                                    std::shared_ptr<const std::vector<RawEdgeRecord>> edges,
                                    std::optional<platform::CancellationToken> cancel, FaultHook fault) {
  log::info(kTarget, "phase2(ram): starting in-RAM edge resolution",
            {{"repo", repo}, {"total_raw_edges", edges->size()}});
  auto t0 = Clock::now();
  auto loaded = co_await load_symbol_name_map(db);
  if (!loaded) co_return std::unexpected(label("phase2(ram): load all symbols", std::move(loaded.error())));
  SymbolNameMap map = std::move(*loaded);
  log::info(kTarget, "phase2(ram): loaded all symbols",
            {{"repo", repo},
             {"symbol_count", map.candidate_count()},
             {"name_count", map.size()},
             {"map_bytes", map.bytes()},
             {"sym_load_ms", ms_since(t0)}});
  t0 = Clock::now();
  {
    auto job = [db] { return store::blocking::drop_calls_indexes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2(ram): drop calls indexes", std::move(st.error())));
    }
  }
  log::info(kTarget, "phase2(ram): dropped calls indexes", {{"repo", repo}, {"idx_drop_ms", ms_since(t0)}});
  const auto resolve_start = Clock::now();
  std::uint64_t relate_ms = 0;
  std::vector<ResolvedEdge> batch;
  for (std::size_t i = 0; i < edges->size(); ++i) {
    if (i % PHASE2_FLUSH_EDGES == 0 && cancel && cancel->is_cancelled()) {
      log::info(kTarget, "phase2(ram): cancelled mid-resolution", {{"repo", repo}});
      co_return std::unexpected(cancelled_error());
    }
    const auto& e = (*edges)[i];
    const auto* target = pick_target_symbol(map.find(e.to_name), e.from_file, e.import_path);
    if (target == nullptr) continue;
    batch.push_back(resolved_edge(e, *target));
    if (batch.size() == PHASE2_FLUSH_EDGES) {
      const auto tf = Clock::now();
      auto t = flush_edge_batch(db, std::move(batch));
      batch.clear();
      if (auto st = co_await std::move(t); !st) {
        co_return std::unexpected(label("phase2(ram): flush edge batch", std::move(st.error())));
      }
      relate_ms += ms_since(tf);
      if (auto st = fault_at(fault, "phase2: after flush"); !st) co_return st;
    }
  }
  map = {};  // not held through the index build
  log::info(kTarget, "phase2(ram): in-memory resolution complete",
            {{"repo", repo}, {"resolve_ms", ms_since(resolve_start)}});
  if (!batch.empty()) {
    const auto tf = Clock::now();
    auto t = flush_edge_batch(db, std::move(batch));
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("phase2(ram): flush tail edge batch", std::move(st.error())));
    }
    relate_ms += ms_since(tf);
  }
  t0 = Clock::now();
  {
    auto job = [db] { return store::blocking::define_calls_indexes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2(ram): rebuild calls indexes", std::move(st.error())));
    }
  }
  log::info(kTarget, "phase2(ram): rebuilt calls indexes synchronously",
            {{"repo", repo}, {"idx_rebuild_ms", ms_since(t0)}, {"relate_write_ms", relate_ms}});
  {
    auto t = set_meta(db, EDGES_RESOLVED, "1");
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("phase2(ram): set edges_resolved marker", std::move(st.error())));
    }
  }
  log::info(kTarget, "phase2(ram): edge resolution complete", {{"repo", repo}});
  co_return ok();
}

PipelineCounters counters_of(const StageThreeStats& s) {
  return PipelineCounters{s.stage3_total_ms,   s.sym_ms,       s.rawedge_ms,        s.chunk_ms,
                          s.chunk_db_ms,       s.chunk_cpu_ms, s.chunk_idx_drop_ms, s.chunk_idx_rebuild_ms,
                          s.filemeta_ms,       s.phase2_ms,    s.embed_total_ms,    s.cache_hit_chunks,
                          s.cache_miss_chunks, s.chunks,       s.symbols,           s.edges};
}

Task<Status> root_accessible(std::string root) {
  auto job = [root] { return check_repo_root(root); };
  co_return co_await platform::spawn_blocking(std::move(job));
}

}  // namespace

Status check_repo_root(const std::string& root) {
  std::error_code ec;
  const auto st = std::filesystem::status(root, ec);
  std::string reason;
  if (ec || !std::filesystem::exists(st)) {
    reason = ec ? ec.message() : "no such file or directory";
  } else if (!std::filesystem::is_directory(st)) {
    reason = "not a directory";
  } else if (DIR* dir = ::opendir(root.c_str()); dir == nullptr) {
    // A directory that cannot be read would walk as an empty tree.
    reason = std::strerror(errno);
  } else {
    ::closedir(dir);
    return ok();
  }
  return std::unexpected(
      Error::labelled(ROOT_NOT_ACCESSIBLE, Error(root + ": " + reason, ErrorKind::kNotFound)));
}

Task<Result<RebuildResult>> full_rebuild(const IndexPipeline& pipeline, store::DbHandle db,
                                         std::vector<std::string> key_hints, Progress progress, Events events,
                                         std::optional<platform::CancellationToken> cancel,
                                         RunOptions options) {
  const std::string repo = pipeline.root;
  // 1. Walk (a root that cannot be walked fails here, before anything is deleted).
  auto walked =
      walk_repo(pipeline.root, pipeline.custom_extensions, pipeline.ignore_filenames, pipeline.ignored_paths);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  log::info(kTarget, "walking repo for full rebuild", {{"repo", repo}, {"file_count", walked->size()}});
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(cancelled_error());

  // 2. Markers, then the wipe: while "rebuild_in_progress" stands, every next run rebuilds.
  {
    auto t = set_meta(db, REBUILD_IN_PROGRESS, "1");
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("full_rebuild: set rebuild_in_progress marker", std::move(st.error())));
    }
  }
  {
    auto t = delete_meta(db, EDGES_RESOLVED);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("full_rebuild: delete edges_resolved marker", std::move(st.error())));
    }
  }
  {
    auto t = store::delete_all_data(db);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("full_rebuild: delete_all_data", std::move(st.error())));
    }
  }
  if (auto st = fault_at(options.fault, "rebuild: after wipe"); !st) co_return std::unexpected(st.error());
  // From here to the marker's removal the rows skip the write-ahead log: a kill loses only rows
  // that the marker's next rebuild writes again. A rebuild that fails leaves its marker and logs
  // again.
  struct RebuildWrites {
    store::DbHandle db;
    bool on = true;
    ~RebuildWrites() {
      if (on) store::blocking::stop_rebuild_writes(*db);
    }
  };
  store::blocking::begin_rebuild_writes(*db);
  RebuildWrites rebuild_writes{db};

  // 3. The three stages, raw edges in memory.
  Result<StageThreeResult> streamed = std::unexpected(Error("not run"));
  {
    auto t = streaming_index(pipeline, db, std::move(*walked), std::move(key_hints), std::move(progress),
                             events, cancel, true, options.streaming);
    streamed = co_await std::move(t);
  }
  if (!streamed)
    co_return std::unexpected(label("full_rebuild: streaming_index", std::move(streamed.error())));
  StageThreeResult result = std::move(*streamed);
  auto edges = std::make_shared<const std::vector<RawEdgeRecord>>(std::move(result.raw_edges));
  result.raw_edges.clear();
  RebuildResult out;
  {
    const auto t0 = Clock::now();
    const std::size_t rows = result.vector_rows.size();
    auto t = vector::prepare_shard_rows(std::move(result.vector_rows), options.shard_change);
    out.shard_rows = co_await std::move(t);
    log::info(kTarget, "full_rebuild: vector rows made ready for the shard",
              {{"repo", repo},
               {"rows", rows},
               {"files", out.shard_rows.files.size()},
               {"prepare_ms", ms_since(t0)}});
  }

  // 4. Keep the buffered raw edges too: incremental runs re-resolve callers from the table.
  if (!edges->empty()) {
    auto job = [db, edges] { return sync::flush_raw_edge_batch_native(db, *edges); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("full_rebuild: store raw edges", std::move(st.error())));
    }
  }
  if (auto st = fault_at(options.fault, "rebuild: before phase2"); !st) co_return std::unexpected(st.error());

  // 5. Phase 2.
  publish(events, IndexEvent::Phase2Start{repo});
  const auto phase2_start = Clock::now();
  if (result.raw_edges_overflowed || edges->empty()) {
    auto t = resolve_edges_phase2(repo, db, cancel, options.fault);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("full_rebuild: resolve_edges_phase2", std::move(st.error())));
    }
  } else {
    auto t = resolve_edges_from_ram(repo, db, edges, cancel, options.fault);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("full_rebuild: resolve_edges_from_ram", std::move(st.error())));
    }
  }
  {
    // Every row is in the store's files before the marker goes.
    rebuild_writes.on = false;
    auto job = [db] { return store::blocking::end_rebuild_writes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("full_rebuild: flush the rebuild's rows", std::move(st.error())));
    }
  }
  {
    auto t = delete_meta(db, REBUILD_IN_PROGRESS);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(
          label("full_rebuild: delete rebuild_in_progress marker", std::move(st.error())));
    }
  }
  result.stats.phase2_ms = ms_since(phase2_start);
  publish(events, IndexEvent::Phase2Done{repo, result.stats.phase2_ms});
  out.stats = result.stats;
  co_return out;
}

namespace {

// `run_pipeline` before the memory it freed is given back.
Task<Result<PipelineOutcome>> run_chosen_mode(IndexPipeline pipeline, store::DbHandle db,
                                              std::optional<std::vector<FileChange>> changes,
                                              bool force_rebuild, Progress progress, Events events,
                                              SharedVectorIndex vector_index,
                                              std::optional<platform::CancellationToken> cancel,
                                              std::vector<std::string> key_hints, RunOptions options) {
  const std::string root = pipeline.root;
  auto set_mode = [&](RunMode m) {
    if (options.mode_out) *options.mode_out = m;
  };
  // A missing root fails every mode before anything is read or deleted.
  {
    auto t = root_accessible(root);
    if (auto st = co_await std::move(t); !st) co_return std::unexpected(std::move(st.error()));
  }
  // Without a list, a run that is not a forced rebuild walks: the walk runs beside the read.
  const auto detect_start = Clock::now();
  RowsAndWalk read;
  {
    auto t = rows_and_walk(pipeline, db, !changes && !force_rebuild);
    read = co_await std::move(t);
  }
  if (!read.rows) co_return std::unexpected(std::move(read.rows.error()));
  const std::uint64_t before = read.rows->rows;

  auto rows_now = [db, root]() -> Task<Result<std::uint64_t>> {
    auto job = [db, root] { return store::blocking::count_file_metas(*db, root); };
    co_return co_await platform::spawn_blocking(std::move(job));
  };
  // The new shard is built on the blocking pool from the rows a full rebuild made ready; the write
  // lock is held only to install it, so searches go on over the old shard meanwhile. No rows remove
  // the resident shard.
  auto replace_shard = [vector_index, root](vector::PreparedRows rows) -> Task<void> {
    if (!vector_index) co_return;
    auto replacing = vector::replace_repo_shard(vector_index, root, std::move(rows));
    co_await std::move(replacing);
  };

  bool recovery = false;
  std::optional<std::string> in_progress;
  if (before > 0 && !force_rebuild) {
    auto t = get_meta(db, REBUILD_IN_PROGRESS);
    auto got = co_await std::move(t);
    if (!got) co_return std::unexpected(std::move(got.error()));
    in_progress = std::move(*got);
  }
  if (before == 0 || force_rebuild) {
    if (before == 0) {
      log::info(kTarget, "first run — full rebuild", {{"repo", root}});
      set_mode(RunMode::FirstRun);
    } else {
      log::info(kTarget, "forced full rebuild", {{"repo", root}});
      set_mode(RunMode::ForcedRebuild);
    }
    std::uint64_t count = 0;
    if (read.walk) {
      count = *read.walk ? (*read.walk)->paths.size() : 0;
    } else {
      auto job = [pipeline]() -> std::uint64_t {
        auto w = walk_repo(pipeline.root, pipeline.custom_extensions, pipeline.ignore_filenames,
                           pipeline.ignored_paths);
        return w ? w->size() : 0;
      };
      try {
        count = co_await platform::spawn_blocking(std::move(job));
      } catch (const std::exception&) {
        count = 0;
      }
    }
    publish(events, IndexEvent::Started{root, count, force_rebuild});
    Result<RebuildResult> rebuilt = std::unexpected(Error("not run"));
    {
      auto t = full_rebuild(pipeline, db, std::move(key_hints), std::move(progress), events, cancel, options);
      rebuilt = co_await std::move(t);
    }
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    auto t0 = Clock::now();
    {
      auto t = replace_shard(std::move(rebuilt->shard_rows));
      co_await std::move(t);
    }
    const std::uint64_t shard_ms = ms_since(t0);
    t0 = Clock::now();
    auto after_t = rows_now();
    auto after = co_await std::move(after_t);
    if (!after) co_return std::unexpected(std::move(after.error()));
    const std::uint64_t count_ms = ms_since(t0);
    const auto& s = rebuilt->stats;
    log::info(kTarget, "PERF SUMMARY full_rebuild",
              {{"repo", root},
               {"stage3_total_ms", s.stage3_total_ms},
               {"stage3_sym_ms", s.sym_ms},
               {"stage3_rawedge_ms", s.rawedge_ms},
               {"stage3_chunk_ms", s.chunk_ms},
               {"stage3_chunk_db_ms", s.chunk_db_ms},
               {"stage3_chunk_cpu_ms", s.chunk_cpu_ms},
               {"stage3_chunk_idx_drop_ms", s.chunk_idx_drop_ms},
               {"stage3_chunk_idx_rebuild_ms", s.chunk_idx_rebuild_ms},
               {"stage3_filemeta_ms", s.filemeta_ms},
               {"phase2_ms", s.phase2_ms},
               {"shard_build_ms", shard_ms},
               {"file_count_ms", count_ms},
               {"embed_total_ms", s.embed_total_ms},
               {"cache_hit_chunks", s.cache_hit_chunks},
               {"cache_miss_chunks", s.cache_miss_chunks},
               {"files", *after},
               {"chunks", s.chunks},
               {"symbols", s.symbols},
               {"edges", s.edges}});
    co_return PipelineOutcome{*after, count, counters_of(s)};
  }

  if (in_progress) {
    log::warn(kTarget,
              "rebuild_in_progress marker present — an earlier full rebuild did not finish, rebuilding",
              {{"repo", root}});
    recovery = true;
  }

  std::vector<FileChange> found;
  std::optional<std::vector<std::string>> manifests;  // of this run's walk, when it walked
  if (!recovery) {
    if (read.walk && *read.walk) manifests = std::move((*read.walk)->matching);
    auto stamps = std::make_shared<const StoredStamps>(std::move(read.rows->stamps));
    auto walk = [pipeline, stamps,
                 walked = std::move(read.walk)]() mutable -> Task<Result<std::vector<FileChange>>> {
      if (walked) {
        if (!*walked) co_return std::unexpected(std::move(walked->error()));
        auto listed = std::make_shared<const StampedWalk>(std::move(**walked));
        walked.reset();
        auto job = [stamps, listed] { return detect_changes(*listed, *stamps, parsing::CHUNKER_VERSION); };
        try {
          co_return co_await platform::spawn_blocking(std::move(job));
        } catch (const std::exception& e) {
          co_return std::unexpected(label("incremental walk: walk_and_filter task failed", Error(e.what())));
        }
      }
      auto job = [pipeline, stamps] {
        return walk_and_filter(pipeline.root, pipeline.custom_extensions, pipeline.ignore_filenames,
                               pipeline.ignored_paths, *stamps);
      };
      try {
        co_return co_await platform::spawn_blocking(std::move(job));
      } catch (const std::exception& e) {
        co_return std::unexpected(label("incremental walk: walk_and_filter task failed", Error(e.what())));
      }
    };
    // A watcher's list is narrowed by the root's change filter: removals pass untested, every
    // other path must pass it, a path that names a directory now makes the run walk, and a file
    // whose stamp equals its stored row is dropped, as the walk leaves it. The walk's own list is
    // not narrowed: the walk applies the rules a rebuild applies, and the
    // filter, which reads fewer ignore files, would drop files a rebuild indexes.
    auto filter = [pipeline, stamps](std::vector<FileChange> list) -> Task<FilteredChanges> {
      auto job = [pipeline, stamps, list = std::move(list)]() mutable {
        auto f = build_gitignore_matcher(pipeline.root, pipeline.custom_extensions, pipeline.ignore_filenames,
                                         pipeline.ignored_paths);
        return filter_changes(f, std::move(list), *stamps);
      };
      co_return co_await platform::spawn_blocking(std::move(job));
    };
    bool walk_now = !changes;
    if (changes) {
      auto t = filter(std::move(*changes));
      FilteredChanges kept = co_await std::move(t);
      walk_now = kept.walk;
      found = std::move(kept.changes);
    }
    if (walk_now) {
      auto t = walk();
      auto got = co_await std::move(t);
      if (!got) co_return std::unexpected(std::move(got.error()));
      found = std::move(*got);
    }
    log::info(kTarget, "PERF SUMMARY change detection",
              {{"repo", root},
               {"total_ms", ms_since(detect_start)},
               {"file_meta_ms", read.rows_ms},
               {"walk_ms", read.walk_ms},
               {"stored_files", before},
               {"changes", found.size()}});
  }

  if (!recovery && found.empty()) {
    log::debug(kTarget, "no changes detected", {{"repo", root}});
    auto t = get_meta(db, EDGES_RESOLVED);
    auto marker = co_await std::move(t);
    if (!marker) co_return std::unexpected(std::move(marker.error()));
    if (*marker) {
      set_mode(RunMode::NoChange);
      co_return PipelineOutcome{before, before, {}};
    }
    std::uint64_t count = 0;
    {
      auto job = [db] { return store::blocking::count_raw_edges(*db); };
      auto n = co_await platform::spawn_blocking(std::move(job));
      if (!n) co_return std::unexpected(label("crash-recovery: count raw_edge", std::move(n.error())));
      count = *n;
    }
    // Every rebuild keeps its raw edges, so the table is the whole truth: an empty one resolves to
    // no edges. A rebuild that died is caught by "rebuild_in_progress" above.
    log::info(kTarget, "edges_resolved marker absent — replaying Phase 2 from DB",
              {{"repo", root}, {"raw_edge_total", count}});
    set_mode(RunMode::Replay);
    auto r = resolve_edges_phase2(root, db, cancel, options.fault);
    if (auto st = co_await std::move(r); !st) {
      co_return std::unexpected(label("edges Phase 2 replay on no-change run", std::move(st.error())));
    }
    co_return PipelineOutcome{before, before, {}};
  }

  if (recovery) {
    set_mode(RunMode::RecoveryRebuild);
    Result<RebuildResult> rebuilt = std::unexpected(Error("not run"));
    {
      auto t = full_rebuild(pipeline, db, std::move(key_hints), std::nullopt, events, cancel, options);
      rebuilt = co_await std::move(t);
    }
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    {
      auto t = replace_shard(std::move(rebuilt->shard_rows));
      co_await std::move(t);
    }
    auto after_t = rows_now();
    auto after = co_await std::move(after_t);
    if (!after) co_return std::unexpected(std::move(after.error()));
    PipelineCounters c;
    c.phase2_ms = rebuilt->stats.phase2_ms;
    co_return PipelineOutcome{*after, before, c};
  }

  // Incremental run.
  set_mode(RunMode::Incremental);
  log::info(kTarget, "incremental index", {{"repo", root}, {"changes", found.size()}});
  std::vector<std::string> deleted, changed;
  for (const auto& c : found) (c.kind == ChangeKind::Removed ? deleted : changed).push_back(c.path);
  publish(events, IndexEvent::Started{root, changed.size(), false});
  auto all_paths = std::make_shared<std::vector<std::string>>(deleted);
  all_paths->insert(all_paths->end(), changed.begin(), changed.end());

  // The marker stands only while every `calls` row is in place: this run deletes the rows of the
  // changed files and of the callers it resolves again, so it drops the marker first and sets it
  // once its Phase 2 is done. A run killed in between leaves no marker, and the next run that finds
  // no change replays Phase 2 from the raw edges. A run that finds the marker already gone (an
  // earlier run stopped there) resolves every raw edge instead of its own resolve set.
  bool calls_complete = false;
  {
    auto t = get_meta(db, EDGES_RESOLVED);
    auto marker = co_await std::move(t);
    if (!marker) {
      co_return std::unexpected(
          label("incremental_run: read edges_resolved marker", std::move(marker.error())));
    }
    calls_complete = marker->has_value();
  }
  if (calls_complete) {
    auto t = delete_meta(db, EDGES_RESOLVED);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(
          label("incremental_run: delete edges_resolved marker", std::move(st.error())));
    }
  }
  // What resolution reads of each path, read before the deletes remove it.
  std::shared_ptr<const BeforeDelete> prior;
  {
    auto t = read_before_delete(db, deleted, changed);
    auto got = co_await std::move(t);
    if (!got)
      co_return std::unexpected(label("incremental_run: pre-delete caller query", std::move(got.error())));
    prior = std::make_shared<const BeforeDelete>(std::move(*got));
  }
  {
    // The edges into the paths stay until Phase 2 knows whose symbols changed.
    auto t = store::delete_files_data_bulk(db, *all_paths, store::blocking::CallsIntoFiles::kKeep);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("incremental_run: delete_files_data_bulk", std::move(st.error())));
    }
  }
  if (auto st = fault_at(options.fault, "incremental: after delete"); !st)
    co_return std::unexpected(st.error());
  Result<StageThreeResult> streamed = std::unexpected(Error("not run"));
  {
    StreamingOptions streaming = options.streaming;
    if (manifests && !streaming.detect_files) {
      // What framework detection would read: the run's files and the manifests the walk listed.
      PathSet set;
      for (const auto& f : changed) set.insert(f);
      for (auto& m : *manifests) set.insert(std::move(m));
      streaming.detect_files = std::move(set);
    }
    auto t = streaming_index(pipeline, db, changed, std::move(key_hints), std::move(progress), events, cancel,
                             false, std::move(streaming));
    streamed = co_await std::move(t);
  }
  if (!streamed)
    co_return std::unexpected(label("incremental_run: streaming_index", std::move(streamed.error())));
  for (const auto& path : deleted) {
    auto job = [db, path] { return store::blocking::delete_file_meta_of(*db, path); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(
          label("incremental_run: delete file_meta for deleted file", std::move(st.error())));
    }
  }
  if (auto st = fault_at(options.fault, "incremental: before phase2"); !st)
    co_return std::unexpected(st.error());
  publish(events, IndexEvent::Phase2Start{root});
  const auto p2 = Clock::now();
  if (calls_complete) {
    auto t = resolve_edges_incremental(pipeline, db, *all_paths, {}, prior);
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("incremental_run: resolve_edges_incremental", std::move(st.error())));
    }
    auto marking = set_meta(db, EDGES_RESOLVED, "1");
    if (auto st = co_await std::move(marking); !st) {
      co_return std::unexpected(label("incremental_run: set edges_resolved marker", std::move(st.error())));
    }
  } else {
    log::info(kTarget, "edges_resolved marker absent — resolving every raw edge", {{"repo", root}});
    auto t = resolve_edges_phase2(root, db, cancel, options.fault);  // sets the marker
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("incremental_run: resolve_edges_phase2", std::move(st.error())));
    }
  }
  publish(events, IndexEvent::Phase2Done{root, ms_since(p2)});
  auto after_t = rows_now();
  auto after = co_await std::move(after_t);
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (vector_index) {
    if (*after == 0) {
      auto dropping = vector::drop_repo_shard(vector_index, root);  // the repository is empty now
      co_await std::move(dropping);
    } else {
      // The new rows are normalised on the blocking pool, the write lock is held for one pass over
      // the shard. A shard that is not resident stays unloaded: its next search loads it whole.
      auto updating =
          vector::update_repo_files(vector_index, root, *all_paths,
                                    std::move(streamed->vector_rows), {}, options.shard_change);
      co_await std::move(updating);
    }
  }
  co_return PipelineOutcome{*after, before, {}};
}

}  // namespace

Task<Result<PipelineOutcome>> run_pipeline(IndexPipeline pipeline, store::DbHandle db,
                                           std::optional<std::vector<FileChange>> changes, bool force_rebuild,
                                           Progress progress, Events events, SharedVectorIndex vector_index,
                                           std::optional<platform::CancellationToken> cancel,
                                           std::vector<std::string> key_hints, RunOptions options) {
  auto running = run_chosen_mode(std::move(pipeline), std::move(db), std::move(changes), force_rebuild,
                                 std::move(progress), std::move(events), std::move(vector_index),
                                 std::move(cancel), std::move(key_hints), std::move(options));
  Result<PipelineOutcome> out = co_await std::move(running);
  // A run frees hundreds of megabytes (its vector rows, chunk texts, parse results, edge buffers)
  // across many threads. Under glibc the arenas keep those pages, so they are given back once a run
  // left much free; jemalloc returns them from its background thread and this costs nothing.
  auto trim = [] { platform::release_free_memory(); };
  co_await platform::spawn_blocking(std::move(trim));
  co_return out;
}

}  // namespace orvane::indexing
