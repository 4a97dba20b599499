// The configuration of one index run (`IndexPipeline`) and the pipeline's own error kinds.
//
// The index worker builds one `IndexPipeline` per job and drops it afterwards; every operation of
// the run takes it first. `Cancelled` and `EmbeddingFailed` travel inside ordinary `Error` values,
// possibly under further labels, and are recognised by their kind (`pipeline_error_of`).
//
// Thread safety: an `IndexPipeline` is a plain value; its client and cache are shared handles that
// may be used from many tasks at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/base.h"
#include "embedding/embedding.h"

namespace orvane::indexing {

struct IndexPipeline {
  std::string root;
  std::vector<std::string> custom_extensions;
  std::unordered_set<std::string> ignore_filenames;
  std::unordered_set<std::string> ignored_paths;
  std::shared_ptr<const embedding::VoyageClient> client;
  std::size_t concurrency = 1;
  std::shared_ptr<const embedding::EmbeddingCache> cache;

  // `concurrency` 0 is taken as 1; the three lists start empty.
  static IndexPipeline make(std::string root, std::shared_ptr<const embedding::VoyageClient> client,
                            std::size_t concurrency, std::shared_ptr<const embedding::EmbeddingCache> cache);

  IndexPipeline with_custom_extensions(std::vector<std::string> list) &&;
  IndexPipeline with_ignore_filenames(const std::vector<std::string>& list) &&;
  IndexPipeline with_ignored_paths(const std::vector<std::string>& list) &&;
};

enum class PipelineErrorKind { Cancelled, EmbeddingFailed };

struct PipelineError {
  PipelineErrorKind kind;
  std::string message;  // the embedding failure's message; empty for Cancelled
};

// Displays as "indexing cancelled".
Error cancelled_error();
// Displays as "embedding failed: " followed by `message`.
Error embedding_failed_error(std::string message);
// The pipeline error inside `e` (under any labels), or nullopt for any other error.
std::optional<PipelineError> pipeline_error_of(const Error& e);

}  // namespace orvane::indexing
