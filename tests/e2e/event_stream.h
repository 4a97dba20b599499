// Test support: a client of the service's index event stream. It opens
// GET /api/repos/<id>/index-events over HTTP/1.0 (so the body has no chunked framing), reads the
// stream on its own thread and keeps every `data` message as parsed JSON, with the time it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class EventStream {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    nlohmann::json event;  // discarded (null) when the data was not JSON
    Clock::time_point at;
  };

  // Connects and sends the request; `ok()` tells whether the 200 head arrived.
  EventStream(int port, const std::string& repo_id);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool ok() const;
  // Every message so far.
  std::vector<Message> messages() const;
  std::vector<nlohmann::json> events() const;
  // Waits until `done(events so far)` holds; false on time-out or when the stream ended first.
  bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits for the `nth` (1-based) event with this "type".
  bool wait_for_type(const std::string& type, std::size_t nth = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The number of keep-alive comments received.
  std::size_t keepalives() const;

 private:
  void read_loop();

  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string buffer_;  // bytes of the body not yet parsed
  bool head_seen_ = false;
  bool ok_ = false;
  bool ended_ = false;
  std::size_t keepalives_ = 0;
  std::vector<Message> messages_;
};

// The "type" members of `events`, in order.
std::vector<std::string> event_types(const std::vector<nlohmann::json>& events);
// How many of `events` have this type.
std::size_t count_type(const std::vector<nlohmann::json>& events, const std::string& type);

}  // namespace orvane::testing
