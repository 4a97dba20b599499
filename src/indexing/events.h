// Index events: the progress and lifecycle reports of index runs, and the process's one bus that
// broadcasts them to every listener (the HTTP event streams).
//
// An `IndexEvent` is one of eleven kinds. Its JSON form is one object whose first member is "type"
// (the kind's name), followed by the kind's members in declared order; nothing is optional.
//
// The bus is a broadcast ring of EVENT_BUS_CAPACITY events. Publishing never waits and never fails:
// without a listener the event is dropped. A listener sees every event published after it
// subscribed, in order; one that falls more than the ring's size behind is told on its next
// receive how many it missed (`platform::Lagged`) and goes on with the oldest event still held.
//
// Thread safety: `emit_event` and `subscribe_events` may be called from any thread; a receiver is
// read by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/platform.h"

namespace orvane::indexing {

struct IndexEvent {
  // A run began.
  struct Started {
    std::string repo;
    std::uint64_t total_files = 0;
    bool is_rebuild = false;
  };
  // A file was parsed and chunked.
  struct FileParsed {
    std::string file;
    std::uint64_t chunks = 0;
    std::uint64_t symbols = 0;
    std::uint64_t parse_ms = 0;
    std::uint64_t queue_wait_ms = 0;
  };
  // A file was dropped from the run.
  struct FileSkipped {
    std::string file;
    std::string reason;
  };
  // A file's chunk texts have vectors.
  struct FileEmbedded {
    std::string file;
    std::uint64_t chunks = 0;
    std::uint64_t elapsed_ms = 0;
    bool cached = false;
    std::string key_hint;
  };
  // A file's rows were handed to the store.
  struct FileStored {
    std::string file;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t queue_wait_ms = 0;
  };
  // A file is finished; `status` is "ok" or "no_embeddings".
  struct FileIndexed {
    std::string file;
    std::uint64_t indexed = 0;
    std::uint64_t total = 0;
    std::uint64_t total_elapsed_ms = 0;
    std::string status;
  };
  // Resolution of call edges begins.
  struct Phase2Start {
    std::string repo;
  };
  // Resolution of call edges ended.
  struct Phase2Done {
    std::string repo;
    std::uint64_t elapsed_ms = 0;
  };
  // The run succeeded.
  struct Completed {
    std::string repo;
    std::uint64_t indexed_files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t elapsed_ms = 0;
  };
  // The run failed with this error text.
  struct Failed {
    std::string repo;
    std::string error;
  };
  // The run stopped because the user cancelled it.
  struct Cancelled {
    std::string repo;
  };

  using Kind = std::variant<Started, FileParsed, FileSkipped, FileEmbedded, FileStored, FileIndexed,
                            Phase2Start, Phase2Done, Completed, Failed, Cancelled>;

  // Implicit from every kind: emit_event(bus, IndexEvent::Cancelled{repo}).
  template <class E>
  requires std::is_constructible_v<Kind, E&&> &&
      (!std::is_same_v<std::remove_cvref_t<E>, IndexEvent>)IndexEvent(E&& e)
      : kind(std::forward<E>(e)) {}

  Kind kind;
};

// The kind's "type" text: "started", "file_parsed", "file_skipped", "file_embedded", "file_stored",
// "file_indexed", "phase2_start", "phase2_done", "completed", "failed", "cancelled".
std::string_view index_event_type(const IndexEvent& event);

// The JSON object of the event, members in their fixed order.
nlohmann::ordered_json index_event_to_json(const IndexEvent& event);
// The same as compact text; bytes that are not UTF-8 in a text member become U+FFFD.
std::string index_event_json_text(const IndexEvent& event);

inline constexpr std::size_t EVENT_BUS_CAPACITY = 1024;

using EventBus = platform::BroadcastSender<IndexEvent>;
using EventReceiver = platform::BroadcastReceiver<IndexEvent>;

// A bus with no listener yet.
EventBus new_event_bus();

// Publishes `event` to every current listener; never waits, never fails.
void emit_event(const EventBus& bus, IndexEvent event);

// A receiver of every event published from now on.
EventReceiver subscribe_events(const EventBus& bus);

}  // namespace orvane::indexing
