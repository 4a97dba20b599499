// Embedding of prepared files: `embed_with_cache` turns one file's chunk texts into vectors through
// the embedding cache and the embedding service, and `embed_batches` (stage 2 of an index run)
// embeds the files stage 1 sends, several at once, handing each finished file on to stage 3 in
// the order the files finish.
//
// A failed cache lookup counts as every text missing (the texts are embedded); a service answer
// that does not give one vector per text is an embedding failure. The first failure of a run is
// kept in the run's first-error slot and cancels the run's token; cancellation reaches the wait
// for the next file and the service calls in flight.
//
// Thread safety: `embed_with_cache` may run for many files at once; the shared state of a run is
// synchronised as noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "embedding/embedding.h"
#include "indexing/pipeline/observer.h"
#include "indexing/pipeline/prepare.h"
#include "platform/platform.h"

namespace orvane::indexing {

struct EmbedOutcome {
  std::vector<std::vector<float>> embeddings;  // one per chunk; empty = no vector
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  bool all_cached = false;
};

// Test seam of the cache calls: when set, replaces the blocking lookup (an exception thrown here
// counts as a failed lookup task).
struct CacheHooks {
  std::function<embedding::EmbeddingCache::Lookup(std::span<const std::string>)> get_many;
};

platform::Task<Result<EmbedOutcome>> embed_with_cache(std::shared_ptr<const embedding::VoyageClient> client,
                                                      std::shared_ptr<const embedding::EmbeddingCache> cache,
                                                      const Prepared& file,
                                                      const platform::CancellationToken* cancel = nullptr,
                                                      const CacheHooks* hooks = nullptr);

struct EmbeddedFile {
  std::string path;
  std::vector<parsing::Symbol> symbols;
  std::vector<parsing::Chunk> chunks;
  std::vector<std::vector<float>> embeddings;
  std::vector<RawEdgeRecord> raw_edges;
  Instant embedded_at;
  Instant prepared_at;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint64_t embed_ms = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  bool no_embeddings = false;  // chunks, and not one non-empty vector
  bool all_vectors = false;    // every chunk has a non-empty vector (true without chunks)
};

// State shared by stages 2 and 3 of one run.
struct RunShared {
  std::atomic<std::uint64_t> files_done{0};
  std::mutex mu;                           // guards first_error
  std::optional<std::string> first_error;  // written once, by the first embedding failure
};

struct StageTwo {
  std::vector<std::string> key_hints;
  Progress progress;
  platform::Receiver<PreparedFile> rx;
  std::shared_ptr<RunShared> shared;
  platform::Sender<EmbeddedFile> tx;
  std::optional<platform::CancellationToken> cancel;
  std::shared_ptr<const embedding::VoyageClient> client;
  std::shared_ptr<const embedding::EmbeddingCache> cache;
  Events events;
  std::size_t concurrency = 1;
  CacheHooks cache_hooks;
};

// Runs until the first channel is finished (or the token cancelled) and every file taken is
// handed on; the second channel closes when the last of its senders, held by this stage and its
// file tasks, is gone.
platform::Task<void> embed_batches(StageTwo stage);

}  // namespace orvane::indexing
