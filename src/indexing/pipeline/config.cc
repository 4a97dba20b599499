/*
 * Builds the settings of a run and maps the pipeline's two failures to and from the general
 * `Error`. `make` sets the root, handles and concurrency; the `&&` setters then each replace one
 * list and move the same object on, so they chain on a temporary or moved value. The error makers
 * stamp a kind, and `pipeline_error_of` decides by that kind alone, never by the message text.
 */
#include "indexing/pipeline/config.h"

#include <utility>

namespace orvane::indexing {

IndexPipeline IndexPipeline::make(std::string root, std::shared_ptr<const embedding::VoyageClient> client,
                                  std::size_t concurrency,
                                  std::shared_ptr<const embedding::EmbeddingCache> cache) {
  IndexPipeline p;
  p.root = std::move(root);
  p.client = std::move(client);
  p.concurrency = concurrency == 0 ? 1 : concurrency;
  p.cache = std::move(cache);
  return p;
}

IndexPipeline IndexPipeline::with_custom_extensions(std::vector<std::string> list) && {
  custom_extensions = std::move(list);
  return std::move(*this);
}

IndexPipeline IndexPipeline::with_ignore_filenames(const std::vector<std::string>& list) && {
  // Repeated names collapse into one entry, and a second call replaces the earlier set instead of
  // adding to it.
  ignore_filenames = std::unordered_set<std::string>(list.begin(), list.end());
  return std::move(*this);
}

IndexPipeline IndexPipeline::with_ignored_paths(const std::vector<std::string>& list) && {
  ignored_paths = std::unordered_set<std::string>(list.begin(), list.end());
  return std::move(*this);
}

Error cancelled_error() { return Error("indexing cancelled", ErrorKind::kCancelled); }

Error embedding_failed_error(std::string message) {
  return Error::labelled("embedding failed", Error(std::move(message), ErrorKind::kEmbeddingFailed));
}

std::optional<PipelineError> pipeline_error_of(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kCancelled:
      return PipelineError{PipelineErrorKind::Cancelled, {}};
    case ErrorKind::kEmbeddingFailed:
      return PipelineError{PipelineErrorKind::EmbeddingFailed, e.root_text()};
    default:
      return std::nullopt;
  }
}

}  // namespace orvane::indexing
