// How an index run reports what it does: file counts to the repository's status (`ProgressSink`)
// and per-file events (`EventSink`, one JSON object tagged by "type" per event). Both are optional
// for every stage, and publishing an event never waits.
//
// Thread safety: both are called from several tasks of one run at once; implementations must be
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "config/settings.h"
#include "platform/runtime.h"

namespace orvane::indexing {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual platform::Task<void> set_total_files(std::uint64_t total) = 0;
  // The repository's finished-file count becomes the larger of its value and `indexed`.
  virtual platform::Task<void> bump_indexed_files(std::uint64_t indexed) = 0;
};

using EventSink = std::function<void(config::Json event)>;

inline void emit_event(const EventSink& sink, config::Json event) {
  if (sink) sink(std::move(event));
}

}  // namespace orvane::indexing
