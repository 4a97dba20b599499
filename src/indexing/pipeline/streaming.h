// The streaming index: stage 1 (file preparation, on the blocking pool driving the data-parallel
// pool), stage 2 (embedding, one task) and stage 3 (storing, the caller's task) joined by two
// bounded channels of 64 files.
//
// Stage 3 writes symbols in cross-file batches of 2048 or more, chunks in batches of 512, raw
// edges per file (or keeps them in memory for a full rebuild, up to 200,000), and a file's
// `file_meta` row only after every row of that file is stored: before the deferred rows are
// written, the pending symbol batch is flushed too. A file whose chunks did not all get a vector
// (with an embedding client configured) gets no `file_meta` row, so the next run tries it again.
// A cancelled or failed run writes nothing more, so no file counts as indexed with rows missing.
//
// Thread safety: one call is one run; its objects are not shared with other calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "indexing/import_resolver/repo_files.h"
#include "indexing/pipeline/config.h"
#include "indexing/pipeline/embed.h"
#include "indexing/pipeline/observer.h"
#include "indexing/pipeline/rows.h"
#include "platform/platform.h"
#include "store/store.h"
#include "vector/vector.h"

namespace orvane::indexing {

inline constexpr std::size_t STAGE_CHANNEL_CAPACITY = 64;
// At most this many files that wait for stage 3 are stored in one job on the blocking pool.
inline constexpr std::size_t STORE_BATCH_FILES = 64;
inline constexpr std::size_t SYMBOL_BATCH_FLUSH = 2048;
inline constexpr std::size_t CHUNK_BATCH_ROWS = 512;
inline constexpr std::size_t RAM_RAW_EDGE_CAP = 200'000;

// The manifest files the framework detectors read.
inline constexpr const char* FRAMEWORK_MANIFESTS[] = {"package.json", "go.mod",    "pom.xml",
                                                      "build.gradle", "manage.py", "settings.py"};

struct StageThreeStats {
  std::uint64_t files = 0, chunks = 0, symbols = 0, edges = 0;
  std::uint64_t embed_total_ms = 0, cache_hit_chunks = 0, cache_miss_chunks = 0;
  std::uint64_t stage3_total_ms = 0, sym_ms = 0, rawedge_ms = 0, chunk_ms = 0, chunk_db_ms = 0,
                chunk_cpu_ms = 0, filemeta_ms = 0;
  std::uint64_t chunk_idx_drop_ms = 0, chunk_idx_rebuild_ms = 0, phase2_ms = 0;
  std::uint64_t files_unrecorded = 0;  // stored without a file_meta row (a chunk lacks its vector)
};

struct StageThreeResult {
  vector::GatheredRows vector_rows;  // the run's chunks with a vector, for the repository's shard
  std::vector<RawEdgeRecord> raw_edges;  // kept in memory (full rebuild) and never overflowed
  bool raw_edges_overflowed = false;
  StageThreeStats stats;
};

struct StreamingOptions {
  // The repository's whole file list for framework detection, manifests included; when absent the
  // run's files plus the manifest files found under the pipeline's root are used.
  std::optional<PathSet> detect_files;
  // The store writes (tests observe or fail them); null = the store itself.
  RowSink* sink = nullptr;
  CacheHooks cache_hooks;
  // How many raw edges a full rebuild keeps in memory before it writes them all to the table.
  std::size_t ram_edge_cap = RAM_RAW_EDGE_CAP;
};

// Paths under the pipeline's root whose file name is a framework manifest, in the form
// "root/relative", found by the walk's own rules (`walk_repo_matching`: pruned and dot-folders not
// entered, ignore files, the pipeline's ignored names and paths); none when the root cannot be
// walked.
std::vector<std::string> find_manifest_files(const IndexPipeline& pipeline);

platform::Task<Result<StageThreeResult>> streaming_index(const IndexPipeline& pipeline, store::DbHandle db,
                                                         std::vector<std::string> files,
                                                         std::vector<std::string> key_hints,
                                                         Progress progress, Events events,
                                                         std::optional<platform::CancellationToken> cancel,
                                                         bool keep_raw_edges_in_ram,
                                                         StreamingOptions options = {});

}  // namespace orvane::indexing
