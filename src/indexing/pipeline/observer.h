// How an index run reports what it does: file counts to the repository's status through the
// engine's `ProgressHandle`, and per-file events on the engine's `EventBus`. Both are optional for
// every stage; publishing an event never waits.
//
// Thread safety: both may be used from several tasks of one run at once.
#pragma once

#include <cstdint>
#include <optional>

#include "indexing/engine.h"
#include "indexing/events.h"
#include "platform/platform.h"

namespace orvane::indexing {

using Progress = std::optional<ProgressHandle>;
using Events = std::optional<EventBus>;

inline void publish(const Events& bus, IndexEvent event) {
  if (bus) emit_event(*bus, std::move(event));
}

}  // namespace orvane::indexing
