// The index run: `full_rebuild` (the repository from nothing, Phase 2 from memory or from the
// `raw_edge` table) and `run_pipeline`, which chooses between a full rebuild, an incremental run,
// a no-change marker check with its replay of Phase 2, and a recovery rebuild, and then updates the
// repository's vector shard.
//
// Runs are linked through `index_meta`: "rebuild_in_progress" is set before a full rebuild wipes
// anything and deleted only after its Phase 2 succeeded, so while it is present the next run is a
// full rebuild; "edges_resolved" is deleted before the wipe and set by Phase 2 last. Every rebuild
// keeps its raw edges in `raw_edge`, so an incremental run can resolve any caller again.
//
// Thread safety: one run at a time per repository (the index worker's task).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "indexing/engine.h"
#include "indexing/pipeline/config.h"
#include "indexing/pipeline/observer.h"
#include "indexing/pipeline/resolve.h"
#include "indexing/pipeline/streaming.h"
#include "platform/platform.h"
#include "vector/vector.h"

namespace orvane::indexing {

inline constexpr const char* REBUILD_IN_PROGRESS = "rebuild_in_progress";
inline constexpr const char* EDGES_RESOLVED = "edges_resolved";

struct PipelineCounters {
  std::uint64_t stage3_total_ms = 0, stage3_sym_ms = 0, stage3_rawedge_ms = 0, stage3_chunk_ms = 0,
                stage3_chunk_db_ms = 0, stage3_chunk_cpu_ms = 0, stage3_chunk_idx_drop_ms = 0,
                stage3_chunk_idx_rebuild_ms = 0, stage3_filemeta_ms = 0, phase2_ms = 0, embed_total_ms = 0,
                cache_hit_chunks = 0, cache_miss_chunks = 0, chunks = 0, symbols = 0, edges = 0;
  friend bool operator==(const PipelineCounters&, const PipelineCounters&) = default;
};

struct PipelineOutcome {
  std::uint64_t indexed_files = 0;  // file_meta rows at the end (no-change paths: at the start)
  std::uint64_t total_files = 0;    // full rebuild: the counting walk; otherwise rows at the start
  PipelineCounters counters;
};

// Which way a run went (for logs and tests).
enum class RunMode { FirstRun, ForcedRebuild, RecoveryRebuild, NoChange, Replay, Incremental };

struct RunOptions {
  FaultHook fault;              // test points, see resolve.h
  StreamingOptions streaming;   // handed to streaming_index
  RunMode* mode_out = nullptr;  // set to the chosen mode when given
  vector::ChangeHooks shard_change;  // handed to the vector shard's replace or update
};

using SharedVectorIndex = std::shared_ptr<platform::AsyncRwLock<vector::VectorIndex>>;

// Fails with "repository root not accessible" (cause: the path and the reason) when `root` is
// missing, not a directory, or a directory that cannot be opened. Blocking.
Status check_repo_root(const std::string& root);

// A full rebuild's figures, and its chunks' vectors made ready for the repository's shard. They are
// made ready before Phase 2, which then runs beside one block of floats rather than beside a vector
// and a path per chunk; the shard is installed once the rebuild is done.
struct RebuildResult {
  StageThreeStats stats;
  vector::PreparedRows shard_rows;
};

platform::Task<Result<RebuildResult>> full_rebuild(const IndexPipeline& pipeline, store::DbHandle db,
                                                   std::vector<std::string> key_hints, Progress progress,
                                                   Events events,
                                                   std::optional<platform::CancellationToken> cancel,
                                                   RunOptions options = {});

platform::Task<Result<PipelineOutcome>> run_pipeline(IndexPipeline pipeline, store::DbHandle db,
                                                     std::optional<std::vector<FileChange>> changes,
                                                     bool force_rebuild, Progress progress, Events events,
                                                     SharedVectorIndex vector_index,
                                                     std::optional<platform::CancellationToken> cancel,
                                                     std::vector<std::string> key_hints,
                                                     RunOptions options = {});

}  // namespace orvane::indexing
