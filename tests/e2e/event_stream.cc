/*
 * Runs a small HTTP client whose background thread turns a server's event stream into a list of
 * JSON messages that tests can wait on. The constructor connects, sends the request and blocks
 * until the response head arrives; from then on the reader thread appends and the accessors copy,
 * all under one mutex. A condition variable wakes waiters after new data or the end of the stream.
 */
#include "tests/e2e/event_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace orvane::testing {

EventStream::EventStream(int port, const std::string& repo_id) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No reader thread exists on this path, so the flag is what keeps later waits from running to
    // their time-out.
    ended_ = true;
    return;
  }
  const std::string wire = "GET /api/repos/" + repo_id +
                           "/index-events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
  reader_ = std::thread([this] { read_loop(); });
  // The subscription exists once the head is sent; wait for it so that no event is missed.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return head_seen_ || ended_; });
}

EventStream::~EventStream() {
  // Shutdown wakes a reader blocked in recv, so the join can finish; closing comes last so the
  // descriptor number cannot be reused while the thread still reads from it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool EventStream::ok() const {
  std::lock_guard lock(mu_);
  return ok_;
}

void EventStream::read_loop() {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Taken only after recv returns, so a quiet stream never blocks the accessors.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    if (!head_seen_) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // In "HTTP/1.0 200 OK" the version fills offsets 0 to 7, so the status code is at 9 to 11.
      ok_ = buffer_.starts_with("HTTP/1.") && buffer_.substr(9, 3) == "200";
      head_seen_ = true;
      buffer_.erase(0, end + 4);
    }
    // One read may hold several blocks or part of one: "data: 1\n\ndata: 2" yields one message and
    // leaves "data: 2" for the next read.
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      const std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (block.starts_with(": keepalive")) {
        ++keepalives_;
      } else if (block.starts_with("data: ")) {
        messages_.push_back({nlohmann::json::parse(block.substr(6), nullptr, false), Clock::now()});
        // Unparsable data still counts as a message, as null.
        if (messages_.back().event.is_discarded()) messages_.back().event = nullptr;
      }
    }
    cv_.notify_all();
  }
}

std::vector<EventStream::Message> EventStream::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<nlohmann::json> EventStream::events() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& m : messages_) out.push_back(m.event);
  return out;
}

bool EventStream::wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Runs with the mutex held, so `done` must not call this object's locking methods.
  auto holds = [&] {
    std::vector<nlohmann::json> evs;
    for (const auto& m : messages_) evs.push_back(m.event);
    return done(evs);
  };
  cv_.wait_for(lock, timeout, [&] { return ended_ || holds(); });
  // Checked once more, so events that came before the stream ended still count.
  return holds();
}

bool EventStream::wait_for_type(const std::string& type, std::size_t nth,
                                std::chrono::milliseconds timeout) const {
  return wait_until([&](const std::vector<nlohmann::json>& evs) { return count_type(evs, type) >= nth; },
                    timeout);
}

std::size_t EventStream::keepalives() const {
  std::lock_guard lock(mu_);
  return keepalives_;
}

std::vector<std::string> event_types(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.is_object() ? e.value("type", "") : "");
  return out;
}

std::size_t count_type(const std::vector<nlohmann::json>& events, const std::string& type) {
  return static_cast<std::size_t>(std::ranges::count_if(
      events, [&](const nlohmann::json& e) { return e.is_object() && e.value("type", "") == type; }));
}

}  // namespace orvane::testing
