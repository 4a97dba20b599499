/*
 * Renders index events as JSON and carries them over a broadcast channel. One visitor builds the
 * object for whichever kind an event holds, and the text form is that same object dumped, so both
 * agree on members and order. The type name on its own comes from a table looked up by variant
 * index, so each name is written twice here and the two must match.
 */
#include "indexing/events.h"

#include <utility>

namespace orvane::indexing {

namespace {

using Json = nlohmann::ordered_json;

// std::visit needs an overload for each alternative of Kind, so a new kind without one fails to
// compile. ordered_json keeps the pairs as written; reordering them changes the output.
struct ToJson {
  Json operator()(const IndexEvent::Started& e) const {
    return Json{
        {"type", "started"}, {"repo", e.repo}, {"total_files", e.total_files}, {"is_rebuild", e.is_rebuild}};
  }
  Json operator()(const IndexEvent::FileParsed& e) const {
    return Json{{"type", "file_parsed"}, {"file", e.file},         {"chunks", e.chunks},
                {"symbols", e.symbols},  {"parse_ms", e.parse_ms}, {"queue_wait_ms", e.queue_wait_ms}};
  }
  Json operator()(const IndexEvent::FileSkipped& e) const {
    return Json{{"type", "file_skipped"}, {"file", e.file}, {"reason", e.reason}};
  }
  Json operator()(const IndexEvent::FileEmbedded& e) const {
    return Json{{"type", "file_embedded"},    {"file", e.file},     {"chunks", e.chunks},
                {"elapsed_ms", e.elapsed_ms}, {"cached", e.cached}, {"key_hint", e.key_hint}};
  }
  Json operator()(const IndexEvent::FileStored& e) const {
    return Json{{"type", "file_stored"},
                {"file", e.file},
                {"elapsed_ms", e.elapsed_ms},
                {"queue_wait_ms", e.queue_wait_ms}};
  }
  Json operator()(const IndexEvent::FileIndexed& e) const {
    return Json{{"type", "file_indexed"},
                {"file", e.file},
                {"indexed", e.indexed},
                {"total", e.total},
                {"total_elapsed_ms", e.total_elapsed_ms},
                {"status", e.status}};
  }
  Json operator()(const IndexEvent::Phase2Start& e) const {
    return Json{{"type", "phase2_start"}, {"repo", e.repo}};
  }
  Json operator()(const IndexEvent::Phase2Done& e) const {
    return Json{{"type", "phase2_done"}, {"repo", e.repo}, {"elapsed_ms", e.elapsed_ms}};
  }
  Json operator()(const IndexEvent::Completed& e) const {
    return Json{{"type", "completed"},
                {"repo", e.repo},
                {"indexed_files", e.indexed_files},
                {"total_files", e.total_files},
                {"elapsed_ms", e.elapsed_ms}};
  }
  Json operator()(const IndexEvent::Failed& e) const {
    return Json{{"type", "failed"}, {"repo", e.repo}, {"error", e.error}};
  }
  Json operator()(const IndexEvent::Cancelled& e) const {
    return Json{{"type", "cancelled"}, {"repo", e.repo}};
  }
};

// A name's position must equal its alternative's index in Kind: FileSkipped has index 2, so
// "file_skipped" stands third.
constexpr std::string_view kTypes[] = {"started",     "file_parsed",  "file_skipped", "file_embedded",
                                       "file_stored", "file_indexed", "phase2_start", "phase2_done",
                                       "completed",   "failed",       "cancelled"};
// Catches a missing or surplus name, but not two names in swapped places.
static_assert(std::size(kTypes) == std::variant_size_v<IndexEvent::Kind>);

}  // namespace

// The view points into static text, so it stays valid after the event is gone.
std::string_view index_event_type(const IndexEvent& event) { return kTypes[event.kind.index()]; }

nlohmann::ordered_json index_event_to_json(const IndexEvent& event) {
  return std::visit(ToJson{}, event.kind);
}

std::string index_event_json_text(const IndexEvent& event) {
  return index_event_to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EventBus new_event_bus() {
  // The broadcast channel starts without a receiver, so events published before anyone listens are
  // dropped at once rather than held.
  return platform::make_broadcast<IndexEvent>(EVENT_BUS_CAPACITY);
}

void emit_event(const EventBus& bus, IndexEvent event) {
  // `send` only reads the handle (its shared state is locked inside), so a bus shared between tasks
  // can publish through a const reference without a copy of the handle.
  const_cast<EventBus&>(bus).send(std::move(event));
}

EventReceiver subscribe_events(const EventBus& bus) { return bus.subscribe(); }

}  // namespace orvane::indexing
